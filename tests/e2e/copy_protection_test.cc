// What a copy may reveal, by the real program: a directory the walk makes is
// no more open than its source directory, a replaced file is readable by no
// one who could not read its source (a source link may lead a run of root to
// a file only root may read), and the walk never enters the destination or
// a directory above the one it is in, also when a source directory turns
// into such a link while the walk runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

// The user a test hands files to, or runs the program as: nobody.
constexpr uid_t OtherUid = 65534;
constexpr gid_t OtherGid = 65534;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Sets the process's umask for the runs it starts, and back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

class Protection : public ::testing::Test {
 protected:
  void SetUp() override { chmod(dir.Path().c_str(), 0755); }

  void Write(const std::string& rel, const std::string& data, time_t when) {
    SetMTime(dir.WriteFile(rel, data), when);
  }

  // A run from src/ (C:, read-only) to dst/ (D:) without a terminal.
  PlainRun Run(std::vector<std::string> switches) {
    fs::create_directories(dir / "dst");
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = std::move(switches);
    o.Args.insert(o.Args.end(), {"C:\\", "D:\\"});
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (dir / "src").string() + ";D=" + (dir / "dst").string()}};
    return RunWithoutTerminal(o);
  }

  TempDir dir;
};

// A directory the walk makes takes its source directory's bits less the
// umask, as cp -r makes it; the owner keeps every permission, so that the
// copies into it can be made.
TEST_F(Protection, AMadeDirectoryIsNoMoreOpenThanItsSource) {
  const Umask mask(022);
  struct Case {
    const char* Name;
    mode_t Source;
    mode_t Made;
  };
  const Case cases[] = {
      {"private", 0700, 0700},    {"group", 0750, 0750}, {"open", 0755, 0755},
      {"Mixed Case", 0710, 0710}, {"all", 0777, 0755},   {"readonly", 0555, 0755},
  };
  for (const Case& c : cases) {
    Write(std::string("src/") + c.Name + "/key.txt", "secret", T);
    Write(std::string("src/") + c.Name + "/inner/deep.txt", "deeper", T);
  }
  for (const Case& c : cases) {
    chmod((dir / "src" / c.Name / "inner").c_str(), c.Source);
    chmod((dir / "src" / c.Name).c_str(), c.Source);
  }
  const PlainRun r = Run({"/S", "/O", "/Q"});
  for (const Case& c : cases) chmod((dir / "src" / c.Name).c_str(), 0755);
  ASSERT_TRUE(r.Status.Exited);
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ModeOf(dir / "dst" / c.Name), c.Made);
    EXPECT_EQ(ModeOf(dir / "dst" / c.Name / "inner"), c.Made);
    EXPECT_EQ(TempDir::ReadFile(dir / "dst" / c.Name / "inner/deep.txt"), "deeper");
  }
}

// A run of root follows a source link to a file that only root may read,
// over an older destination file that an ordinary user owns: the copy keeps
// that user's ownership and bits only as far as the user could read the
// source. A replaced file whose source the user may read keeps all it had.
TEST_F(Protection, AReplacedFileIsReadableByNoOneTheSourceKeepsOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to hand files to another user";
  struct Case {
    const char* Name;
    mode_t Source;
    gid_t SourceGid;
    mode_t Old;
    gid_t OldGid;
    uid_t Owner;  // of the copy
    mode_t Mode;  // of the copy
  };
  // The old file of "foreigngroup.txt" has the source's group, which its
  // owner is not in (as a file made in a set-group-ID directory has).
  const Case cases[] = {
      {"open.txt", 0644, 0, 0664, OtherGid, OtherUid, 0664},
      {"rootonly.txt", 0600, 0, 0644, OtherGid, 0, 0600},
      {"rootgroup.txt", 0640, 0, 0666, OtherGid, 0, 0622},
      {"sharedgroup.txt", 0640, OtherGid, 0644, OtherGid, OtherUid, 0640},
      {"foreigngroup.txt", 0640, 0, 0644, 0, 0, 0640},
  };
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "dst");
  fs::create_directories(dir / "private");
  chmod((dir / "private").c_str(), 0700);
  for (const Case& c : cases) {
    const fs::path target = dir / "private" / c.Name;
    Write(std::string("private/") + c.Name, std::string("content of ") + c.Name, T);
    chown(target.c_str(), 0, c.SourceGid);
    chmod(target.c_str(), c.Source);
    fs::create_symlink(target, dir / "src" / c.Name);
    const fs::path old = dir / "dst" / c.Name;
    Write(std::string("dst/") + c.Name, "older", T - 86400);
    chown(old.c_str(), OtherUid, c.OldGid);
    chmod(old.c_str(), c.Old);
  }
  const PlainRun r = Run({"/O", "/Q"});
  ASSERT_TRUE(r.Status.Exited);
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path copy = dir / "dst" / c.Name;
    struct stat st {};
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(TempDir::ReadFile(copy), std::string("content of ") + c.Name);
    EXPECT_EQ(st.st_uid, c.Owner);
    EXPECT_EQ(st.st_gid, c.OldGid);
    EXPECT_EQ(st.st_mode & 07777, c.Mode);
  }
  // The user reads what the source let it read, and nothing else.
  if (access("/usr/bin/setpriv", X_OK) != 0) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LaunchOptions o;
    o.Program = "/usr/bin/setpriv";
    o.Args = {"--reuid=65534", "--regid=65534",
              "--init-groups", "--",
              "/bin/cat",      (dir / "dst" / c.Name).string()};
    const PlainRun cat = RunWithoutTerminal(o);
    EXPECT_EQ(cat.Status.Code == 0, c.Owner == OtherUid) << cat.Stderr;
  }
}

