// The controlling terminal as the kit's screen and keyboard.
//
// /dev/tty is opened whatever standard input and output are, and put into raw
// input mode: no echo, no line editing, no signals from the keyboard (so that
// Ctrl-C reads as key code 3, as on a PC with Ctrl-Break checking off), no
// flow control keys. Output processing stays on. The settings found at the
// start come back when the object is destroyed, when the process calls exit()
// and when it is ended by a signal, or aborts.
//
// The terminal is touched (its settings, a query, a byte written or read)
// only while the process group is the terminal's foreground group: a job
// control shell stops a background job that does any of that. A run started
// in the background has no terminal at all. A run stopped (SIGTSTP) gives the
// settings back and saves the cursor before it stops; continued (SIGCONT) in
// the foreground it takes the terminal again and puts the cursor back;
// continued in the background it has no terminal until it is back in the
// foreground.
//
// SIGTERM, SIGHUP and SIGINT end the run through the program: the signal is
// noted, the next key read or pause throws ProgramExit, and main closes the
// screen's pop-ups and status line, gives the terminal back and then ends by
// the same signal. They are taken by a thread of their own that touches
// nothing but the terminal, with the signals blocked in every other thread:
// the run's own thread may wait in a file system that never answers (a
// network share whose server is stopped), where no handler of its would run.
// Should the program not get there within a grace period, that thread gives
// the settings back and ends the process by the signal; the kernel then
// takes the run's thread out of any wait that a fatal signal ends (a read
// of a FUSE file waiting for its pages does; a request the file system's
// server has taken but never answers holds it until the server answers, or
// its connection is aborted). Where that thread cannot be started, the
// handlers note the signal and an alarm keeps the grace period.
//
// Without a controlling terminal a stand-in takes its place: it writes the
// kit's plain text to standard error, has no keys and never waits.
#include "terminal/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/program_exit.h"

namespace zeltra {
namespace {

// Signals that end the run through the program, so that the screen is left
// clean.
constexpr int EndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
// Signals that end it at once: SIGPIPE too, since a reader of standard output
// that goes away (zeltra | head) ends the process while the terminal is raw.
constexpr int AbruptSignals[] = {SIGQUIT, SIGABRT, SIGPIPE};
// Every signal whose handler the terminal installs; SIGWINCH only says that
// the window changed its size, for the screen to be drawn again.
constexpr int HandledSignals[] = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGABRT,
                                  SIGPIPE, SIGTSTP, SIGCONT, SIGALRM, SIGWINCH};
constexpr int SignalCount = sizeof(HandledSignals) / sizeof(HandledSignals[0]);
// Colours back to the terminal's own, cursor shown again.
constexpr char ResetSequence[] = "\x1b[0m\x1b[?25h";
// Before a stop the cursor and its colours are saved (DECSC), and put back
// (DECRC) when the run has the terminal again.
constexpr char SaveCursor[] =
    "\x1b"
    "7";
constexpr char RestoreCursor[] =
    "\x1b"
    "8";
// How long an ending signal waits for the program to end the run: the
// signal thread's grace, so that the terminal is back and the process gone
// within two seconds, and the alarm's where there is no such thread.
constexpr int EndingGraceMilliseconds = 1500;
constexpr unsigned EndingGraceSeconds = 2;

constexpr int64_t PollIntervalMicroseconds = 1000;

int64_t SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A signal handler cannot reach the object that owns the terminal, so the
// settings to restore are kept here, at file scope: this is the one piece of
// process-wide state in ZELTRA, and it exists only because the handlers need
// it. It is armed while a TtyTerminal owns the terminal.
class SignalWatch;

// Its flags are read by the signal thread and the handlers alike: lock-free
// atomics, which both may use.
struct SignalRestore {
  std::atomic<int> Armed = 0;
  // The terminal is in raw mode, set by this process.
  std::atomic<int> Raw = 0;
  // The cursor was saved on the way to a stop.
  volatile sig_atomic_t CursorSaved = 0;
  // The ending signal noted, 0 while none.
  std::atomic<int> Ending = 0;
  // The live terminal's signal thread, which a call of exit() ends first.
  SignalWatch* Watch = nullptr;
  // SIGCONT arrivals: the foreground may have changed.
  volatile sig_atomic_t Continues = 0;
  // SIGWINCH arrivals: the terminal's size may have changed. Each also puts
  // a byte into the pipe, so that a wait for a key that begins just after
  // the signal still ends at once.
  volatile sig_atomic_t Resizes = 0;
  int ResizePipe[2] = {-1, -1};
  bool AtExitRegistered = false;
  int Fd = -1;
  bool WriteReset = true;
  struct termios Saved {};
  struct termios RawMode {};
  struct sigaction Previous[SignalCount] {};
};
SignalRestore TtyRestore;

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the terminal is gone: nothing more can be shown
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool IsForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// What follows runs in signal handlers too: only async-signal-safe calls
// (tcgetpgrp, tcsetattr, write, sigaction, sigprocmask, raise, alarm).

// Gives the settings back, if this process set them and may touch the
// terminal; SaveFirst saves the cursor before the colours are reset. A
// handler that ends the process does not wait for the output to drain.
void GiveBack(bool saveFirst, int when = TCSADRAIN) {
  if (TtyRestore.Raw.exchange(0) == 0) return;
  if (!IsForeground(TtyRestore.Fd)) return;
  if (TtyRestore.WriteReset) {
    if (saveFirst) {
      WriteAll(TtyRestore.Fd, SaveCursor, sizeof(SaveCursor) - 1);
      TtyRestore.CursorSaved = 1;
    }
    WriteAll(TtyRestore.Fd, ResetSequence, sizeof(ResetSequence) - 1);
  }
  tcsetattr(TtyRestore.Fd, when, &TtyRestore.Saved);
}

void TakeRaw() {
  if (TtyRestore.Raw || !IsForeground(TtyRestore.Fd)) return;
  if (tcsetattr(TtyRestore.Fd, TCSADRAIN, &TtyRestore.RawMode) == 0) TtyRestore.Raw = 1;
}

// Raises Sig with its default action and Sig unblocked; returns the set that
// holds Sig, for a caller that goes on once a stop is continued.
sigset_t RaiseByDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  return unblock;
}

