// Source patterns on the real program: a pattern that DOS cannot mean (a
// name part over eight or an extension over three characters, a blank,
// several full stops) is matched against the Linux names, without regard to
// case; a DOS pattern keeps matching the DOS names.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(LongPatterns, LinuxNamesForWhatDosCannotMeanDosNamesForTheRest) {
  const std::string dir = "C:\\Pictures\\Holiday 2025\\";
  const struct {
    std::string Pattern;
    std::set<std::string> Copied;
  } cases[] = {
      {"IMG_2025*.jpg", {"IMG_20250101.jpg", "IMG_20250102.JPG"}},
      {"img_2025010?.JPG", {"IMG_20250101.jpg", "IMG_20250102.JPG"}},
      {"IMG_2025*", {"IMG_20250101.jpg", "IMG_20250102.JPG", "IMG_2025-notes"}},
      {"*.jpeg", {"cover.jpeg"}},
      {"trip.2025.*", {"trip.2025.tar.gz"}},
      {"Holiday *", {"Holiday plan.txt"}},
      // DOS patterns: the DOS names, aliases included (IMG~....JPG stands
      // for the long names), as ever.
      {"IMG*.JPG", {"IMG_20250101.jpg", "IMG_20250102.JPG", "IMG_2024.jpg"}},
      {"IMG_2024.*", {"IMG_2024.jpg"}},
      {"*.TXT", {"Holiday plan.txt", "notes.txt"}},
      {"COVER.*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pattern);
    TempDir tmp;
    for (const char* name :
         {"IMG_20250101.jpg", "IMG_20250102.JPG", "IMG_2024.jpg", "IMG_2025-notes", "cover.jpeg",
          "trip.2025.tar.gz", "Holiday plan.txt", "notes.txt"}) {
      tmp.WriteFile(std::string("Pictures/Holiday 2025/") + name, name);
    }
    tmp.MakeDir("dst");
    const PlainRun r = RunWithoutTerminal(
        RunOnDriveC(ZELTRA_BINARY, tmp.Path(), {"/Q", dir + c.Pattern, "C:\\dst"}));
    EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(Names(tmp / "dst"), c.Copied) << r.Stdout << r.Stderr;
    for (const std::string& name : c.Copied) EXPECT_EQ(TempDir::ReadFile(tmp / "dst" / name), name);
  }
}

// With /S a long pattern applies at every level, as a DOS pattern does.
TEST(LongPatterns, ALongPatternAppliesInEveryDirectoryOfTheWalk) {
  TempDir tmp;
  tmp.WriteFile("src/IMG_20250101.jpg", "top");
  tmp.WriteFile("src/2025/march/IMG_20250301.jpg", "deep");
  tmp.WriteFile("src/2025/march/IMG_2024.jpg", "old");
  tmp.MakeDir("dst");
  const PlainRun r = RunWithoutTerminal(
      RunOnDriveC(ZELTRA_BINARY, tmp.Path(), {"/S", "C:\\src\\IMG_2025*.jpg", "C:\\dst"}));
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(TempDir::ReadFile(tmp / "dst/IMG_20250101.jpg"), "top");
  EXPECT_EQ(TempDir::ReadFile(tmp / "dst/2025/march/IMG_20250301.jpg"), "deep");
  EXPECT_FALSE(fs::exists(tmp / "dst/2025/march/IMG_2024.jpg"));
}

}  // namespace
}  // namespace zeltra::testing
