// A home-like tree on the real program: directories whose names begin with
// a full stop are hidden in the DOS view and not walked, and the run says
// which; ZELTRA_HIDE_DOT_FILES=0 walks them like any other, while a
// directory that its attribute store hides stays unwalked without a word.
// A symbolic link that leads nowhere is named once.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

struct Home {
  TempDir Dir;
  bool StoreWorks = false;
  Home() {
    Dir.WriteFile("home/notes.txt", "notes");
    Dir.WriteFile("home/.bashrc", "rc");
    Dir.WriteFile("home/.ssh/id_ed25519", "key");
    Dir.WriteFile("home/.config/app/settings", "s");
    Dir.WriteFile("home/src/proj/.git/HEAD", "ref");
    Dir.WriteFile("home/src/proj/main.c", "int main;");
    Dir.WriteFile("home/.private/secret", "hidden by its store");
    // A name outside ASCII, shown as it is.
    Dir.WriteFile("home/.caf\xc3\xa9/menu", "menu");
    Dir.MakeDir("backup");
    // Hidden as an SMB client's attrib +h leaves it.
    const std::string hidden = "0x12";
    StoreWorks = setxattr((Dir / "home/.private").c_str(), "user.DOSATTRIB", hidden.data(),
                          hidden.size(), 0) == 0;
    fs::create_symlink(Dir / "home/nowhere", Dir / "home/dangling");
  }
  PlainRun Run(std::vector<std::pair<std::string, std::string>> env) const {
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"/S", "C:\\", "D:\\"};
    o.WorkingDir = Dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=" + (Dir / "home").string() + ";D=" + (Dir / "backup").string()}};
    for (auto& e : env) o.Env.push_back(std::move(e));
    o.StdoutFile = Dir / "log.txt";
    return RunWithoutTerminal(o);
  }
};

TEST(DotNames, DotDirectoriesAreNamedAtTheEndAndWalkedWhenAsked) {
  Home home;
  if (!home.StoreWorks) GTEST_SKIP() << "the file system keeps no user extended attributes";
  const std::string hintEnd = "; set ZELTRA_HIDE_DOT_FILES=0 to walk them";

  const PlainRun hidden = home.Run({});
  EXPECT_EQ(hidden.Status.Code, 0) << hidden.Stderr;
  // Files beginning with a full stop are copied: the file pass finds hidden
  // files. Directories are not walked.
  EXPECT_TRUE(fs::exists(home.Dir / "backup/.bashrc"));
  EXPECT_TRUE(fs::exists(home.Dir / "backup/src/proj/main.c"));
  for (const char* missing : {"backup/.ssh", "backup/.config", "backup/src/proj/.git"}) {
    EXPECT_FALSE(fs::exists(home.Dir / missing)) << missing;
  }
  const std::string h = (home.Dir / "home").string();
  const std::string line =
      "zeltra: 4 directories were not walked because their names begin with "
      "a full stop, which hides them in the DOS view: " +
      h + "/.caf\xc3\xa9, " + h + "/.config, " + h + "/.ssh, ..." + hintEnd;
  EXPECT_NE(hidden.Stderr.find(line + "\n"), std::string::npos) << hidden.Stderr;
  // The directory its store hides is not among them.
  EXPECT_EQ(hidden.Stderr.find(".private"), std::string::npos) << hidden.Stderr;

  const PlainRun shown = home.Run({{"ZELTRA_HIDE_DOT_FILES", "0"}});
  EXPECT_EQ(shown.Status.Code, 0) << shown.Stderr;
  EXPECT_EQ(shown.Stderr.find("not walked because"), std::string::npos) << shown.Stderr;
  EXPECT_EQ(TempDir::ReadFile(home.Dir / "backup/.ssh/id_ed25519"), "key");
  EXPECT_EQ(TempDir::ReadFile(home.Dir / "backup/.config/app/settings"), "s");
  EXPECT_EQ(TempDir::ReadFile(home.Dir / "backup/src/proj/.git/HEAD"), "ref");
  EXPECT_EQ(TempDir::ReadFile(home.Dir / "backup/.caf\xc3\xa9/menu"), "menu");
  EXPECT_FALSE(fs::exists(home.Dir / "backup/.private"));
  // Listed as any other: the host names are kept at the destination, and
  // the log names the copies by their DOS names.
  const std::string log = TempDir::ReadFile(home.Dir / "log.txt");
  EXPECT_NE(log.find(" ==> D:\\"), std::string::npos) << log;

  // A run after the copy finds all of it up to date.
  const PlainRun again = home.Run({{"ZELTRA_HIDE_DOT_FILES", "0"}});
  EXPECT_NE(again.Stderr.find("zeltra: 0 files copied, 7 left as they were, none failed"),
            std::string::npos)
      << again.Stderr;
}

// Without /S the walk goes into no directory, so none is named.
TEST(DotNames, WithoutSubdirectoriesNoDirectoryIsNamed) {
  Home home;
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"C:\\", "D:\\"};
  o.WorkingDir = home.Dir.Path();
  o.Env = {{"ZELTRA_DRIVES",
            "C=" + (home.Dir / "home").string() + ";D=" + (home.Dir / "backup").string()}};
  const PlainRun r = RunWithoutTerminal(o);
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr.find("not walked"), std::string::npos) << r.Stderr;
}

// The link is out of the DOS view as before, is named once however many
// sources pass its directory, and changes no exit status.
TEST(DotNames, ALinkThatLeadsNowhereIsNamedOnce) {
  Home home;
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"/Q", "C:\\*.TXT", "C:\\", "D:\\"};
  o.WorkingDir = home.Dir.Path();
  o.Env = {{"ZELTRA_DRIVES",
            "C=" + (home.Dir / "home").string() + ";D=" + (home.Dir / "backup").string()}};
  const PlainRun r = RunWithoutTerminal(o);
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  const std::string line = "zeltra: " + (home.Dir / "home/dangling").string() +
                           " is a symbolic link that leads nowhere; it is not in the DOS view, so "
                           "it was not copied\n";
  EXPECT_EQ(Count(r.Stderr, line), 1u) << r.Stderr;
  EXPECT_FALSE(fs::is_symlink(home.Dir / "backup/dangling"));
  EXPECT_FALSE(fs::exists(home.Dir / "backup/dangling"));
}

}  // namespace
}  // namespace zeltra::testing
