// The pseudo-terminal harness itself, proven on shell one-liners: what they
// draw, what they read, what they leave in the terminal settings.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

// Starts shell one-liners and small system programs through PtySession or RunWithoutTerminal and
// checks what the harness reports about them against results known beforehand. Shell wraps a
// script for /bin/sh -c, and some tests then adjust the options for size, redirections or
// environment. As the program runs alongside the test, a PtySession test generally waits for a
// text or the exit before it reads cells, cursor, settings or transcript. RunWithoutTerminal
// instead returns the status and both output streams together after the run.
LaunchOptions Shell(std::string script) {
  LaunchOptions o;
  o.Program = "/bin/sh";
  o.Args = {"-c", std::move(script)};
  return o;
}

// The count includes the entries . and .. and the descriptor opendir itself holds; as that surplus
// is the same in each call, two counts can be compared.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(PtyHarness, CellsCarryCharacterColoursAndAttributes) {
  PtySession s(
      Shell("printf '\\033[2J\\033[5;10H\\033[1;31;44mRED\\033[0m"
            "\\033[10;1H\\033[5;33mblink\\033[0m"
            "\\033[12;70H\\033[94;102mBR\\033[0m\\033[7mV\\033[0m"
            "\\033[20;3H\\342\\225\\224\\342\\225\\220\\303\\251'"));
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited);
  EXPECT_EQ(st->Code, 0);

  struct Case {
    int Col, Row;
    char32_t Char;
    int Cp437, Fg, Bg;
    bool Bold, Blink, Reverse;
  };
  // Fg and Bg use the terminal's numbering, where red is 1, blue is 4, and codes 94 and 102 become
  // 12 and 10. Bold and reverse are flags of their own: R keeps colour 1, and V keeps 7 on 0
  // unswapped.
  const Case cases[] = {
      {10, 5, U'R', 'R', 1, 4, true, false, false},
      {12, 5, U'D', 'D', 1, 4, true, false, false},
      {13, 5, U' ', ' ', 7, 0, false, false, false},
      {1, 10, U'b', 'b', 3, 0, false, true, false},
      {70, 12, U'B', 'B', 12, 10, false, false, false},
      {72, 12, U'V', 'V', 7, 0, false, false, true},
      {3, 20, U'╔', 0xC9, 7, 0, false, false, false},
      {4, 20, U'═', 0xCD, 7, 0, false, false, false},
      {5, 20, U'é', 0x82, 7, 0, false, false, false},
      {80, 25, U' ', ' ', 7, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cell " << c.Col << "," << c.Row);
    ScreenCell cell = s.Cell(c.Col, c.Row);
    EXPECT_EQ(cell.Char, c.Char);
    EXPECT_EQ(cell.Cp437, c.Cp437);
    EXPECT_EQ(cell.Fg, c.Fg);
    EXPECT_EQ(cell.Bg, c.Bg);
    EXPECT_EQ(cell.Bold, c.Bold);
    EXPECT_EQ(cell.Blink, c.Blink);
    EXPECT_EQ(cell.Reverse, c.Reverse);
  }
  // The same cells in the PC's colour numbering and as attribute bytes.
  const std::pair<std::pair<int, int>, int> attrs[] = {
      {{10, 5}, 0x14}, {{1, 10}, 0x86}, {{70, 12}, 0x29}, {{13, 5}, 0x07}};
  // The PC numbering swaps red and blue, so red on blue is 0x14, with bold leaving no trace. Blink
  // sets the top bit: yellow 3 becomes 6, giving 0x86. A bright background does not set that bit:
  // 9 on 10 is 0x29, with 10 cut to 2.
  for (const auto& [pos, attr] : attrs) {
    EXPECT_EQ(s.Cell(pos.first, pos.second).Attr, attr) << pos.first << "," << pos.second;
  }
  EXPECT_EQ(s.Cell(70, 12).DosFg, 9);
  EXPECT_EQ(s.Cell(70, 12).DosBg, 10);
  EXPECT_TRUE(s.Cell(13, 5).DefaultFg);
  EXPECT_FALSE(s.Cell(10, 5).DefaultFg);
  EXPECT_EQ(s.Row(5), "         RED");
  EXPECT_EQ(s.Row(20), "  ╔═é");
  EXPECT_EQ(s.Cursor(), (CursorPos{6, 20}));
  EXPECT_TRUE(s.ScreenContains("blink"));
  std::string text = s.ScreenText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
}

