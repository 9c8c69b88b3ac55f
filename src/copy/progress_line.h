// One status line for a copy that takes long: the file's name, the bytes
// copied, the percentage and the rate, on the cursor's row of the terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "screen/screen.h"

namespace zeltra {

// The line appears once a copy has run this long, and is redrawn at most
// this often.
inline constexpr int64_t ProgressDelayMs = 1000;
inline constexpr int64_t ProgressIntervalMs = 250;

struct ProgressLine {
  // Only on a terminal that the kit draws on: without one, or with standard
  // output alone redirected, nothing of it is written anywhere, and a block
  // costs no more than a test of this flag.
  bool Enabled = false;
  std::string Name;
  uint64_t Total = 0;
  int64_t StartMs = 0;
  int64_t DrawnMs = 0;
  // The row it covers, saved and given back when the file is done.
  std::unique_ptr<Popup> Row;
  // The terminal's columns it was laid out for.
  int Columns = 0;
};

void StartProgressLine(ProgressLine& line, Kit& kit, std::string_view name, uint64_t total);
// After every block: draws the line when it is due.
void TickProgressLine(ProgressLine& line, Kit& kit, uint64_t copied);
// Erases the line: the row is as it was before the copy.
void EndProgressLine(ProgressLine& line, Kit& kit);

// The text of the line, at most Width characters.
std::string ProgressText(std::string_view name, uint64_t copied, uint64_t total, int64_t elapsedMs,
                         size_t width);

}  // namespace zeltra
