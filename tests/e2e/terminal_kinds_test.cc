// Questions reach the person who answers them, on every kind of terminal the
// real program meets: small ones on which the read-only window does not fit,
// a standard output redirected to a file, a dumb terminal, a locale that is
// not UTF-8, and NO_COLOR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/question_window.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);
const std::string ScanQuestion = "File C:\\DST\\A.TXT exists, Overwrite? (Y/N) ";
const std::string WindowQuestion = "File A.TXT (RO) exists.  Overwrite? (Y/N) ";

// The screen's rows hold no trailing blanks.
std::string Trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

// C:\SRC\A.TXT and an older C:\DST\A.TXT, read-only when asked.
struct Tree {
  TempDir Dir;
  explicit Tree(bool readOnlyTarget) {
    SetMTime(Dir.WriteFile("src/a.txt", "new"), T);
    SetMTime(Dir.WriteFile("dst/a.txt", "old"), T - 3600);
    if (readOnlyTarget) chmod((Dir / "dst/a.txt").c_str(), 0444);
  }
  LaunchOptions Run(std::vector<std::string> args) const {
    return RunOnDriveC(ZELTRA_BINARY, Dir.Path(), std::move(args));
  }
  std::string Target() const { return TempDir::ReadFile(Dir / "dst/a.txt"); }
};

int ExitCode(PtySession& s) {
  const auto st = s.WaitForExit();
  EXPECT_TRUE(st.has_value() && st->Exited);
  return st && st->Exited ? st->Code : -1;
}

bool AllAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// On a terminal too small for the window the read-only question is asked on
// the screen's line, with the same answers, and waits for them.
TEST(TerminalKinds, SmallTerminalsAskTheReadOnlyQuestionOnTheLine) {
  const struct {
    int Columns;
    int Rows;
    std::string Key;
    int Code;
    std::string Echo;
    std::string Target;
  } cases[] = {
      {40, 12, "y", 0, "Y", "new"},
      // A person's answer is no failure of the run.
      {60, 12, "n", 0, "N", "old"},
      {55, 24, "\x1b", 0, "ESC", "old"},
      {80, 11, "Y", 0, "Y", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Columns) + "x" + std::to_string(c.Rows) + " " + c.Echo);
    Tree tree(true);
    LaunchOptions o = tree.Run({"/O", "C:\\SRC", "C:\\DST"});
    o.Columns = c.Columns;
    o.Rows = c.Rows;
    PtySession s(o);
    // A question that wraps on a narrow screen is still all there.
    ASSERT_TRUE(s.WaitUntil([&] {
      std::string flat;
      for (int r = 1; r <= s.Rows(); ++r) {
        std::string row = s.Row(r);
        row.resize(static_cast<size_t>(s.Columns()), ' ');
        flat += row;
      }
      return flat.find(WindowQuestion) != std::string::npos;
    })) << s.ScreenText();
    // It waits: nothing was answered for the person.
    s.WaitForQuiet();
    EXPECT_FALSE(s.HasExited());
    EXPECT_EQ(tree.Target(), "old");
    s.Type(c.Key);
    EXPECT_EQ(ExitCode(s), c.Code);
    EXPECT_EQ(tree.Target(), c.Target);
    const std::string screen = s.ScreenText();
    if (c.Echo == "Y") {
      EXPECT_NE(screen.find("C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT"), std::string::npos) << screen;
    } else {
      EXPECT_NE(screen.find(c.Echo == "N" ? "Error (1) on file" : "Error (250) on file"),
                std::string::npos)
          << screen;
    }
  }
}

