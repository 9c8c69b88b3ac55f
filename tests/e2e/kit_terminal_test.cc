// The kit on a real pseudo-terminal: the terminal shows what the screen copy
// holds, keys arrive as PC key codes, the terminal's settings come back on
// every way out, and standard output follows redirection.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

const std::string Demo = std::string(ZELTRA_TEST_PROGRAMS_DIR) + "/kit_demo";

LaunchOptions DemoRun(std::vector<std::string> args) {
  LaunchOptions o;
  o.Program = Demo;
  o.Args = std::move(args);
  return o;
}

// The screen copy as the demo program wrote it. Cells run row by row from the top left, Columns to
// a row, and X and Y count from 1.
struct Dump {
  int Columns = 0, Rows = 0, X = 0, Y = 0;
  bool Visible = false;
  std::vector<std::pair<int, int>> Cells;  // character, attribute
  bool operator==(const Dump&) const = default;
};

// Reads five numbers, then pairs up to the end of the file. A file that cannot be read leaves
// zeros and no cells, which Difference reports as not fitting the screen.
Dump ReadDump(const std::filesystem::path& path) {
  Dump d;
  std::ifstream in(path);
  int visible = 0;
  in >> d.Columns >> d.Rows >> d.X >> d.Y >> visible;
  d.Visible = visible != 0;
  int c = 0, a = 0;
  while (in >> c >> a) d.Cells.emplace_back(c, a);
  return d;
}

// Empty when the terminal shows the dump; otherwise the first difference.
std::string Difference(const PtySession& s, const Dump& d) {
  // This check has to come first, because the loops below index Cells by the dump's own size
  // without looking at its length.
  if (d.Cells.size() != static_cast<size_t>(d.Columns * d.Rows) || d.Columns != s.Columns() ||
      d.Rows != s.Rows()) {
    return "dump does not fit the screen";
  }
  for (int y = 1; y <= d.Rows; ++y) {
    for (int x = 1; x <= d.Columns; ++x) {
      // Columns and rows count from 1 but the vector from 0: on 80 columns, cell 3,2 is entry (2 -
      // 1) * 80 + (3 - 1) = 82.
      const auto [ch, attr] = d.Cells[(y - 1) * d.Columns + (x - 1)];
      const ScreenCell cell = s.Cell(x, y);
      if (cell.Cp437 != ch || cell.Attr != attr) {
        std::ostringstream m;
        m << "cell " << x << "," << y << " shows " << cell.Cp437 << "/" << cell.Attr
          << ", the copy holds " << ch << "/" << attr;
        return m.str();
      }
    }
  }
  if (s.CursorVisible() != d.Visible) return "cursor visibility differs";
  // The position counts only while the cursor can be seen; a hidden one may stand elsewhere.
  if (d.Visible && !(s.Cursor() == CursorPos{d.X, d.Y})) return "cursor position differs";
  return "";
}

::testing::AssertionResult WaitForFile(PtySession& s, const std::filesystem::path& p) {
  return s.WaitUntil([&] { return std::filesystem::exists(p); });
}

::testing::AssertionResult TerminalShows(PtySession& s, const std::filesystem::path& dump) {
  auto ok = WaitForFile(s, dump);
  if (!ok) return ok;
  const Dump d = ReadDump(dump);
  // The dump stays fixed while the terminal is compared again and again, since output may still be
  // on its way when the file appears.
  ok = s.WaitUntil([&] { return Difference(s, d).empty(); });
  // The difference is worked out afresh, so the message tells what was still wrong when the wait
  // ended.
  if (!ok) return ok << "\n" << Difference(s, d);
  return ok;
}

TEST(KitOnTerminal, TheTerminalShowsTheScreenCopyAndPopupsLeaveNoTrace) {
  TempDir dir;
  std::vector<std::string> args = {"attr=1E", "text=Yellow on blue ",
                                   "attr=8C", "text=blinking red ",
                                   "attr=07", "text=\\x82\\x94 \\xc9\\xcd\\xbb \\xb0\\xdb\\r\\n"};
  // Thirty lines are more than the screen's 25 rows, so the copy has to follow scrolling too. Odd
  // lines are coloured 2F, even ones 07.
  for (int i = 0; i < 30; ++i) {
    args.push_back("attr=" + std::string(i % 2 ? "2F" : "07"));
    args.push_back("text=line " + std::to_string(i) +
                   " long enough to wrap at the right edge of the screen, eighty columns.\\r\\n");
  }
  // After a key the demo prints its code, "[97]" for the "a", which changes cells and moves the
  // cursor. So the cursor is put back and a second dump, before2, is taken as the state that
  // removing both pop-ups must restore. Each keys=1 also holds the screen still while the test
  // compares it.
  args.insert(args.end(), {"move=5,7", "dump=" + (dir / "before").string(), "keys=1", "move=5,7",
                           "dump=" + (dir / "before2").string(), "popup=10,4,60,15,Question,Y/N",
                           "attr=1F", "text=Inside the pop-up", "plainpopup=30,8,75,20", "attr=4E",
                           "text=covering", "dump=" + (dir / "during").string(), "keys=1", "remove",
                           "remove", "dump=" + (dir / "after").string(), "keys=1"});
  PtySession s(DemoRun(args));
  ASSERT_TRUE(TerminalShows(s, dir / "before"));
  s.Type("a");
  ASSERT_TRUE(TerminalShows(s, dir / "during"));
  EXPECT_FALSE(s.CursorVisible());
  EXPECT_TRUE(s.ScreenContains("Question"));
  s.Type("b");
  ASSERT_TRUE(TerminalShows(s, dir / "after"));
  // Removing the pop-ups gave back every cell, the cursor and its visibility.
  EXPECT_EQ(ReadDump(dir / "after"), ReadDump(dir / "before2"));
  s.Type("c");
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited);
  EXPECT_EQ(st->Code, 0);
}