TEST(PtyHarness, BlankScreenDumpHasEveryRow) {
  PtySession s(Shell("printf '\\033[2J\\033[H'"));
  ASSERT_TRUE(s.WaitForExit());
  EXPECT_EQ(s.ScreenText(), std::string(25, '\n'));
  EXPECT_EQ(s.Cursor(), (CursorPos{1, 1}));
}

TEST(PtyHarness, CursorMovesAndVisibility) {
  PtySession s(Shell("printf '\\033[?25l\\033[25;80H'"));
  ASSERT_TRUE(s.WaitForExit());
  EXPECT_EQ(s.Cursor(), (CursorPos{80, 25}));
  EXPECT_FALSE(s.CursorVisible());
}

TEST(PtyHarness, CodePage437TableMatchesTheScreenGlyphs) {
  // The text conversion keeps controls as ASCII; the screen shows them as
  // glyphs, checked below.
  for (int b = 32; b < 256; ++b) {
    // 127 is a control in the text conversion; its glyph is checked after the loop.
    if (b == 127) continue;
    std::string utf8 = Cp437CharToUtf8(static_cast<uint8_t>(b));
    // Decode the one character the platform shows for this byte.
    char32_t c = 0;
    unsigned char lead = static_cast<unsigned char>(utf8[0]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The mask keeps the lead byte's payload. For byte 0x82 the text is C3 A9: one extra byte, C3
    // & 1F = 3, and (3 << 6) | 29 = E9, the code point of é.
    c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    EXPECT_EQ(Cp437FromUnicode(c), b) << "byte " << b;
  }
  EXPECT_EQ(Cp437FromUnicode(U'☺'), 1);
  EXPECT_EQ(Cp437FromUnicode(U'▼'), 31);
  EXPECT_EQ(Cp437FromUnicode(U'⌂'), 127);
  EXPECT_EQ(Cp437FromUnicode(U'€'), -1);
}

// stty prints rows before columns, hence 25 80 and 30 100.
TEST(PtyHarness, TerminalHasTheChosenSize) {
  PtySession s(Shell("stty size"));
  EXPECT_TRUE(s.WaitForText("25 80"));
  LaunchOptions o = Shell("stty size");
  o.Columns = 100;
  o.Rows = 30;
  PtySession wide(o);
  EXPECT_TRUE(wide.WaitForText("30 100"));
  EXPECT_EQ(wide.Columns(), 100);
}

TEST(PtyHarness, CursorPositionQueryIsAnswered) {
  // Reads the six-byte report "ESC [ 3 ; 7 R" without echo and shows it.
  PtySession s(
      Shell("stty -echo -icanon min 1; printf '\\033[3;7H\\033[6n';"
            "r=$(dd bs=1 count=6 2>/dev/null | tr -d '\\033');"
            "printf '\\033[10;1Hgot:%s' \"$r\""));
  // The report ends without a newline, so dd can read it only in non-canonical mode; tr drops the
  // ESC so that printing the answer draws plain text.
  EXPECT_TRUE(s.WaitForText("got:[3;7R"));
  ASSERT_TRUE(s.WaitForExit());
  EXPECT_EQ(s.CursorQueries(), 1);
}

TEST(PtyHarness, SilentTerminalLeavesTheQueryUnanswered) {
  LaunchOptions o = Shell(
      "stty -echo -icanon min 0 time 5; printf '\\033[6n';"
      "r=$(dd bs=1 count=6 2>/dev/null); printf 'len:%s' ${#r}");
  o.AnswerQueries = false;
  PtySession s(o);
  // With min 0 and time 5 a read gives up after half a second, so the script goes on with an empty
  // answer; the query is still counted.
  EXPECT_TRUE(s.WaitForText("len:0"));
  EXPECT_EQ(s.CursorQueries(), 1);
}

TEST(PtyHarness, TypedKeysReachTheProgram) {
  LaunchOptions o;
  o.Program = "/usr/bin/head";
  o.Args = {"-c", "5"};
  PtySession s(o);
  s.Type("hel");
  s.Type("lo");
  EXPECT_TRUE(s.WaitForText("hello"));  // the terminal's echo
  // Canonical input waits for the line end before head sees anything.
  s.Type(keys::kEnter);
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 0);
  EXPECT_EQ(s.Row(2), "hello");
}