// With standard output in a file the overwrite question is on the screen as
// well; the file gets the question, the answer and what followed, as ever.
TEST(TerminalKinds, RedirectedOutputStillShowsTheQuestionOnTheScreen) {
  for (const std::string key : {"y", "n", "\x1b"}) {
    SCOPED_TRACE(key);
    Tree tree(false);
    LaunchOptions o = tree.Run({"C:\\SRC", "C:\\DST"});
    o.StdoutFile = tree.Dir / "log.txt";
    PtySession s(o);
    ASSERT_TRUE(s.WaitForText(Trimmed(ScanQuestion))) << s.ScreenText();
    s.Type(key);
    EXPECT_EQ(ExitCode(s), 0);
    const std::string log = TempDir::ReadFile(tree.Dir / "log.txt");
    const std::string screen = s.ScreenText();
    const std::string answered = key == "y"   ? ScanQuestion + "Y\n"
                                 : key == "n" ? ScanQuestion + "N\n"
                                              : ScanQuestion + "Esc - program terminated.\n";
    EXPECT_NE(log.find(answered), std::string::npos) << log;
    EXPECT_NE(screen.find(answered), std::string::npos) << screen;
    // The copied line stays in the file alone.
    EXPECT_EQ(key == "y", log.find("  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\n") != std::string::npos);
    EXPECT_EQ(screen.find("==>"), std::string::npos) << screen;
  }
}

// The window's question on a small terminal goes to the screen, never into
// a redirected standard output.
TEST(TerminalKinds, TheLineQuestionStaysOffARedirectedOutput) {
  Tree tree(true);
  LaunchOptions o = tree.Run({"/O", "C:\\SRC", "C:\\DST"});
  o.Columns = 40;
  o.Rows = 12;
  o.StdoutFile = tree.Dir / "log.txt";
  PtySession s(o);
  ASSERT_TRUE(s.WaitForText("Overwrite?")) << s.ScreenText();
  s.Type("y");
  EXPECT_EQ(ExitCode(s), 0);
  const std::string log = TempDir::ReadFile(tree.Dir / "log.txt");
  EXPECT_EQ(log.find("(RO)"), std::string::npos) << log;
  EXPECT_NE(log.find("  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\n"), std::string::npos) << log;
  EXPECT_EQ(tree.Target(), "new");
}

// A dumb terminal gets the screen as plain lines, without one escape
// sequence, and its keys still answer both questions.
TEST(TerminalKinds, DumbTerminalGetsPlainLinesAndItsKeysAnswer) {
  Tree tree(true);
  SetMTime(tree.Dir.WriteFile("src/b.txt", "new b"), T);
  SetMTime(tree.Dir.WriteFile("dst/b.txt", "same b"), T);
  LaunchOptions o = tree.Run({"C:\\SRC", "C:\\DST"});
  o.Env.push_back({"TERM", "dumb"});
  PtySession s(o);
  ASSERT_TRUE(s.WaitForText(Trimmed(ScanQuestion))) << s.ScreenText();
  s.Type("y");
  ASSERT_TRUE(s.WaitForText(Trimmed(WindowQuestion))) << s.ScreenText();
  s.Type("y");
  EXPECT_EQ(ExitCode(s), 0);
  EXPECT_EQ(tree.Target(), "new");
  const std::string t = s.Transcript();
  EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
  EXPECT_EQ(s.CursorQueries(), 0);
  for (const std::string& line :
       {std::string("ZELTRA v2.03 Copyright (C) 2026, The ZELTRA developers\r\n"),
        std::string(54, '=') + "\r\n", ScanQuestion + "Y\r\n", WindowQuestion + "Y\r\n",
        std::string("  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\r\n")}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << " in " << t;
  }
  EXPECT_NE(t.find("skipping B.TXT"), std::string::npos) << t;
}

// Outside a UTF-8 locale every byte on the terminal is ASCII: the window's
// frame is drawn with + - and |.
TEST(TerminalKinds, ALocaleThatIsNotUtf8GetsAsciiFrames) {
  for (const char* locale : {"C", "POSIX"}) {
    SCOPED_TRACE(locale);
    Tree tree(true);
    tree.Dir.WriteFile("src/caf\xc3\xa9.txt", "accented");
    LaunchOptions o = tree.Run({"/O", "C:\\SRC", "C:\\DST"});
    o.Env.push_back({"LC_ALL", locale});
    PtySession s(o);
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)")) << s.ScreenText();
    EXPECT_EQ(s.Row(8).substr(13), "+-----------------Press Esc to Abort-----------------+");
    EXPECT_EQ(s.Cell(14, 10).Char, U'|');
    EXPECT_EQ(s.Row(12).substr(13), "+" + std::string(52, '-') + "+");
    s.Type("y");
    EXPECT_EQ(ExitCode(s), 0);
    const std::string t = s.Transcript();
    EXPECT_TRUE(AllAscii(t)) << t;
    // The accented name as the stand-in on the screen.
    EXPECT_NE(s.ScreenText().find("C:\\SRC\\CAF?.TXT ==> C:\\DST\\CAF?.TXT"), std::string::npos)
        << s.ScreenText();
    EXPECT_TRUE(fs::exists(tree.Dir / "dst/caf\xc3\xa9.txt"));
  }
}

