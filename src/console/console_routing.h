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
  bool Failed = false;  // a write to the handle failed; nothing more is written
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
// A write to a redirected standard output failed (a full disk, a closed
// pipe whose signal is ignored): the run ended, or has to end, with
// ExitIncomplete.
bool StandardOutputFailed(const Io& io);
// One line of UTF-8 text on standard error, after what the kit holds.
void WriteErrorLine(Io& io, std::string_view text);

void WriteStdout(Io& io, std::string_view text);
void EndStdoutLine(Io& io);
void WriteStdoutLine(Io& io, std::string_view text);
// Ends the line of a status that the screen overwrites with what follows
// (the skipping status), where standard output is no screen: a log gets it
// as a line of its own. On the screen nothing changes.
void EndStatusLine(Io& io);
// A question that waits for a key, and its answer: on standard output, and
// also on the screen when standard output goes elsewhere, so that the person
// who has to answer sees it.
void WriteQuestion(Io& io, std::string_view text);
void EndQuestionLine(Io& io);
void WriteQuestionLine(Io& io, std::string_view text);
void WriteScreen(Io& io, std::string_view text);
void EndScreenLine(Io& io);
void WriteScreenLine(Io& io, std::string_view text);

}  // namespace zeltra
