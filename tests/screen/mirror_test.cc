// What the kit sends to the terminal, read back by a real terminal emulator
// (libvterm), shows exactly the kit's screen copy: characters, colours, blink,
// cursor position and visibility.
#include <gtest/gtest.h>
#include <vterm.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "screen/render.h"
#include "screen/screen.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

// PC colours keep blue in bit 0 and red in bit 2, ANSI colours the other way round, so the table
// swaps those two bits: PC 1 (blue) becomes ANSI 4, and PC 6 becomes 3.
constexpr std::array<int, 8> AnsiIndex = {0, 4, 2, 6, 1, 5, 3, 7};

// Picks the length from the lead byte and joins the payload bits, without checking that the input
// is well formed. For E2 95 90 this is 0x2000 | 0x540 | 0x10 = 0x2550, the double horizontal line.
char32_t FirstCodePoint(const std::string& utf8) {
  // Unsigned, because a negative char would pass the test for values below 0x80 and be taken for
  // ASCII.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(utf8[i]); };
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xE0) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (b(0) < 0xF0) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

class Emulator {
 public:
  // vterm_new takes rows first, the reverse of this constructor's order.
  Emulator(int columns, int rows) : vt_(vterm_new(rows, columns)) {
    // Has to be on before the first input, or each byte of a multi-byte character would be read on
    // its own.
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // A lambda without captures converts to the C function pointer libvterm wants; the object
    // comes back through the user pointer instead.
    callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Emulator*>(user)->visible_ = val->boolean;
      return 1;
    };
    // Registered before the reset, so that property changes the reset makes reach visible_ as
    // well.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vt_); }

  void Feed(const std::string& bytes) {
    // The terminal's output processing turns LF into CR LF.
    std::string cooked;
    for (char c : bytes) {
      // Text that already holds CR LF gets a second CR, which changes nothing because the cursor
      // is in the first column by then.
      if (c == '\n') cooked += '\r';
      cooked += c;
    }
    vterm_input_write(vt_, cooked.data(), cooked.size());
  }

  // A window resized: libvterm keeps the rows and columns that still fit.
  void Resize(int columns, int rows) { vterm_set_size(vt_, rows, columns); }