// Every host file below Root, by its path relative to it.
std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) files.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A source subdirectory that turns into a link while the walk runs, after
// the walk listed it and before it enters it (the run waits at a question
// in the subdirectory before it): it is refused as a link placed there
// beforehand would be. A link to the destination is not walked; one to a
// directory the walk is in, or above it, is a loop.
TEST_F(Protection, ASourceDirectorySwappedForALinkIsNotWalked) {
  struct Case {
    const char* Name;
    fs::path Target;   // of the link, relative to src/
    const char* Line;  // on standard output, or empty
  };
  const Case cases[] = {
      {"the destination", "../dst", ""},
      {"the source's root", ".", "Directory loop, skipped: C:\\B"},
      {"above the drive's root", "..", "Directory loop, skipped: C:\\B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir / "src");
    fs::remove_all(dir / "dst");
    Write("src/a/f.txt", "new", T);
    Write("dst/a/f.txt", "old", T - 86400);
    Write("src/b/g.txt", "big", T);
    Write("src/h.txt", "top", T);
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"/S", "C:\\", "D:\\"};
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (dir / "src").string() + ";D=" + (dir / "dst").string()}};
    o.StdoutFile = dir / "out.txt";
    PtySession s(o);
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    fs::remove_all(dir / "src/b");
    fs::create_symlink(c.Target, dir / "src/b");
    s.Type("n");
    const auto status = s.WaitForExit(std::chrono::milliseconds(60000));
    ASSERT_TRUE(status && status->Exited);
    const std::string out = TempDir::ReadFile(dir / "out.txt");
    EXPECT_EQ(status->Code, 0) << out;
    if (*c.Line != '\0') {
      EXPECT_NE(out.find(std::string(c.Line) + "\n"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("too long"), std::string::npos) << out;
    EXPECT_EQ(FilesBelow(dir / "dst"), (std::vector<std::string>{"a/f.txt", "h.txt"})) << out;
  }
}

// A link to the directory it is in, or to any directory above it, is not
// entered, at the drive's root as at every other level, also where it leads
// above the drive's root.
TEST_F(Protection, ALinkToADirectoryAboveIsNotEntered) {
  Write("src/a/b/f.txt", "deep", T);
  Write("src/top.txt", "top", T);
  Write("beside/other.txt", "not the source's", T);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"src/up", ".."},          {"src/here", "."},
      {"src/a/b/root", "../.."}, {"src/a/b/outside", "../../.."},
      {"src/a/b/slash", "/"},    {"src/a/self", "."},
  };
  for (const auto& [at, target] : links) fs::create_symlink(target, dir / at);
  const PlainRun r = Run({"/S", "/Q"});
  ASSERT_TRUE(r.Status.Exited);
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  for (const char* line : {"C:\\UP", "C:\\HERE", "C:\\A\\B\\ROOT", "C:\\A\\B\\OUTSIDE",
                           "C:\\A\\B\\SLASH", "C:\\A\\SELF"}) {
    EXPECT_NE(r.Stdout.find(std::string("Directory loop, skipped: ") + line + "\n"),
              std::string::npos)
        << line << "\n"
        << r.Stdout;
  }
  EXPECT_EQ(FilesBelow(dir / "dst"), (std::vector<std::string>{"a/b/f.txt", "top.txt"}))
      << r.Stdout;
}

// A walk that begins in a directory reached through a link: a link back to
// the drive's root, which holds that link, is not entered either.
TEST_F(Protection, ALinkBackToTheDriveRootIsNotEnteredFromALinkedStart) {
  Write("beside/other.txt", "beside", T);
  Write("src/top.txt", "top", T);
  fs::create_symlink("../beside", dir / "src/via");
  fs::create_symlink("../src", dir / "beside/back");
  fs::create_directories(dir / "dst");
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"/S", "/Q", "C:\\VIA\\", "D:\\"};
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (dir / "src").string() + ";D=" + (dir / "dst").string()}};
  const PlainRun r = RunWithoutTerminal(o);
  ASSERT_TRUE(r.Status.Exited);
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("Directory loop, skipped: C:\\VIA\\BACK\n"), std::string::npos)
      << r.Stdout;
  EXPECT_EQ(FilesBelow(dir / "dst"), (std::vector<std::string>{"other.txt"})) << r.Stdout;
}

