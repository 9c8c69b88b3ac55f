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
#include <cstring>

#include "base/program_exit.h"

namespace zeltra {
namespace {

constexpr size_t FlushThreshold = 8192;

void WriteAllTo(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes what the channel holds. A failed write (a full disk, a closed pipe
// whose signal is ignored) is said once on standard error; what is held is
// then dropped, and so is every later text. With MayEnd the run ends here;
// otherwise (while the kit waits for a key, or at the very end) the next
// write ends it.
void WriteHandle(TextChannel& channel, bool mayEnd) {
  const char* data = channel.Pending.data();
  size_t size = channel.Pending.size();
  while (size > 0 && !channel.Failed) {
    const ssize_t n = ::write(channel.Handle, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      channel.Failed = true;
      WriteAllTo(2, std::string("zeltra: cannot write to standard output: ") +
                        std::strerror(error) + "\n");
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  channel.Pending.clear();
  if (channel.Failed && mayEnd) EndProgram(ExitIncomplete);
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
  if (channel.Failed) EndProgram(ExitIncomplete);
  AppendForHandle(channel.Pending, text);
  if (channel.Pending.size() >= FlushThreshold) WriteHandle(channel, true);
}

void EndChannelLine(Io& io, TextChannel& channel) {
  if (!channel.ToHandle) {
    KitWrite(io.Screen, "\r\n");
    return;
  }
  if (channel.Failed) EndProgram(ExitIncomplete);
  channel.Pending.push_back('\n');
  WriteHandle(channel, true);
}

void WriteChannelLine(Io& io, TextChannel& channel, std::string_view text) {
  if (!channel.ToHandle) {
    std::string line(text);
    line += "\r\n";
    KitWrite(io.Screen, line);
    return;
  }
  if (channel.Failed) EndProgram(ExitIncomplete);
  AppendForHandle(channel.Pending, text);
  channel.Pending.push_back('\n');
  WriteHandle(channel, true);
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
    if (consolePtr->StandardOutput.ToHandle) WriteHandle(consolePtr->StandardOutput, false);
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
  if (io.Con.StandardOutput.ToHandle) WriteHandle(io.Con.StandardOutput, false);
  KitFlush(io.Screen);
}

bool StandardOutputFailed(const Io& io) { return io.Con.StandardOutput.Failed; }

void WriteErrorLine(Io& io, std::string_view text) {
  // Standard error on the terminal that the kit draws on: the line goes
  // through the kit, whose copy of the screen and cursor stay true.
  if (KitEscapes(io.Screen) && IsConsoleHandle(io.Dos, 2)) {
    std::string line = CursorColumn(io.Screen) != 1 ? "\r\n" : "";
    line += text;
    line += "\r\n";
    KitWrite(io.Screen, line);
    return;
  }
  KitClearStatus(io.Screen);
  std::string line;
  AppendForHandle(line, text);
  line.push_back('\n');
  WriteAllTo(2, line);
}

void WriteStdout(Io& io, std::string_view text) { WriteChannel(io, io.Con.StandardOutput, text); }

void EndStdoutLine(Io& io) { EndChannelLine(io, io.Con.StandardOutput); }

void WriteStdoutLine(Io& io, std::string_view text) {
  WriteChannelLine(io, io.Con.StandardOutput, text);
}

void EndStatusLine(Io& io) {
  TextChannel& channel = io.Con.StandardOutput;
  if (!channel.ToHandle) return;
  if (channel.Failed) EndProgram(ExitIncomplete);
  // A run of many up-to-date files costs no system call per status.
  channel.Pending.push_back('\n');
  if (channel.Pending.size() >= FlushThreshold) WriteHandle(channel, true);
}

void WriteQuestion(Io& io, std::string_view text) {
  WriteStdout(io, text);
  if (io.Con.StandardOutput.ToHandle) KitWrite(io.Screen, text);
}

void EndQuestionLine(Io& io) {
  EndStdoutLine(io);
  if (io.Con.StandardOutput.ToHandle) KitWrite(io.Screen, "\r\n");
}

void WriteQuestionLine(Io& io, std::string_view text) {
  WriteQuestion(io, text);
  EndQuestionLine(io);
}

void WriteScreen(Io& io, std::string_view text) { WriteChannel(io, io.Con.ScreenChannel, text); }

void EndScreenLine(Io& io) { EndChannelLine(io, io.Con.ScreenChannel); }

void WriteScreenLine(Io& io, std::string_view text) {
  WriteChannelLine(io, io.Con.ScreenChannel, text);
}

}  // namespace zeltra
