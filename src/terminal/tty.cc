// The controlling terminal as the kit's screen and keyboard.
//
// /dev/tty is opened whatever standard input and output are, and put into raw
// input mode: no echo, no line editing, no signals from the keyboard (so that
// Ctrl-C reads as key code 3, as on a PC with Ctrl-Break checking off), no
// flow control keys. Output processing stays on. The settings found at the
// start come back when the object is destroyed, when the process calls exit()
// and when it is ended by SIGTERM, SIGHUP, SIGINT, SIGQUIT or SIGPIPE, or
// aborts.
//
// Without a controlling terminal a stand-in takes its place: it writes the
// kit's plain text to standard error, has no keys and never waits.
#include "terminal/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zeltra {
namespace {

// SIGPIPE too: a reader of standard output that goes away (zeltra | head)
// ends the process while the terminal is raw.
constexpr int HandledSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE};
constexpr int SignalCount = sizeof(HandledSignals) / sizeof(HandledSignals[0]);
// Colours back to the terminal's own, cursor shown again.
constexpr char ResetSequence[] = "\x1b[0m\x1b[?25h";

constexpr int64_t PollIntervalMicroseconds = 1000;

int64_t SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A signal handler cannot reach the object that owns the terminal, so the
// settings to restore are kept here, at file scope: this is the one piece of
// process-wide state in ZELTRA, and it exists only because the handler needs
// it. It is armed while a TtyTerminal has the terminal in raw mode.
struct SignalRestore {
  volatile sig_atomic_t Armed = 0;
  bool AtExitRegistered = false;
  int Fd = -1;
  bool WriteReset = true;
  struct termios Saved {};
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

// Only async-signal-safe calls: tcsetattr, write, sigaction, raise.
void RestoreOnSignal(int sig) {
  if (TtyRestore.Armed) {
    TtyRestore.Armed = 0;
    tcsetattr(TtyRestore.Fd, TCSANOW, &TtyRestore.Saved);
    if (TtyRestore.WriteReset) WriteAll(TtyRestore.Fd, ResetSequence, sizeof(ResetSequence) - 1);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// A call of exit() from anywhere skips the destructor; this handler still
// puts the terminal back.
void RestoreAtExit() {
  if (!TtyRestore.Armed) return;
  TtyRestore.Armed = 0;
  tcsetattr(TtyRestore.Fd, TCSADRAIN, &TtyRestore.Saved);
  if (TtyRestore.WriteReset) WriteAll(TtyRestore.Fd, ResetSequence, sizeof(ResetSequence) - 1);
}

class TtyTerminal : public Terminal {
 public:
  TtyTerminal(int fd, const struct termios& saved, bool escapes) : fd_(fd) {
    TtyRestore.Fd = fd;
    TtyRestore.WriteReset = escapes;
    TtyRestore.Saved = saved;
    if (!TtyRestore.AtExitRegistered) {
      TtyRestore.AtExitRegistered = true;
      std::atexit(RestoreAtExit);
    }
    struct sigaction sa {};
    sa.sa_handler = RestoreOnSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < SignalCount; ++i) sigaddset(&sa.sa_mask, HandledSignals[i]);
    for (int i = 0; i < SignalCount; ++i) {
      // A signal the caller ignores (nohup, a shell's SIGINT for a
      // background job) stays ignored: it never ends the process.
      sigaction(HandledSignals[i], nullptr, &TtyRestore.Previous[i]);
      if (TtyRestore.Previous[i].sa_handler == SIG_IGN) continue;
      sigaction(HandledSignals[i], &sa, nullptr);
    }
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    TtyRestore.Armed = 1;
    tcsetattr(fd_, TCSADRAIN, &raw);
  }

  ~TtyTerminal() override {
    TtyRestore.Armed = 0;
    if (TtyRestore.WriteReset) WriteAll(fd_, ResetSequence, sizeof(ResetSequence) - 1);
    tcsetattr(fd_, TCSADRAIN, &TtyRestore.Saved);
    for (int i = 0; i < SignalCount; ++i) {
      sigaction(HandledSignals[i], &TtyRestore.Previous[i], nullptr);
    }
    ::close(fd_);
  }

  bool Interactive() const override { return true; }

  void Write(std::string_view bytes) override {
    if (!gone_) WriteAll(fd_, bytes.data(), bytes.size());
  }

  int ReadByte(int timeoutMs) override {
    if (next_ < filled_) return buffer_[next_++];
    if (gone_) return -1;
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
      struct pollfd p {
        fd_, POLLIN, 0
      };
      const int r = ::poll(&p, 1, wait);
      if (r < 0) {
        if (errno == EINTR) continue;
        gone_ = true;
        return -1;
      }
      if (r == 0) {
        if (timeoutMs == 0) lastEmptyPoll_ = askedAt;
        return -1;
      }
      const ssize_t n = ::read(fd_, buffer_, sizeof(buffer_));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
    if (ms <= 0) return;
    struct timespec t {
      ms / 1000, static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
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

 private:
  int fd_;
  bool gone_ = false;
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
      struct termios saved {};
      if (tcgetattr(fd, &saved) == 0) return std::make_unique<TtyTerminal>(fd, saved, escapes);
      ::close(fd);
    }
  }
  return std::make_unique<NoTerminal>();
}

}  // namespace zeltra
