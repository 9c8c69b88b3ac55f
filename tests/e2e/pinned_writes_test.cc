// Writes stay where they were checked, whatever happens to the tree during
// the run: a destination subdirectory swapped for a link out of every drive
// or into a read-only drive while a copy into it is under way (held with a
// stop, or exchanged with renameat2), a directory moved into a read-only
// drive during a copy or after a first copy into it, a swap right before a
// directory is made
// (held by the test builds' stop before a change), a tree reached under two
// paths through a bind mount, a drive root so deep that the paths of its
// files are too long for the host, and a destination drive whose root lies
// inside the source drive's tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/held_copy.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::HoldDuringTheCopy;
using testing::LaunchOptions;
using testing::PlainRun;
using testing::PtySession;
using testing::RunWithoutTerminal;
using testing::SnapshotTree;
using testing::TempDir;
using testing::TreeSnapshot;
using testing::WaitUntilStopped;
using testing::WriteFilledFile;

void MakeOld(const fs::path& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1577836800, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

LaunchOptions Launch(const TempDir& dir, std::vector<std::string> args, const std::string& drives) {
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = std::move(args);
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", drives}};
  return o;
}

std::string Drives(const TempDir& dir) {
  return "S=" + (dir / "s").string() + ";D=" + (dir / "d").string() +
         ";C=ro:" + (dir / "ro").string();
}

// Puts a link to Target in the place of the directory d/SUB: the directory
// moves to d/SUB.OLD, or, exchanged with a link made beside it, takes the
// link's name.
void SwapForLink(const TempDir& dir, const std::string& target, bool exchange) {
  const fs::path sub = dir / "d/SUB";
  if (exchange) {
    const fs::path link = dir / "d/LINK";
    fs::create_symlink(target, link);
    ASSERT_EQ(renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  } else {
    fs::rename(sub, dir / "d/SUB.OLD");
    fs::create_symlink(target, sub);
  }
}

// A long replacement in d/SUB, held in its middle: the directory is swapped
// for a link out of every drive or into the read-only drive. The copy
// lands in the directory it was checked in, which lies in the writable
// drive still; nothing outside it changes.
TEST(PinnedWrites, ADirectorySwappedForALinkDuringACopyKeepsTheCopyInside) {
  struct Case {
    const char* Name;
    const char* Target;  // relative to d/
    const char* Kept;    // relative to the test directory
    bool Exchange;
  };
  const std::vector<Case> cases = {
      {"a link out of every drive", "../out", "out", false},
      {"a link into the read-only drive", "../ro/PROT", "ro", false},
      {"a link out of every drive, exchanged in one step", "../out", "out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (!dir.HasFreeSpace(uintmax_t{640} << 20)) GTEST_SKIP() << "needs 640 MiB free";
    dir.MakeDir("s/SUB");
    WriteFilledFile(dir / "s/SUB/BIG.DAT", uintmax_t{256} << 20);
    dir.WriteFile("s/SUB/NEXT.TXT", "next");
    MakeOld(dir.WriteFile("d/SUB/BIG.DAT", "old big"));
    MakeOld(dir.WriteFile("out/BIG.DAT", "anyone's"));
    MakeOld(dir.WriteFile("ro/PROT/BIG.DAT", "protected"));
    const TreeSnapshot before = SnapshotTree(dir / c.Kept);
    PtySession s(Launch(dir, {"S:\\", "D:\\", "/S", "/O"}, Drives(dir)));
    ASSERT_TRUE(HoldDuringTheCopy(s.Pid(), [&] { SwapForLink(dir, c.Target, c.Exchange); }))
        << s.ScreenText();
    const auto status = s.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status && status->Exited) << s.ScreenText();
    EXPECT_EQ(SnapshotTree(dir / c.Kept), before);
    // The copy is where its directory went.
    const fs::path moved = dir / (c.Exchange ? "d/LINK" : "d/SUB.OLD");
    EXPECT_EQ(fs::file_size(moved / "BIG.DAT"), uintmax_t{256} << 20);
  }
}

// A long copy into d/SUB, held in its middle while the directory moves into
// the read-only drive with a link left in its place: the copy, new or a
// replacement, does not take its name there.
TEST(PinnedWrites, ADirectoryMovedIntoTheReadOnlyDriveDuringACopyIsNotWritten) {
  for (const bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "a replacement" : "a new file");
    TempDir dir;
    if (!dir.HasFreeSpace(uintmax_t{640} << 20)) GTEST_SKIP() << "needs 640 MiB free";
    dir.MakeDir("s/SUB");
    WriteFilledFile(dir / "s/SUB/BIG.DAT", uintmax_t{256} << 20);
    dir.MakeDir("d/SUB");
    if (replaces) MakeOld(dir.WriteFile("d/SUB/BIG.DAT", "old big"));
    dir.MakeDir("ro");
    TreeSnapshot before;
    PtySession s(Launch(dir, {"S:\\", "D:\\", "/S", "/O"}, Drives(dir)));
    ASSERT_TRUE(HoldDuringTheCopy(s.Pid(), [&] {
      fs::rename(dir / "d/SUB", dir / "ro/SUB");
      fs::create_symlink("../ro/SUB", dir / "d/SUB");
      before = SnapshotTree(dir / "ro");
    })) << s.ScreenText();
    const auto status = s.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status && status->Exited) << s.ScreenText();
    EXPECT_EQ(status->Code, 23) << s.ScreenText();
    EXPECT_EQ(SnapshotTree(dir / "ro"), before);
  }
}

