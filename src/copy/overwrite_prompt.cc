// The pop-up question before an existing target is overwritten.
//
// A framed red window in the middle of the screen names the file, waits for
// Y, N, Esc or Ctrl-C (every other key is dropped), echoes the answer for a
// moment and is removed again, giving back the screen, window, cursor and
// attribute it covered.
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

}  // namespace

OverwriteAnswer OverwritePrompt(Io& io, std::string_view fileName, bool readOnly) {
  Kit& kit = io.Screen;
  std::unique_ptr<Popup> popup;
  // Without the window the question cannot be seen, so it is not asked and
  // nothing is overwritten.
  if (!CreatePopup(kit, popup, Left, Top, Right, Bottom, true, true, false, InteriorAttr, FrameAttr,
                   TitleAttr, Title, "")) {
    return OverwriteAnswer::No;
  }
  if (!ShowPopup(kit, *popup)) {
    RemovePopup(kit, popup);
    return OverwriteAnswer::No;
  }
  MoveCursor(kit, 2, 2);
  std::string question = "File ";
  question += fileName;
  question += ' ';
  if (readOnly) question += "(RO) ";
  question += "exists.  Overwrite? (Y/N) ";
  WriteScreen(io, question);

  // An extended key comes as 0 and then its scan code; the scan code is
  // taken like any other code, so Shift-F6 (89) answers Y.
  int key = 0;
  do {
    key = UpCaseCP437(static_cast<uint8_t>(ReadKeyCode(kit)));
  } while (key != KeyCtrlC && key != KeyEsc && key != KeyN && key != KeyY);

  WriteScreen(io, key == KeyY ? "Y" : key == KeyN ? "N" : "ESC");
  PauseMilliseconds(kit, EchoPauseMs);
  RemovePopup(kit, popup);
  if (key == KeyY) return OverwriteAnswer::Yes;
  if (key == KeyN) return OverwriteAnswer::No;
  return OverwriteAnswer::Abort;
}

}  // namespace zeltra