TEST(PtyHarness, CatEchoesLinesAndEndsOnEndOfFile) {
  LaunchOptions o;
  o.Program = "/bin/cat";
  PtySession s(o);
  s.Type("abc\r");
  EXPECT_TRUE(s.WaitForText("abc\nabc\n"));
  // Ctrl-D means end of file only at the start of a line, which the return typed before it
  // ensures.
  s.Type("\x04");
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited);
  EXPECT_EQ(st->Code, 0);
}

TEST(PtyHarness, TerminalSettingsAsTheProgramLeftThem) {
  struct Case {
    const char* Script;
    int Code;
    bool Echo, Canonical;
  };
  const Case cases[] = {
      {"exit 0", 0, true, true},
      {"stty -echo; exit 3", 3, false, true},
      {"stty -echo -icanon; exit 1", 1, false, false},
      {"stty -echo -icanon; stty echo icanon", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    PtySession s(Shell(c.Script));
    EXPECT_TRUE(s.TerminalSettings().c_lflag & ECHO);  // fresh terminal
    auto st = s.WaitForExit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code, c.Code);
    // Read after the exit, so these are the settings left behind, including those the last case
    // changed and put back.
    struct termios t = s.TerminalSettings();
    EXPECT_EQ((t.c_lflag & ECHO) != 0, c.Echo);
    EXPECT_EQ((t.c_lflag & ICANON) != 0, c.Canonical);
  }
}

TEST(PtyHarness, SignalsEndTheProgram) {
  LaunchOptions o;
  o.Program = "/bin/sleep";
  o.Args = {"30"};
  PtySession s(o);
  // A wait that runs out yields no status and leaves the program running, so the signal below has
  // something to end.
  EXPECT_FALSE(s.WaitForExit(Duration{100}));
  EXPECT_FALSE(s.HasExited());
  s.SendSignal(SIGTERM);
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Exited);
  EXPECT_EQ(st->Signal, SIGTERM);
  EXPECT_TRUE(s.HasExited());
}

TEST(PtyHarness, CtrlCTypedAtACookedTerminalInterrupts) {
  // exec puts sleep in the shell's own process, so the status is that of the process Ctrl-C
  // interrupts.
  PtySession s(Shell("echo ready; exec sleep 30"));
  ASSERT_TRUE(s.WaitForText("ready"));
  // The shell may not have reached exec yet; keep typing until it ends.
  ASSERT_TRUE(s.WaitUntil([&] {
    if (s.HasExited()) return true;
    s.Type(keys::kCtrlC);
    return false;
  }));
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal, SIGINT);
}

TEST(PtyHarness, RedirectionsDirectoryAndEnvironment) {
  TempDir dir;
  dir.WriteFile("in.txt", "from the file\n");
  dir.MakeDir("work");
  LaunchOptions o =
      Shell("pwd; echo \"$ZELTRA_DRIVES|$TERM\"; cat; echo oops >&2; echo on-screen >/dev/tty");
  o.WorkingDir = dir / "work";
  o.Env = {{"ZELTRA_DRIVES", "C=/tmp"}, {"TERM", "xterm-256color"}};
  o.StdinFile = dir / "in.txt";
  o.StdoutFile = dir / "out.txt";
  o.StderrFile = dir / "err.txt";
  PtySession s(o);
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 0);
  EXPECT_EQ(TempDir::ReadFile(dir / "out.txt"),
            (dir / "work").string() + "\nC=/tmp|xterm-256color\nfrom the file\n");
  EXPECT_EQ(TempDir::ReadFile(dir / "err.txt"), "oops\n");
  // /dev/tty reaches the pseudo-terminal although all three standard streams are files, so that
  // line alone is drawn.
  EXPECT_EQ(s.Row(1), "on-screen");
  EXPECT_EQ(s.Row(2), "");
}

TEST(PtyHarness, DefaultTermAndUnopenableRedirectionThrows) {
  PtySession s(Shell("echo \"term=$TERM\""));
  EXPECT_TRUE(s.WaitForText("term=xterm\n"));
  LaunchOptions o = Shell("true");
  o.StdinFile = "/nonexistent/input";
  EXPECT_THROW(PtySession bad(o), std::runtime_error);
}