// The line on standard error after a failed copy names the Linux path that
// the failing call used and the system's reason: a destination directory
// that the user may enter but not list is named with the file the copy was
// to make in it, and one on the way that the user may not enter is named
// itself, never by the DOS path or by a Linux path made up from it. The
// program runs as the user nobody where it runs as root, who reads every
// directory.
TEST_F(Protection, AFailedCopyNamesTheLinuxPathAndTheReason) {
  Write("src/sub/a.txt", "a", T);
  fs::create_directories(dir / "dst/sub");
  fs::create_directories(dir / "dst/priv/inner");
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  for (const char* d : {"dst", "dst/sub", "dst/priv", "dst/priv/inner"}) {
    if (root) chown((dir / d).c_str(), OtherUid, OtherGid);
  }
  chmod((dir / "dst/sub").c_str(), 0333);
  chmod((dir / "dst/priv").c_str(), 0);
  auto run = [&](std::vector<std::string> args) {
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = std::move(args);
    if (root) {
      o.Args.insert(o.Args.begin(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZELTRA_BINARY});
      o.Program = "/usr/bin/setpriv";
    }
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (dir / "src").string() + ";D=" + (dir / "dst").string()}};
    return RunWithoutTerminal(o);
  };
  const PlainRun copy = run({"/S", "/O", "/Q", "C:\\", "D:\\"});
  const PlainRun check = run({"/Q", "C:\\", "D:\\PRIV\\INNER"});
  chmod((dir / "dst/sub").c_str(), 0755);
  chmod((dir / "dst/priv").c_str(), 0755);
  ASSERT_TRUE(copy.Status.Exited);
  EXPECT_EQ(copy.Status.Code, 23);
  EXPECT_NE(copy.Stdout.find("Error (245) on file C:\\SUB\\A.TXT, copy aborted.\n"),
            std::string::npos)
      << copy.Stdout;
  // The reason, then the summary that ends a run that failed.
  EXPECT_EQ(
      copy.Stderr,
      "zeltra: cannot create " + (dir / "dst/sub/a.txt").string() +
          ": Permission denied\n"
          "zeltra: 0 files copied, 0 left as they were, 1 failed; the first: C:\\SUB\\A.TXT\n");
  ASSERT_TRUE(check.Status.Exited);
  EXPECT_EQ(check.Status.Code, 5);
  EXPECT_EQ(check.Stderr,
            "zeltra: D:\\PRIV\\INNER: " + (dir / "dst/priv").string() + ": Permission denied\n");
}

// A read-only destination file whose attribute cannot be cleared (it is
// immutable): the line after "Error (249)" gives the file and the reason.
TEST_F(Protection, AnAttributeThatCannotBeClearedIsNamedWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a file immutable";
  Write("src/locked.txt", "new", T);
  Write("dst/locked.txt", "old", T - 86400);
  const fs::path old = dir / "dst/locked.txt";
  chmod(old.c_str(), 0444);
  const std::string immutable = "chattr +i " + old.string() + " 2>/dev/null";
  if (std::system(immutable.c_str()) != 0)
    GTEST_SKIP() << "the file system keeps no immutable files";
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"/Q", "C:\\", "D:\\"};
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (dir / "src").string() + ";D=" + (dir / "dst").string()}};
  o.StdoutFile = dir / "out.txt";
  o.StderrFile = dir / "err.txt";
  std::optional<ExitStatus> status;
  {
    PtySession s(o);
    // The older file, then the read-only window.
    EXPECT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    s.Type("y");
    EXPECT_TRUE(s.WaitForText("(RO) exists."));
    s.Type("y");
    status = s.WaitForExit();
  }
  std::system(("chattr -i " + old.string()).c_str());
  ASSERT_TRUE(status && status->Exited);
  EXPECT_EQ(status->Code, 23);
  EXPECT_NE(TempDir::ReadFile(dir / "out.txt").find("Error (249) on file C:\\LOCKED.TXT"),
            std::string::npos)
      << TempDir::ReadFile(dir / "out.txt");
  EXPECT_NE(TempDir::ReadFile(dir / "err.txt")
                .find("zeltra: cannot clear the read-only, hidden or system attribute of " +
                      old.string() + ": Operation not permitted\n"),
            std::string::npos)
      << TempDir::ReadFile(dir / "err.txt");
  EXPECT_EQ(TempDir::ReadFile(old), "old");
}

}  // namespace
}  // namespace zeltra::testing
