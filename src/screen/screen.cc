// The screen and keyboard kit: text at a cursor in a window, cursor moves,
// clearing, keys, pauses and tones.
//
// Every operation changes the screen copy first and then appends what the
// terminal needs (render.cc) to Kit::Output, which is written once at the
// end of the operation. Without a terminal the copy is kept all the same, and
// the characters written at the cursor go out as plain UTF-8 lines instead,
// so that a log still shows the program's text.
#include "screen/screen.h"

#include <algorithm>

#include "screen/render.h"

namespace zeltra {
namespace {

// How long the start waits for the terminal to report its cursor.
constexpr int CursorReportWaitMs = 500;
// How long a resize waits for it: the terminal answers at once or never.
constexpr int ResizeReportWaitMs = 200;
constexpr int MaxDimension = 1000;

// A terminal without cursor control still takes a carriage return: the
// status the cursor went back over is blanked before the next text, as a
// terminal with cursor control has it overwritten.
void PlainBlankStatus(Kit& kit) {
  if (kit.PlainStatusWidth <= 0) return;
  kit.Output.append(static_cast<size_t>(kit.PlainStatusWidth), ' ');
  kit.Output += "\r";
  kit.PlainStatusWidth = 0;
}

// Plain text mode: a line feed is due before the next character when the
// cursor went back over a line that has text.
void PlainBreakIfDue(Kit& kit) {
  PlainBlankStatus(kit);
  if (kit.PlainLineBreakDue && kit.PlainLineOpen) {
    kit.Output += "\n";
    kit.PlainLineOpen = false;
  }
  kit.PlainLineBreakDue = false;
}

void LineFeed(Kit& kit) {
  const Rect& w = kit.CurrentWindow;
  if (kit.CursorY < w.Bottom) {
    ++kit.CursorY;
    return;
  }
  for (int y = w.Top; y < w.Bottom; ++y) {
    std::copy_n(&CellAt(kit, w.Left, y + 1), w.Right - w.Left + 1, &CellAt(kit, w.Left, y));
  }
  std::fill_n(&CellAt(kit, w.Left, w.Bottom), w.Right - w.Left + 1, Cell{' ', kit.TextAttribute});
  RenderScrollUp(kit, w);
}

// A window set by hand that leaves the screen is cut to it (an empty one is
// the whole screen), and a cursor outside the window (the window changed
// under it) is brought in, so that no write ever lands outside the copy.
void KeepCursorInWindow(Kit& kit) {
  Rect& w = kit.CurrentWindow;
  w.Left = std::max(w.Left, 1);
  w.Top = std::max(w.Top, 1);
  w.Right = std::min(w.Right, kit.Columns);
  w.Bottom = std::min(w.Bottom, kit.Rows);
  if (w.Left > w.Right || w.Top > w.Bottom) w = Rect{1, 1, kit.Columns, kit.Rows};
  kit.CursorX = std::clamp(kit.CursorX, w.Left, w.Right);
  kit.CursorY = std::clamp(kit.CursorY, w.Top, w.Bottom);
}

// Reads one byte into the decoder, waiting at most TimeoutMs (the Esc wait
// when a sequence is unfinished). False when nothing came.
bool ReadIntoDecoder(Kit& kit, int timeoutMs) {
  const bool busy = KeyDecoderBusy(kit.Keys);
  if (busy && (timeoutMs < 0 || timeoutMs > EscWaitMilliseconds)) timeoutMs = EscWaitMilliseconds;
  const int b = kit.Term->ReadByte(timeoutMs);
  if (b == ReadResized) {
    KitCheckResize(kit);
    return true;
  }
  if (b < 0) {
    if (!busy) return false;
    KeyWaitExpired(kit.Keys, kit.PendingKeys);
    return true;
  }
  FeedKeyByte(kit.Keys, static_cast<uint8_t>(b), kit.PendingKeys);
  return true;
}

int PopKey(Kit& kit) {
  const int code = kit.PendingKeys.front();
  kit.PendingKeys.pop_front();
  return code;
}

// Asks the terminal where its cursor is and waits up to WaitMs for the
// answer (Keys.ReportRow and ReportColumn then).
bool AskTerminalCursor(Kit& kit, int waitMs) {
  kit.Keys.CursorReportSeen = false;
  kit.Output += "\x1b[6n";
  KitFlush(kit);
  kit.Keys.ExpectCursorReport = true;
  const int64_t deadline = kit.Term->NowMilliseconds() + waitMs;
  // Keys typed ahead are kept; the answer is taken out of the stream.
  while (!kit.Keys.CursorReportSeen) {
    const int64_t remaining = deadline - kit.Term->NowMilliseconds();
    if (remaining <= 0 || !ReadIntoDecoder(kit, static_cast<int>(remaining))) break;
  }
  return kit.Keys.CursorReportSeen;
}

void AskCursorPosition(Kit& kit) {
  if (AskTerminalCursor(kit, CursorReportWaitMs)) {
    kit.CursorX = std::clamp(kit.Keys.ReportColumn, 1, kit.Columns);
    kit.CursorY = std::clamp(kit.Keys.ReportRow, 1, kit.Rows);
    kit.TermCursorX = kit.CursorX;
    kit.TermCursorY = kit.CursorY;
    kit.TermCursorRow = kit.CursorY;
  }
}

}  // namespace

void ScreenKitStartup(Kit& kit, Terminal& term, const TerminalTraits& traits) {
  kit.Term = &term;
  kit.Traits = traits;
  int columns = 80;
  int rows = 25;
  term.Size(columns, rows);
  if (columns < 1 || rows < 1) {
    columns = 80;
    rows = 25;
  }
  kit.Columns = std::min(columns, MaxDimension);
  kit.Rows = std::min(rows, MaxDimension);
  kit.TermColumns = kit.Columns;
  kit.TermRows = kit.Rows;
  kit.ViewTop = 0;
  kit.Resizing = false;
  // A change of size before this one needs nothing drawn again.
  term.TakeResize();
  kit.Screen.assign(static_cast<size_t>(kit.Columns) * kit.Rows, Cell{});
  kit.CurrentWindow = Rect{1, 1, kit.Columns, kit.Rows};
  kit.BreakCheck = true;
  kit.CursorVisible = true;
  kit.PendingKeys.clear();
  kit.Output.clear();
  kit.Keys = KeyDecoder{};
  kit.KeyboardGone = false;
  kit.TermCursorX = 0;
  kit.TermCursorY = 0;
  kit.TermCursorRow = 0;
  kit.TermAttr = -1;
  kit.TermCursorVisible = true;
  kit.PlainLineOpen = false;
  kit.PlainLineBreakDue = false;
  kit.PlainStatusWidth = 0;
  kit.ShownPopups.clear();
  // Without an answer the cursor is taken to be at the start of the last row,
  // where a shell leaves it after scrolling.
  kit.CursorX = 1;
  kit.CursorY = kit.Rows;
  if (KitEscapes(kit)) {
    // The cursor shows, whatever an earlier program left.
    kit.Output += "\x1b[?25h";
    AskCursorPosition(kit);
  }
  kit.TextAttribute = CellAt(kit, kit.CursorX, kit.CursorY).Attr & 0x7F;
  KitFlush(kit);
}

int KitVisibleColumns(const Kit& kit) { return std::min(kit.Columns, kit.TermColumns); }

namespace {

// Whether a pop-up's frame spans the whole copy's width: a status row.
bool AcrossTheCopy(const Kit& kit, const Rect& o) { return o.Left == 1 && o.Right == kit.Columns; }

// A pop-up that is not a status row (one row across the whole copy) is shown.
bool WindowShown(const Kit& kit) {
  return std::any_of(kit.ShownPopups.begin(), kit.ShownPopups.end(), [&](auto& shown) {
    const Rect& o = shown.second.Outer;
    return !(AcrossTheCopy(kit, o) && o.Top == o.Bottom);
  });
}

// Normal text, which the terminal's erases leave their blanks in.
void NormalAttribute(Kit& kit) {
  if (kit.TermAttr != 0x07) {
    kit.Output += AttributeSgr(0x07);
    kit.TermAttr = 0x07;
  }
}

// Draws the copy's rows from First to the terminal's last over rows just
// erased: blanks in normal text are there already, so only the rest is.
void RenderErasedRows(Kit& kit, int first) {
  const int last = std::min(kit.Rows, kit.ViewTop + kit.TermRows);
  for (int y = first; y <= last; ++y) {
    int right = kit.Columns;
    while (right >= 1 && CellAt(kit, right, y).Char == ' ' && CellAt(kit, right, y).Attr == 0x07) {
      --right;
    }
    RenderSpan(kit, 1, right, y);
  }
}

// The terminal's rows are no longer where the kit drew them: one that
// re-wraps its lines to a new width has moved the pieces of every row wider
// than that, the pop-up's among them, to rows the kit cannot know, and one
// that grew may bring back rows of its history that hold pieces of an
// earlier drawing. The screen is cleared and the copy drawn on it: where the
// terminal put the cursor's row, moved as little as showing the pop-ups
// needs, and whole where the terminal has the rows for it. Text on the
// screen that the kit never wrote goes with the clearing (into the
// terminal's history, where it keeps what a clearing takes).
void RedrawWhole(Kit& kit) {
  int top = kit.Rows;
  int bottom = 1;
  for (const auto& [caller, popup] : kit.ShownPopups) {
    top = std::min(top, popup.Outer.Top);
    bottom = std::max(bottom, popup.Outer.Bottom);
  }
  const int spare = kit.Rows - kit.TermRows;
  kit.ViewTop = std::clamp(kit.ViewTop, std::min(0, spare), std::max(0, spare));
  if (bottom - top + 1 <= kit.TermRows) {
    kit.ViewTop = std::clamp(kit.ViewTop, bottom - kit.TermRows, top - 1);
  } else {
    // Too low a terminal for them: the cursor's row at least.
    kit.ViewTop = std::clamp(kit.ViewTop, kit.CursorY - kit.TermRows, kit.CursorY - 1);
  }
  KitBatch batch(kit);
  NormalAttribute(kit);
  kit.Output += "\x1b[2J";
  RenderErasedRows(kit, std::max(1, kit.ViewTop + 1));
  RenderCursor(kit);
}

void RedrawResized(Kit& kit) {
  int columns = kit.TermColumns;
  int rows = kit.TermRows;
  kit.Term->Size(columns, rows);
  if (columns < 1 || rows < 1 || (columns == kit.TermColumns && rows == kit.TermRows)) return;
  KitFlush(kit);
  // Where the terminal put the cursor tells how its rows moved: most keep
  // the cursor's line and scroll the rest. Without an answer the cursor's
  // row is taken to have stayed, or the terminal to have scrolled just
  // enough to keep it.
  const int cursorRow = kit.TermCursorRow != 0 ? kit.TermCursorRow : kit.CursorY;
  const int oldTop = kit.ViewTop;
  const bool atRowStart = kit.TermCursorX == 1 && kit.TermCursorY == cursorRow;
  kit.TermColumns = std::min(columns, MaxDimension);
  kit.TermRows = std::min(rows, MaxDimension);
  if (AskTerminalCursor(kit, ResizeReportWaitMs)) {
    kit.ViewTop = cursorRow - std::clamp(kit.Keys.ReportRow, 1, kit.TermRows);
  } else {
    kit.ViewTop = oldTop + std::max(0, cursorRow - oldTop - kit.TermRows);
  }
  kit.TermCursorX = 0;
  kit.TermCursorY = 0;
  // The cursor stays on its line when the terminal is asked.
  kit.TermCursorRow = cursorRow;
  if (WindowShown(kit)) {
    RedrawWhole(kit);
    return;
  }
  {
    KitBatch batch(kit);
    // A status row (a pop-up across the whole copy, the cursor resting at
    // its start): a terminal that re-wraps its lines to the new width now
    // shows its old text on several rows from the cursor's down, one that
    // cuts them on one. Everything from the cursor's row down is erased and
    // drawn again from the copy, which is right either way.
    const bool statusRow =
        atRowStart && std::any_of(kit.ShownPopups.begin(), kit.ShownPopups.end(), [&](auto& shown) {
          const Rect& o = shown.second.Outer;
          return AcrossTheCopy(kit, o) && o.Top <= cursorRow && cursorRow <= o.Bottom;
        });
    if (statusRow && cursorRow > kit.ViewTop && cursorRow <= kit.ViewTop + kit.TermRows) {
      NormalAttribute(kit);
      kit.Output += "\x1b[" + std::to_string(cursorRow - kit.ViewTop) + ";1H\x1b[J";
      kit.TermCursorX = 1;
      kit.TermCursorY = cursorRow;
      RenderErasedRows(kit, cursorRow);
    }
    for (const auto& [caller, popup] : kit.ShownPopups) RenderRect(kit, popup.Outer);
    RenderCursor(kit);
  }
}

}  // namespace

void KitCheckResize(Kit& kit) {
  if (kit.Term == nullptr || !kit.Term->TakeResize()) return;
  // A resize during the handling of one (while the terminal is asked where
  // its cursor is) is handled when that one is done.
  if (kit.Resizing) {
    kit.ResizeAgain = true;
    return;
  }
  if (!KitEscapes(kit)) return;
  kit.Resizing = true;
  do {
    kit.ResizeAgain = false;
    RedrawResized(kit);
  } while (kit.ResizeAgain);
  kit.Resizing = false;
}

void KitPlaceCursor(Kit& kit) {
  RenderCursorPlace(kit);
  KitFlush(kit);
}

void KitClearStatus(Kit& kit) {
  PlainBlankStatus(kit);
  KitFlush(kit);
}

void KitFlush(Kit& kit) {
  if (kit.Output.empty() || kit.Term == nullptr || kit.Held > 0) return;
  kit.Term->Write(kit.Output);
  kit.Output.clear();
}

void KitWrite(Kit& kit, std::string_view text) {
  if (kit.Screen.empty()) return;
  // Without escape sequences the characters go out as plain lines.
  const bool interactive = KitEscapes(kit);
  KeepCursorInWindow(kit);
  int runStart = 0;  // first column of the cells written on this row, 0: none
  auto endRun = [&] {
    if (runStart != 0) RenderSpan(kit, runStart, kit.CursorX - 1, kit.CursorY);
    runStart = 0;
  };
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    const Rect& w = kit.CurrentWindow;
    switch (c) {
      case '\r':
        endRun();
        kit.CursorX = w.Left;
        if (kit.PlainLineOpen) kit.PlainLineBreakDue = true;
        break;
      case '\n':
        endRun();
        LineFeed(kit);
        if (!interactive) {
          PlainBlankStatus(kit);
          kit.Output += "\n";
          kit.PlainLineOpen = false;
          kit.PlainLineBreakDue = false;
        }
        break;
      case '\b':
        endRun();
        if (kit.CursorX > w.Left) --kit.CursorX;
        break;
      case '\a':
        endRun();
        RenderBell(kit);
        break;
      default:
        CellAt(kit, kit.CursorX, kit.CursorY) = Cell{c, kit.TextAttribute};
        if (!interactive) {
          PlainBreakIfDue(kit);
          kit.Output += KitGlyph(kit, c);
          kit.PlainLineOpen = true;
        }
        if (runStart == 0) runStart = kit.CursorX;
        if (kit.CursorX < w.Right) {
          ++kit.CursorX;
        } else {
          // DOS wraps at once, scrolling when this was the bottom row.
          RenderSpan(kit, runStart, kit.CursorX, kit.CursorY);
          runStart = 0;
          kit.CursorX = w.Left;
          LineFeed(kit);
        }
        break;
    }
  }
  endRun();
  RenderCursor(kit);
  KitFlush(kit);
}

