// The screen and keyboard kit: a copy of the text screen, a window, a cursor,
// an attribute, keys, pauses, tones and framed pop-ups.
//
// The copy of the screen is the truth; every change is mirrored to the
// Terminal. Columns and rows count from 1. Text is code page 437.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screen/keys.h"
#include "terminal/terminal.h"

namespace zeltra {

struct Cell {
  uint8_t Char = ' ';
  uint8_t Attr = 0x07;
};

// Screen coordinates, inclusive.
struct Rect {
  int Left = 1;
  int Top = 1;
  int Right = 80;
  int Bottom = 25;
};

struct Popup {
  Rect Outer;
  bool Frame = false;
  bool Clear = false;
  bool Keep = false;
  uint8_t InteriorAttr = 0x07;
  uint8_t FrameAttr = 0x07;
  uint8_t TitleAttr = 0x07;
  std::string TopTitle;
  std::string BottomTitle;
  bool Shown = false;
  // What ShowPopup saves.
  std::vector<Cell> Beneath;
  Rect SavedWindow;
  int SavedCursorX = 1;
  int SavedCursorY = 1;
  bool SavedCursorVisible = true;
  uint8_t SavedAttr = 0x07;
};

struct Kit {
  Terminal* Term = nullptr;
  int Columns = 80;
  int Rows = 25;
  std::vector<Cell> Screen;  // row-major, Columns * Rows
  Rect CurrentWindow;
  uint8_t TextAttribute = 0x07;
  bool BreakCheck = true;
  int CursorX = 1;  // screen coordinates
  int CursorY = 1;
  bool CursorVisible = true;
  std::deque<int> PendingKeys;  // decoded codes not yet read
  std::string Output;           // bytes for the terminal not yet written
  int Held = 0;                 // open KitBatch scopes: the output waits for the last
  // Pop-ups fail (as when memory is short) while this is true.
  bool PopupMemoryShort = false;
  // ... further private state of the implementation may follow.
  KeyDecoder Keys;
  // What the terminal shows, as far as the kit knows: its cursor (0 when
  // unknown), the attribute of its next character (-1 when unknown) and
  // whether its cursor is visible.
  int TermCursorX = 0;
  int TermCursorY = 0;
  int TermAttr = -1;
  bool TermCursorVisible = true;
  // The terminal's size, and the rows of the screen copy above its first row
  // (negative: below it): the copy keeps the size it had at start, and a
  // window resized since shows part of it.
  int TermColumns = 80;
  int TermRows = 25;
  int ViewTop = 0;
  // The row of the copy where the terminal's cursor is, also when its
  // column is not known (0: not known either).
  int TermCursorRow = 0;
  bool Resizing = false;     // a resize is being handled
  bool ResizeAgain = false;  // and another came meanwhile
  // Without a terminal: text has been written since the last line feed, and
  // a line feed is due before further text (the cursor went back or a pop-up
  // came or went).
  bool PlainLineOpen = false;
  bool PlainLineBreakDue = false;
  // A terminal without cursor control: the width of the status (text the
  // cursor went back over to the start of its row) that a carriage return
  // left on the terminal; it is blanked before what comes next.
  int PlainStatusWidth = 0;
  // The terminal stopped answering (it hung up): no key will ever come.
  bool KeyboardGone = false;
  // What the terminal can show: escape sequences, UTF-8, colours.
  TerminalTraits Traits;
  // Called before the kit waits for a key, so that text held elsewhere
  // (a redirected standard output) is written first.
  std::function<void()> BeforeKeyWait;
  // A copy of every pop-up shown and not yet removed, the latest last, with
  // the address of the caller's pop-up to find it by (never followed): a
  // run that ends while one is open, by Esc or a signal, still closes it.
  std::vector<std::pair<const Popup*, Popup>> ShownPopups;
};

// Starts the kit on Term: sizes the screen copy, asks the terminal for the
// cursor position, takes TextAttribute from the cell under the cursor.
void ScreenKitStartup(Kit& kit, Terminal& term, const TerminalTraits& traits = {});
// Leaves the screen clean for whoever comes next: closes every pop-up still
// shown, latest first, with what it covers put back, erases what is left
// right of the cursor on its row (a status line that the program's next
// text would have written over), and shows the cursor. Without escape
// sequences nothing is written.
void ScreenKitShutdown(Kit& kit);
// Whether the screen is drawn with cursor addressing and colours; false for
// plain text lines (no terminal, or one that cannot take escape sequences).
bool KitEscapes(const Kit& kit);
// On a terminal without cursor control, blanks a status that the cursor
// went back over, so that text from elsewhere (standard error) starts on a
// clean line. Anywhere else it does nothing.
void KitClearStatus(Kit& kit);
// After the terminal changed its size (a window resized): learns where the
// screen copy now stands on it and draws every pop-up shown, the status line
// of a copy included, whole again. With a pop-up other than a status line
// open the screen is cleared first and the copy drawn on it where the
// pop-ups show: a terminal that re-wraps its lines to the new width has
// moved the pieces of their old rows to places the kit cannot know. Nothing
// when the size stayed.
void KitCheckResize(Kit& kit);
// Leaves the terminal's cursor at the kit's cursor also while it is hidden:
// a status row that rests it at its start has it there after a resize on
// every terminal, also on one that re-wraps its lines to the new width (it
// keeps the cursor on the first part of its line), so that the resize can
// erase the row's old text whole, however many rows it now takes.
void KitPlaceCursor(Kit& kit);
// The columns of the screen copy that the terminal shows.
int KitVisibleColumns(const Kit& kit);
// Writes what is buffered for the terminal. Done before every key wait and at
// the end of each operation, or of the batch of operations that holds it.
void KitFlush(Kit& kit);

// A few operations that go to the terminal in one write, when the scope ends.
// Nothing in it may wait for a key or take long.
class KitBatch {
 public:
  explicit KitBatch(Kit& kit) : kit_(kit) { ++kit_.Held; }
  ~KitBatch() {
    if (--kit_.Held == 0) KitFlush(kit_);
  }
  KitBatch(const KitBatch&) = delete;
  KitBatch& operator=(const KitBatch&) = delete;

