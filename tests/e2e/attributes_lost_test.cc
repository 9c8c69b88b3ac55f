// A destination drive whose file system keeps no extended attributes (a
// ramfs here, like an sshfs mount): the real program copies, says once on
// standard error that the drive loses hidden, system or archive, also when
// quiet, and counts the copies as done.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

TEST(AttributesLost, TheDriveIsNamedOncePerRun) {
  TempDir dir;
  const fs::path plain = dir.MakeDir("plain");
  if (mount("ramfs", plain.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a ramfs here: " << strerror(errno);
  }
  struct Unmount {
    fs::path At;
    ~Unmount() { umount2(At.c_str(), MNT_DETACH); }
  } unmount{plain};
  dir.WriteFile("plain/probe", "");
  if (setxattr((plain / "probe").c_str(), "user.test", "1", 1, 0) == 0) {
    GTEST_SKIP() << "this ramfs holds extended attributes";
  }
  fs::remove(plain / "probe");
  // Hidden and system files in two directories: the line comes once. A
  // ramfs shows no free space, so the files are empty.
  for (const char* f : {"src/a.sys", "src/b.sys", "src/sub/c.sys"}) {
    const fs::path p = dir.WriteFile(f, "");
    ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", "0x26", 4, 0), 0);
  }
  const std::string line =
      "zeltra: drive F: keeps no hidden, system or archive attributes; lost: "
      "hidden, system\n";
  struct Case {
    std::vector<std::string> Switches;
  };
  for (const Case& c : {Case{{"/S", "/O"}}, Case{{"/S", "/O", "/Q"}}}) {
    SCOPED_TRACE(c.Switches.size());
    for (const auto& e : fs::directory_iterator(plain)) fs::remove_all(e.path());
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = c.Switches;
    o.Args.push_back("C:\\");
    o.Args.push_back("F:\\");
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "src").string() + ";F=" + plain.string()}};
    const PlainRun r = RunWithoutTerminal(o);
    ASSERT_TRUE(r.Status.Exited);
    EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(Count(r.Stderr, line), 1u) << r.Stderr;
    EXPECT_EQ(Count(r.Stdout, "Error"), 0u) << r.Stdout;
    EXPECT_TRUE(fs::is_regular_file(plain / "sub/c.sys"));
    EXPECT_TRUE(fs::is_regular_file(plain / "a.sys"));
  }
  // On a terminal the line is on the screen, where standard error goes.
  for (const auto& e : fs::directory_iterator(plain)) fs::remove_all(e.path());
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"/S", "/Q", "C:\\", "F:\\"};
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "src").string() + ";F=" + plain.string()}};
  PtySession session(o);
  const std::optional<ExitStatus> status = session.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Code, 0);
  const std::string screen = session.ScreenText();
  // The line is longer than the screen is wide: its first row.
  EXPECT_EQ(
      Count(screen, "zeltra: drive F: keeps no hidden, system or archive attributes; lost: hi"), 1u)
      << screen;
}

}  // namespace
}  // namespace zeltra::testing
