// The whole program on the kit: a question killed from outside leaves the
// terminal as it was, redirected standard output carries no screen control,
// and without a terminal a question ends as Esc at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <string>

#include "support/file_times.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

// C: holds SRC\A.TXT, newer than DST\A.TXT.
struct Drives {
  Drives() {
    dir.WriteFile("SRC/A.TXT", "new contents\n");
    const auto old = dir.WriteFile("DST/A.TXT", "old\n");
    SetMTime(old, 1577836800);  // 2020-01-01
  }
  LaunchOptions Run(std::vector<std::string> args) const {
    return RunOnDriveC(ZELTRA_BINARY, dir.Path(), std::move(args));
  }
  std::string Destination() const { return TempDir::ReadFile(dir / "DST/A.TXT"); }
  TempDir dir;
};

TEST(ZeltraOnTerminal, KilledDuringAQuestionTheTerminalIsAsBefore) {
  Drives d;
  PtySession s(d.Run({"C:\\SRC\\*.*", "C:\\DST"}));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  const struct termios raw = s.TerminalSettings();
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
  s.SendSignal(SIGTERM);
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Exited);
  EXPECT_EQ(st->Signal, SIGTERM);
  const struct termios after = s.TerminalSettings();
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), tcflag_t{ECHO | ICANON | ISIG});
  EXPECT_TRUE(s.CursorVisible());
  EXPECT_EQ(d.Destination(), "old\n");
}

TEST(ZeltraOnTerminal, RedirectedOutputIsPlainTextAndTheScreenKeepsTheBanner) {
  Drives d;
  LaunchOptions o = d.Run({"C:\\SRC\\*.*", "C:\\DST", "/O"});
  o.StdoutFile = d.dir / "out.txt";
  PtySession s(o);
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited);
  const std::string out = TempDir::ReadFile(d.dir / "out.txt");
  EXPECT_NE(out.find("C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_TRUE(s.ScreenContains("ZELTRA")) << s.ScreenText();
  EXPECT_FALSE(s.ScreenContains("==>")) << s.ScreenText();
  EXPECT_EQ(d.Destination(), "new contents\n");
}

TEST(ZeltraWithoutTerminal, AQuestionEndsAsEscAtOnceAndTheRunFails) {
  Drives d;
  // Standard input says yes, but answers come only from the keyboard.
  const PlainRun run = RunWithoutTerminal(d.Run({"C:\\SRC\\*.*", "C:\\DST"}), "yyyy\n");
  EXPECT_FALSE(run.TimedOut);
  EXPECT_TRUE(run.Status.Exited);
  // Nobody answered: the rest of the tree was never looked at.
  EXPECT_EQ(run.Status.Code, 23);
  EXPECT_NE(run.Stderr.find("no terminal to answer the question"), std::string::npos) << run.Stderr;
  EXPECT_NE(run.Stdout.find("Overwrite? (Y/N)"), std::string::npos) << run.Stdout;
  EXPECT_EQ(run.Stdout.find('\x1b'), std::string::npos) << run.Stdout;
  EXPECT_NE(run.Stderr.find("ZELTRA"), std::string::npos) << run.Stderr;  // the banner
  EXPECT_EQ(run.Stderr.find('\x1b'), std::string::npos) << run.Stderr;
  EXPECT_EQ(d.Destination(), "old\n");
}

}  // namespace
}  // namespace zeltra::testing