TEST(KitOnTerminal, KeysArriveAsPcKeyCodes) {
  TempDir dir;
  const auto report = dir / "keys";
  // The count is of codes, not keys. Seven of the eleven keys below, such as Up as 0 72, give a 0
  // and a second number, and four give one number: 7 * 2 + 4 = 18. Three of the sequences are
  // spellings of F1 and must all give 0 59.
  PtySession s(DemoRun({"report=" + report.string(), "waiting=" + (dir / "w1").string(), "keys=18",
                        "waiting=" + (dir / "w2").string(), "keys=2"}));
  ASSERT_TRUE(WaitForFile(s, dir / "w1"));
  for (const std::string& k :
       {std::string(keys::kUp), keys::FKey(1), std::string("\x1b[11~"), keys::FKey(12),
        std::string("\x1b[[A"), std::string(keys::kCtrlC), std::string(keys::kEnter),
        std::string(keys::kBackspace), std::string("\xc3\xa9"), std::string(keys::kDelete),
        std::string("\x1b[1;2P")}) {
    s.Type(k);
  }
  // This file appears only once all 18 codes are read, so the Esc below starts the second wait and
  // cannot mix with the keys before it.
  ASSERT_TRUE(WaitForFile(s, dir / "w2"));
  // A lone Esc, and a key long after it.
  s.Type(keys::kEsc);
  ASSERT_TRUE(s.WaitForText("[0 72 0 59 0 59 0 134 0 59 3 13 8 130 0 83 0 84]"));
  s.Type("z");
  auto st = s.WaitForExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(TempDir::ReadFile(report), "0 72 0 59 0 59 0 134 0 59 3 13 8 130 0 83 0 84\n27 122\n");
}

TEST(KitOnTerminal, ALateCursorReportIsNotTakenForKeys) {
  TempDir dir;
  LaunchOptions o = DemoRun({"text=READY", "waiting=" + (dir / "w").string(), "keys=1"});
  // The harness leaves the kit's question about the cursor position unanswered, so the test can
  // send the answer late itself.
  o.AnswerQueries = false;
  PtySession s(o);
  ASSERT_TRUE(WaitForFile(s, dir / "w"));
  // Without an answer the kit starts at column 1 of the last row.
  ASSERT_TRUE(s.WaitUntil([&] { return s.Row(25) == "READY"; })) << s.ScreenText();
  s.Type("\x1b[1;1R");
  s.Type("x");
  // Only the x, 120, may count as the awaited key. Had the report been taken for keys, its first
  // byte would have ended the wait with 27.
  ASSERT_TRUE(s.WaitForText("READY[120]"));
  EXPECT_TRUE(s.WaitForExit());
}

TEST(KitOnTerminal, SettingsComeBackOnEveryWayOut) {
  struct Case {
    const char* Name;
    int Signal;  // 0: the key ends the wait and the program exits with Code
    int Code;
  };
  const std::vector<Case> cases = {
      {"normal end", 0, 0},  {"exit code 3", 0, 3}, {"SIGTERM", SIGTERM, 0},
      {"SIGHUP", SIGHUP, 0}, {"SIGINT", SIGINT, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PtySession s(DemoRun({"popup=5,5,30,10,Wait", "waiting=" + (dir / "w").string(), "keys=1",
                          "remove", "exit=" + std::to_string(c.Code)}));
    ASSERT_TRUE(WaitForFile(s, dir / "w")) << c.Name;
    // The file is written after the pop-up is up, so the settings read here are those in force
    // during the wait. Input is raw, but output processing stays on.
    const struct termios raw = s.TerminalSettings();
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u) << c.Name;
    EXPECT_NE(raw.c_oflag & OPOST, 0u) << c.Name;
    if (c.Signal != 0) {
      s.SendSignal(c.Signal);
    } else {
      // With ISIG off the terminal passes Ctrl+C on as a plain byte. It satisfies keys=1, and the
      // program goes on to its exit step.
      s.Type(keys::kCtrlC);  // a key, not a signal
    }
    auto st = s.WaitForExit();
    ASSERT_TRUE(st) << c.Name;
    if (c.Signal != 0) {
      // The program must end by the signal itself and not by an exit code, so whoever started it
      // can see what stopped it.
      EXPECT_FALSE(st->Exited) << c.Name;
      EXPECT_EQ(st->Signal, c.Signal) << c.Name;
    } else {
      EXPECT_TRUE(st->Exited) << c.Name;
      EXPECT_EQ(st->Code, c.Code) << c.Name;
    }
    const struct termios after = s.TerminalSettings();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), tcflag_t{ECHO | ICANON | ISIG}) << c.Name;
    EXPECT_TRUE(s.CursorVisible()) << c.Name;  // hidden by the pop-up, shown again
  }
}

