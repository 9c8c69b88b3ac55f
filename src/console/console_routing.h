// The two text channels of ZELTRA and where they lead.
//
// StandardOutput follows redirection of descriptor 1 once
// RouteStandardChannels has run; before that, and whenever descriptor 1 is the
// terminal, it writes through the kit like ScreenChannel. ScreenChannel always
// writes through the kit. Text is code page 437; what goes to a redirected
// descriptor is converted to UTF-8 with line feeds.
#pragma once

#include <string>
#include <string_view>

#include "dos/dos_services.h"
#include "screen/screen.h"

namespace zeltra {

struct TextChannel {
  bool ToHandle = false;  // false: through the kit
  int Handle = 1;
  bool Open = false;
  std::string Pending;  // bytes for the handle not yet written
};

struct Console {
  TextChannel StandardOutput;
  TextChannel StandardInput;
  TextChannel ScreenChannel;
  bool OutputRedirected = false;
};

// What every part of the program talks through.
struct Io {
  DosServices& Dos;
  Kit& Screen;
  Console& Con;
};

bool IsConsoleHandle(DosServices& dos, int handle);
void ConsoleRoutingStartup(Io& io);
void RouteStandardChannels(Io& io);
void OpenScreenChannel(Io& io);
// Writes everything still held for the handles.
void FlushChannels(Io& io);

void WriteStdout(Io& io, std::string_view text);
void EndStdoutLine(Io& io);
void WriteStdoutLine(Io& io, std::string_view text);
void WriteScreen(Io& io, std::string_view text);
void EndScreenLine(Io& io);
void WriteScreenLine(Io& io, std::string_view text);
// One line on standard error: through the kit where that is the screen (or
// there is no terminal, and the kit's text goes there), else as UTF-8.
void WriteErrorLine(Io& io, std::string_view text);

}  // namespace zeltra
