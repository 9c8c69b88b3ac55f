// A run killed from outside while it copies a large file leaves no partly
// written target behind: the target never takes its name, so the next run
// finds it missing and copies it again, and the terminal is as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/open_files.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

TEST(ZeltraKilledDuringACopy, TheUnfinishedTargetNeverTakesItsName) {
  TempDir dir;
  // A source with data all through it: a copy keeps a source's holes as
  // holes and would be done at once.
  const uintmax_t size = 1ull << 30;
  if (!dir.HasFreeSpace(3 * size)) GTEST_SKIP() << "needs 3 GiB free";
  dir.MakeDir("SRC");
  dir.MakeDir("DST");
  {
    const std::string block(1 << 20, 'x');
    std::ofstream big(dir.WriteFile("SRC/BIG.DAT", ""), std::ios::binary);
    for (uintmax_t at = 0; at < size; at += block.size()) big.write(block.data(), block.size());
  }

  for (int sig : {SIGTERM, SIGHUP}) {
    fs::remove(dir / "DST/BIG.DAT");
    LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir.Path(), {"C:\\SRC\\*.*", "C:\\DST"});
    o.StdoutFile = dir / "out.txt";
    PtySession s(o);

    // Wait until the copy has started writing the target.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !s.HasExited() &&
           !WritesInto(s.Pid(), dir / "DST")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s.SendSignal(sig);
    auto st = s.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    if (st->Exited) {
      // The copy was done before the signal came: it must then be whole.
      EXPECT_EQ(fs::file_size(dir / "DST/BIG.DAT"), size);
    } else {
      EXPECT_EQ(st->Signal, sig);
      // Gone, or whole when the signal came after the file was closed.
      if (fs::exists(dir / "DST/BIG.DAT")) {
        EXPECT_EQ(fs::file_size(dir / "DST/BIG.DAT"), size) << "a partial copy was left behind";
      }
    }
    const struct termios after = s.TerminalSettings();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), tcflag_t{ECHO | ICANON});
  }
}

}  // namespace
}  // namespace zeltra::testing
