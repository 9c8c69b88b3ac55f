// The pop-up question before an existing target is overwritten.
//
// A framed red window in the middle of the screen names the file, waits for
// Y, N, Esc or Ctrl-C (every other key is dropped), echoes the answer for a
// moment and is removed again, giving back the screen, window, cursor and
// attribute it covered. A screen that cannot show the window gets the same
// question on its current line instead: it is never answered for the person.
#include "copy/overwrite_prompt.h"

#include <memory>
#include <string>

#include "base/cp437.h"
#include "screen/screen.h"

namespace zeltra {
namespace {

constexpr int Left = 14;
constexpr int Top = 8;
constexpr int Right = 67;
constexpr int Bottom = 12;
constexpr uint8_t InteriorAttr = 0x4E;  // yellow on red
constexpr uint8_t FrameAttr = 0x4E;
constexpr uint8_t TitleAttr = 0x4F;  // bright white on red
constexpr std::string_view Title = "Press Esc to Abort";
constexpr int EchoPauseMs = 100;

constexpr int KeyCtrlC = 3;
constexpr int KeyEsc = 27;
constexpr int KeyN = 'N';
constexpr int KeyY = 'Y';

// Reads keys until one answers the question: Y, N, Esc or Ctrl-C. An
// extended key comes as 0 and then its scan code; the scan code is taken like
// any other code, so Shift-F6 (89) answers Y.
int ReadAnswer(Kit& kit) {
  int key = 0;
  do {
    key = UpCaseCP437(static_cast<uint8_t>(ReadKeyCode(kit)));
  } while (key != KeyCtrlC && key != KeyEsc && key != KeyN && key != KeyY);
  return key;
}

std::string_view Echo(int key) { return key == KeyY ? "Y" : key == KeyN ? "N" : "ESC"; }

OverwriteAnswer AnswerOf(int key) {
  if (key == KeyY) return OverwriteAnswer::Yes;
  if (key == KeyN) return OverwriteAnswer::No;
  return OverwriteAnswer::Abort;
}

// Where the window cannot be shown (a terminal smaller than the window, one
// without cursor addressing, none at all), the same question with the same
// answers goes on the screen's own line and stays there.
OverwriteAnswer InlinePrompt(Io& io, const std::string& question) {
  Kit& kit = io.Screen;
  if (CursorColumn(kit) != 1) EndScreenLine(io);
  WriteScreen(io, question);
  ClearToLineEnd(kit);
  const int key = ReadAnswer(kit);
  WriteScreen(io, Echo(key));
  EndScreenLine(io);
  return AnswerOf(key);
}

}  // namespace

OverwriteAnswer OverwritePrompt(Io& io, std::string_view fileName, bool readOnly) {
  Kit& kit = io.Screen;
  std::string question = "File ";
  question += fileName;
  question += ' ';
  if (readOnly) question += "(RO) ";
  question += "exists.  Overwrite? (Y/N) ";

  std::unique_ptr<Popup> popup;
  if (!KitEscapes(kit) || !CreatePopup(kit, popup, Left, Top, Right, Bottom, true, true, false,
                                       InteriorAttr, FrameAttr, TitleAttr, Title, "")) {
    return InlinePrompt(io, question);
  }
  if (!ShowPopup(kit, *popup)) {
    RemovePopup(kit, popup);
    return InlinePrompt(io, question);
  }
  MoveCursor(kit, 2, 2);
  WriteScreen(io, question);
  const int key = ReadAnswer(kit);
  WriteScreen(io, Echo(key));
  PauseMilliseconds(kit, EchoPauseMs);
  RemovePopup(kit, popup);
  return AnswerOf(key);
}

}  // namespace zeltra
