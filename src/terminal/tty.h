// The controlling terminal as screen and keyboard.
#pragma once

#include <memory>

#include "terminal/terminal.h"

namespace zeltra {

// The controlling terminal (/dev/tty) in raw input mode, or, when the process
// has none, a stand-in that writes plain text to standard error and has no
// keys. The terminal's settings come back when the object is destroyed and on
// SIGTERM, SIGHUP and SIGINT from outside.
// A terminal without escape sequences gets none, not even on the way out.
std::unique_ptr<Terminal> OpenControllingTerminal(bool escapes = true);

}  // namespace zeltra
