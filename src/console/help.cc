// The help pages and the pause between them.
//
// The pause reads keys from the kit, never from standard input, so a
// redirected standard input cannot answer it. Every key already waiting is
// consumed and only the last one counts, so a key typed during a page answers
// the next pause at once. With standard output redirected there is no pause
// at all and the file gets the whole text.
//
// A page that does not fit the terminal (a small window, where a line may
// also take two rows) is shown in parts, each with a pause after it, so that
// no line scrolls away unseen; at 80 by 25 every page fits as it is.
#include "console/help.h"

#include <algorithm>

#include "base/program_exit.h"

namespace zeltra {
namespace {

constexpr uint8_t Blink = 0x80;
constexpr int EscKey = 27;

constexpr bool HelpTextFits() {
  size_t total = 0;
  for (size_t n : HelpPageLengths) total += n;
  if (total != HelpText.size()) return false;
  for (std::string_view l : HelpText) {
    if (l.size() > 77 || (!l.empty() && l.back() == ' ')) return false;
  }
  return true;
}
static_assert(HelpTextFits(), "help lines: 121 in all, at most 77 characters, no trailing blank");

}  // namespace

bool PagePause(Io& io) {
  if (io.Con.OutputRedirected) return true;
  Kit& kit = io.Screen;
  kit.TextAttribute |= Blink;
  WriteStdout(io, PausePrompt);
  // The first read waits for a key; the kit flushes the screen before it
  // waits and answers ESC at once when there is no keyboard at all, so the
  // pause can never hang.
  int last = ReadKeyCode(kit);
  while (KeyWaiting(kit)) last = ReadKeyCode(kit);
  kit.TextAttribute &= static_cast<uint8_t>(~Blink);
  MoveCursor(kit, 1, CursorRow(kit));
  ClearToLineEnd(kit);
  return last != EscKey;
}

int ScreenRowsOf(const Kit& kit, size_t length) {
  return static_cast<int>(length) / std::max(1, kit.Columns) + 1;
}

void HelpPages(Io& io, int rowsShown) {
  const Kit& kit = io.Screen;
  int used = rowsShown;
  size_t line = 0;
  for (size_t page = 0; page < HelpPageLengths.size(); ++page) {
    if (page > 0) {
      if (!PagePause(io)) return;
      used = 0;
    }
    for (size_t i = 0; i < HelpPageLengths[page]; ++i) {
      const int rows = ScreenRowsOf(kit, HelpText[line].size());
      // The rows between two pauses, the prompt's row left out, on the
      // terminal as it is now (a window resized meanwhile shows fewer).
      const int budget = std::max(1, std::min(kit.Rows, kit.TermRows) - 1);
      if (!io.Con.OutputRedirected && used > 0 && used + rows > budget) {
        if (!PagePause(io)) return;
        used = 0;
      }
      WriteStdoutLine(io, HelpText[line++]);
      used += rows;
    }
  }
}

void HelpAndExit(Io& io, int rowsShown) {
  HelpPages(io, rowsShown);
  EndProgram(1);
}

}  // namespace zeltra
