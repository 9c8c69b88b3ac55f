// The overwrite window on the kit's screen copy: its frame, text and colours
// while it waits, the keys it takes, the echo during its pause, and the
// screen it gives back.
#include "copy/overwrite_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/copy_world.h"

namespace zeltra::testing {
namespace {

// A terminal that photographs the screen copy when the kit pauses, which the
// prompt does only with its echo showing.
class SnapshotTerminal : public FakeTerminal {
 public:
  explicit SnapshotTerminal(bool interactive = true) : FakeTerminal(80, 25, interactive) {}
  void SleepMilliseconds(int ms) override {
    if (kit != nullptr) {
      Shots.push_back(ScreenText(*kit));
      Cells = kit->Screen;
    }
    PauseMs.push_back(ms);
    FakeTerminal::SleepMilliseconds(ms);
  }
  const Kit* kit = nullptr;
  std::vector<std::string> Shots;
  std::vector<Cell> Cells;
  std::vector<int> PauseMs;
};

struct PromptWorld {
  TempDir Dir;
  std::unique_ptr<DosServices> Dos = MakeHostDos(Dir);
  SnapshotTerminal Term;
  Kit Screen;
  Console Con;
  Io io{*Dos, Screen, Con};

  explicit PromptWorld(bool interactive = true) : Term(interactive) {
    ScreenKitStartup(Screen, Term);
    ConsoleRoutingStartup(io);
    OpenScreenChannel(io);
    Term.kit = &Screen;
  }
  // Fills the screen with a pattern so that restoring can be seen.
  void Paint() {
    for (int row = 1; row <= 25; ++row) {
      MoveCursor(Screen, 1, row);
      Screen.TextAttribute = static_cast<uint8_t>(0x10 + row % 7);
      std::string line;
      for (int col = 1; col < 80; ++col) line += static_cast<char>('a' + (row + col) % 26);
      KitWrite(Screen, line);
    }
  }
};

// Row of a dump, 1-based, as UTF-8 text without trailing blanks; Cols is the
// 1-based column range (UTF-8 aware: every cell is one code point).
std::string Cols(const std::string& dump, int row, int first, int last) {
  size_t start = 0;
  for (int r = 1; r < row; ++r) start = dump.find('\n', start) + 1;
  const std::string line = dump.substr(start, dump.find('\n', start) - start);
  std::u32string wide;
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (line[i + k] & 0x3F);
    wide.push_back(cp);
    i += len;
  }
  wide.resize(80, U' ');
  std::string out;
  for (int col = first; col <= last; ++col) {
    const char32_t cp = wide[col - 1];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Pad(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

TEST(OverwritePrompt, FramedWindowWithTitleTextAndColours) {
  PromptWorld w;
  w.Paint();
  w.Term.Type("y");
  EXPECT_EQ(OverwritePrompt(w.io, "TOOL.EXE", true), OverwriteAnswer::Yes);
  ASSERT_EQ(w.Term.Shots.size(), 1u);
  const std::string& shot = w.Term.Shots[0];
  EXPECT_EQ(Cols(shot, 8, 14, 67),
            "╒" + Repeat("═", 17) + "Press Esc to Abort" + Repeat("═", 17) + "╕");
  EXPECT_EQ(Cols(shot, 9, 14, 67), "│" + std::string(52, ' ') + "│");
  EXPECT_EQ(Cols(shot, 10, 14, 67),
            "│" + Pad(" File TOOL.EXE (RO) exists.  Overwrite? (Y/N) Y", 52) + "│");
  EXPECT_EQ(Cols(shot, 11, 14, 67), "│" + std::string(52, ' ') + "│");
  EXPECT_EQ(Cols(shot, 12, 14, 67), "╘" + Repeat("═", 52) + "╛");
  // Outside the window the painted screen is untouched.
  const std::string before = Cols(shot, 10, 1, 13) + Cols(shot, 10, 68, 79);
  EXPECT_EQ(before, Cols(ScreenText(w.Screen), 10, 1, 13) + Cols(ScreenText(w.Screen), 10, 68, 79));

  auto attr = [&](int col, int row) { return w.Term.Cells[(row - 1) * 80 + (col - 1)].Attr; };
  EXPECT_EQ(attr(14, 8), 0x4E);  // frame corner
  EXPECT_EQ(attr(20, 8), 0x4E);  // frame line
  EXPECT_EQ(attr(32, 8), 0x4F);  // title
  EXPECT_EQ(attr(49, 8), 0x4F);
  EXPECT_EQ(attr(67, 12), 0x4E);
  EXPECT_EQ(attr(16, 10), 0x4E);  // text
  EXPECT_EQ(attr(60, 11), 0x4E);  // cleared interior
  EXPECT_EQ(attr(13, 10), 0x10 + 10 % 7);
  EXPECT_EQ(w.Term.PauseMs, std::vector<int>{100});
}

TEST(OverwritePrompt, WithoutReadOnlyTheNameIsFollowedByOneBlank) {
  PromptWorld w;
  w.Term.Type("n");
  EXPECT_EQ(OverwritePrompt(w.io, "A.B", false), OverwriteAnswer::No);
  ASSERT_EQ(w.Term.Shots.size(), 1u);
  EXPECT_EQ(Cols(w.Term.Shots[0], 10, 15, 66), Pad(" File A.B exists.  Overwrite? (Y/N) N", 52));
}

TEST(OverwritePrompt, LongestLineWrapsItsLastCharacter) {
  PromptWorld w;
  w.Term.Type("\x1b");
  EXPECT_EQ(OverwritePrompt(w.io, "ABCDEFGH.XYZ", true), OverwriteAnswer::Abort);
  ASSERT_EQ(w.Term.Shots.size(), 1u);
  // 52 characters from column 2 of a 52-column interior: the last one wraps.
  EXPECT_EQ(Cols(w.Term.Shots[0], 10, 15, 66),
            " File ABCDEFGH.XYZ (RO) exists.  Overwrite? (Y/N) ES");
  EXPECT_EQ(Cols(w.Term.Shots[0], 11, 15, 66), Pad("C", 52));
}

TEST(OverwritePrompt, AcceptedKeysAndTheirEcho) {
  struct Case {
    const char* name;
    std::string typed;
    OverwriteAnswer answer;
    const char* echo;
  };
  const std::vector<Case> cases = {
      {"upper Y", "Y", OverwriteAnswer::Yes, "Y"},
      {"lower y", "y", OverwriteAnswer::Yes, "Y"},
      {"upper N", "N", OverwriteAnswer::No, "N"},
      {"lower n", "n", OverwriteAnswer::No, "N"},
      {"Esc", "\x1b", OverwriteAnswer::Abort, "ESC"},
      {"Ctrl-C", "\x03", OverwriteAnswer::Abort, "ESC"},
      // y with diaeresis (98h in code page 437) upper-cases to Y.
      {"y diaeresis", "\xc3\xbf", OverwriteAnswer::Yes, "Y"},
      // Shift-F6 arrives as 0 and scan code 89, the code of Y.
      {"Shift-F6", "\x1b[17;2~", OverwriteAnswer::Yes, "Y"},
      {"ignored keys then n", "\rA 1\t\x1bOP\x1b[A\x7fn", OverwriteAnswer::No, "N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptWorld w;
    w.Term.Type(c.typed);
    const OverwriteAnswer got = OverwritePrompt(w.io, "X.TXT", false);
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(w.Term.InputLeft(), 0u);
    ASSERT_EQ(w.Term.Shots.size(), 1u);
    EXPECT_EQ(Cols(w.Term.Shots[0], 10, 15, 66),
              Pad(std::string(" File X.TXT exists.  Overwrite? (Y/N) ") + c.echo, 52));
  }
}

TEST(OverwritePrompt, KeysAfterTheAnswerStayForLater) {
  PromptWorld w;
  w.Term.Type("xyn");
  EXPECT_EQ(OverwritePrompt(w.io, "X.TXT", false), OverwriteAnswer::Yes);
  EXPECT_EQ(ReadKeyCode(w.Screen), 'n');
}

TEST(OverwritePrompt, ScreenWindowCursorAndAttributeComeBack) {
  PromptWorld w;
  w.Paint();
  w.Screen.CurrentWindow = Rect{3, 2, 70, 20};
  MoveCursor(w.Screen, 7, 5);
  w.Screen.TextAttribute = 0x1F;
  const std::vector<Cell> cells = w.Screen.Screen;
  w.Term.Type("\x03");
  EXPECT_EQ(OverwritePrompt(w.io, "X.TXT", true), OverwriteAnswer::Abort);
  EXPECT_TRUE(SameCells(w.Screen.Screen, cells));
  EXPECT_EQ(w.Screen.CurrentWindow.Left, 3);
  EXPECT_EQ(w.Screen.CurrentWindow.Top, 2);
  EXPECT_EQ(w.Screen.CurrentWindow.Right, 70);
  EXPECT_EQ(w.Screen.CurrentWindow.Bottom, 20);
  EXPECT_EQ(CursorColumn(w.Screen), 7);
  EXPECT_EQ(CursorRow(w.Screen), 5);
  EXPECT_EQ(w.Screen.TextAttribute, 0x1F);
  EXPECT_TRUE(w.Screen.CursorVisible);
}

// Without the window the same question is asked on the cursor's line, with
// the same answers, and stays there; it is never answered for the person.
TEST(OverwritePrompt, WindowThatCannotBeMadeAsksOnTheLine) {
  const struct {
    std::string Keys;
    bool ReadOnly;
    bool StartMidLine;
    OverwriteAnswer Want;
    std::string Line;
  } cases[] = {
      {"ay", true, false, OverwriteAnswer::Yes, "File X.TXT (RO) exists.  Overwrite? (Y/N) Y"},
      {"n", false, false, OverwriteAnswer::No, "File X.TXT exists.  Overwrite? (Y/N) N"},
      {"\x03", true, false, OverwriteAnswer::Abort,
       "File X.TXT (RO) exists.  Overwrite? (Y/N) ESC"},
      {"\x1b", true, true, OverwriteAnswer::Abort, "File X.TXT (RO) exists.  Overwrite? (Y/N) ESC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    PromptWorld w;
    w.Screen.PopupMemoryShort = true;
    MoveCursor(w.Screen, 1, 5);
    if (c.StartMidLine) KitWrite(w.Screen, "skipping A.TXT");
    w.Term.Type(c.Keys);
    EXPECT_EQ(OverwritePrompt(w.io, "X.TXT", c.ReadOnly), c.Want);
    EXPECT_EQ(w.Term.InputLeft(), 0u);
    const int row = c.StartMidLine ? 6 : 5;
    EXPECT_EQ(Cols(ScreenText(w.Screen), row, 1, 80), Pad(c.Line, 80));
    // The next output starts on a line of its own.
    EXPECT_EQ(CursorColumn(w.Screen), 1);
    EXPECT_EQ(CursorRow(w.Screen), row + 1);
  }
}

TEST(OverwritePrompt, WithoutATerminalTheQuestionEndsAsEsc) {
  PromptWorld w(false);
  EXPECT_EQ(OverwritePrompt(w.io, "X.TXT", true), OverwriteAnswer::Abort);
}

}  // namespace
}  // namespace zeltra::testing