void MoveCursor(Kit& kit, int column, int row) {
  if (kit.Screen.empty()) return;
  KeepCursorInWindow(kit);
  const Rect& w = kit.CurrentWindow;
  if (column < 1 || row < 1 || column > w.Right - w.Left + 1 || row > w.Bottom - w.Top + 1) return;
  const int x = w.Left + column - 1;
  const int y = w.Top + row - 1;
  // Back to the start of the row on a terminal that takes no cursor moves
  // (a status such as "skipping NAME"): a carriage return puts its cursor
  // there too, and the next text takes the row. A log gets a line feed.
  if (kit.PlainLineOpen && KitInteractive(kit) && !KitEscapes(kit) && y == kit.CursorY &&
      x == w.Left && kit.CursorX > x) {
    kit.Output += "\r";
    kit.PlainStatusWidth = kit.CursorX - x;
    kit.PlainLineOpen = false;
    kit.PlainLineBreakDue = false;
  } else if (kit.PlainLineOpen) {
    kit.PlainLineBreakDue = true;
  }
  kit.CursorX = x;
  kit.CursorY = y;
  RenderCursor(kit);
  KitFlush(kit);
}

int CursorColumn(const Kit& kit) { return kit.CursorX - kit.CurrentWindow.Left + 1; }

int CursorRow(const Kit& kit) { return kit.CursorY - kit.CurrentWindow.Top + 1; }