TEST(PtyHarness, AllOutputIsOnScreenOnceTheProgramEnded) {
  PtySession s(Shell("i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo line$i; done"));
  ASSERT_TRUE(s.WaitForExit());
  EXPECT_EQ(s.Row(24), "line3000");
  EXPECT_EQ(s.Row(1), "line2977");
  EXPECT_NE(s.Transcript().find("line1\r\n"), std::string::npos);
}

TEST(PtyHarness, MissingProgramExitsWith127) {
  LaunchOptions o;
  o.Program = "/nonexistent/program";
  PtySession s(o);
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 127);
  EXPECT_TRUE(s.ScreenContains("cannot run"));
}

TEST(PtyHarness, DestructionKillsAndReapsAndClosesEverything) {
  int fds_before = OpenFdCount();
  pid_t pid;
  {
    LaunchOptions o;
    o.Program = "/bin/sleep";
    o.Args = {"30"};
    PtySession s(o);
    pid = s.Pid();
    EXPECT_FALSE(s.HasExited());
  }
  // 0 would mean a child still running; -1 with ECHILD means there is no such child left to wait
  // for.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  {
    PtySession s(Shell("echo done"));
    ASSERT_TRUE(s.WaitForText("done"));
    ASSERT_TRUE(s.WaitForExit());
  }
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(PtyHarness, WaitForTextFailureShowsTheScreen) {
  PtySession s(Shell("echo something else"));
  ASSERT_TRUE(s.WaitForExit());
  auto r = s.WaitForText("never", Duration{50});
  EXPECT_FALSE(r);
  // The result carries the screen in its message, so a failed wait in a test shows what was there
  // instead.
  EXPECT_NE(std::string(r.message()).find("something else"), std::string::npos);
}

TEST(PtyHarness, WaitForQuietReturnsAfterOutputStops) {
  PtySession s(Shell("echo one; sleep 30"));
  ASSERT_TRUE(s.WaitForText("one"));
  // sleep keeps the program alive, so the return can only come from the pause in output.
  s.WaitForQuiet(Duration{100});
  EXPECT_FALSE(s.HasExited());
}

TEST(PtyHarness, FunctionKeysInXtermForms) {
  // The cases sit where the form changes: F4 is the last with ESC O, F5 the first with a number,
  // and between F10 and F11 the number jumps from 21 to 23.
  const std::pair<int, const char*> cases[] = {{1, "\x1bOP"},    {4, "\x1bOS"},
                                               {5, "\x1b[15~"},  {10, "\x1b[21~"},
                                               {11, "\x1b[23~"}, {12, "\x1b[24~"}};
  for (const auto& [n, bytes] : cases) EXPECT_EQ(keys::FKey(n), bytes) << "F" << n;
  EXPECT_THROW(keys::FKey(13), std::invalid_argument);
}

TEST(RunWithoutTerminal, CapturesOutputAndHasNoTerminal) {
  LaunchOptions o = Shell(
      "cat; echo err >&2; if (: </dev/tty) 2>/dev/null; then echo tty; else echo notty; fi;"
      "[ -t 0 ] || echo stdin-not-tty; exit 4");
  // cat ends only at end of file, so the run also proves that the input is closed after being
  // sent. Opening /dev/tty fails when there is no controlling terminal.
  PlainRun r = RunWithoutTerminal(o, "input\n");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_TRUE(r.Status.Exited);
  EXPECT_EQ(r.Status.Code, 4);
  EXPECT_EQ(r.Stdout, "input\nnotty\nstdin-not-tty\n");
  EXPECT_EQ(r.Stderr, "err\n");
}

TEST(RunWithoutTerminal, RedirectsToFilesAndTimesOut) {
  TempDir dir;
  LaunchOptions o = Shell("echo to-file");
  o.StdoutFile = dir / "out.txt";
  PlainRun r = RunWithoutTerminal(o);
  EXPECT_EQ(r.Status.Code, 0);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(TempDir::ReadFile(dir / "out.txt"), "to-file\n");

  LaunchOptions slow;
  slow.Program = "/bin/sleep";
  slow.Args = {"30"};
  PlainRun t = RunWithoutTerminal(slow, {}, Duration{200});
  EXPECT_TRUE(t.TimedOut);
  // The program that overran its 200 ms is killed, and its status is still collected.
  EXPECT_EQ(t.Status.Signal, SIGKILL);
}

}  // namespace
}  // namespace zeltra::testing