  // The terminal shows the part of the copy that the kit says it does (all
  // of it while the terminal keeps the copy's size), and blanks around it.
  ::testing::AssertionResult Shows(const Kit& kit) const {
    for (int row = 1; row <= kit.TermRows; ++row) {
      for (int x = 1; x <= kit.TermColumns; ++x) {
        const int y = row + kit.ViewTop;
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{row - 1, x - 1}, &cell);
        const bool inCopy = y >= 1 && y <= kit.Rows && x <= kit.Columns;
        const Cell want = inCopy ? CellAt(kit, x, y) : Cell{};
        const char32_t wantChar = FirstCodePoint(CellGlyph(want.Char));
        const char32_t got = cell.chars[0] == 0 ? U' ' : cell.chars[0];
        if (got != wantChar) {
          return ::testing::AssertionFailure()
                 << "character at " << x << "," << y << ": " << static_cast<uint32_t>(got)
                 << " instead of " << static_cast<uint32_t>(wantChar);
        }
        const bool indexed = VTERM_COLOR_IS_INDEXED(&cell.fg) && VTERM_COLOR_IS_INDEXED(&cell.bg);
        if (!indexed) {
          // Normal text (07h) shows in the terminal's own colours.
          if ((want.Attr & 0x7F) != 0x07 || !VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) ||
              !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) ||
              (cell.attrs.blink != 0) != ((want.Attr & 0x80) != 0)) {
            return ::testing::AssertionFailure()
                   << "default colours at " << x << "," << y << " for attribute " << int{want.Attr};
          }
          continue;
        }
        const int fg = AnsiIndex[want.Attr & 7] + ((want.Attr & 8) ? 8 : 0);
        const int bg = AnsiIndex[(want.Attr >> 4) & 7];
        if (cell.fg.indexed.idx != fg || cell.bg.indexed.idx != bg ||
            (cell.attrs.blink != 0) != ((want.Attr & 0x80) != 0)) {
          return ::testing::AssertionFailure()
                 << "colours at " << x << "," << y << ": fg " << int{cell.fg.indexed.idx} << " bg "
                 << int{cell.bg.indexed.idx} << " blink " << cell.attrs.blink << ", attribute "
                 << int{want.Attr};
        }
      }
    }
    if (visible_ != kit.CursorVisible) {
      return ::testing::AssertionFailure() << "cursor visibility " << visible_;
    }
    if (kit.CursorVisible) {
      VTermPos pos{};
      vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
      if (pos.col + 1 != kit.CursorX || pos.row + 1 + kit.ViewTop != kit.CursorY) {
        return ::testing::AssertionFailure()
               << "cursor at " << pos.col + 1 << "," << pos.row + 1 + kit.ViewTop << " instead of "
               << kit.CursorX << "," << kit.CursorY;
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  VTerm* vt_;
  // Belongs to vt_ and is released with it, so it needs no free of its own.
  VTermScreen* screen_;
  // A member rather than a local, since libvterm keeps the pointer and calls through it for as
  // long as the terminal lives.
  VTermScreenCallbacks callbacks_{};
  bool visible_ = true;
};

class KitMirror : public ::testing::Test {
 protected:
  static constexpr int Columns = 30;
  static constexpr int Rows = 10;
  KitMirror() : term_(Columns, Rows), emulator_(Columns, Rows) {
    // The answer, row 3 and column 1, has to be queued before the startup below asks for it, and
    // must agree with where the emulator's cursor is put.
    term_.AnswerCursorRequest(3, 1);
    emulator_.Feed("\r\n\r\n");  // the shell left the cursor on row 3
    ScreenKitStartup(kit_, term_);
  }
  // Feeds what the kit wrote since the last check and compares.
  ::testing::AssertionResult Check() {
    // The emulator keeps its state between checks, so it needs only the new bytes. Forgetting to
    // clear them would replay old output, and a replayed line feed could scroll the screen twice.
    emulator_.Feed(term_.Written());
    term_.ClearWritten();
    return emulator_.Shows(kit_);
  }
  FakeTerminal term_;
  Emulator emulator_;
  Kit kit_;
};

TEST_F(KitMirror, TextColoursAndCharacters) {
  KitWrite(kit_, "plain ");
  ASSERT_TRUE(Check());
  // Covers bright, blinking and dark combinations; 0x07 and 0x87 are the two that the
  // default-colour branch of Shows accepts.
  for (int attr : {0x1E, 0x4F, 0x70, 0x8C, 0xF1, 0x08, 0x07, 0x87, 0x0F, 0x17}) {
    kit_.TextAttribute = static_cast<uint8_t>(attr);
    KitWrite(kit_, "Ab");
    ASSERT_TRUE(Check()) << attr;
  }
  // The high bytes are code page 437 letters and frame pieces. The low ones, ESC and DEL among
  // them, must arrive as glyphs, since sent raw they would act as terminal controls.
  KitWrite(kit_, "\r\n\x82\x94\x9a\xe1\xc9\xcd\xbb \x01\x03\x1b\x7f\x10");
  ASSERT_TRUE(Check());
}

TEST_F(KitMirror, WrapScrollAndTheLastCell) {
  // Each line has at least 36 characters and wraps on 30 columns, so 25 lines take about 50 rows
  // and scroll the 10-row screen again and again.
  for (int i = 0; i < 25; ++i) {
    kit_.TextAttribute = i % 3 ? 0x1F : 0x07;
    KitWrite(kit_, "line " + std::to_string(i) + " of a text long enough to wrap\r\n");
    ASSERT_TRUE(Check()) << i;
  }
  // The bottom right cell: the kit scrolls at once, the terminal must too.
  MoveCursor(kit_, 1, Rows);
  kit_.TextAttribute = 0x2E;
  KitWrite(kit_, std::string(Columns, '#'));
  ASSERT_TRUE(Check());
  // Shows that the terminal holds no pending wrap after the last cell, which would move this text
  // down a second time.
  KitWrite(kit_, "after");
  ASSERT_TRUE(Check());
}

TEST_F(KitMirror, WindowsScrollOnlyThemselves) {
  kit_.TextAttribute = 0x07;
  for (int y = 1; y <= Rows; ++y) {
    MoveCursor(kit_, 1, y);
    // One character short of the width, so that the bottom row does not fill its last cell and
    // scroll the picture away.
    KitWrite(kit_, std::string(Columns - 1, static_cast<char>('A' + y)));
  }
  ASSERT_TRUE(Check());
  // Full width, part of the height: a scrolling region.
  kit_.CurrentWindow = Rect{1, 3, Columns, 6};
  kit_.TextAttribute = 0x5A;
  // Six line feeds in a window of four rows must scroll it, while the rows above and below stay as
  // they were.
  for (int i = 0; i < 6; ++i) KitWrite(kit_, "\r\nwide " + std::to_string(i));
  ASSERT_TRUE(Check());
  // Part of the width: redrawn.
  kit_.CurrentWindow = Rect{5, 7, 12, 9};
  MoveCursor(kit_, 1, 1);
  kit_.TextAttribute = 0x3B;
  // 37 characters in a window 8 wide and 3 high need five rows, so the window scrolls twice and
  // the cursor ends in its column 6.
  KitWrite(kit_, "narrow window text that scrolls twice");
  ASSERT_TRUE(Check());
  ClearToLineEnd(kit_);
  // Window coordinates: this is column 6, row 7 of the screen.
  MoveCursor(kit_, 2, 1);
  ClearToLineEnd(kit_);
  ASSERT_TRUE(Check());
}

TEST_F(KitMirror, PopupsShowAndVanish) {
  for (int y = 1; y <= Rows; ++y) {
    MoveCursor(kit_, 1, y);
    kit_.TextAttribute = static_cast<uint8_t>(0x10 + y);
    KitWrite(kit_, "background row " + std::to_string(y));
  }
  ASSERT_TRUE(Check());
  std::unique_ptr<Popup> outer;
  ASSERT_TRUE(CreatePopup(kit_, outer, 4, 2, 26, 8, true, true, false, 0x70, 0x7F, 0x74, "Question",
                          "Y/N"));
  ASSERT_TRUE(ShowPopup(kit_, *outer));
  ASSERT_TRUE(Check());
  KitWrite(kit_, "Overwrite the read-only file? ");
  ASSERT_TRUE(Check());
  std::unique_ptr<Popup> inner;
  // Overlaps the outer pop-up and reaches the screen's right and bottom edges, where a frame drawn
  // carelessly would scroll the terminal.
  ASSERT_TRUE(
      CreatePopup(kit_, inner, 10, 5, 30, 10, true, false, false, 0x4E, 0x4F, 0xCE, "!", ""));
  ASSERT_TRUE(ShowPopup(kit_, *inner));
  KitWrite(kit_, "nested");
  ASSERT_TRUE(Check());
  // The inner one goes first because what it saved includes part of the outer one; the other order
  // would put pieces of the outer pop-up back on the screen.
  RemovePopup(kit_, inner);
  ASSERT_TRUE(Check());
  RemovePopup(kit_, outer);
  ASSERT_TRUE(Check());
  // Check passes whenever both sides agree, even if both cursors stay hidden, so the visible state
  // is tested on its own.
  EXPECT_TRUE(kit_.CursorVisible);
}

// A window resized while a pop-up is open, in the order a person may drag
// it: the terminal may have moved pieces of every row anywhere (a terminal
// that re-wraps its lines to the new width does), here drawn over all of its
// screen. Afterwards it shows the copy's rows around the pop-up and nothing
// else, where the terminal put the cursor's row as far as the pop-up lets.
TEST(KitMirrorResize, AnOpenPopupIsDrawnWholeOnACleanScreen) {
  FakeTerminal term(80, 25);
  Emulator emulator(80, 25);
  Kit kit;
  term.AnswerCursorRequest(25, 1);
  ScreenKitStartup(kit, term);
  auto check = [&] {
    emulator.Feed(term.Written());
    term.ClearWritten();
    return emulator.Shows(kit);
  };
  for (int i = 0; i < 30; ++i) {
    kit.TextAttribute = i % 2 ? 0x07 : 0x1E;
    KitWrite(kit,
             "\r\nrow " + std::to_string(i) + " of the run, long enough for two rows at forty");
  }
  std::unique_ptr<Popup> popup;
  ASSERT_TRUE(CreatePopup(kit, popup, 14, 8, 67, 12, true, true, false, 0x4E, 0x4E, 0x4F,
                          "Press Esc to Abort", ""));
  ASSERT_TRUE(ShowPopup(kit, *popup));
  MoveCursor(kit, 2, 2);
  KitWrite(kit, "File A.TXT (RO) exists.  Overwrite? (Y/N) ");
  ASSERT_TRUE(check());
  const std::string before = ScreenText(kit);

  // The kit leaves the terminal's cursor, hidden, after the last cell it
  // drew: the question's row at first, the last row of the copy in view
  // after each redraw.
  const struct {
    int Columns;
    int Rows;
    int CursorAt;  // the row where the terminal says its cursor now is
    int ViewTop;
  } cases[] = {
      // Narrower and lower, the question's row (10) put on row 3: the pop-up
      // is brought down to begin on the first row.
      {40, 12, 3, 7},
      // Room for the whole copy: drawn whole, its row 19 where the terminal
      // put it.
      {100, 30, 24, -5},
      // Too low for the pop-up: the question's row, as near where the
      // terminal has its cursor (the copy's row 25, on its last) as it can.
      {80, 4, 4, 9},
      {80, 25, 13, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Columns) + "x" + std::to_string(c.Rows));
    emulator.Resize(c.Columns, c.Rows);
    // Drawn with the terminal's cursor and pen saved, and put back after.
    const std::string esc(1, '\x1b');
    std::string pieces = esc + "7" + esc + "[0;30;43m";
    for (int row = 1; row <= c.Rows; ++row) {
      pieces += "\x1b[" + std::to_string(row) + ";1H";
      for (int x = 1; x <= c.Columns; ++x) pieces += "\u2550";
    }
    emulator.Feed(pieces + esc + "8");
    term.Resize(c.Columns, c.Rows);
    term.AnswerCursorRequest(c.CursorAt, 1);
    KitCheckResize(kit);
    EXPECT_EQ(kit.ViewTop, c.ViewTop);
    EXPECT_TRUE(check());
  }
  EXPECT_EQ(ScreenText(kit), before);
  RemovePopup(kit, popup);
  EXPECT_TRUE(check());
}

}  // namespace
}  // namespace zeltra