TEST(KitOnTerminal, WithoutATerminalTextGoesToStandardErrorAndKeysAreEsc) {
  const PlainRun run = RunWithoutTerminal(
      DemoRun({"text=Banner\\r\\n\\r\\n", "text=skipping A", "clear", "move=1,3", "text=skipping B",
               "popup=10,5,60,9,Title", "text=Question? ", "keys=2", "remove", "attr=4F",
               "text=done\\r\\n", "pause=10", "tone=800"}),
      "yyyy");
  EXPECT_FALSE(run.TimedOut);
  EXPECT_TRUE(run.Status.Exited);
  EXPECT_EQ(run.Status.Code, 0);
  EXPECT_EQ(run.Stdout, "");
  // The "yyyy" on standard input is not taken: both keys are 27. Clearing, moving, opening or
  // removing a pop-up ends an unfinished line, but clear and move together add just one line end
  // after "skipping A". The pop-up's title, the colour, the pause and the tone leave nothing in
  // the text.
  EXPECT_EQ(run.Stderr, "Banner\n\nskipping A\nskipping B\nQuestion? [27 27]\ndone\n");
}

TEST(KitOnTerminal, StandardOutputFollowsRedirectionAfterTheRouting) {
  struct Case {
    const char* Name;
    std::optional<std::string> File;  // none: the terminal
  };
  TempDir dir;
  const std::string file = (dir / "out.txt").string();
  for (const Case& c : std::vector<Case>{
           {"terminal", std::nullopt}, {"file", file}, {"null device", std::string("/dev/null")}}) {
    // The step "route" is the turning point: "out" before it goes to the screen, after it to
    // standard output. "outpart" leaves the line open, so the empty "out=" is what ends the line
    // after the Y.
    LaunchOptions o =
        DemoRun({"out=Error: switch X is not valid", "route", "screen=Banner \\xcd\\xcd",
                 "out=  C:\\A\\\\\\x82.TXT ==> D:\\", "outpart=File X exists, Overwrite? (Y/N) ",
                 "keys=1", "outpart=Y", "out=", "text=END"});
    if (c.File) o.StdoutFile = *c.File;
    PtySession s(o);
    ASSERT_TRUE(s.WaitForText("Banner")) << c.Name;
    if (c.File == file) {
      // The question is in the file before the key is awaited.
      ASSERT_TRUE(s.WaitUntil([&] {
        // The question has no line end yet, so it must be written out without waiting for one.
        return TempDir::ReadFile(file).find("Overwrite? (Y/N) ") != std::string::npos;
      })) << c.Name;
    }
    s.Type("y");
    ASSERT_TRUE(s.WaitForText("END")) << c.Name;
    ASSERT_TRUE(s.WaitForExit()) << c.Name;
    // Before the routing standard output reaches the screen, whatever it is.
    EXPECT_EQ(s.Row(1), "Error: switch X is not valid") << c.Name;
    EXPECT_EQ(s.Row(2), "Banner \u2550\u2550") << c.Name;
    if (!c.File) {
      EXPECT_EQ(s.Row(3), "  C:\\A\\\u00e9.TXT ==> D:\\") << c.Name;
      EXPECT_EQ(s.Row(4), "File X exists, Overwrite? (Y/N) [121]Y") << c.Name;
    } else {
      // The question, the Y and the line end went to standard output, so on the screen the key's
      // code and END follow straight after the banner's line.
      EXPECT_EQ(s.Row(3), "[121]END") << c.Name;
      EXPECT_FALSE(s.ScreenContains("C:\\A")) << c.Name;
    }
    if (c.File == file) {
      // The file holds neither the error line from before the routing nor the banner or the key's
      // code, and the byte 82 has become a UTF-8 letter.
      EXPECT_EQ(TempDir::ReadFile(file),
                "  C:\\A\\\u00e9.TXT ==> D:\\\nFile X exists, Overwrite? (Y/N) Y\n");
    }
  }
}

}  // namespace
}  // namespace zeltra::testing