// A redirected standard output keeps UTF-8 whatever the locale: it is data,
// not the screen.
TEST(TerminalKinds, RedirectedOutputKeepsUtf8OutsideAUtf8Locale) {
  Tree tree(false);
  tree.Dir.WriteFile("src/caf\xc3\xa9.txt", "accented");
  LaunchOptions o = tree.Run({"/O", "C:\\SRC", "C:\\DST"});
  o.Env.push_back({"LC_ALL", "C"});
  o.StdoutFile = tree.Dir / "log.txt";
  PtySession s(o);
  EXPECT_EQ(ExitCode(s), 0);
  const std::string log = TempDir::ReadFile(tree.Dir / "log.txt");
  EXPECT_NE(log.find("C:\\SRC\\CAF\xc3\x89.TXT"), std::string::npos) << log;
}

// NO_COLOR, whatever its value: no colour and no blink reach the terminal;
// the window still stands out in reverse video.
TEST(TerminalKinds, NoColorTurnsColoursAndBlinkOff) {
  for (const char* value : {"1", ""}) {
    SCOPED_TRACE(std::string("NO_COLOR=") + value);
    Tree tree(true);
    LaunchOptions o = tree.Run({"/O", "C:\\SRC", "C:\\DST"});
    o.Env.push_back({"NO_COLOR", value});
    PtySession s(o);
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)")) << s.ScreenText();
    EXPECT_TRUE(s.Cell(20, 10).Reverse);
    EXPECT_TRUE(s.Cell(20, 10).DefaultFg);
    EXPECT_FALSE(s.Cell(20, 10).Blink);
    s.Type("y");
    EXPECT_EQ(ExitCode(s), 0);
    const std::string t = s.Transcript();
    const std::regex sgr("\x1b\\[([0-9;]*)m");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), sgr); it != std::sregex_iterator();
         ++it) {
      const std::string params = (*it)[1];
      EXPECT_TRUE(params == "0" || params == "0;7") << params;
    }
  }
}

// Row Row (from 1) of a screen's text.
std::string ScreenRow(const std::string& screen, int row) {
  size_t at = 0;
  for (int r = 1; r < row && at != std::string::npos; ++r) {
    at = screen.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return screen.substr(at, screen.find('\n', at) - at);
}

// A window made narrower cuts the read-only window's right part off the
// terminal; made wide again, the window is drawn whole, and its keys still
// answer it. Its rows did not move, so the terminal is not asked to scroll.
TEST(TerminalKinds, AResizeDrawsTheOpenWindowWhole) {
  Tree tree(true);
  PtySession s(tree.Run({"/O", "C:\\SRC", "C:\\DST"}));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)")) << s.ScreenText();
  const std::string before = s.ScreenText();
  const std::string frameTop = s.Row(8);
  const std::string question = s.Row(10);
  ASSERT_NE(question.find(Trimmed(WindowQuestion)), std::string::npos) << before;
  const int drawn = s.CursorQueries();

  s.Resize(40, 25);
  // The terminal is asked where its cursor went, then the window is drawn
  // again as far as it shows.
  ASSERT_TRUE(s.WaitUntil([&] { return s.CursorQueries() > drawn; })) << s.ScreenText();
  ASSERT_TRUE(s.WaitUntil([&] {
    return s.Row(8) == frameTop.substr(0, s.Row(8).size()) && !s.Row(8).empty();
  })) << s.ScreenText();
  const int narrowed = s.CursorQueries();
  s.Resize(80, 25);
  ASSERT_TRUE(s.WaitUntil([&] { return s.CursorQueries() > narrowed; })) << s.ScreenText();
  EXPECT_TRUE(s.WaitUntil([&] { return s.Row(8) == frameTop && s.Row(10) == question; }))
      << "before:\n"
      << before << "after:\n"
      << s.ScreenText();
  for (int row = 9; row <= 12; ++row) {
    EXPECT_EQ(s.Row(row), ScreenRow(before, row)) << row;
  }
  s.Type("y");
  EXPECT_EQ(ExitCode(s), 0);
  EXPECT_EQ(tree.Target(), "new");
}