void ClearToLineEnd(Kit& kit) {
  if (kit.Screen.empty()) return;
  KeepCursorInWindow(kit);
  const Rect& w = kit.CurrentWindow;
  std::fill_n(&CellAt(kit, kit.CursorX, kit.CursorY), w.Right - kit.CursorX + 1,
              Cell{' ', kit.TextAttribute});
  RenderSpan(kit, kit.CursorX, w.Right, kit.CursorY);
  RenderCursor(kit);
  KitFlush(kit);
}

bool KeyWaiting(Kit& kit) {
  if (!kit.PendingKeys.empty()) return true;
  if (!KitInteractive(kit)) return false;
  KitFlush(kit);
  // Nothing is waited for unless a sequence has begun: then, as for a key
  // read, the rest of it may take up to the Esc wait to arrive (over a slow
  // link an arrow key's bytes come a few milliseconds apart), and only a
  // lone Esc is decided by the wait running out.
  while (kit.PendingKeys.empty() || KeyDecoderBusy(kit.Keys)) {
    if (!ReadIntoDecoder(kit, KeyDecoderBusy(kit.Keys) ? EscWaitMilliseconds : 0)) break;
  }
  return !kit.PendingKeys.empty();
}

int ReadKeyCode(Kit& kit) {
  if (!kit.PendingKeys.empty()) return PopKey(kit);
  // The question is out before its answer, also in a log.
  if (kit.BeforeKeyWait) kit.BeforeKeyWait();
  // Nobody can answer without a terminal: the question ends as Esc would.
  if (!KitInteractive(kit)) {
    KitFlush(kit);
    return 27;
  }
  RenderCursor(kit);
  KitFlush(kit);
  while (kit.PendingKeys.empty()) {
    // A terminal that is gone (hang-up) answers nothing ever again.
    if (!ReadIntoDecoder(kit, -1)) {
      kit.KeyboardGone = true;
      return 27;
    }
  }
  return PopKey(kit);
}

int PeekKeyCode(const Kit& kit) { return kit.PendingKeys.empty() ? -1 : kit.PendingKeys.front(); }

bool KeyboardAvailable(const Kit& kit) { return KitInteractive(kit) && !kit.KeyboardGone; }

void PauseMilliseconds(Kit& kit, int ms) {
  KitFlush(kit);
  if (ms > 0 && kit.Term != nullptr) kit.Term->SleepMilliseconds(ms);
}

void ToneOn(Kit& kit, int hz) {
  // The PC speaker cannot sound 18 Hz or less (the timer divisor overflows).
  if (hz <= 18) return;
  RenderBell(kit);
  KitFlush(kit);
}

void ToneOff(Kit& kit) { KitFlush(kit); }

std::string ScreenText(const Kit& kit) {
  std::string text;
  for (int y = 1; y <= kit.Rows; ++y) {
    std::string row;
    for (int x = 1; x <= kit.Columns; ++x) row += CellGlyph(CellAt(kit, x, y).Char);
    row.erase(row.find_last_not_of(' ') + 1);
    text += row;
    text += '\n';
  }
  return text;
}

}  // namespace zeltra
