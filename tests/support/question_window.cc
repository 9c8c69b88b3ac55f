// The read-only question's window, cell by cell, and a screen checked for it.
#include "support/question_window.h"

#include <algorithm>

namespace zeltra::testing {
namespace {

// A row as the terminal shows it, one UTF-8 character a column.
std::vector<std::string> Columns(const std::string& row) {
  std::vector<std::string> cells;
  for (size_t at = 0; at < row.size();) {
    size_t end = at + 1;
    while (end < row.size() && (static_cast<unsigned char>(row[end]) & 0xC0) == 0x80) ++end;
    cells.push_back(row.substr(at, end - at));
    at = end;
  }
  return cells;
}

// Where the read-only question's window is on the screen copy.
constexpr size_t WindowLeft = 14;
constexpr size_t WindowWidth = 54;
constexpr size_t WindowHeight = 5;

// The window's rows, one character a column.
std::vector<std::vector<std::string>> WindowCells() {
  const std::string question = " File A.TXT (RO) exists.  Overwrite? (Y/N) ";
  const std::string title = "Press Esc to Abort";
  std::vector<std::vector<std::string>> rows(WindowHeight);
  for (size_t x = 0; x < WindowWidth; ++x) {
    const bool side = x == 0 || x == WindowWidth - 1;
    const size_t inTitle = x - (WindowWidth - title.size()) / 2;
    rows[0].push_back(x == 0                   ? "\u2552"
                      : x == WindowWidth - 1   ? "\u2555"
                      : inTitle < title.size() ? std::string(1, title[inTitle])
                                               : "\u2550");
    for (size_t y = 1; y <= 3; ++y) {
      const size_t inQuestion = x - 1;
      rows[y].push_back(side ? "\u2502"
                        : y == 2 && inQuestion < question.size()
                            ? std::string(1, question[inQuestion])
                            : " ");
    }
    rows[4].push_back(x == 0 ? "\u2558" : x == WindowWidth - 1 ? "\u255b" : "\u2550");
  }
  return rows;
}

}  // namespace

bool ShowsWindowAlone(const std::vector<std::string>& rows, size_t columns) {
  const auto window = WindowCells();
  const size_t shown = std::min(WindowWidth, columns - (WindowLeft - 1));
  auto holdsWindowRow = [&](const std::string& row, size_t y) {
    std::vector<std::string> cells = Columns(row);
    cells.resize(std::max(cells.size(), WindowLeft - 1 + shown), " ");
    return std::equal(window[y].begin(), window[y].begin() + static_cast<ptrdiff_t>(shown),
                      cells.begin() + static_cast<ptrdiff_t>(WindowLeft - 1));
  };
  size_t top = rows.size();
  for (size_t i = 0; i + WindowHeight <= rows.size() && top == rows.size(); ++i) {
    size_t y = 0;
    while (y < WindowHeight && holdsWindowRow(rows[i + y], y)) ++y;
    if (y == WindowHeight) top = i;
  }
  if (top == rows.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> cells = Columns(rows[i]);
    if (i >= top && i < top + WindowHeight) {
      for (size_t x = WindowLeft - 1; x < WindowLeft - 1 + shown && x < cells.size(); ++x) {
        cells[x].assign(1, ' ');
      }
    }
    std::string rest;
    for (const std::string& cell : cells) rest += cell;
    for (const char* piece : {"\u2550", "\u2502", "\u2552", "\u2555", "\u2558", "\u255b", "Press",
                              "Abort", "exists", "Overwrite", "(Y/N)"}) {
      if (rest.find(piece) != std::string::npos) return false;
    }
  }
  return true;
}

}  // namespace zeltra::testing
