// Putting the copies on the disk changes nothing that a run shows or
// leaves: the same output, exit status and destination with ZELTRA_SYNC=0
// as without it, two sources into one destination included, and a second
// run finds everything up to date either way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "support/file_times.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

// Two sources into one destination: S1 with a tree, S2 with a newer and
// an older file of the same names; the destination with one older file
// and one up to date.
void MakeWorld(const TempDir& dir, const std::string& dst) {
  const time_t base = 1600000000;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 40; ++f) {
      const std::string rel = "c/S1/D" + std::to_string(d) + "/F" + std::to_string(f) + ".TXT";
      SetMTime(dir.WriteFile(rel, rel + std::string(static_cast<size_t>(f) * 100, 'x')),
               base + f * 2);
    }
  }
  SetMTime(dir.WriteFile("c/S1/A.TXT", "first a"), base);
  SetMTime(dir.WriteFile("c/S1/B.TXT", "first b"), base + 100);
  SetMTime(dir.WriteFile("c/S2/A.TXT", "second a, newer"), base + 50);
  SetMTime(dir.WriteFile("c/S2/B.TXT", "second b, older"), base + 10);
  SetMTime(dir.WriteFile("c/" + dst + "/OLD.TXT", "old"), base);
  SetMTime(dir.WriteFile("c/S1/OLD.TXT", "new"), base + 2);
  SetMTime(dir.WriteFile("c/" + dst + "/SAME.TXT", "same"), base + 4);
  SetMTime(dir.WriteFile("c/S1/SAME.TXT", "same"), base + 4);
}

PlainRun RunInto(const TempDir& dir, const std::string& dst, bool sync) {
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"/S", "/O", "C:\\S1", "C:\\S2", "C:\\" + dst};
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "c").string()}};
  if (!sync) o.Env.emplace_back("ZELTRA_SYNC", "0");
  return RunWithoutTerminal(o);
}

TEST(Landing, OutputAndDestinationAreTheSameWithAndWithoutSyncing) {
  TempDir dir;
  MakeWorld(dir, "SYNCED");
  MakeWorld(dir, "UNSYNCED");
  const PlainRun synced = RunInto(dir, "SYNCED", true);
  const PlainRun unsynced = RunInto(dir, "UNSYNCED", false);
  ASSERT_TRUE(synced.Status.Exited) << synced.Stderr;
  EXPECT_EQ(synced.Status.Code, 0) << synced.Stderr;
  EXPECT_EQ(unsynced.Status.Code, synced.Status.Code);
  auto same = [](std::string text) {
    for (size_t at; (at = text.find("UNSYNCED")) != std::string::npos;)
      text.replace(at, 8, "SYNCED");
    return text;
  };
  EXPECT_EQ(same(unsynced.Stdout), synced.Stdout);
  EXPECT_EQ(unsynced.Stderr, synced.Stderr);
  EXPECT_NE(synced.Stdout.find("C:\\S2\\A.TXT ==> C:\\SYNCED\\A.TXT"), std::string::npos)
      << "the newer second source replaces the first one's copy\n"
      << synced.Stdout;
  EXPECT_EQ(synced.Stdout.find("C:\\S2\\B.TXT"), std::string::npos)
      << "the older second source does not\n"
      << synced.Stdout;
  const DatedTree tree = DatedTreeOf(dir / "c/SYNCED");
  EXPECT_EQ(tree, DatedTreeOf(dir / "c/UNSYNCED"));
  EXPECT_EQ(std::get<0>(tree.at("A.TXT")), "second a, newer");
  EXPECT_EQ(std::get<1>(tree.at("A.TXT")), 1600000050);

  // A second run finds everything up to date, and leaves it so.
  const PlainRun again = RunInto(dir, "SYNCED", true);
  EXPECT_EQ(again.Status.Code, 0) << again.Stderr;
  EXPECT_EQ(again.Stdout.find("==>"), std::string::npos) << again.Stdout;
  EXPECT_EQ(DatedTreeOf(dir / "c/SYNCED"), tree);
}

}  // namespace
}  // namespace zeltra::testing
