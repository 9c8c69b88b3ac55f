// Mirroring the kit's screen copy to the terminal.
//
// The screen copy is changed first; these functions then append to
// Kit::Output what the terminal needs to show the same: ECMA-48 cursor moves
// and colours, and the characters in UTF-8. Without a terminal they append
// nothing; plain text is the writer's business (screen.cc).
#pragma once

#include <cstdint>
#include <string>

#include "screen/screen.h"

namespace zeltra {

// A terminal to read keys from and to draw on.
bool KitInteractive(const Kit& kit);
Cell& CellAt(Kit& kit, int x, int y);
const Cell& CellAt(const Kit& kit, int x, int y);

// The same in ASCII: frame lines as + - |, everything else outside ASCII as ?.
std::string AsciiGlyph(uint8_t c);
// What the kit's terminal gets for a cell: CellGlyph, or AsciiGlyph where the
// terminal's character set is not UTF-8.
std::string KitGlyph(const Kit& kit, uint8_t c);
// The SGR sequence that sets an attribute byte: foreground bits 0-3 (bit 3
// bright), background bits 4-6, blink bit 7; light grey on black (07h) as
// the terminal's default colours.
std::string AttributeSgr(uint8_t attr);
// The same without colours and blink: the terminal's own colours, reversed
// where the attribute has a background, so that a pop-up still stands out.
std::string PlainSgr(uint8_t attr);

// Cells X1 to X2 of row Y, as they are in the copy.
void RenderSpan(Kit& kit, int x1, int x2, int y);
void RenderRect(Kit& kit, const Rect& r);
// The window's rows moved up by one in the copy.
void RenderScrollUp(Kit& kit, const Rect& window);
// Brings the terminal's cursor to the kit's position and visibility.
void RenderCursor(Kit& kit);
// Brings the terminal's cursor to the kit's position also while it is hidden.
void RenderCursorPlace(Kit& kit);
void RenderBell(Kit& kit);

}  // namespace zeltra
