// Long host names typed in the real program's paths: each run given long
// names prints the same, ends with the same status and leaves the same tree
// as the run given the aliases; a name that case twins have, a name with a
// character the path check refuses and a long name that names nothing are
// refused or reported as such.
//
// Drive C: holds master (a DOS name), "Long Source" (a file, a long file
// name, a long subdirectory), installed (an older README.TXT), the case
// twins Backup-2026 and backup-2026, a+b, Notes and NOTES (twins whose upper
// case is a DOS name), and the empty destination DST.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dos/rules/names.h"
#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

std::string Alias(std::string_view host) { return AliasDosName(host, 0); }

class LongNamesRun : public ::testing::Test {
 protected:
  void MakeTree() {
    fs::remove_all(dir / "c");
    Write("c/master/README.TXT", "new readme");
    Write("c/master/Release Notes.txt", "notes");
    Write("c/master/docs/manual.txt", "manual");
    Write("c/Long Source/a.txt", "a");
    Write("c/Long Source/Long File Name.txt", "long file");
    Write("c/Long Source/Deeper Dir/b.txt", "b");
    Write("c/installed/README.TXT", "old readme", T - 86400);
    Write("c/Backup-2026/one.txt", "one");
    Write("c/backup-2026/two.txt", "two");
    Write("c/a+b/x.txt", "x");
    Write("c/Notes/lower.txt", "lower");
    Write("c/NOTES/upper.txt", "upper");
    dir.MakeDir("c/DST");
  }

  void Write(const std::string& rel, const std::string& data, time_t when = T) {
    SetMTime(dir.WriteFile(rel, data), when);
  }

  PlainRun Run(const std::vector<std::string>& args) {
    LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir / "c", args);
    PlainRun r = RunWithoutTerminal(o);
    EXPECT_TRUE(r.Status.Exited);
    return r;
  }

  // Every entry below c/ with its contents and modification time.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "c")) {
      std::string what = e.is_directory() ? "dir" : TempDir::ReadFile(e.path());
      if (!e.is_directory()) {
        what += " @" + std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
      }
      out[fs::relative(e.path(), dir / "c").string()] = what;
    }
    return out;
  }

  TempDir dir;
};