[[noreturn]] void DieBy(int sig) {
  RaiseByDefault(sig);
  _exit(128 + sig);
}

void RestoreOnSignal(int sig) {
  if (TtyRestore.Armed.exchange(0) != 0) GiveBack(false, TCSANOW);
  DieBy(sig);
}

void NoteEnding(int sig) {
  // A second one, or one that comes once the terminal is given back, ends
  // the process at once.
  if (!TtyRestore.Armed || TtyRestore.Ending != 0) RestoreOnSignal(sig);
  TtyRestore.Ending = sig;
  alarm(EndingGraceSeconds);
}

// The program did not end the run in time after an ending signal.
void EndingOverdue(int) {
  const int sig = TtyRestore.Ending;
  if (sig == 0) return;
  RestoreOnSignal(sig);
}

// The thread that takes the ending signals, blocked in every other thread
// (the threads of the DOS services block all signals). It waits on nothing
// but its signal descriptor and the descriptor that stops it, so it is free
// whatever the run's thread waits for; it touches only the terminal.
class SignalWatch {
 public:
  // Starts the thread for the signals in Signals, blocking them in the
  // calling thread (and so in the threads it starts later). Started() is
  // false where the thread or its descriptors cannot be had: the handlers
  // then take the signals as before.
  explicit SignalWatch(const sigset_t& signals) : signals_(signals) {
    sigset_t none;
    sigemptyset(&none);
    if (std::memcmp(&signals, &none, sizeof none) == 0) return;
    signalFd_ = signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd_ < 0 || stopFd_ < 0 || wakeFd_ < 0) return;
    // Blocked before the thread starts: a signal that comes meanwhile waits
    // for it. The thread itself blocks every signal.
    pthread_sigmask(SIG_BLOCK, &signals_, &callerMask_);
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &all, &before);
    started_ = pthread_create(&thread_, nullptr, Loop, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started_) pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr);
  }

  // Ends the thread; the signals stay blocked until the object goes.
  void Stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    const uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) == sizeof one) pthread_join(thread_, nullptr);
  }

  // A signal that came meanwhile then meets the action the caller has.
  ~SignalWatch() {
    if (started_) {
      Stop();
      pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr);
    }
    for (int fd : {signalFd_, stopFd_, wakeFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool Started() const { return started_; }
  // Readable once an ending signal is noted: waits for a key or a pause
  // look at it too.
  int WakeFd() const { return started_ ? wakeFd_ : -1; }

 private:
  static void* Loop(void* self) {
    static_cast<SignalWatch*>(self)->Watch();
    return nullptr;
  }

  void Watch() {
    int64_t deadline = 0;
    for (;;) {
      struct pollfd p[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int wait = -1;
      if (TtyRestore.Ending != 0) {
        const int64_t left = (deadline - SteadyMicroseconds()) / 1000;
        wait = left > 0 ? static_cast<int>(left) : 0;
      }
      const int r = ::poll(p, 2, wait);
      if (r < 0) continue;  // EINTR: this thread has no handlers to run
      if (p[1].revents != 0) return;
      // The program did not end the run in time.
      if (r == 0) RestoreOnSignal(TtyRestore.Ending);
      struct signalfd_siginfo info {};
      if (::read(signalFd_, &info, sizeof info) != sizeof info) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      // A second one, or one that comes once the terminal is given back,
      // ends the process at once.
      if (!TtyRestore.Armed || TtyRestore.Ending != 0) RestoreOnSignal(sig);
      TtyRestore.Ending = sig;
      deadline = SteadyMicroseconds() + int64_t{EndingGraceMilliseconds} * 1000;
      const uint64_t one = 1;
      if (::write(wakeFd_, &one, sizeof one) < 0) {
        // Full only after 2^64 - 2 signals; the run looks at Ending anyway.
      }
    }
  }

  sigset_t signals_;
  sigset_t callerMask_{};
  int signalFd_ = -1;
  int stopFd_ = -1;
  int wakeFd_ = -1;
  bool started_ = false;
  bool stopped_ = false;
  pthread_t thread_{};
};

void StopOnSignal(int sig) {
  const int savedErrno = errno;
  GiveBack(true);
  struct sigaction ours {};
  sigaction(sig, nullptr, &ours);
  const sigset_t unblock = RaiseByDefault(sig);
  // Continued: SIGCONT's handler has taken the terminal again if it may.
  sigprocmask(SIG_BLOCK, &unblock, nullptr);
  sigaction(sig, &ours, nullptr);
  errno = savedErrno;
}

void ContinueOnSignal(int) {
  const int savedErrno = errno;
  TtyRestore.Continues = TtyRestore.Continues + 1;
  if (TtyRestore.Armed) TakeRaw();
  errno = savedErrno;
}

void NoteResize(int) {
  const int savedErrno = errno;
  TtyRestore.Resizes = TtyRestore.Resizes + 1;
  if (TtyRestore.ResizePipe[1] >= 0) {
    const char byte = 1;
    // A full pipe already says it.
    [[maybe_unused]] const ssize_t n = ::write(TtyRestore.ResizePipe[1], &byte, 1);
  }
  errno = savedErrno;
}

// A call of exit() from anywhere skips the destructor; this handler still
// puts the terminal back.
void RestoreAtExit() {
  if (TtyRestore.Watch != nullptr) TtyRestore.Watch->Stop();
  if (TtyRestore.Armed.exchange(0) != 0) GiveBack(false);
}

bool IsOneOf(int sig, const int* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (list[i] == sig) return true;
  }
  return false;
}

using Handler = void (*)(int);

Handler HandlerFor(int sig) {
  if (IsOneOf(sig, EndingSignals, sizeof(EndingSignals) / sizeof(int))) return NoteEnding;
  if (IsOneOf(sig, AbruptSignals, sizeof(AbruptSignals) / sizeof(int))) return RestoreOnSignal;
  if (sig == SIGTSTP) return StopOnSignal;
  if (sig == SIGCONT) return ContinueOnSignal;
  if (sig == SIGWINCH) return NoteResize;
  return EndingOverdue;
}

class TtyTerminal : public Terminal {
 public:
  TtyTerminal(int fd, const struct termios& saved, bool escapes) : fd_(fd) {
    TtyRestore.Fd = fd;
    TtyRestore.WriteReset = escapes;
    TtyRestore.Saved = saved;
    TtyRestore.Raw = 0;
    TtyRestore.CursorSaved = 0;
    TtyRestore.Ending = 0;
    seenContinues_ = TtyRestore.Continues;
    seenResizes_ = TtyRestore.Resizes;
    if (TtyRestore.ResizePipe[0] < 0 && pipe2(TtyRestore.ResizePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      TtyRestore.ResizePipe[0] = TtyRestore.ResizePipe[1] = -1;
    }
    if (!TtyRestore.AtExitRegistered) {
      TtyRestore.AtExitRegistered = true;
      std::atexit(RestoreAtExit);
    }
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    TtyRestore.RawMode = raw;
    // The calls of the DOS services go on after a handled signal (a file
    // system may answer EINTR otherwise); a wait for a key (poll) and a
    // pause (nanosleep) return early all the same, to look at what came.
    struct sigaction sa {};
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < SignalCount; ++i) sigaddset(&sa.sa_mask, HandledSignals[i]);
    for (int i = 0; i < SignalCount; ++i) {
      // A signal the caller ignores (nohup, a shell's SIGINT for a
      // background job) stays ignored: it never ends or stops the process.
      sigaction(HandledSignals[i], nullptr, &TtyRestore.Previous[i]);
      if (TtyRestore.Previous[i].sa_handler == SIG_IGN) continue;
      sa.sa_handler = HandlerFor(HandledSignals[i]);
      sigaction(HandledSignals[i], &sa, nullptr);
    }
    TtyRestore.Armed = 1;
    TakeRaw();
    sigset_t ending;
    sigemptyset(&ending);
    for (int i = 0; i < SignalCount; ++i) {
      if (IsOneOf(HandledSignals[i], EndingSignals, sizeof(EndingSignals) / sizeof(int)) &&
          TtyRestore.Previous[i].sa_handler != SIG_IGN) {
        sigaddset(&ending, HandledSignals[i]);
      }
    }
    watch_ = std::make_unique<SignalWatch>(ending);
    wakeFd_ = watch_->WakeFd();
    TtyRestore.Watch = watch_.get();
  }

  ~TtyTerminal() override {
    // The watch ends first, so that it never gives the terminal back at the
    // same time as this.
    watch_->Stop();
    TtyRestore.Watch = nullptr;
    TtyRestore.Armed = 0;
    GiveBack(false);
    if (TtyRestore.Ending != 0) alarm(0);
    for (int i = 0; i < SignalCount; ++i) {
      sigaction(HandledSignals[i], &TtyRestore.Previous[i], nullptr);
    }
    watch_.reset();
    ::close(fd_);
  }

  // In the background the run has no terminal: the kit then writes plain
  // text, to standard error, and every question is answered at once.
  bool Interactive() const override { return Foreground(); }

  int EndingSignal() const override { return TtyRestore.Ending; }

  void Write(std::string_view bytes) override {
    if (gone_) return;
    if (!Foreground()) {
      WriteAll(2, bytes.data(), bytes.size());
      return;
    }
    WriteAll(fd_, bytes.data(), bytes.size());
  }

  int ReadByte(int timeoutMs) override {
    EndIfSignalled();
    if (next_ < filled_) return buffer_[next_++];
    if (gone_) return -1;
    // In the background there is no key to read: a job that reads is stopped.
    if (!Foreground()) return -1;
    // A walk looks for a key once per file: the terminal itself is asked at
    // most once a millisecond, so that the looking costs no system call per
    // file. A key is seen at most a millisecond late.
    const int64_t askedAt = SteadyMicroseconds();
    if (timeoutMs == 0 && askedAt - lastEmptyPoll_ < PollIntervalMicroseconds) return -1;
    const int64_t deadline = NowMilliseconds() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      int wait = -1;
      if (timeoutMs >= 0) {
        const int64_t left = deadline - NowMilliseconds();
        wait = left > 0 ? static_cast<int>(left) : 0;
      }
      // Poll leaves a descriptor of -1 out (no resize pipe, no watch).
      struct pollfd p[3] = {
          {fd_, POLLIN, 0}, {TtyRestore.ResizePipe[0], POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int r = ::poll(p, 3, wait);
      if (r > 0 && (p[2].revents & POLLIN) != 0) EndIfSignalled();
      if (r < 0 && errno != EINTR) {
        gone_ = true;
        return -1;
      }
      if (r < 0 || (p[1].revents & POLLIN) != 0) {
        char drained[64];
        while (TtyRestore.ResizePipe[0] >= 0 &&
               ::read(TtyRestore.ResizePipe[0], drained, sizeof drained) > 0) {
        }
        EndIfSignalled();
        if (!Foreground()) return -1;
        // The screen is drawn again before the wait goes on.
        if (seenResizes_ != TtyRestore.Resizes) return ReadResized;
        if ((p[0].revents & POLLIN) == 0) continue;
      }
      if (r == 0) {
        if (timeoutMs == 0) lastEmptyPoll_ = askedAt;
        return -1;
      }
      const ssize_t n = ::read(fd_, buffer_, sizeof(buffer_));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        EndIfSignalled();
        if (!Foreground()) return -1;
        continue;
      }
      if (n <= 0) {
        // End of file or an error: the terminal hung up.
        gone_ = true;
        return -1;
      }
      filled_ = static_cast<size_t>(n);
      next_ = 1;
      return buffer_[0];
    }
  }

  void SleepMilliseconds(int ms) override {
    EndIfSignalled();
    if (ms <= 0) return;
    if (wakeFd_ >= 0) {
      // Until the time is up or an ending signal is noted.
      const int64_t deadline = NowMilliseconds() + ms;
      for (;;) {
        const int64_t left = deadline - NowMilliseconds();
        if (left <= 0) return;
        struct pollfd p {
          wakeFd_, POLLIN, 0
        };
        if (::poll(&p, 1, static_cast<int>(left)) > 0) EndIfSignalled();
        EndIfSignalled();
      }
    }
    struct timespec t {
      ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&t, &t) != 0 && errno == EINTR) EndIfSignalled();
  }

  void Size(int& columns, int& rows) override {
    struct winsize ws {};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      columns = ws.ws_col;
      rows = ws.ws_row;
    } else {
      columns = 80;
      rows = 25;
    }
  }

  bool TakeResize() override {
    if (seenResizes_ == TtyRestore.Resizes) return false;
    seenResizes_ = TtyRestore.Resizes;
    return true;
  }

 private:
  int fd_;
  std::unique_ptr<SignalWatch> watch_;
  // Readable once the watch has noted an ending signal; -1 without a watch.
  int wakeFd_ = -1;
  // A noted ending signal ends the run here, where the program waits or
  // looks for a key: main then leaves the screen clean.
  static void EndIfSignalled() {
    if (TtyRestore.Ending != 0) EndProgram(128 + TtyRestore.Ending);
  }

  // Whether the terminal may be touched, looked at again after every
  // SIGCONT: a run leaves the foreground only by being stopped. Back in it,
  // the cursor comes back to where the run left it.
  bool Foreground() const {
    if (seenContinues_ != TtyRestore.Continues) {
      seenContinues_ = TtyRestore.Continues;
      foreground_ = IsForeground(fd_);
      if (foreground_) {
        TakeRaw();
        if (TtyRestore.CursorSaved) {
          TtyRestore.CursorSaved = 0;
          WriteAll(fd_, RestoreCursor, sizeof(RestoreCursor) - 1);
        }
      }
    }
    return foreground_;
  }

  bool gone_ = false;
  mutable bool foreground_ = true;
  mutable sig_atomic_t seenContinues_ = 0;
  sig_atomic_t seenResizes_ = 0;
  // When a poll last found nothing, on the steady clock.
  int64_t lastEmptyPoll_ = INT64_MIN / 2;
  unsigned char buffer_[256] = {};
  size_t filled_ = 0;
  size_t next_ = 0;
};

// No terminal at all: plain text to standard error, no keys, no waiting. A
// pause is there for someone watching the screen; without one it is skipped.
class NoTerminal : public Terminal {
 public:
  bool Interactive() const override { return false; }
  void Write(std::string_view bytes) override { WriteAll(2, bytes.data(), bytes.size()); }
  int ReadByte(int) override { return -1; }
  void SleepMilliseconds(int) override {}
  void Size(int& columns, int& rows) override {
    columns = 80;
    rows = 25;
  }
};

}  // namespace

std::unique_ptr<Terminal> OpenControllingTerminal(bool escapes) {
  // One terminal at a time owns the restore state.
  if (!TtyRestore.Armed) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      // A run started in the background works as one without a terminal.
      struct termios saved {};
      if (IsForeground(fd) && tcgetattr(fd, &saved) == 0) {
        return std::make_unique<TtyTerminal>(fd, saved, escapes);
      }
      ::close(fd);
    }
  }
  return std::make_unique<NoTerminal>();
}

void EndBySignal(int sig) {
  if (sig != 0) DieBy(sig);
}

}  // namespace zeltra
