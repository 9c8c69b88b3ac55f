// The real program on file systems mounted for the test: a destination on
// ramfs, which keeps no count of its blocks, and destinations on a
// read-only bind mount. The exit status and the lines say what happened.
// Skipped where the test may not mount.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

// A file system, or a read-only view of a directory, mounted for the life
// of the object.
class Mount {
 public:
  Mount(const fs::path& at, const char* type) : at_(at) {
    fs::create_directories(at);
    Done(mount(type, at.c_str(), type, 0, nullptr) == 0);
  }
  // A read-only bind mount of From at At.
  Mount(const fs::path& from, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (!Done(mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0)) return;
    if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = strerror(errno);
      umount2(at_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
  }
  ~Mount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  bool Done(bool ok) {
    mounted_ = ok;
    if (!ok) error_ = strerror(errno);
    return ok;
  }
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Drive C: is the test's directory, D: its "dst" below, which a test may
// mount something on: the room a copy asks for is its drive's.
PlainRun RunZeltra(const TempDir& dir, std::vector<std::string> args) {
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = std::move(args);
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=" + dir.Path().string() + ";D=" + (dir / "dst").string()}};
  return RunWithoutTerminal(o);
}

// ramfs reports no size at all: its room is unknown, and the copies are
// made.
TEST(MountedEnds, ADestinationOnRamfsIsNotFull) {
  TempDir dir;
  Mount m(dir / "dst", "ramfs");
  if (!m.Ok()) GTEST_SKIP() << "cannot mount a ramfs here: " << m.Error();
  SetMTime(dir.WriteFile("src/a.txt", std::string(100000, 'a')), T);
  SetMTime(dir.WriteFile("src/b.txt", "b"), T);
  const PlainRun r = RunZeltra(dir, {"/Q", "C:\\SRC", "D:\\"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(TempDir::ReadFile(dir / "dst/a.txt"), std::string(100000, 'a'));
  EXPECT_EQ(TempDir::ReadFile(dir / "dst/b.txt"), "b");
}

// A subdirectory whose destination is on a read-only mount is said once,
// its files are not tried, and the run's status says it did not do all.
TEST(MountedEnds, ASubdirectoryThatCannotBeMadeOnAReadOnlyMount) {
  TempDir dir;
  dir.MakeDir("ro");
  Mount m(dir / "ro", dir / "dst");
  if (!m.Ok()) GTEST_SKIP() << "cannot bind-mount read-only here: " << m.Error();
  SetMTime(dir.WriteFile("src/sub/one.txt", "1"), T);
  SetMTime(dir.WriteFile("src/sub/two.txt", "2"), T);
  const PlainRun r = RunZeltra(dir, {"/S", "/Q", "C:\\SRC\\*.TXT", "C:\\DST"});
  EXPECT_EQ(r.Status.Code, 23) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.Stdout, "Cannot make directory, skipped: C:\\DST\\SUB\n");
  EXPECT_NE(r.Stderr.find("zeltra: cannot make the directory " + (dir / "dst/sub").string() + ": "),
            std::string::npos)
      << r.Stderr;
  EXPECT_NE(r.Stderr.find("Read-only file system"), std::string::npos) << r.Stderr;
  EXPECT_FALSE(fs::exists(dir / "ro/sub"));
}

// A copy that the host refuses: its line on standard output as ever, and
// on standard error the host's reason and the host path of the destination.
TEST(MountedEnds, AFailedCopyGivesTheHostReasonAndPath) {
  TempDir dir;
  SetMTime(dir.WriteFile("ro/a.txt", "old"), T - 3600);
  Mount m(dir / "ro", dir / "dst");
  if (!m.Ok()) GTEST_SKIP() << "cannot bind-mount read-only here: " << m.Error();
  SetMTime(dir.WriteFile("src/a.txt", "new"), T);
  const PlainRun r = RunZeltra(dir, {"/Q", "/O", "C:\\SRC", "C:\\DST"});
  EXPECT_EQ(r.Status.Code, 23) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.Stdout, "Error (245) on file C:\\SRC\\A.TXT, copy aborted.\n");
  EXPECT_NE(r.Stderr.find("zeltra: cannot create " + (dir / "dst/a.txt").string() +
                          ": Read-only file system\n"),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(TempDir::ReadFile(dir / "dst/a.txt"), "old");
}

}  // namespace
}  // namespace zeltra::testing
