// Which text reaches the screen and which the redirected standard output,
// on a real terminal.
#include <gtest/gtest.h>

#include <string>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::LaunchOptions;
using testing::PtySession;

// Compares the two places the program's text can land on a pseudo-terminal: the screen rows and a
// file that takes standard output. The fixture prepares the drive and launch options; each test
// starts a session, waits through ExitCode, and only then reads the screen or Output, since both
// are complete only after the run ends.
const std::string BannerLine = "ZELTRA v2.03 Copyright (C) 2026, The ZELTRA developers";

class RunOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override { dir.MakeDir("DST"); }

  LaunchOptions Options(std::vector<std::string> args, bool redirect) {
    LaunchOptions o = testing::RunOnDriveC(ZELTRA_BINARY, dir.Path(), std::move(args));
    if (redirect) o.StdoutFile = dir / "out.txt";
    return o;
  }

  // Holds something only for a run started with redirect set.
  std::string Output() const { return testing::TempDir::ReadFile(dir / "out.txt"); }

  testing::TempDir dir;
};

// A run with no status, or one that did not exit by itself, gives -1, which no test expects.
int ExitCode(PtySession& s) {
  const auto status = s.WaitForExit();
  if (!status || !status->Exited) return -1;
  return status->Code;
}

TEST_F(RunOnTerminal, BannerStaysOnTheScreenWhenOutputIsRedirected) {
  PtySession s(Options({"C:\\DST"}, true));
  EXPECT_EQ(ExitCode(s), 0);
  EXPECT_EQ(s.Row(1), BannerLine);
  // 54 is the length of BannerLine, so the rule ends under its last letter.
  EXPECT_EQ(s.Row(2), std::string(54, '='));
  EXPECT_EQ(s.Row(3), "");
  EXPECT_EQ(Output(), "\n");
}

TEST_F(RunOnTerminal, BannerAndBlankLineOnTheConsole) {
  PtySession s(Options({"C:\\DST"}, false));
  EXPECT_EQ(ExitCode(s), 0);
  EXPECT_EQ(s.Row(1), BannerLine);
  EXPECT_EQ(s.Row(2), std::string(54, '='));
  // Blank rows leave no text to compare, so the cursor row counts the newlines after the rule.
  EXPECT_EQ(s.Cursor().Row, 5);
}

TEST_F(RunOnTerminal, QuietWritesNothingAnywhere) {
  PtySession s(Options({"/Q", "C:\\DST"}, true));
  EXPECT_EQ(ExitCode(s), 0);
  // An untouched screen reads as 25 empty rows, each ended by a newline.
  EXPECT_EQ(s.ScreenText(), std::string(25, '\n'));
  EXPECT_EQ(Output(), "");
}

TEST_F(RunOnTerminal, InvalidSwitchReachesTheScreenNotTheFile) {
  PtySession s(Options({"C:\\DST", "/Q!"}, true));
  EXPECT_EQ(ExitCode(s), 1);
  EXPECT_EQ(s.Row(1), "Error: switch ! is not valid");
  EXPECT_FALSE(s.ScreenContains("ZELTRA v2.03"));
  EXPECT_EQ(Output(), "");
}

TEST_F(RunOnTerminal, LaterMessagesFollowTheRedirection) {
  const struct {
    std::vector<std::string> Args;
    int Code;
    std::string File;
    bool Banner;
  } cases[] = {
      {{"/X", "C:\\DST"}, 1, "Switch X not expected.\n", false},
      {{"C:\\DST\\*.TXT"}, 99, "\nError in output specification\n", true},
  };
  // Both runs write the same out.txt, so the exact comparison relies on each launch starting it
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    PtySession s(Options(c.Args, true));
    EXPECT_EQ(ExitCode(s), c.Code);
    EXPECT_EQ(Output(), c.File);
    EXPECT_EQ(s.ScreenContains(BannerLine), c.Banner);
    EXPECT_FALSE(s.ScreenContains("expected"));
    EXPECT_FALSE(s.ScreenContains("specification"));
  }
}

TEST_F(RunOnTerminal, AmbiguousOptionsOnTheConsole) {
  PtySession s(Options({"/N", "/U", "/O"}, false));
  EXPECT_EQ(ExitCode(s), 1);
  // Redirected, this text has a space after the colon and each "on"; Row gives the lines without
  // it.
  EXPECT_EQ(s.Row(1), "You have selected ambiguous options:");
  EXPECT_EQ(s.Row(2), " * New files only is on");
  EXPECT_EQ(s.Row(3), " * Update old files only is on");
  EXPECT_EQ(s.Row(4), " * Overwrite without confirmation is on");
  EXPECT_EQ(s.Row(5), "");
  EXPECT_EQ(s.Row(6), "Eliminate one of the options and try again.");
}

}  // namespace
}  // namespace zeltra