// A first copy into d/SUB, then, at the question about the next file, the
// directory moves into the read-only drive with a link left in its place:
// the answer Y does not write there, nor does the copy after it.
TEST(PinnedWrites, ADirectoryMovedIntoTheReadOnlyDriveGetsNoMoreCopies) {
  TempDir dir;
  dir.WriteFile("s/SUB/A.TXT", "first");
  dir.WriteFile("s/SUB/B.TXT", "newer b");
  dir.WriteFile("s/SUB/C.TXT", "third");
  MakeOld(dir.WriteFile("d/SUB/B.TXT", "old b"));
  dir.MakeDir("ro");
  PtySession s(Launch(dir, {"S:\\", "D:\\", "/S"}, Drives(dir)));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  fs::rename(dir / "d/SUB", dir / "ro/SUB");
  fs::create_symlink("../ro/SUB", dir / "d/SUB");
  const TreeSnapshot before = SnapshotTree(dir / "ro");
  ASSERT_EQ(TempDir::ReadFile(dir / "ro/SUB/A.TXT"), "first");
  s.Type("Y");
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status && status->Exited);
  EXPECT_EQ(status->Code, 23) << s.ScreenText();
  EXPECT_EQ(SnapshotTree(dir / "ro"), before);
}

// The run stops itself right before it makes d/SUB/NEWDIR, its directory
// checked; d/SUB is swapped for a link out of every drive then. The new
// directory is made in the directory that was checked.
TEST(PinnedWrites, ASwapRightBeforeADirectoryIsMadeLeavesTheLinksTargetAlone) {
  TempDir dir;
  dir.WriteFile("s/SUB/NEWDIR/X.TXT", "x");
  dir.MakeDir("d/SUB");
  dir.MakeDir("out");
  dir.MakeDir("ro");
  LaunchOptions o = Launch(dir, {"S:\\", "D:\\", "/S", "/O"}, Drives(dir));
  o.Env.emplace_back("ZELTRA_TEST_STOP_BEFORE", "NEWDIR");
  PtySession s(o);
  ASSERT_TRUE(WaitUntilStopped(s.Pid())) << "the build has no stop before a change";
  SwapForLink(dir, "../out", false);
  kill(s.Pid(), SIGCONT);
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status && status->Exited);
  EXPECT_FALSE(fs::exists(dir / "out/NEWDIR"));
  EXPECT_TRUE(fs::is_directory(dir / "d/SUB.OLD/NEWDIR"));
}

