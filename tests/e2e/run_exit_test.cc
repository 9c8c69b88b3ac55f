// The way out: a reader of standard output that goes away early does not
// kill the program, and the terminal comes back in its normal mode.
#include <termios.h>

#include <gtest/gtest.h>

#include <string>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

TEST(RunExit, ClosedPipeOnStandardOutputStillEndsWithTheRightCode) {
  testing::TempDir dir;
  dir.MakeDir("DST");
  const struct {
    std::string Args;
    int Code;
  } cases[] = {
      {"/?", 1},
      {"C:\\\\DST\\\\*.TXT", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args);
    testing::LaunchOptions o;
    o.Program = "/bin/bash";
    // The reader ends at once, long before zeltra has started writing.
    o.Args = {"-c", "\"$0\" " + c.Args + " | true; exit ${PIPESTATUS[0]}", ZELTRA_BINARY};
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=" + dir.Path().string()}};
    testing::PtySession s(o);
    const auto status = s.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Exited);
    EXPECT_EQ(status->Code, c.Code);
    const struct termios t = s.TerminalSettings();
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
  }
}

}  // namespace
}  // namespace zeltra
