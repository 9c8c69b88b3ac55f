// Ending the program from anywhere: the one exception type of ZELTRA.
//
// FatalError, the end of the help, an interruption by the user and the normal
// end all throw ProgramExit with the exit code; main catches it, flushes the
// channels, restores the terminal and returns the code.
#pragma once

namespace zeltra {

// A run that finished but did not do everything it was asked: a file that
// could not be copied, a source directory that does not exist, a question
// that nobody could answer, standard output that could not be written. No
// other way of ending gives this code.
inline constexpr int ExitIncomplete = 23;

struct ProgramExit {
  int Code = 0;
};

[[noreturn]] inline void EndProgram(int code) { throw ProgramExit{code}; }

}  // namespace zeltra
