// The status line of a long copy.
//
// It is a one-row pop-up on the cursor's row: showing it saves the row and
// the cursor, removing it gives both back, so the screen after the copy is
// what it would have been without the line. The clock is read once a block,
// and only on a terminal.
#include "copy/progress_line.h"

#include <algorithm>
#include <cstdio>

namespace zeltra {
namespace {

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string ProgressText(std::string_view name, uint64_t copied, uint64_t total, int64_t elapsedMs,
                         size_t width) {
  std::string text = "Copying ";
  text += name;
  text += ": ";
  text += Grouped(copied);
  text += " of ";
  text += Grouped(total);
  text += " bytes";
  // 100% only once everything is there. Sizes beyond 4 GiB read as 4 GiB in
  // the DOS view, so the count may pass the size: the percentage stays at 100.
  const uint64_t percent = copied >= total ? 100 : std::min<uint64_t>(copied * 100 / total, 99);
  text += " (" + std::to_string(percent) + "%)";
  if (elapsedMs > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, ", %.1f MB/s",
                  static_cast<double>(copied) / 1000.0 / static_cast<double>(elapsedMs));
    text += rate;
  }
  if (text.size() > width) text.resize(width);
  return text;
}

void StartProgressLine(ProgressLine& line, Kit& kit, std::string_view name, uint64_t total) {
  line.Enabled = KitEscapes(kit);
  if (!line.Enabled) return;
  line.Name = std::string(name);
  line.Total = total;
  line.StartMs = kit.Term->NowMilliseconds();
  line.DrawnMs = 0;
  line.Row.reset();
}

void TickProgressLine(ProgressLine& line, Kit& kit, uint64_t copied) {
  if (!line.Enabled) return;
  // A window resized meanwhile gets the line whole again, laid out anew.
  KitCheckResize(kit);
  const bool relay = line.Row && line.Columns != KitVisibleColumns(kit);
  // A run sent to the background has no terminal to draw on any more.
  if (!KitEscapes(kit)) {
    EndProgressLine(line, kit);
    return;
  }
  const int64_t now = kit.Term->NowMilliseconds();
  if (now - line.StartMs < ProgressDelayMs) return;
  if (line.Row && !relay && now - line.DrawnMs < ProgressIntervalMs) return;
  KitBatch batch(kit);
  if (!line.Row) {
    const int row = kit.CursorY;
    if (!CreatePopup(kit, line.Row, 1, row, kit.Columns, row, false, true, false, 0x07, 0x07, 0x07,
                     "", "") ||
        !ShowPopup(kit, *line.Row)) {
      RemovePopup(kit, line.Row);
      line.Enabled = false;
      return;
    }
  }
  line.DrawnMs = now;
  MoveCursor(kit, 1, 1);
  // One column short of the terminal's edge, so that the line never wraps
  // or scrolls.
  line.Columns = KitVisibleColumns(kit);
  KitWrite(kit, ProgressText(line.Name, copied, line.Total, now - line.StartMs,
                             static_cast<size_t>(std::max(line.Columns - 1, 0))));
  ClearToLineEnd(kit);
  // The terminal's cursor rests at the row's start: a resize finds the old
  // line from there on every terminal, also one that re-wraps it.
  MoveCursor(kit, 1, 1);
  KitPlaceCursor(kit);
}

void EndProgressLine(ProgressLine& line, Kit& kit) {
  if (line.Row) RemovePopup(kit, line.Row);
  line.Enabled = false;
}

}  // namespace zeltra
