// The kit's text output, cursor, keys, pauses and tones, on the test terminal.
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

struct KitFixture {
  explicit KitFixture(int columns = 20, int rows = 6, bool interactive = true)
      : term(columns, rows, interactive) {
    if (interactive) term.AnswerCursorRequest(1, 1);
    ScreenKitStartup(kit, term);
  }
  FakeTerminal term;
  Kit kit;
};

std::string Row(const Kit& kit, int row) {
  std::string text;
  for (int x = 0; x < kit.Columns; ++x) {
    text.push_back(static_cast<char>(kit.Screen[(row - 1) * kit.Columns + x].Char));
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

uint8_t AttrAt(const Kit& kit, int x, int y) {
  return kit.Screen[(y - 1) * kit.Columns + (x - 1)].Attr;
}

TEST(KitStartup, CursorComesFromTheTerminalOrDefaultsToTheLastRow) {
  struct Case {
    const char* Name;
    bool Answer;
    int Delay;
    int ExpectColumn;
    int ExpectRow;
  };
  const std::vector<Case> cases = {
      {"prompt answer", true, 0, 33, 4},
      {"answer within the wait", true, 450, 33, 4},
      {"answer too late", true, 600, 1, 6},
      {"no answer", false, 0, 1, 6},
  };
  for (const Case& c : cases) {
    FakeTerminal term(40, 6);
    if (c.Answer) term.AnswerCursorRequest(4, 33, c.Delay);
    Kit kit;
    ScreenKitStartup(kit, term);
    EXPECT_EQ(kit.CursorX, c.ExpectColumn) << c.Name;
    EXPECT_EQ(kit.CursorY, c.ExpectRow) << c.Name;
    EXPECT_NE(term.Written().find("\x1b[6n"), std::string::npos) << c.Name;
    // The wait is bounded by half a second.
    EXPECT_LE(term.NowMilliseconds(), 500) << c.Name;
    EXPECT_EQ(kit.TextAttribute, 0x07) << c.Name;
    EXPECT_TRUE(kit.BreakCheck) << c.Name;
  }
}

TEST(KitStartup, LateCursorReportIsNeverReadAsKeys) {
  FakeTerminal term(40, 6);
  term.AnswerCursorRequest(4, 33, 700);
  term.Type("y", 10);
  Kit kit;
  ScreenKitStartup(kit, term);
  // The report's ESC must not come out as the Esc key.
  EXPECT_EQ(ReadKeyCode(kit), 'y');
  EXPECT_FALSE(KeyWaiting(kit));
}

TEST(KitStartup, KeysTypedBeforeTheReportAreKept) {
  FakeTerminal term(40, 6);
  term.Type("n\x1b[2;5R");
  Kit kit;
  ScreenKitStartup(kit, term);
  EXPECT_EQ(kit.CursorX, 5);
  EXPECT_EQ(kit.CursorY, 2);
  EXPECT_EQ(ReadKeyCode(kit), 'n');
  EXPECT_FALSE(KeyWaiting(kit));
}

TEST(KitWrite, ControlCharactersMoveTheCursor) {
  KitFixture f;
  Kit& kit = f.kit;
  KitWrite(kit, "Hello\r\nWorld");
  EXPECT_EQ(Row(kit, 1), "Hello");
  EXPECT_EQ(Row(kit, 2), "World");
  EXPECT_EQ(CursorColumn(kit), 6);
  EXPECT_EQ(CursorRow(kit), 2);
  KitWrite(kit, "\rW");  // CR alone: column 1, same row
  EXPECT_EQ(CursorColumn(kit), 2);
  EXPECT_EQ(CursorRow(kit), 2);
  KitWrite(kit, "\nX");  // LF alone: next row, same column
  EXPECT_EQ(Row(kit, 3), " X");
  KitWrite(kit, "\b\bY");  // BS stops at the window's left edge
  EXPECT_EQ(Row(kit, 3), "YX");
  KitWrite(kit, "\b\b\b\bZ");
  EXPECT_EQ(Row(kit, 3), "ZX");
  const size_t before = f.term.Written().size();
  KitWrite(kit, "\a");  // BEL rings and leaves the screen alone
  EXPECT_EQ(Row(kit, 3), "ZX");
  EXPECT_EQ(CursorColumn(kit), 2);
  EXPECT_NE(f.term.Written().find('\a', before), std::string::npos);
  // Other control codes are characters on a PC screen.
  KitWrite(kit, "\x01\x1b");
  EXPECT_EQ(Row(kit, 3), "Z\x01\x1b");
}

TEST(KitWrite, WrapsAtTheRightEdgeAndScrollsAtTheBottom) {
  KitFixture f(10, 4);
  Kit& kit = f.kit;
  kit.TextAttribute = 0x1E;
  KitWrite(kit, "0123456789AB");
  EXPECT_EQ(Row(kit, 1), "0123456789");
  EXPECT_EQ(Row(kit, 2), "AB");
  EXPECT_EQ(CursorColumn(kit), 3);
  MoveCursor(kit, 1, 4);
  KitWrite(kit, "bottom");
  kit.TextAttribute = 0x4F;
  KitWrite(kit, "\r\n");
  EXPECT_EQ(Row(kit, 1), "AB");
  EXPECT_EQ(Row(kit, 3), "bottom");
  EXPECT_EQ(Row(kit, 4), "");
  // The new row is blank in the attribute of the moment.
  EXPECT_EQ(AttrAt(kit, 1, 4), 0x4F);
  EXPECT_EQ(AttrAt(kit, 1, 3), 0x1E);
  EXPECT_EQ(CursorRow(kit), 4);
  // Filling the last row's last column scrolls at once, as DOS does.
  KitWrite(kit, "0123456789");
  EXPECT_EQ(Row(kit, 3), "0123456789");
  EXPECT_EQ(Row(kit, 4), "");
  EXPECT_EQ(CursorColumn(kit), 1);
  EXPECT_EQ(CursorRow(kit), 4);
}

TEST(KitWrite, StaysInsideTheCurrentWindow) {
  KitFixture f(12, 6);
  Kit& kit = f.kit;
  for (int y = 1; y <= 6; ++y) {
    MoveCursor(kit, 1, y);
    KitWrite(kit, "............");
  }
  kit.CurrentWindow = Rect{3, 2, 6, 4};
  MoveCursor(kit, 1, 1);
  KitWrite(kit, "abcdefghijklmnopq");
  EXPECT_EQ(Row(kit, 1), "............");
  // Rows 2-4 of the window scrolled: the first two window rows are gone.
  EXPECT_EQ(Row(kit, 2), "..ijkl......");
  EXPECT_EQ(Row(kit, 3), "..mnop......");
  EXPECT_EQ(Row(kit, 4), "..q   ......");
  EXPECT_EQ(Row(kit, 5), "............");
  EXPECT_EQ(CursorColumn(kit), 2);
  EXPECT_EQ(CursorRow(kit), 3);
}

TEST(KitWrite, AWindowLeavingTheScreenIsCutToIt) {
  struct Case {
    Rect Window;
    Rect Used;
  };
  const std::vector<Case> cases = {
      {{0, 0, 200, 200}, {1, 1, 12, 5}},
      {{5, 2, 40, 3}, {5, 2, 12, 3}},
      {{8, 4, 2, 2}, {1, 1, 12, 5}},
      {{-10, -10, -5, -5}, {1, 1, 12, 5}},
  };
  for (const Case& c : cases) {
    KitFixture f(12, 5);
    Kit& kit = f.kit;
    kit.CurrentWindow = c.Window;
    KitWrite(kit, std::string(100, 'x') + "\r\n\b\b");
    ClearToLineEnd(kit);
    MoveCursor(kit, 1, 1);
    EXPECT_EQ(kit.CurrentWindow.Left, c.Used.Left);
    EXPECT_EQ(kit.CurrentWindow.Top, c.Used.Top);
    EXPECT_EQ(kit.CurrentWindow.Right, c.Used.Right);
    EXPECT_EQ(kit.CurrentWindow.Bottom, c.Used.Bottom);
    EXPECT_EQ(kit.Screen.size(), 60u);
  }
}

TEST(KitCursor, MoveCursorIsIgnoredOutsideTheWindow) {
  KitFixture f(20, 10);
  Kit& kit = f.kit;
  kit.CurrentWindow = Rect{5, 3, 14, 8};  // 10 wide, 6 high
  MoveCursor(kit, 2, 2);
  struct Case {
    int Column;
    int Row;
    bool Moves;
  };
  const std::vector<Case> cases = {
      {1, 1, true},   {10, 6, true}, {0, 1, false},  {1, 0, false},
      {11, 1, false}, {1, 7, false}, {-3, 2, false}, {10, 1, true},
  };
  for (const Case& c : cases) {
    MoveCursor(kit, 2, 2);
    MoveCursor(kit, c.Column, c.Row);
    const int wantColumn = c.Moves ? c.Column : 2;
    const int wantRow = c.Moves ? c.Row : 2;
    EXPECT_EQ(CursorColumn(kit), wantColumn) << c.Column << "," << c.Row;
    EXPECT_EQ(CursorRow(kit), wantRow) << c.Column << "," << c.Row;
    EXPECT_EQ(kit.CursorX, 4 + wantColumn);
    EXPECT_EQ(kit.CursorY, 2 + wantRow);
  }
}

TEST(KitCursor, ClearToLineEndBlanksToTheWindowEdgeAndKeepsTheCursor) {
  KitFixture f(12, 3);
  Kit& kit = f.kit;
  KitWrite(kit, "abcdefghijkl");
  kit.CurrentWindow = Rect{1, 1, 9, 3};
  MoveCursor(kit, 4, 1);
  kit.TextAttribute = 0x70;
  ClearToLineEnd(kit);
  EXPECT_EQ(Row(kit, 1), "abc      jkl");
  EXPECT_EQ(AttrAt(kit, 4, 1), 0x70);
  EXPECT_EQ(AttrAt(kit, 9, 1), 0x70);
  EXPECT_EQ(AttrAt(kit, 10, 1), 0x07);
  EXPECT_EQ(CursorColumn(kit), 4);
  EXPECT_EQ(CursorRow(kit), 1);
}

TEST(KitKeys, ReadKeyCodeGivesExtendedKeysInTwoReads) {
  KitFixture f;
  Kit& kit = f.kit;
  f.term.Type("\x1b[A");
  f.term.Type("\x03", 100);
  f.term.Type("\x1b", 100);
  f.term.Type("q", 100);
  EXPECT_EQ(ReadKeyCode(kit), 0);
  EXPECT_TRUE(KeyWaiting(kit));  // the scan code is waiting
  EXPECT_EQ(ReadKeyCode(kit), 72);
  EXPECT_EQ(ReadKeyCode(kit), 3);
  const int64_t before = f.term.NowMilliseconds();
  EXPECT_EQ(ReadKeyCode(kit), 27);
  // The Esc was decided by the wait, not by the next key.
  EXPECT_LT(f.term.NowMilliseconds() - before, 100 + 60);
  EXPECT_EQ(ReadKeyCode(kit), 'q');
}

TEST(KitKeys, KeyWaitingPollsWithoutTakingTheKey) {
  KitFixture f;
  Kit& kit = f.kit;
  EXPECT_FALSE(KeyWaiting(kit));
  f.term.Type("a");
  EXPECT_TRUE(KeyWaiting(kit));
  EXPECT_TRUE(KeyWaiting(kit));
  EXPECT_EQ(ReadKeyCode(kit), 'a');
  EXPECT_FALSE(KeyWaiting(kit));
  // A lone Esc is waiting once the Esc wait has passed.
  f.term.Type("\x1b");
  EXPECT_TRUE(KeyWaiting(kit));
  EXPECT_EQ(ReadKeyCode(kit), 27);
  EXPECT_EQ(f.term.EndlessWaits(), 0);
}

// The poll waits for the rest of an escape sequence as a key read does: a
// key whose bytes arrive a few milliseconds apart is that key, not Esc.
TEST(KitKeys, KeyWaitingWaitsForTheRestOfASequence) {
  struct Case {
    const char* Name;
    std::vector<std::string> Bytes;  // each after the gap
    int Gap;
    std::vector<int> Codes;
  };
  const std::vector<Case> cases = {
      {"Up, 5 ms apart", {"\x1b", "[", "A"}, 5, {0, 72}},
      {"F1 in its ESC O form, 20 ms apart", {"\x1b", "O", "P"}, 20, {0, 59}},
      {"F5, 8 ms apart", {"\x1b", "[", "1", "5", "~"}, 8, {0, 63}},
      {"Up, 45 ms apart", {"\x1b", "[", "A"}, 45, {0, 72}},
      {"Esc alone", {"\x1b"}, 0, {27}},
      // A byte later than the Esc wait is a key of its own, not yet typed.
      {"Esc, then x after 80 ms", {"\x1b", "x"}, 80, {27}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    KitFixture f;
    Kit& kit = f.kit;
    f.term.Type(c.Bytes[0]);
    for (size_t i = 1; i < c.Bytes.size(); ++i) f.term.Type(c.Bytes[i], c.Gap);
    std::vector<int> codes;
    while (KeyWaiting(kit)) codes.push_back(ReadKeyCode(kit));
    EXPECT_EQ(codes, c.Codes);
    EXPECT_EQ(f.term.EndlessWaits(), 0);
  }
}

TEST(KitKeys, AKeyTypedDuringAPauseIsWaitingAfterIt) {
  KitFixture f;
  f.term.Type("a", 100);
  EXPECT_FALSE(KeyWaiting(f.kit));
  PauseMilliseconds(f.kit, 60);
  EXPECT_FALSE(KeyWaiting(f.kit));
  PauseMilliseconds(f.kit, 60);
  EXPECT_TRUE(KeyWaiting(f.kit));
  EXPECT_EQ(ReadKeyCode(f.kit), 'a');
}

TEST(KitKeys, ATerminalThatIsGoneAnswersEsc) {
  KitFixture f;
  // The fake answers an endless wait with nothing, as a hung-up terminal.
  EXPECT_EQ(ReadKeyCode(f.kit), 27);
}

TEST(KitKeys, OutputIsWrittenBeforeAKeyIsAwaited) {
  KitFixture f;
  Kit& kit = f.kit;
  bool called = false;
  kit.BeforeKeyWait = [&] { called = true; };
  kit.Output += "held";
  f.term.Type("k");
  EXPECT_EQ(ReadKeyCode(kit), 'k');
  EXPECT_TRUE(called);
  EXPECT_NE(f.term.Written().find("held"), std::string::npos);
}

TEST(KitOutput, OneWriteCallPerOperation) {
  KitFixture f(80, 25);
  Kit& kit = f.kit;
  f.term.ClearWritten();
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "a line of text that scrolls the screen\r\n";
  KitWrite(kit, lines);
  EXPECT_EQ(f.term.Writes().size(), 1u);
  // Scrolling uses the terminal's own scroll rather than redrawing the
  // screen each time.
  EXPECT_LT(f.term.Written().size(), lines.size() * 4);
  f.term.ClearWritten();
  MoveCursor(kit, 1, 1);
  ClearToLineEnd(kit);
  EXPECT_EQ(f.term.Writes().size(), 2u);
}

// A batch of operations goes out in one write when it ends, the same bytes
// as the operations one by one; batches inside batches wait for the outer.
TEST(KitOutput, ABatchGoesOutInOneWrite) {
  auto run = [](KitFixture& f, bool batched) {
    f.term.ClearWritten();
    auto ops = [&] {
      KitWrite(f.kit, "skipping A.TXT");
      ClearToLineEnd(f.kit);
      MoveCursor(f.kit, 1, 3);
    };
    if (batched) {
      KitBatch outer(f.kit);
      {
        KitBatch inner(f.kit);
        ops();
      }
      EXPECT_TRUE(f.term.Writes().empty()) << "the outer batch holds the output";
    } else {
      ops();
    }
    return f.term.Writes();
  };
  KitFixture one(40, 5);
  KitFixture batch(40, 5);
  const std::vector<std::string> separate = run(one, false);
  const std::vector<std::string> together = run(batch, true);
  EXPECT_EQ(separate.size(), 3u);
  ASSERT_EQ(together.size(), 1u);
  std::string joined;
  for (const std::string& w : separate) joined += w;
  EXPECT_EQ(together.front(), joined);
  EXPECT_EQ(Row(one.kit, 1), Row(batch.kit, 1));
}

TEST(KitTime, PauseSleepsAndTonesRingTheBell) {
  KitFixture f;
  Kit& kit = f.kit;
  PauseMilliseconds(kit, 250);
  PauseMilliseconds(kit, 0);
  PauseMilliseconds(kit, -5);
  EXPECT_EQ(f.term.Slept(), 250);
  struct Case {
    int Hz;
    bool Rings;
  };
  for (const Case& c :
       std::vector<Case>{{18, false}, {0, false}, {-1, false}, {19, true}, {440, true}}) {
    f.term.ClearWritten();
    ToneOn(kit, c.Hz);
    ToneOff(kit);
    EXPECT_EQ(f.term.Written() == "\a", c.Rings) << c.Hz;
  }
}

TEST(KitWithoutTerminal, PlainTextLinesAndEscForEveryKey) {
  KitFixture f(20, 4, false);
  Kit& kit = f.kit;
  EXPECT_EQ(f.term.Written(), "");  // no cursor request
  KitWrite(kit, "Banner\r\n\r\n");
  KitWrite(kit, "skipping A");
  ClearToLineEnd(kit);
  MoveCursor(kit, 1, CursorRow(kit));
  KitWrite(kit, "skipping B");
  ClearToLineEnd(kit);
  MoveCursor(kit, 1, CursorRow(kit));
  KitWrite(kit, "File X exists, Overwrite? (Y/N) \x1b");
  ToneOn(kit, 440);
  KitWrite(kit, "N\a\r\n");
  KitWrite(kit, "\x82t\xe9");
  EXPECT_EQ(f.term.Written(),
            "Banner\n\nskipping A\nskipping B\nFile X exists, Overwrite? (Y/N) \u2190N\n"
            "\u00e9t\u0398");
  EXPECT_EQ(f.term.Written().find("\x1b"), std::string::npos);
  EXPECT_EQ(Row(kit, 2), "File X exists, Overw");  // the copy is kept all the same
  EXPECT_FALSE(KeyWaiting(kit));
  EXPECT_EQ(ReadKeyCode(kit), 27);
  EXPECT_EQ(ReadKeyCode(kit), 27);
  EXPECT_EQ(f.term.NowMilliseconds(), 0);  // nothing waited
}

}  // namespace
}  // namespace zeltra
