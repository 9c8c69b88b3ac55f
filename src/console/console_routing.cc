// The text channels: standard output follows redirection, the screen channel
// always reaches the screen.
//
// At start both channels write through the kit. Once the run routes the
// standard channels, standard output that DOS (here: the shell) sent
// elsewhere is written to descriptor 1 as UTF-8 with line feeds and no escape
// sequences. That text is buffered and written at line ends, when much has
// piled up, before the kit waits for a key, and at the end, so that a long
// run costs one system call per line at most. On the screen a line ends with
// CR LF through the kit, as DOS writes it.
#include "console/console_routing.h"

#include <unistd.h>

#include <cerrno>

namespace zeltra {
namespace {

constexpr size_t FlushThreshold = 8192;

void WriteHandle(TextChannel& channel) {
  const char* data = channel.Pending.data();
  size_t size = channel.Pending.size();
  while (size > 0) {
    const ssize_t n = ::write(channel.Handle, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A closed pipe or a full disk: what cannot be written is dropped, as
      // DOS drops text written to a full disk.
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  channel.Pending.clear();
}

// Code page 437 text for a redirected channel: UTF-8, lines ended by a line
// feed alone, and no control byte that a terminal reading the file later
// would take for a command (so no escape sequences).
void AppendForHandle(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '\r') continue;
    if (c == '\n' || c == '\t') {
      out.push_back(ch);
    } else {
      // Other control codes as the character that the PC screen shows.
      out += CellGlyph(c);
    }
  }
}

void WriteChannel(Io& io, TextChannel& channel, std::string_view text) {
  if (!channel.ToHandle) {
    KitWrite(io.Screen, text);
    return;
  }
  AppendForHandle(channel.Pending, text);
  if (channel.Pending.size() >= FlushThreshold) WriteHandle(channel);
}

void EndChannelLine(Io& io, TextChannel& channel) {
  if (!channel.ToHandle) {
    KitWrite(io.Screen, "\r\n");
    return;
  }
  channel.Pending.push_back('\n');
  WriteHandle(channel);
}

void WriteChannelLine(Io& io, TextChannel& channel, std::string_view text) {
  if (!channel.ToHandle) {
    std::string line(text);
    line += "\r\n";
    KitWrite(io.Screen, line);
    return;
  }
  AppendForHandle(channel.Pending, text);
  channel.Pending.push_back('\n');
  WriteHandle(channel);
}

}  // namespace

bool IsConsoleHandle(DosServices& dos, int handle) {
  const int info = dos.DeviceInformation(handle);
  // A failed query counts as redirected.
  if (info < 0) return false;
  return (info & 0x80) != 0 && (info & 0x03) != 0;
}

void ConsoleRoutingStartup(Io& io) {
  Console& con = io.Con;
  // The kit's start attached both standard channels to screen and keyboard.
  con.StandardOutput = TextChannel{false, 1, true, {}};
  con.StandardInput = TextChannel{false, 0, true, {}};
  con.ScreenChannel = TextChannel{false, 1, false, {}};
  con.OutputRedirected = !IsConsoleHandle(io.Dos, 1);
  // Text held for a redirected standard output reaches it before the program
  // waits for a key, so that a reader of the pipe sees the question.
  Console* consolePtr = &io.Con;
  io.Screen.BeforeKeyWait = [consolePtr] {
    if (consolePtr->StandardOutput.ToHandle) WriteHandle(consolePtr->StandardOutput);
  };
}

void RouteStandardChannels(Io& io) {
  Console& con = io.Con;
  if (!IsConsoleHandle(io.Dos, 1)) {
    con.StandardOutput = TextChannel{true, 1, true, {}};
  }
  if (!IsConsoleHandle(io.Dos, 0)) {
    con.StandardInput = TextChannel{true, 0, true, {}};
  }
}

void OpenScreenChannel(Io& io) { io.Con.ScreenChannel.Open = true; }

void FlushChannels(Io& io) {
  if (io.Con.StandardOutput.ToHandle) WriteHandle(io.Con.StandardOutput);
  KitFlush(io.Screen);
}

void WriteStdout(Io& io, std::string_view text) { WriteChannel(io, io.Con.StandardOutput, text); }

void EndStdoutLine(Io& io) { EndChannelLine(io, io.Con.StandardOutput); }

void WriteStdoutLine(Io& io, std::string_view text) {
  WriteChannelLine(io, io.Con.StandardOutput, text);
}

void WriteScreen(Io& io, std::string_view text) { WriteChannel(io, io.Con.ScreenChannel, text); }

void EndScreenLine(Io& io) { EndChannelLine(io, io.Con.ScreenChannel); }

void WriteScreenLine(Io& io, std::string_view text) {
  WriteChannelLine(io, io.Con.ScreenChannel, text);
}

}  // namespace zeltra