TEST_F(LongNamesRun, LongNamesRunAsTheirAliases) {
  const std::string src = "C:\\" + Alias("Long Source");
  const std::string inst = "C:\\" + Alias("installed");
  const struct {
    const char* Name;
    std::vector<std::string> Long;
    std::vector<std::string> Aliases;
  } cases[] = {
      {"long source", {"C:\\Long Source", "C:\\DST", "/O"}, {src, "C:\\DST", "/O"}},
      {"long source, final backslash",
       {"C:\\long source\\", "C:\\DST", "/O"},
       {src + "\\", "C:\\DST", "/O"}},
      {"long source, /S", {"C:\\LONG SOURCE", "C:\\DST", "/S", "/O"}, {src, "C:\\DST", "/S", "/O"}},
      {"long destination", {"C:\\MASTER", "C:\\installed", "/O"}, {"C:\\MASTER", inst, "/O"}},
      {"long destination, final backslash, /S",
       {"C:\\MASTER", "C:\\Installed\\", "/S", "/O"},
       {"C:\\MASTER", inst + "\\", "/S", "/O"}},
      {"both long, /S /R",
       {"C:\\Long Source", "C:\\INSTALLED", "/S", "/R", "/O"},
       {src, inst, "/S", "/R", "/O"}},
      {"long directory as the last component in a long directory",
       {"C:\\Long Source\\Deeper Dir", "C:\\installed", "/O"},
       {src + "\\" + Alias("Deeper Dir"), inst, "/O"}},
      {"long file name",
       {"C:\\Long Source\\long file name.txt", "C:\\DST", "/O"},
       {src + "\\" + Alias("Long File Name.txt"), "C:\\DST", "/O"}},
      {"pattern in a long directory",
       {"C:\\Long Source\\*.TXT", "C:\\Installed\\", "/O"},
       {src + "\\*.TXT", inst, "/O"}},
      // Notes upper-cased is a DOS name, the one that NOTES shows under:
      // the DOS name wins over the host name Notes.
      {"a DOS name that is also a host name", {"C:\\Notes", "C:\\DST"}, {"C:\\NOTES", "C:\\DST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeTree();
    const PlainRun given = Run(c.Long);
    const std::map<std::string, std::string> tree = Tree();
    MakeTree();
    const PlainRun aliased = Run(c.Aliases);
    EXPECT_EQ(given.Status.Code, 0) << given.Stdout << given.Stderr;
    EXPECT_EQ(given.Status.Code, aliased.Status.Code);
    EXPECT_EQ(given.Stdout, aliased.Stdout);
    EXPECT_EQ(tree, Tree());
    // Each run does something: copies, or lists what it would copy.
    const bool listing = std::find(c.Long.begin(), c.Long.end(), "/R") != c.Long.end();
    if (listing) {
      EXPECT_NE(given.Stdout.find("Report Only:"), std::string::npos) << given.Stdout;
    } else {
      EXPECT_NE(tree, (MakeTree(), Tree())) << "nothing was copied";
    }
  }
  MakeTree();
  Run({"C:\\Notes", "C:\\DST", "/Q"});
  EXPECT_TRUE(fs::exists(dir / "c/DST/upper.txt"));
  EXPECT_FALSE(fs::exists(dir / "c/DST/lower.txt"));
}

TEST_F(LongNamesRun, NamesThatNameNoOneEntryAreRefused) {
  const std::string twin = "C:\\BACKUP-2026";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Code;
    std::string Stdout;
    bool Clash;
  } cases[] = {
      {"case twins as the source",
       {"C:\\Backup-2026", "C:\\DST", "/Q"},
       3,
       "Error in input specification\n",
       true},
      {"case twins on the source's way",
       {"C:\\backup-2026\\*.*", "C:\\DST", "/Q"},
       3,
       "Error in input specification\n",
       true},
      {"case twins as the destination",
       {"C:\\MASTER", "C:\\BACKUP-2026\\", "/Q"},
       3,
       "Error in output specification\n",
       true},
      {"a refused character",
       {"C:\\a+b", "C:\\DST", "/Q"},
       241,
       "Error in input specification\n",
       false},
      {"a missing long source",
       {"C:\\No Such Dir\\", "C:\\DST", "/Q"},
       23,
       "Source not found: C:\\NO SUCH DIR\\\n",
       false},
      {"a missing long destination",
       {"C:\\MASTER", "C:\\No Such Dir", "/Q"},
       99,
       "Error in output specification\n",
       false},
  };
  std::string first = Alias("Backup-2026") + " (Backup-2026)";
  std::string second = Alias("backup-2026") + " (backup-2026)";
  if (second < first) std::swap(first, second);
  const std::string clashLine = "zeltra: " + twin + " matches more than one host name: C:\\" +
                                first + ", C:\\" + second + "; name one by its DOS name\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeTree();
    const std::map<std::string, std::string> before = Tree();
    const PlainRun r = Run(c.Args);
    EXPECT_EQ(r.Status.Code, c.Code);
    EXPECT_EQ(r.Stdout, c.Stdout);
    EXPECT_EQ(r.Stderr.find(clashLine) != std::string::npos, c.Clash) << r.Stderr;
    // Every line on standard error says whose it is.
    for (size_t at = 0; at < r.Stderr.size(); at = r.Stderr.find('\n', at) + 1) {
      EXPECT_EQ(r.Stderr.compare(at, 8, "zeltra: "), 0) << r.Stderr.substr(at);
      if (r.Stderr.find('\n', at) == std::string::npos) break;
    }
    EXPECT_EQ(Tree(), before);
  }
  // Each twin, and the directory with the refused character, by its alias.
  for (const auto& [host, file] :
       {std::pair{"Backup-2026", "one.txt"}, std::pair{"backup-2026", "two.txt"},
        std::pair{"a+b", "x.txt"}}) {
    SCOPED_TRACE(host);
    MakeTree();
    const PlainRun r = Run({"C:\\" + Alias(host), "C:\\DST", "/Q"});
    EXPECT_EQ(r.Status.Code, 0);
    EXPECT_EQ(TempDir::ReadFile(dir / "c/DST" / file), TempDir::ReadFile(dir / "c" / host / file));
  }
}

// On a terminal the twins' line reaches the screen after the message.
TEST_F(LongNamesRun, TheTwinsLineReachesTheScreen) {
  MakeTree();
  LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir / "c", {"C:\\backup-2026", "C:\\DST"});
  PtySession s(o);
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Code, 3);
  const std::string screen = s.ScreenText();
  const size_t message = screen.find("Error in input specification");
  const size_t twins = screen.find("C:\\BACKUP-2026 matches more than one host name:");
  ASSERT_NE(message, std::string::npos) << screen;
  ASSERT_NE(twins, std::string::npos) << screen;
  EXPECT_LT(message, twins);
}

}  // namespace
}  // namespace zeltra::testing
