// Mirroring the screen copy to the terminal with ECMA-48 sequences.
//
// The kit remembers where the terminal's cursor is and which attribute it
// writes with, so that a run of cells on one row costs one cursor move, one
// colour change and the characters. After a character in the last column the
// terminal's cursor counts as unknown: terminals differ in how they hold a
// pending wrap, and the next cell is always reached with an explicit move.
#include "screen/render.h"

#include <algorithm>
#include <array>

#include "base/cp437.h"

namespace zeltra {
namespace {

// The PC shows codes 1 to 31 and 127 as symbols.
constexpr std::array<const char*, 32> ControlGlyphs = {
    " ",      "\u263A", "\u263B", "\u2665", "\u2666", "\u2663", "\u2660", "\u2022",
    "\u25D8", "\u25CB", "\u25D9", "\u2642", "\u2640", "\u266A", "\u266B", "\u263C",
    "\u25BA", "\u25C4", "\u2195", "\u203C", "\u00B6", "\u00A7", "\u25AC", "\u21A8",
    "\u2191", "\u2193", "\u2192", "\u2190", "\u221F", "\u2194", "\u25B2", "\u25BC",
};

// The PC's colour numbers (blue = 1, red = 4) in ECMA-48 order (red = 1).
constexpr std::array<int, 8> AnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};

bool ViewIsScreen(const Kit& kit) {
  return kit.ViewTop == 0 && kit.TermRows == kit.Rows && kit.TermColumns == kit.Columns;
}

// Rows of the screen copy are drawn at their place on the terminal. A row
// below the terminal's last one (a window made smaller) is brought in as
// text written there would be: the terminal scrolls.
void FollowDown(Kit& kit, int y);

void MoveTo(Kit& kit, int x, int y) {
  if (y > kit.ViewTop + kit.TermRows) FollowDown(kit, y);
  if (kit.TermCursorX == x && kit.TermCursorY == y) return;
  kit.Output += "\x1b[" + std::to_string(y - kit.ViewTop) + ";" + std::to_string(x) + "H";
  kit.TermCursorX = x;
  kit.TermCursorY = y;
  kit.TermCursorRow = y;
}

void FollowDown(Kit& kit, int y) {
  const int lines = y - (kit.ViewTop + kit.TermRows);
  if (kit.TermAttr != 0x07) {
    kit.Output += AttributeSgr(0x07);
    kit.TermAttr = 0x07;
  }
  kit.Output += "\x1b[" + std::to_string(kit.TermRows) + ";1H";
  kit.Output.append(static_cast<size_t>(lines), '\n');
  kit.ViewTop += lines;
  kit.TermCursorX = 0;
  kit.TermCursorY = 0;
  kit.TermCursorRow = kit.ViewTop + kit.TermRows;
  // The rows that came into view, but the one the caller draws.
  for (int row = std::max(y - lines + 1, kit.ViewTop + 1); row < y; ++row) {
    RenderSpan(kit, 1, kit.Columns, row);
  }
}

}  // namespace

bool KitInteractive(const Kit& kit) { return kit.Term != nullptr && kit.Term->Interactive(); }

bool KitEscapes(const Kit& kit) { return KitInteractive(kit) && kit.Traits.Escapes; }

Cell& CellAt(Kit& kit, int x, int y) {
  return kit.Screen[static_cast<size_t>(y - 1) * kit.Columns + (x - 1)];
}

const Cell& CellAt(const Kit& kit, int x, int y) {
  return kit.Screen[static_cast<size_t>(y - 1) * kit.Columns + (x - 1)];
}

std::string CellGlyph(uint8_t c) {
  if (c < 32) return ControlGlyphs[c];
  if (c == 127) return "\u2302";
  return Cp437CharToUtf8(c);
}

std::string AsciiGlyph(uint8_t c) {
  if (c == 0) return " ";
  if (c >= 32 && c < 127) return std::string(1, static_cast<char>(c));
  // Code page 437's box drawing: B3h to DAh.
  if (c == 0xB3 || c == 0xBA) return "|";
  if (c == 0xC4 || c == 0xCD) return "-";
  if (c >= 0xB4 && c <= 0xDA) return "+";
  return "?";
}

std::string KitGlyph(const Kit& kit, uint8_t c) {
  return kit.Traits.Utf8 ? CellGlyph(c) : AsciiGlyph(c);
}