// The destination is bind-mounted at the read-only drive's root, and a
// read-only tree is bind-mounted inside the destination: neither tree
// changes through the writable drive.
TEST(PinnedWrites, AReadOnlyTreeStaysReadOnlyUnderABindMount) {
  struct Case {
    const char* Name;
    const char* Source;  // the bind mount's source, relative to the test directory
    const char* Point;   // and where it is mounted
    const char* Drives;  // "@" for the test directory
    std::vector<std::string> Args;
    const char* Kept;
  };
  const std::vector<Case> cases = {
      {"the destination seen as the read-only drive",
       "d",
       "robind",
       "S=ro:@/s;C=ro:@/robind;D=@/d",
       {"S:\\", "D:\\", "/O"},
       "d"},
      {"a read-only tree mounted inside the destination",
       "ro",
       "d/RO",
       "S=ro:@/s;C=ro:@/ro;D=@/d",
       {"S:\\", "D:\\", "/S", "/O"},
       "ro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    dir.WriteFile("s/A.TXT", "new");
    dir.WriteFile("s/RO/A.TXT", "new");
    MakeOld(dir.WriteFile("d/A.TXT", "kept"));
    MakeOld(dir.WriteFile("ro/A.TXT", "protected"));
    dir.MakeDir(c.Point);
    const fs::path point = dir / c.Point;
    if (mount((dir / c.Source).c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
    }
    std::string drives;
    for (const char* p = c.Drives; *p != '\0'; ++p) {
      if (*p == '@') {
        drives += dir.Path().string();
      } else {
        drives.push_back(*p);
      }
    }
    const TreeSnapshot before = SnapshotTree(dir / c.Kept);
    const PlainRun r = RunWithoutTerminal(Launch(dir, c.Args, drives));
    umount2(point.c_str(), MNT_DETACH);
    ASSERT_TRUE(r.Status.Exited);
    EXPECT_EQ(r.Status.Code, 23) << r.Stdout << r.Stderr;
    EXPECT_EQ(SnapshotTree(dir / c.Kept), before);
  }
}

// A drive root so deep that its files' paths are longer than the host
// takes: every copy is made and named through its directory, attribute
// store included, and a second run finds them up to date.
TEST(PinnedWrites, ADriveRootDeeperThanTheHostsPathsWorks) {
  for (const char* threads : {"0", "2"}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    dir.WriteFile("s/longname_one_two_three.txt", "long");
    dir.WriteFile("s/B.TXT", "b");
    // Made step by step, each step through the one before.
    int fd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string root = dir.Path().string();
    const std::string step(200, 'r');
    // The root's path is 4085 bytes long: its files' paths, long names
    // included, are not.
    while (root.size() < 4085) {
      const std::string part = step.substr(0, std::min<size_t>(200, 4085 - root.size() - 1));
      ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
      const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      ASSERT_GE(next, 0);
      fd = next;
      root += "/" + part;
    }
    LaunchOptions o =
        Launch(dir, {"S:\\", "D:\\", "/O"}, "S=" + (dir / "s").string() + ";D=" + root);
    o.Env.emplace_back("ZELTRA_COPY_THREADS", threads);
    const PlainRun first = RunWithoutTerminal(o);
    EXPECT_EQ(first.Status.Code, 0) << first.Stdout << first.Stderr;
    char value[64] = {};
    const int made = openat(fd, "longname_one_two_three.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(made, 0);
    const ssize_t n = fgetxattr(made, "user.DOSATTRIB", value, sizeof value - 1);
    close(made);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), "0x20");
    const PlainRun again = RunWithoutTerminal(o);
    EXPECT_EQ(again.Status.Code, 0) << again.Stdout << again.Stderr;
    EXPECT_EQ(again.Stdout.find("==>"), std::string::npos) << again.Stdout;
    close(fd);
    // The temporary directory's removal takes paths that are too long.
    std::system(("rm -rf " + (dir / step).string()).c_str());
  }
}

// A destination drive whose root lies inside the source drive's tree is
// recognised among the walk's subdirectories, whatever letter names it: it
// is not walked, so nothing of it is copied into itself, and no directory is
// made inside it for the walk to find out.
TEST(PinnedWrites, ADestinationInsideTheSourceIsKnownThroughAnotherDriveLetter) {
  TempDir dir;
  dir.WriteFile("src/A.TXT", "a");
  dir.WriteFile("src/OUT/B.TXT", "b");
  const PlainRun r = RunWithoutTerminal(
      Launch(dir, {"C:\\", "D:\\", "/S"},
             "C=" + (dir / "src").string() + ";D=" + (dir / "src/OUT").string()));
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  EXPECT_FALSE(fs::exists(dir / "src/OUT/OUT"));
  EXPECT_EQ(TempDir::ReadFile(dir / "src/OUT/A.TXT"), "a");
  EXPECT_EQ(r.Stdout.find("B.TXT"), std::string::npos) << r.Stdout;
}

}  // namespace
}  // namespace zeltra
