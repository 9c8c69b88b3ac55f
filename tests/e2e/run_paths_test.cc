// Path specifications on the real program, with drives mapped through
// ZELTRA_DRIVES: drive C: is a temporary directory whose current directory is
// C:\WORK, holding C:\DATA (REPORT without extension, NOTE.TXT, OTHER.DOC),
// C:\A.B and the destination C:\DST; drive A: names a missing directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::LaunchOptions;
using testing::PlainRun;

class PathsOnDrives : public ::testing::Test {
 protected:
  void SetUp() override { MakeTree(); }

  void MakeTree() {
    std::filesystem::remove_all(dir / "c");
    dir.MakeDir("c/WORK");
    dir.WriteFile("c/DATA/REPORT", "r");
    dir.WriteFile("c/DATA/NOTE.TXT", "n");
    dir.WriteFile("c/DATA/OTHER.DOC", "o");
    dir.MakeDir("c/A.B");
    dir.MakeDir("c/DST");
  }

  PlainRun Run(const std::vector<std::string>& args) {
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = args;
    o.WorkingDir = dir / "c/WORK";
    o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "c").string() + ";A=" + (dir / "nodisk").string()}};
    PlainRun r = testing::RunWithoutTerminal(o);
    EXPECT_TRUE(r.Status.Exited);
    return r;
  }

  std::set<std::string> Copied() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "c/DST")) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  testing::TempDir dir;
};

// As the destination, a specification must come out as a directory.
TEST_F(PathsOnDrives, DestinationMustBeADirectory) {
  const struct {
    std::string Spec;
    int Code;
  } cases[] = {
      {"C:\\DATA", 0},
      {"C:\\DATA\\", 0},
      {"c:\\data", 0},
      {"..\\DATA", 0},
      {"C:\\DATA\\..\\DATA\\.", 0},
      {"C:", 0},
      {"C:\\", 0},
      {"", 0},
      {"C:\\DATA\\*", 0},
      {"C:\\A.B", 0},
      {"..", 0},
      {"DATA", 99},
      {"C:\\DATA\\*.TXT", 99},
      {"C:\\DATA\\REPORT", 99},
      {"C:\\NEW", 99},
      {"C:\\NODIR\\X", 99},
      {"C:\\DATA\\.TXT", 99},
      {"C:\\A.B\\.B", 99},
      {"C:\\DAT?", 99},
      {"A+B", 241},
      {"C:\\A:B", 34},
      {"A:\\", 152},
      {"Q:\\X", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("destination [" + c.Spec + "]");
    const PlainRun r = Run({"/Q", c.Spec});
    EXPECT_EQ(r.Status.Code, c.Code);
    EXPECT_EQ(r.Stdout, c.Code == 0 ? "" : "Error in output specification\n");
  }
}

// As a source, the normal form decides the directory and the pattern.
TEST_F(PathsOnDrives, SourceBecomesDirectoryAndPattern) {
  const struct {
    std::string Spec;
    std::set<std::string> Copied;
    int Code = 0;
    std::string Stdout;
  } cases[] = {
      {"C:\\DATA", {"REPORT", "NOTE.TXT", "OTHER.DOC"}, 0, ""},
      {"..\\DATA\\*", {"REPORT", "NOTE.TXT", "OTHER.DOC"}, 0, ""},
      {"C:\\DATA\\REPORT", {"REPORT"}, 0, ""},
      {"c:\\data\\note", {"NOTE.TXT"}, 0, ""},
      {"C:\\DATA\\.TXT", {"NOTE.TXT"}, 0, ""},
      {"C:\\DATA\\*.DOC", {"OTHER.DOC"}, 0, ""},
      // A pattern that matches nothing is no fault; a directory that is not
      // there is.
      {"C:\\DAT?", {}, 0, ""},
      {"C:\\NODIR\\X", {}, 23, "Source not found: C:\\NODIR\\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("source [" + c.Spec + "]");
    MakeTree();
    const PlainRun r = Run({"/Q", c.Spec, "C:\\DST"});
    EXPECT_EQ(r.Status.Code, c.Code);
    EXPECT_EQ(r.Stdout, c.Stdout);
    EXPECT_EQ(Copied(), c.Copied);
  }
}

}  // namespace
}  // namespace zeltra
