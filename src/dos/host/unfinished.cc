// The registry of unfinished files and the signal handler that removes them.
//
// A signal handler cannot reach the HostDos object, so the registry is kept at
// file scope, in fixed slots that the handler reads with async-signal-safe
// calls only (unlink, sigaction, raise). The program copies one file at a
// time, so a few slots are plenty; a file that finds no free slot is simply
// not removed on a signal.
#include "dos/host/unfinished.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace zeltra {
namespace {

constexpr int HandledSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGABRT};
constexpr int SignalCount = sizeof(HandledSignals) / sizeof(HandledSignals[0]);
constexpr int SlotCount = 8;

struct Slot {
  volatile sig_atomic_t Used = 0;
  int Fd = -1;
  char Path[PATH_MAX] = {};
};

struct Registry {
  Slot Slots[SlotCount];
  bool Installed = false;
  bool Handled[SignalCount] = {};
  struct sigaction Previous[SignalCount] {};
};
Registry Unfinished;

void RemoveUnfinishedOnSignal(int sig) {
  for (Slot& slot : Unfinished.Slots) {
    if (slot.Used) {
      unlink(slot.Path);
      slot.Used = 0;
    }
  }
  for (int i = 0; i < SignalCount; ++i) {
    if (HandledSignals[i] == sig) {
      // The signal is blocked while this runs; raised again, it reaches the
      // previous action as soon as this handler returns.
      sigaction(sig, &Unfinished.Previous[i], nullptr);
      raise(sig);
      return;
    }
  }
}

void InstallHandlers() {
  Unfinished.Installed = true;
  struct sigaction sa {};
  sa.sa_handler = RemoveUnfinishedOnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : HandledSignals) sigaddset(&sa.sa_mask, sig);
  for (int i = 0; i < SignalCount; ++i) {
    struct sigaction current {};
    sigaction(HandledSignals[i], nullptr, &current);
    // A signal that the caller ignores (nohup) stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    Unfinished.Previous[i] = current;
    Unfinished.Handled[i] = sigaction(HandledSignals[i], &sa, nullptr) == 0;
  }
}

}  // namespace

void MarkUnfinished(int fd, const std::string& hostPath) {
  if (!Unfinished.Installed) InstallHandlers();
  if (hostPath.size() >= PATH_MAX) return;
  for (Slot& slot : Unfinished.Slots) {
    if (!slot.Used) {
      slot.Fd = fd;
      std::memcpy(slot.Path, hostPath.c_str(), hostPath.size() + 1);
      slot.Used = 1;  // only now may the handler use the slot
      return;
    }
  }
}

void MarkFinished(int fd) {
  for (Slot& slot : Unfinished.Slots) {
    if (slot.Used && slot.Fd == fd) slot.Used = 0;
  }
}

UnfinishedCreation::UnfinishedCreation() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : HandledSignals) sigaddset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

UnfinishedCreation::~UnfinishedCreation() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int UnfinishedCount() {
  int n = 0;
  for (const Slot& slot : Unfinished.Slots) n += slot.Used ? 1 : 0;
  return n;
}

}  // namespace zeltra