std::string PlainSgr(uint8_t attr) { return (attr & 0x70) != 0 ? "\x1b[0;7m" : "\x1b[0m"; }

std::string AttributeSgr(uint8_t attr) {
  // Light grey on black is the screen's normal text and the colour of cells
  // never written: it shows in the terminal's own colours, so that a light
  // terminal does not get dark stripes where the program wrote plain text.
  if ((attr & 0x7F) == 0x07) return (attr & 0x80) ? "\x1b[0;5m" : "\x1b[0m";
  const int fg = attr & 0x07;
  const bool bright = (attr & 0x08) != 0;
  const int bg = (attr >> 4) & 0x07;
  std::string s = "\x1b[0;";
  s += std::to_string((bright ? 90 : 30) + AnsiColour[fg]);
  s += ";";
  s += std::to_string(40 + AnsiColour[bg]);
  if (attr & 0x80) s += ";5";
  s += "m";
  return s;
}

void RenderSpan(Kit& kit, int x1, int x2, int y) {
  if (!KitEscapes(kit) || y < 1 || y > kit.Rows || y <= kit.ViewTop) return;
  const int last = std::min(kit.Columns, kit.TermColumns);
  if (x1 < 1) x1 = 1;
  if (x2 > last) x2 = last;
  if (x1 > x2) return;
  MoveTo(kit, x1, y);
  for (int x = x1; x <= x2; ++x) {
    const Cell& cell = CellAt(kit, x, y);
    if (kit.TermAttr != cell.Attr) {
      kit.Output += kit.Traits.Colour ? AttributeSgr(cell.Attr) : PlainSgr(cell.Attr);
      kit.TermAttr = cell.Attr;
    }
    kit.Output += KitGlyph(kit, cell.Char);
  }
  kit.TermCursorX = x2 < last ? x2 + 1 : 0;
  kit.TermCursorY = x2 < last ? y : 0;
  kit.TermCursorRow = y;
}

void RenderRect(Kit& kit, const Rect& r) {
  for (int y = r.Top; y <= r.Bottom; ++y) RenderSpan(kit, r.Left, r.Right, y);
}

void RenderScrollUp(Kit& kit, const Rect& window) {
  if (!KitEscapes(kit)) return;
  // A terminal of another size shows part of the copy: the rows in view are
  // drawn again.
  if (window.Left != 1 || window.Right != kit.Columns || window.Top == window.Bottom ||
      !ViewIsScreen(kit)) {
    RenderRect(kit, window);
    return;
  }
  // A window as wide as the screen scrolls on the terminal itself: a line
  // feed at the bottom of a scrolling region. The new bottom row is then
  // drawn, since terminals differ in how they colour it.
  // A blank row in normal text is what every terminal scrolls in when its
  // pen has the default colours, so that row needs no drawing.
  const bool plainRow = CellAt(kit, 1, window.Bottom).Attr == 0x07;
  if (plainRow && kit.TermAttr != 0x07) {
    kit.Output += AttributeSgr(0x07);
    kit.TermAttr = 0x07;
  }
  kit.Output += "\x1b[" + std::to_string(window.Top) + ";" + std::to_string(window.Bottom) + "r";
  kit.Output += "\x1b[" + std::to_string(window.Bottom) + ";1H\n\x1b[r";
  // Setting and resetting the region homes the cursor.
  kit.TermCursorX = 1;
  kit.TermCursorY = 1;
  kit.TermCursorRow = 1;
  if (!plainRow) RenderSpan(kit, window.Left, window.Right, window.Bottom);
}

void RenderCursor(Kit& kit) {
  if (!KitEscapes(kit)) return;
  if (kit.CursorVisible && kit.CursorY > kit.ViewTop) MoveTo(kit, kit.CursorX, kit.CursorY);
  if (kit.CursorVisible != kit.TermCursorVisible) {
    kit.Output += kit.CursorVisible ? "\x1b[?25h" : "\x1b[?25l";
    kit.TermCursorVisible = kit.CursorVisible;
  }
}

void RenderCursorPlace(Kit& kit) {
  if (!KitEscapes(kit)) return;
  if (kit.CursorY > kit.ViewTop) MoveTo(kit, kit.CursorX, kit.CursorY);
}

void RenderBell(Kit& kit) {
  if (KitInteractive(kit)) kit.Output += "\a";
}

}  // namespace zeltra
