// Files that the DOS services created and have not closed yet.
//
// Such a file is unfinished: when a signal ends the program in the middle of
// a copy, the partly written target would keep a fresh host date, newer than
// its source's, and every later run would take it for up to date and never
// copy it again. So the files still unfinished are removed when SIGTERM,
// SIGHUP, SIGINT, SIGQUIT, SIGPIPE or SIGABRT end the program; the action that
// was in place before (the terminal's restore, or the default) runs after.
#pragma once

#include <signal.h>

#include <string>

namespace zeltra {

// Records the host file behind descriptor Fd as unfinished. The first call
// installs the signal handlers (after the terminal has installed its own, so
// that the terminal's restore still runs).
void MarkUnfinished(int fd, const std::string& hostPath);
// The file behind Fd is complete (closed) or gone.
void MarkFinished(int fd);
// How many files are unfinished now, for tests.
int UnfinishedCount();

// Holds the signals from the creation of a file until it is recorded as
// unfinished, so that no signal finds a file created but not yet recorded.
class UnfinishedCreation {
 public:
  UnfinishedCreation();
  ~UnfinishedCreation();
  UnfinishedCreation(const UnfinishedCreation&) = delete;
  UnfinishedCreation& operator=(const UnfinishedCreation&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace zeltra
