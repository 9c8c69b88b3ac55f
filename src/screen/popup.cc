// Framed pop-up windows that save and restore what they cover.
//
// A pop-up is described once (CreatePopup) and then shown: showing saves the
// covered cells and the caller's window, cursor, cursor visibility and
// attribute, draws the frame, and makes the interior the current window.
// Removing puts every saved thing back, so a pop-up leaves no trace. The
// frame uses the PC's single-line/double-line box characters of code page
// 437, titles sit centred in the top and bottom border.
#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "screen/render.h"
#include "screen/screen.h"

namespace zeltra {
namespace {

constexpr uint8_t FrameTopLeft = 0xD5;
constexpr uint8_t FrameTopRight = 0xB8;
constexpr uint8_t FrameBottomLeft = 0xD4;
constexpr uint8_t FrameBottomRight = 0xBE;
constexpr uint8_t FrameAcross = 0xCD;
constexpr uint8_t FrameDown = 0xB3;

Rect Interior(const Popup& p) {
  Rect r = p.Outer;
  if (p.Frame) {
    ++r.Left;
    ++r.Top;
    --r.Right;
    --r.Bottom;
  }
  return r;
}

void Put(Kit& kit, int x, int y, uint8_t c, uint8_t attr) { CellAt(kit, x, y) = Cell{c, attr}; }

void DrawTitle(Kit& kit, const Popup& p, const std::string& title, int y) {
  if (title.empty()) return;
  const Rect in = Interior(p);
  const int width = in.Right - in.Left + 1;
  const int start = in.Left + (width - static_cast<int>(title.size())) / 2;
  for (size_t i = 0; i < title.size(); ++i) {
    Put(kit, start + static_cast<int>(i), y, static_cast<uint8_t>(title[i]), p.TitleAttr);
  }
}

void DrawFrame(Kit& kit, const Popup& p) {
  const Rect& o = p.Outer;
  const uint8_t a = p.FrameAttr;
  Put(kit, o.Left, o.Top, FrameTopLeft, a);
  Put(kit, o.Right, o.Top, FrameTopRight, a);
  Put(kit, o.Left, o.Bottom, FrameBottomLeft, a);
  Put(kit, o.Right, o.Bottom, FrameBottomRight, a);
  for (int x = o.Left + 1; x < o.Right; ++x) {
    Put(kit, x, o.Top, FrameAcross, a);
    Put(kit, x, o.Bottom, FrameAcross, a);
  }
  for (int y = o.Top + 1; y < o.Bottom; ++y) {
    Put(kit, o.Left, y, FrameDown, a);
    Put(kit, o.Right, y, FrameDown, a);
  }
  DrawTitle(kit, p, p.TopTitle, o.Top);
  DrawTitle(kit, p, p.BottomTitle, o.Bottom);
}

// Puts back what ShowPopup saved, when the screen still has the size the
// pop-up was shown on.
void RestoreBeneath(Kit& kit, Popup& p) {
  if (!p.Shown || kit.Screen.size() < static_cast<size_t>(p.Outer.Right) * p.Outer.Bottom) return;
  const Rect& o = p.Outer;
  const int width = o.Right - o.Left + 1;
  for (int y = o.Top; y <= o.Bottom; ++y) {
    std::copy_n(p.Beneath.begin() + static_cast<ptrdiff_t>(y - o.Top) * width, width,
                &CellAt(kit, o.Left, y));
  }
  kit.CurrentWindow = p.SavedWindow;
  kit.CursorX = p.SavedCursorX;
  kit.CursorY = p.SavedCursorY;
  kit.CursorVisible = p.SavedCursorVisible;
  kit.TextAttribute = p.SavedAttr;
  if (kit.PlainLineOpen) {
    kit.Output += "\n";
    kit.PlainLineOpen = false;
  }
  kit.PlainLineBreakDue = false;
  p.Shown = false;
  RenderRect(kit, o);
  RenderCursor(kit);
  KitFlush(kit);
}

}  // namespace

bool CreatePopup(Kit& kit, std::unique_ptr<Popup>& popup, int left, int top, int right, int bottom,
                 bool frame, bool clear, bool keep, uint8_t interiorAttr, uint8_t frameAttr,
                 uint8_t titleAttr, std::string_view topTitle, std::string_view bottomTitle) {
  popup.reset();
  if (kit.PopupMemoryShort) return false;
  // A rectangle that is empty or leaves the screen cannot be saved or drawn.
  if (left < 1 || top < 1 || right > kit.Columns || bottom > kit.Rows || left > right ||
      top > bottom) {
    return false;
  }
  auto p = std::make_unique<Popup>();
  p->Outer = Rect{left, top, right, bottom};
  p->Frame = frame && right - left + 1 >= 3 && bottom - top + 1 >= 3;
  p->Clear = clear;
  p->Keep = keep;
  p->InteriorAttr = interiorAttr;
  p->FrameAttr = frameAttr;
  p->TitleAttr = titleAttr;
  // Titles live in the border: none without a frame, and never wider than
  // the interior, so the corners always stay.
  if (p->Frame) {
    const size_t width = static_cast<size_t>(right - left - 1);
    p->TopTitle = std::string(topTitle.substr(0, width));
    p->BottomTitle = std::string(bottomTitle.substr(0, width));
  }
  popup = std::move(p);
  return true;
}

bool ShowPopup(Kit& kit, Popup& p) {
  if (p.Shown) return true;
  if (kit.PopupMemoryShort || kit.Screen.empty()) return false;
  const Rect& o = p.Outer;
  if (o.Right > kit.Columns || o.Bottom > kit.Rows) return false;
  p.Beneath.clear();
  for (int y = o.Top; y <= o.Bottom; ++y) {
    p.Beneath.insert(p.Beneath.end(), &CellAt(kit, o.Left, y), &CellAt(kit, o.Right, y) + 1);
  }
  p.SavedWindow = kit.CurrentWindow;
  p.SavedCursorX = kit.CursorX;
  p.SavedCursorY = kit.CursorY;
  p.SavedCursorVisible = kit.CursorVisible;
  p.SavedAttr = kit.TextAttribute;
  p.Shown = true;
  kit.ShownPopups.emplace_back(&p, p);

  kit.CursorVisible = false;
  if (p.Frame) DrawFrame(kit, p);
  const Rect in = Interior(p);
  if (p.Clear) {
    for (int y = in.Top; y <= in.Bottom; ++y) {
      std::fill_n(&CellAt(kit, in.Left, y), in.Right - in.Left + 1, Cell{' ', p.InteriorAttr});
    }
  }
  kit.CurrentWindow = in;
  kit.CursorX = in.Left;
  kit.CursorY = in.Top;
  kit.TextAttribute = p.InteriorAttr;
  if (kit.PlainLineOpen) kit.PlainLineBreakDue = true;
  RenderCursor(kit);
  RenderRect(kit, o);
  KitFlush(kit);
  return true;
}

void RemovePopup(Kit& kit, std::unique_ptr<Popup>& popup) {
  if (!popup) return;
  const Popup* id = popup.get();
  auto& shown = kit.ShownPopups;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (it->first != id) continue;
    shown.erase(std::next(it).base());
    break;
  }
  RestoreBeneath(kit, *popup);
  popup.reset();
}

void ScreenKitShutdown(Kit& kit) {
  std::vector<std::pair<const Popup*, Popup>> shown;
  shown.swap(kit.ShownPopups);
  if (!KitEscapes(kit) || kit.Screen.empty()) {
    // A status left on a terminal without cursor control is blanked, as it
    // is on the others: the shell's prompt comes next.
    KitClearStatus(kit);
    return;
  }
  KitBatch batch(kit);
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) RestoreBeneath(kit, it->second);
  // Only the cells that hold something are blanked: the terminal may show
  // text there that the kit never wrote.
  const int y = std::clamp(kit.CursorY, 1, kit.Rows);
  int first = 0;
  int last = 0;
  for (int x = std::clamp(kit.CursorX, 1, kit.Columns); x <= kit.Columns; ++x) {
    const Cell& c = CellAt(kit, x, y);
    if (c.Char == ' ' && (c.Attr & 0x70) == 0) continue;
    if (first == 0) first = x;
    last = x;
  }
  if (first != 0) {
    std::fill(&CellAt(kit, first, y), &CellAt(kit, last, y) + 1, Cell{' ', 0x07});
    RenderSpan(kit, first, last, y);
  }
  kit.CursorVisible = true;
  RenderCursor(kit);
}

}  // namespace zeltra