// Narrower and lower, then wider and higher than at the start, while the
// read-only window is open: in a terminal that keeps its rows where they
// are, the window is drawn whole again where it was, as far as the width
// lets, with nothing of it elsewhere; it still takes its answer.
TEST(TerminalKinds, AWindowNarrowedAndWidenedShowsTheQuestionWholeWhereItWas) {
  Tree tree(true);
  PtySession s(tree.Run({"/O", "C:\\SRC", "C:\\DST"}));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)")) << s.ScreenText();
  const std::string question = s.Row(10);
  auto rows = [&] {
    std::vector<std::string> shown;
    for (int row = 1; row <= s.Rows(); ++row) shown.push_back(s.Row(row));
    return shown;
  };
  ASSERT_TRUE(ShowsWindowAlone(rows(), 80)) << s.ScreenText();
  const struct {
    int Columns;
    int Rows;
  } sizes[] = {{40, 12}, {100, 30}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.Columns) + "x" + std::to_string(size.Rows));
    const int drawn = s.CursorQueries();
    s.Resize(size.Columns, size.Rows);
    ASSERT_TRUE(s.WaitUntil([&] { return s.CursorQueries() > drawn; })) << s.ScreenText();
    EXPECT_TRUE(s.WaitUntil([&] {
      return ShowsWindowAlone(rows(), static_cast<size_t>(size.Columns)) &&
             question.compare(0, s.Row(10).size(), s.Row(10)) == 0;
    })) << s.ScreenText();
  }
  EXPECT_EQ(s.Row(10), question);
  s.Type("y");
  EXPECT_EQ(ExitCode(s), 0);
  EXPECT_EQ(tree.Target(), "new");
  const std::string screen = s.ScreenText();
  EXPECT_EQ(Count(screen, "  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\n"), 1u) << screen;
  EXPECT_EQ(screen.find("Overwrite"), std::string::npos) << screen;
}

// A window made lower than the cursor's row: the terminal scrolls to keep
// the cursor (libvterm as xterm), and what is drawn afterwards lands on the
// rows the terminal shows them on.
TEST(TerminalKinds, AfterAWindowMadeLowerTheLinesLandWhereTheyBelong) {
  Tree tree(false);
  for (const char* name : {"b.txt", "c.txt", "d.txt"}) {
    SetMTime(tree.Dir.WriteFile(std::string("src/") + name, "new"), T);
  }
  LaunchOptions o = tree.Run({"C:\\SRC", "C:\\DST"});
  PtySession s(o);
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)")) << s.ScreenText();
  const int drawn = s.CursorQueries();
  s.Resize(80, 6);
  ASSERT_TRUE(s.WaitUntil([&] { return s.CursorQueries() > drawn; })) << s.ScreenText();
  s.WaitForQuiet();
  s.Type("y");
  EXPECT_EQ(ExitCode(s), 0);
  // The screen holds the last lines of the run in order, each whole.
  const std::string screen = s.ScreenText();
  for (const char* name : {"A", "B", "C", "D"}) {
    const std::string line =
        std::string("  C:\\SRC\\") + name + ".TXT ==> C:\\DST\\" + name + ".TXT\n";
    EXPECT_NE(screen.find(line), std::string::npos) << line << screen;
  }
}

}  // namespace
}  // namespace zeltra::testing
