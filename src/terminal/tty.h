// The controlling terminal as screen and keyboard.
#pragma once

#include <memory>

#include "terminal/terminal.h"

namespace zeltra {

// The controlling terminal (/dev/tty) in raw input mode, or, when the process
// has none or is not in its foreground process group (a background job), a
// stand-in that writes plain text to standard error and has no keys. The
// terminal's settings come back when the object is destroyed, when the run
// is stopped (SIGTSTP; SIGCONT in the foreground takes the terminal again,
// in the background the terminal works as the stand-in until then)
// and on every signal that ends it. SIGTERM, SIGHUP and SIGINT are noted
// (EndingSignal) and end the run by ProgramExit at its next key read or
// pause, so that the screen can be left clean first.
// A window resized (SIGWINCH) ends a wait for a key with ReadResized and is
// told once by TakeResize, for the screen to be drawn again.
// A terminal without escape sequences gets none, not even on the way out.
std::unique_ptr<Terminal> OpenControllingTerminal(bool escapes = true);

// Ends the process by Sig, as its default action does; nothing when Sig is
// 0. Called once the terminal is given back.
void EndBySignal(int sig);

}  // namespace zeltra