 private:
  Kit& kit_;
};

// Writes text at the cursor in CurrentWindow in TextAttribute: CR to column 1,
// LF to the next row (scrolling the window at its bottom), BS one column left,
// BEL rings, wrap at the right edge.
void KitWrite(Kit& kit, std::string_view text);
void MoveCursor(Kit& kit, int column, int row);  // window coordinates
int CursorColumn(const Kit& kit);
int CursorRow(const Kit& kit);
void ClearToLineEnd(Kit& kit);

bool KeyWaiting(Kit& kit);
// Whether a person can answer: there is a terminal, and it has not hung up.
// Without one every key read answers Esc at once.
bool KeyboardAvailable(const Kit& kit);
int ReadKeyCode(Kit& kit);
// The code that ReadKeyCode would give next, left in place; -1 when no key
// has been decoded yet (KeyWaiting decodes).
int PeekKeyCode(const Kit& kit);
void PauseMilliseconds(Kit& kit, int ms);
void ToneOn(Kit& kit, int hz);
void ToneOff(Kit& kit);

bool CreatePopup(Kit& kit, std::unique_ptr<Popup>& popup, int left, int top, int right, int bottom,
                 bool frame, bool clear, bool keep, uint8_t interiorAttr, uint8_t frameAttr,
                 uint8_t titleAttr, std::string_view topTitle, std::string_view bottomTitle);
bool ShowPopup(Kit& kit, Popup& popup);
void RemovePopup(Kit& kit, std::unique_ptr<Popup>& popup);

// A text dump of the screen copy, one line per row, for tests.
std::string ScreenText(const Kit& kit);

// UTF-8 for one code page 437 cell: control codes show as the PC's glyphs
// (never as control bytes), code 0 as a blank.
std::string CellGlyph(uint8_t c);

}  // namespace zeltra
