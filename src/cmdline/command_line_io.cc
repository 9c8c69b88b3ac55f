// The command line's messages: the faults of the tokenizer and an unexpected
// switch become one line on StandardOutput and exit code 1.
//
// ParseCommandLine runs before the standard channels are routed, so its
// message always reaches the screen; CheckUnexpectedSwitches runs after and
// follows redirection.
#include <string>

#include "base/program_exit.h"
#include "cmdline/command_line.h"

namespace zeltra {

void ParseCommandLine(Io& io, CommandLine& line) {
  const TokenizeResult r = ParseCommandTail(line, io.Dos.CommandTail());
  if (r.Fault == TokenizeFault::InvalidSwitch) {
    WriteStdoutLine(io, std::string("Error: switch ") + r.Offending + " is not valid");
    EndProgram(1);
  }
  if (r.Fault == TokenizeFault::TooManyArguments) {
    WriteStdoutLine(io, "Too many arguments: at most 31 are allowed.");
    EndProgram(1);
  }
}

void CheckUnexpectedSwitches(Io& io, CommandLine& line) {
  const char c = FirstUnexpectedSwitch(line);
  if (c == 0) return;
  WriteStdoutLine(io, std::string("Switch ") + c + " not expected.");
  EndProgram(1);
}

}  // namespace zeltra
