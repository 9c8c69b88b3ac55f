// The controlling terminal: raw input while open, settings back on every way
// out, and the stand-in when there is no terminal at all. Each case runs in a
// child process with a fresh pseudo-terminal as its controlling terminal.
#include "terminal/tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/program_exit.h"

namespace zeltra {
namespace {

// Reads from Fd until Want is seen or ten seconds pass.
bool ReadUntil(int fd, std::string& got, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got.find(want) != std::string::npos;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int WaitChild(pid_t pid, int& status) {
  for (int i = 0; i < 1000; ++i) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return 0;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string Flags(tcflag_t lflag) {
  std::string s;
  s += (lflag & ECHO) ? "ECHO " : "-echo ";
  s += (lflag & ICANON) ? "ICANON " : "-icanon ";
  s += (lflag & ISIG) ? "ISIG" : "-isig";
  return s;
}

// A child under a new pseudo-terminal; Body runs there and reports through
// the pipe Report.
struct PtyChild {
  pid_t Pid = -1;
  int Master = -1;
  int Report[2] = {-1, -1};

  template <typename Body>
  void Start(Body body) {
    ASSERT_EQ(pipe(Report), 0);
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 25;
    Pid = forkpty(&Master, nullptr, nullptr, &ws);
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      close(Report[0]);
      body(Report[1]);
      _exit(0);
    }
    close(Report[1]);
  }
  ~PtyChild() {
    if (Pid > 0) {
      int status = 0;
      if (waitpid(Pid, &status, WNOHANG) == 0) {
        kill(Pid, SIGKILL);
        waitpid(Pid, &status, 0);
      }
    }
    if (Master >= 0) close(Master);
    if (Report[0] >= 0) close(Report[0]);
  }
};

void Say(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) < 0) _exit(3);
}

std::string ChildFlags() {
  struct termios t {};
  const int fd = open("/dev/tty", O_RDWR);
  tcgetattr(fd, &t);
  close(fd);
  return Flags(t.c_lflag) + ((t.c_oflag & OPOST) ? " OPOST" : " -opost");
}

TEST(ControllingTerminal, RawWhileOpenCtrlCIsAKeyAndSettingsComeBack) {
  PtyChild child;
  child.Start([](int report) {
    std::string before = ChildFlags();
    {
      std::unique_ptr<Terminal> term = OpenControllingTerminal();
      Say(report, std::string(term->Interactive() ? "interactive;" : "plain;") +
                      "raw:" + ChildFlags() + ";");
      term->Write("drawn-text");
      const int key = term->ReadByte(-1);
      Say(report, "key:" + std::to_string(key) + ";");
      const int none = term->ReadByte(30);
      Say(report, "none:" + std::to_string(none) + ";");
    }
    Say(report, "after:" + ChildFlags() + ";same:" + (before == ChildFlags() ? "yes" : "no") + ";");
  });
  std::string report;
  std::string screen;
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "raw:")) << report;
  ASSERT_TRUE(ReadUntil(child.Master, screen, "drawn-text")) << screen;
  ASSERT_EQ(write(child.Master, "\x03", 1), 1);
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "same:")) << report;
  int status = 0;
  ASSERT_EQ(WaitChild(child.Pid, status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(report.find("interactive;raw:-echo -icanon -isig OPOST;"), std::string::npos) << report;
  EXPECT_NE(report.find("key:3;"), std::string::npos) << report;  // no SIGINT
  EXPECT_NE(report.find("none:-1;"), std::string::npos) << report;
  EXPECT_NE(report.find("after:ECHO ICANON ISIG OPOST;same:yes;"), std::string::npos) << report;
}

// What main does on the way out: the run ended by ProgramExit, the terminal
// given back, and then the end by the signal that asked for it.
void EndLikeMain(int report, std::unique_ptr<Terminal>& term) {
  const int sig = term->EndingSignal();
  term.reset();
  Say(report, "ended:" + std::to_string(sig) + ";");
  EndBySignal(sig);
}

TEST(ControllingTerminal, SignalsFromOutsideRestoreTheSettingsAndStillEndTheProcess) {
  struct Case {
    int Signal;
    // Whether the run sees it: SIGTERM, SIGHUP and SIGINT end the waiting
    // read by ProgramExit, so that the program can clean the screen first;
    // SIGPIPE ends the process in the handler.
    bool ThroughTheProgram;
  };
  for (const Case c :
       {Case{SIGTERM, true}, Case{SIGHUP, true}, Case{SIGINT, true}, Case{SIGPIPE, false}}) {
    const int sig = c.Signal;
    PtyChild child;
    child.Start([](int report) {
      std::unique_ptr<Terminal> term = OpenControllingTerminal();
      term->Write("\x1b[?25lwaiting");
      Say(report, "ready;");
      try {
        term->ReadByte(-1);
        Say(report, "not killed;");
      } catch (const ProgramExit& exit) {
        Say(report, "exit:" + std::to_string(exit.Code) + ";");
      }
      EndLikeMain(report, term);
    });
    std::string report;
    std::string screen;
    ASSERT_TRUE(ReadUntil(child.Report[0], report, "ready;")) << sig;
    ASSERT_TRUE(ReadUntil(child.Master, screen, "waiting")) << sig;
    struct termios raw {};
    ASSERT_EQ(tcgetattr(child.Master, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u) << sig;
    ASSERT_EQ(kill(child.Pid, sig), 0);
    int status = 0;
    ASSERT_EQ(WaitChild(child.Pid, status), 0) << sig;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " status " << status;
    struct termios after {};
    ASSERT_EQ(tcgetattr(child.Master, &after), 0);
    EXPECT_EQ(Flags(after.c_lflag), "ECHO ICANON ISIG") << sig;
    // Colours reset and the cursor shown again.
    EXPECT_TRUE(ReadUntil(child.Master, screen, "\x1b[0m\x1b[?25h")) << sig;
    ReadUntil(child.Report[0], report, "ended:");
    EXPECT_EQ(report.find("not killed"), std::string::npos);
    if (c.ThroughTheProgram) {
      EXPECT_NE(report.find("exit:" + std::to_string(128 + sig) + ";ended:" + std::to_string(sig)),
                std::string::npos)
          << report;
    } else {
      EXPECT_EQ(report.find("exit:"), std::string::npos) << report;
    }
  }
}

TEST(ControllingTerminal, AnEndingSignalThatTheProgramNeverSeesStillEndsIt) {
  // The program never comes back to the terminal (a transfer that hangs):
  // after a grace period of a few seconds the handler ends it all the same.
  PtyChild child;
  child.Start([](int report) {
    std::unique_ptr<Terminal> term = OpenControllingTerminal();
    Say(report, "ready;");
    for (;;) pause();
  });
  std::string report;
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "ready;"));
  ASSERT_EQ(kill(child.Pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(WaitChild(child.Pid, status), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  struct termios after {};
  ASSERT_EQ(tcgetattr(child.Master, &after), 0);
  EXPECT_EQ(Flags(after.c_lflag), "ECHO ICANON ISIG");
}

// The state letter of a process in /proc: R, S, T (stopped)...
char ProcessState(pid_t pid) {
  std::string stat;
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
  if (fd < 0) return '?';
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return '?';
  stat.assign(buf, static_cast<size_t>(n));
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

bool WaitForState(pid_t pid, bool stopped) {
  for (int i = 0; i < 5000; ++i) {
    if ((ProcessState(pid) == 'T') == stopped) return true;
    usleep(2000);
  }
  return false;
}

TEST(ControllingTerminal, AStoppedRunGivesTheTerminalBackAndTakesItAgainWhenContinued) {
  PtyChild child;
  child.Start([](int report) {
    // The run is a job in its own process group, as a shell starts it: a
    // job whose group has no parent in the session (an orphan) is never
    // stopped by SIGTSTP.
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      while (tcgetpgrp(0) != getpgrp()) usleep(1000);
      std::unique_ptr<Terminal> term = OpenControllingTerminal();
      term->Write("drawn");
      Say(report, "ready:" + std::to_string(getpid()) + ";");
      const int b = term->ReadByte(-1);
      Say(report, "key:" + std::to_string(b) + ";");
      term.reset();
      _exit(0);
    }
    setpgid(job, job);
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, job);
    int status = 0;
    while (waitpid(job, &status, 0) != job) {
    }
    Say(report, "job ended;");
  });
  std::string report;
  std::string screen;
  ASSERT_TRUE(ReadUntil(child.Report[0], report, ";")) << report;
  ASSERT_EQ(report.rfind("ready:", 0), 0u) << report;
  const pid_t job = std::stoi(report.substr(6));
  ASSERT_TRUE(ReadUntil(child.Master, screen, "drawn"));
  ASSERT_EQ(kill(job, SIGTSTP), 0);
  ASSERT_TRUE(WaitForState(job, true)) << "not stopped";
  struct termios stopped {};
  ASSERT_EQ(tcgetattr(child.Master, &stopped), 0);
  EXPECT_EQ(Flags(stopped.c_lflag), "ECHO ICANON ISIG");
  // The cursor saved, colours and cursor as the terminal's own.
  EXPECT_TRUE(ReadUntil(child.Master, screen,
                        "\x1b"
                        "7\x1b[0m\x1b[?25h"))
      << screen;

  ASSERT_EQ(kill(job, SIGCONT), 0);
  ASSERT_TRUE(WaitForState(job, false)) << "not continued";
  // Raw again once it runs: a key typed now is read, not echoed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct termios resumed {};
  do {
    usleep(2000);
    ASSERT_EQ(tcgetattr(child.Master, &resumed), 0);
  } while ((resumed.c_lflag & ICANON) != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(Flags(resumed.c_lflag), "-echo -icanon -isig");
  ASSERT_EQ(write(child.Master, "q", 1), 1);
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "job ended;")) << report;
  EXPECT_NE(report.find("key:113;"), std::string::npos) << report;
  // The cursor is put back before anything else is drawn.
  EXPECT_TRUE(ReadUntil(child.Master, screen,
                        "\x1b"
                        "8"))
      << screen;
  struct termios after {};
  ASSERT_EQ(tcgetattr(child.Master, &after), 0);
  EXPECT_EQ(Flags(after.c_lflag), "ECHO ICANON ISIG");
  int status = 0;
  ASSERT_EQ(WaitChild(child.Pid, status), 0);
}

TEST(ControllingTerminal, InABackgroundProcessGroupTheTerminalIsNeverTouched) {
  PtyChild child;
  child.Start([](int report) {
    // A job control shell stops a background job that changes the settings
    // or writes (TOSTOP) to the terminal.
    struct termios t {};
    tcgetattr(0, &t);
    t.c_lflag |= TOSTOP;
    tcsetattr(0, TCSANOW, &t);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);  // not the terminal's foreground group
      int err[2];
      if (pipe(err) != 0) _exit(5);
      dup2(err[1], 2);
      std::unique_ptr<Terminal> term = OpenControllingTerminal();
      term->Write("to standard error\n");
      const int b = term->ReadByte(-1);
      Say(report, std::string(term->Interactive() ? "interactive" : "plain") +
                      ";byte:" + std::to_string(b) + ";");
      term.reset();
      _exit(0);
    }
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    Say(report, WIFEXITED(status) ? "job ended;" : "job stopped;");
  });
  std::string report;
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "job ")) << report;
  EXPECT_EQ(report, "plain;byte:-1;job ended;");
  int status = 0;
  ASSERT_EQ(WaitChild(child.Pid, status), 0);
  struct termios after {};
  ASSERT_EQ(tcgetattr(child.Master, &after), 0);
  EXPECT_EQ(Flags(after.c_lflag), "ECHO ICANON ISIG");
  // No query and nothing else went to the terminal.
  std::string screen;
  struct pollfd p {
    child.Master, POLLIN, 0
  };
  char buf[256];
  while (poll(&p, 1, 100) > 0) {
    const ssize_t n = read(child.Master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(screen, "") << screen;
}

TEST(ControllingTerminal, ASignalTheCallerIgnoresStaysIgnored) {
  PtyChild child;
  child.Start([](int report) {
    signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    std::unique_ptr<Terminal> term = OpenControllingTerminal();
    Say(report, "ready;");
    term->ReadByte(-1);
    Say(report, "key;");
    try {
      term->ReadByte(-1);
    } catch (const ProgramExit&) {
    }
    EndLikeMain(report, term);
  });
  std::string report;
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "ready;"));
  ASSERT_EQ(kill(child.Pid, SIGHUP), 0);
  ASSERT_EQ(write(child.Master, "k", 1), 1);
  // Still alive after the hang-up signal: it reads the key.
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "key;")) << report;
  ASSERT_EQ(kill(child.Pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(WaitChild(child.Pid, status), 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  struct termios after {};
  ASSERT_EQ(tcgetattr(child.Master, &after), 0);
  EXPECT_EQ(Flags(after.c_lflag), "ECHO ICANON ISIG");
}

// The terminal that the exit test never destroys. Held here, where the leak
// checker of a sanitizer build finds it, so that the child's exit status is
// its own whatever the optimiser does with a local.
Terminal* terminalLeftOpen = nullptr;

TEST(ControllingTerminal, ExitFromAnywhereRestoresTheSettings) {
  PtyChild child;
  child.Start([](int report) {
    // Never destroyed: exit() skips the destructor.
    terminalLeftOpen = OpenControllingTerminal().release();
    terminalLeftOpen->Write("open");
    Say(report, "ready;");
    std::exit(4);
  });
  std::string report;
  std::string screen;
  ASSERT_TRUE(ReadUntil(child.Report[0], report, "ready;"));
  int status = 0;
  ASSERT_EQ(WaitChild(child.Pid, status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  struct termios after {};
  ASSERT_EQ(tcgetattr(child.Master, &after), 0);
  EXPECT_EQ(Flags(after.c_lflag), "ECHO ICANON ISIG");
}

TEST(ControllingTerminal, WithoutATerminalTheStandInWritesToStandardErrorAndNeverWaits) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // a new session has no controlling terminal
    dup2(err[1], 2);
    close(err[0]);
    close(report[0]);
    std::unique_ptr<Terminal> term = OpenControllingTerminal();
    term->Write("plain text\n");
    const auto start = std::chrono::steady_clock::now();
    const int b = term->ReadByte(-1);
    term->SleepMilliseconds(5000);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    Say(report[1], std::string(term->Interactive() ? "interactive" : "plain") +
                       ";byte:" + std::to_string(b) +
                       ";waited:" + (waited.count() < 1000 ? "no" : "yes") + ";");
    _exit(0);
  }
  close(err[1]);
  close(report[1]);
  std::string got;
  std::string stderrText;
  EXPECT_TRUE(ReadUntil(report[0], got, "waited:")) << got;
  EXPECT_TRUE(ReadUntil(err[0], stderrText, "plain text\n")) << stderrText;
  int status = 0;
  EXPECT_EQ(WaitChild(pid, status), 0);
  EXPECT_EQ(got, "plain;byte:-1;waited:no;");
  close(err[0]);
  close(report[0]);
}

}  // namespace
}  // namespace zeltra
