// The status line of a long copy on the real program: a copy that has taken
// more than a second shows it on the terminal, it is gone once the file is
// done, and nothing of it reaches a redirected standard output or a run
// without a terminal. The copy is made long by stopping the program for a
// moment once it has begun to read the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/held_copy.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr uintmax_t FileSize = uintmax_t{512} << 20;

struct BigTree {
  TempDir Dir;
  BigTree() {
    Dir.MakeDir("src");
    Dir.MakeDir("dst");
    WriteFilledFile(Dir / "src/big.dat", FileSize);
  }
  LaunchOptions Run() const {
    return RunOnDriveC(ZELTRA_BINARY, Dir.Path(), {"C:\\SRC", "C:\\DST"});
  }
};

TEST(CopyStatusLine, ALongCopyShowsItOnTheTerminalAndErasesIt) {
  for (const bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "standard output in a file" : "all on the terminal");
    BigTree tree;
    if (!tree.Dir.HasFreeSpace(2 * FileSize)) GTEST_SKIP() << "not enough free space";
    LaunchOptions o = tree.Run();
    if (redirected) o.StdoutFile = tree.Dir / "log.txt";
    PtySession s(o);
    ASSERT_TRUE(HoldDuringTheCopy(s.Pid())) << "the copy ended before it could be held";
    const auto st = s.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(st && st->Exited);
    EXPECT_EQ(st->Code, 0);
    EXPECT_EQ(fs::file_size(tree.Dir / "dst/big.dat"), FileSize);
    const std::string t = s.Transcript();
    EXPECT_NE(t.find("Copying BIG.DAT: "), std::string::npos) << t;
    EXPECT_NE(t.find(" of 536,870,912 bytes ("), std::string::npos);
    EXPECT_NE(t.find(" MB/s"), std::string::npos);
    // Afterwards the screen is as it would have been without the line.
    const std::string screen = s.ScreenText();
    EXPECT_EQ(screen.find("Copying"), std::string::npos) << screen;
    const std::string copied = "  C:\\SRC\\BIG.DAT ==> C:\\DST\\BIG.DAT\n";
    if (redirected) {
      const std::string log = TempDir::ReadFile(tree.Dir / "log.txt");
      EXPECT_EQ(log, "\n" + copied);
      EXPECT_EQ(screen.find("==>"), std::string::npos) << screen;
    } else {
      EXPECT_NE(screen.find(copied), std::string::npos) << screen;
    }
  }
}

TEST(CopyStatusLine, NothingOfItWithoutATerminal) {
  BigTree tree;
  if (!tree.Dir.HasFreeSpace(2 * FileSize)) GTEST_SKIP() << "not enough free space";
  // The same hold, from a shell that runs the program without a terminal.
  const std::string script =
      "\"$0\" 'C:\\SRC' 'C:\\DST' & pid=$!\n"
      "while [ \"$(awk '/^rchar:/ {print $2}' /proc/$pid/io 2>/dev/null || echo 0)\" -lt " +
      std::to_string(ReadBeforeHold) +
      " ] && kill -0 $pid 2>/dev/null; do sleep 0.001; done\n"
      "kill -STOP $pid; sleep 1.3; kill -CONT $pid; wait $pid\n";
  LaunchOptions o = tree.Run();
  o.Program = "/bin/bash";
  o.Args = {"-c", script, ZELTRA_BINARY};
  const PlainRun r = RunWithoutTerminal(o, {}, std::chrono::seconds(60));
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "\n  C:\\SRC\\BIG.DAT ==> C:\\DST\\BIG.DAT\n");
  EXPECT_EQ(r.Stderr.find("Copying"), std::string::npos) << r.Stderr;
  EXPECT_EQ(fs::file_size(tree.Dir / "dst/big.dat"), FileSize);
}

}  // namespace
}  // namespace zeltra::testing
