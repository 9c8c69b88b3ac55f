// Ending the program from anywhere: the one exception type of ZELTRA.
//
// FatalError, the end of the help, an interruption by the user and the normal
// end all throw ProgramExit with the exit code; main catches it, flushes the
// channels, restores the terminal and returns the code.
#pragma once

namespace zeltra {

struct ProgramExit {
  int Code = 0;
};

[[noreturn]] inline void EndProgram(int code) { throw ProgramExit{code}; }

}  // namespace zeltra
