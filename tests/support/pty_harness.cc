// The pseudo-terminal harness. The harness opens the terminal pair itself and
// keeps its own descriptor of the terminal side for the whole run: the
// terminal's settings then outlive the program (a test checks what the
// program left behind), and the reading side never sees a hang-up while the
// program starts. Once the program is reaped, that descriptor is closed, so
// reading ends with EIO exactly when everything the program wrote is on the
// screen.
//
// A reader thread feeds libvterm and writes its answers (cursor position
// reports) straight back, so a program that waits a limited time for the
// report gets it even while the test is busy elsewhere.
#include "support/pty_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zeltra::testing {

namespace {

// Code page 437 as shown on screen: the control range as its glyphs, the top
// half as the accented letters, frames and symbols.
constexpr char32_t kLow[32] = {
    U' ',      U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC'};
// The index is the code less 0x80: kHigh[2] is the é of code 0x82.
constexpr char32_t kHigh[128] = {
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç',     U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä',
    U'Å', U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û',     U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥',
    U'₧', U'ƒ', U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ',     U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼',
    U'¡', U'«', U'»', U'░', U'▒', U'▓', U'│', U'┤',     U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗',
    U'╝', U'╜', U'╛', U'┐', U'└', U'┴', U'┬', U'├',     U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩',
    U'╦', U'╠', U'═', U'╬', U'╧', U'╨', U'╤', U'╥',     U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘',
    U'┌', U'█', U'▄', U'▌', U'▐', U'▀', U'α', U'ß',     U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ',
    U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩', U'≡',     U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈',
    U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0'};

// Takes one code point and appends one to four bytes. For é, U+00E9, the second branch gives 0xC0
// | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string StripTrailingBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Resetting the variable to -1 makes a second call harmless, so error paths and destructors may
// both close the same descriptor.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

ExitStatus DecodeWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.Exited = true;
    s.Code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.Signal = WTERMSIG(st);
  }
  return s;
}

int OpenOrThrow(const std::filesystem::path& p, int flags) {
  // The descriptor itself closes on exec, but the copies that dup2 makes on 0, 1 and 2 in the
  // child do not carry that flag. The mode matters only where the flags include O_CREAT.
  int fd = open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string() + ": " + strerror(errno));
  return fd;
}

// argv and envp built before fork, so that the child only calls
// async-signal-safe functions.
struct ExecImage {
  // Argv and Envp point into these strings, so the strings must not be changed, added to or copied
  // elsewhere once the pointers are taken. Moving the whole structure keeps them valid, since the
  // vectors hand over their storage.
  std::vector<std::string> Strings;
  std::vector<std::string> EnvStrings;
  std::vector<char*> Argv;
  std::vector<char*> Envp;
};

ExecImage BuildExecImage(const LaunchOptions& o) {
  ExecImage img;
  img.Strings.push_back(o.Program);
  for (const auto& a : o.Args) img.Strings.push_back(a);
  // An xterm with UTF-8 and colours, whatever the test's own environment is,
  // unless the test says otherwise.
  std::vector<std::pair<std::string, std::string>> env = {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}};
  // The test's entries go after the defaults, because the loop further down keeps the last entry
  // of a name.
  for (const auto& kv : o.Env) env.push_back(kv);
  const bool noColorAsked = std::any_of(o.Env.begin(), o.Env.end(),
                                        [](const auto& kv) { return kv.first == "NO_COLOR"; });
  auto overridden = [&](std::string_view entry) {
    for (const auto& kv : env) {
      // The '=' must follow the name directly, so an entry for TERM does not hide an inherited
      // TERMINFO. The size check comes first to keep the index within the entry.
      if (entry.size() > kv.first.size() && entry.substr(0, kv.first.size()) == kv.first &&
          entry[kv.first.size()] == '=')
        return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    // A NO_COLOR in the environment of the test run would change what the program draws, so it is
    // dropped unless the test sets the variable itself.
    if (!noColorAsked && std::string_view(*e).substr(0, 9) == "NO_COLOR=") continue;
    if (!overridden(*e)) img.EnvStrings.push_back(*e);
  }
  // With TERM=dumb from the test, the list is TERM=xterm, LC_ALL=C.UTF-8, TERM=dumb. The first
  // entry has a later namesake and is skipped, so the program gets TERM once, as dumb.
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size(); ++j) later = later || env[j].first == env[i].first;
    if (!later) img.EnvStrings.push_back(env[i].first + "=" + env[i].second);
  }
  // Pointers are taken only after the last string is added: a growing vector moves its strings,
  // and a short string keeps its characters inside the object that moves.
  for (auto& s : img.Strings) img.Argv.push_back(s.data());
  img.Argv.push_back(nullptr);
  for (auto& s : img.EnvStrings) img.Envp.push_back(s.data());
  img.Envp.push_back(nullptr);
  return img;
}

// In the child: redirections, working directory, exec. Never returns.
[[noreturn]] void ExecChild(const ExecImage& img, const LaunchOptions& o, int in_fd, int out_fd,
                            int err_fd) {
  // Blocked and ignored signals are inherited through exec. Clearing the mask and restoring the
  // defaults keeps the test runner's settings from changing how the program reacts to Ctrl-C or a
  // broken pipe.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  // In a terminal session 0, 1 and 2 are already the terminal here, so a descriptor of -1 leaves
  // that stream on it.
  if (in_fd >= 0) dup2(in_fd, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (err_fd >= 0) dup2(err_fd, 2);
  // Closes whatever else the test process had open, including descriptors not marked
  // close-on-exec, so that the program starts with just its three streams.
  close_range(3, ~0U, 0);
  if (!o.WorkingDir.empty() && chdir(o.WorkingDir.c_str()) != 0) {
    const char msg[] = "harness: cannot change to the working directory\n";
    (void)!write(2, msg, sizeof msg - 1);
    // _exit skips the exit handlers and the flushing of output buffers, both of which are copies
    // of the test's own after fork.
    _exit(127);
  }
  // execve does not search PATH, so Program has to be a path, and a relative one is resolved from
  // WorkingDir because of the chdir above.
  execve(img.Argv[0], img.Argv.data(), img.Envp.data());
  const char msg[] = "harness: cannot run the program\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(127);
}

// Owns the harness's copies of the redirected streams, with -1 for a stream that is not
// redirected. The destructor closes them when a later step throws as well.
struct Redirects {
  int In = -1, Out = -1, Err = -1;
  ~Redirects() {
    CloseFd(In);
    CloseFd(Out);
    CloseFd(Err);
  }
};

void OpenRedirects(const LaunchOptions& o, Redirects& r) {
  if (o.StdinFile) r.In = OpenOrThrow(*o.StdinFile, O_RDONLY);
  if (o.StdoutFile) r.Out = OpenOrThrow(*o.StdoutFile, O_WRONLY | O_CREAT | O_TRUNC);
  if (o.StderrFile) r.Err = OpenOrThrow(*o.StderrFile, O_WRONLY | O_CREAT | O_TRUNC);
}

}  // namespace

std::string keys::FKey(int n) {
  // F1 to F4 use the ESC O form and the rest the numbered form, where 16 and 22 are left out:
  // FKey(5) gives 15 and FKey(6) gives 17.
  static constexpr const char* kTable[] = {"\x1bOP",   "\x1bOQ",   "\x1bOR",   "\x1bOS",
                                           "\x1b[15~", "\x1b[17~", "\x1b[18~", "\x1b[19~",
                                           "\x1b[20~", "\x1b[21~", "\x1b[23~", "\x1b[24~"};
  if (n < 1 || n > 12) throw std::invalid_argument("no such function key");
  return kTable[n - 1];
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int Cp437FromUnicode(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return static_cast<int>(c);
  if (c == U'\u2302') return 0x7F;
  // Starts at 1 because entry 0 is a blank, which has already been returned as 0x20. The first
  // table gives codes 1 to 31, the second 0x80 and up, so é, entry 2 there, gives 0x82.
  for (int i = 1; i < 32; ++i)
    if (kLow[i] == c) return i;
  for (int i = 0; i < 128; ++i)
    if (kHigh[i] == c) return 0x80 + i;
  if (c == 0) return 0x20;
  return -1;
}

// Shared between the test's thread and the reader thread, with Mu guarding what both of them
// change. It lives on the heap, so the address given to the libvterm callbacks and to the thread
// stays the same for the life of the session.
struct PtySession::State {
  LaunchOptions Options;
  pid_t Pid = -1;
  int Master = -1;
  int Slave = -1;
  int Wake[2] = {-1, -1};
  VTerm* Vt = nullptr;
  VTermScreen* Screen = nullptr;
  // Recursive because a condition run by WaitUntil with the lock held calls Row, ScreenText and
  // the like, which lock again. Waiting on Changed gives up one level only, so a wait must start
  // with the lock held once; a condition must not itself wait.
  mutable std::recursive_mutex Mu;
  std::condition_variable_any Changed;
  std::string Transcript;
  std::string Replies;
  std::chrono::steady_clock::time_point LastOutput = std::chrono::steady_clock::now();
  bool ReaderDone = false;
  bool CursorVisible = true;
  bool Reaped = false;
  ExitStatus Status;
  struct termios FinalSettings {};
  VTermScreenCallbacks Callbacks{};
  std::thread Reader;

  static void OnOutput(const char* s, size_t len, void* user);
  static int OnTermProp(VTermProp prop, VTermValue* val, void* user);
  void ReadLoop();
  bool TryReap(bool block);
};

// Runs inside vterm_input_write, so ReadLoop already holds Mu. It only collects the bytes;
// ReadLoop sends them after letting go of the lock.
void PtySession::State::OnOutput(const char* s, size_t len, void* user) {
  static_cast<State*>(user)->Replies.append(s, len);
}

int PtySession::State::OnTermProp(VTermProp prop, VTermValue* val, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<State*>(user)->CursorVisible = val->boolean;
  return 1;
}

// Alternates between waiting for output and feeding it to libvterm, until the terminal side closes
// or the destructor writes to Wake. ReaderDone is set on each way out, because WaitForExit and
// WaitForQuiet rely on it.
void PtySession::State::ReadLoop() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{Master, POLLIN, 0}, {Wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a session being torn down ends at once even when the program
    // has left more to read.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(Master, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end usually shows as EIO, which Linux gives once the last descriptor of the terminal
    // side is closed.
    if (n <= 0) break;
    std::string replies;
    {
      std::lock_guard lock(Mu);
      Transcript.append(buf, static_cast<size_t>(n));
      vterm_input_write(Vt, buf, static_cast<size_t>(n));
      // The answers are taken over under the lock but written outside it: the write can block
      // while the program is not reading, and holding Mu then would stall the test's thread too.
      // With AnswerQueries off they are dropped, not kept for later.
      replies.swap(Replies);
      LastOutput = std::chrono::steady_clock::now();
    }
    if (Options.AnswerQueries) {
      for (size_t off = 0; off < replies.size();) {
        ssize_t w = write(Master, replies.data() + off, replies.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    }
    Changed.notify_all();
  }
  {
    std::lock_guard lock(Mu);
    ReaderDone = true;
  }
  Changed.notify_all();
}

// Collects the exit status once; later calls return true from Reaped without another waitpid,
// whose pid could by then belong to a new process. With block set it waits while holding Mu, which
// stalls the reader, so the destructor asks for that only after SIGKILL.
bool PtySession::State::TryReap(bool block) {
  std::lock_guard lock(Mu);
  if (Reaped) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(Pid, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != Pid) return false;
  Reaped = true;
  Status = DecodeWaitStatus(st);
  // Must come before Slave is closed just below, as TerminalSettings has no other source once the
  // program is gone.
  tcgetattr(Slave, &FinalSettings);
  // The last descriptor of the terminal side: reading now ends after the
  // program's output instead of waiting for more.
  CloseFd(Slave);
  Changed.notify_all();
  return true;
}

PtySession::PtySession(LaunchOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.Options = std::move(options);
  const LaunchOptions& o = s.Options;
  Redirects redirects;
  // Files and the argument lists are prepared before fork, so a file that cannot be opened throws
  // in the test and no process is left to clean up.
  OpenRedirects(o, redirects);
  ExecImage img = BuildExecImage(o);

  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(o.Columns);
  ws.ws_row = static_cast<unsigned short>(o.Rows);
  if (openpty(&s.Master, &s.Slave, nullptr, nullptr, &ws) != 0)
    throw std::runtime_error(std::string("openpty: ") + strerror(errno));
  // Other programs started by the test process must not inherit these: a stray copy of the
  // terminal side would keep the reader from seeing the end of output.
  fcntl(s.Master, F_SETFD, FD_CLOEXEC);
  fcntl(s.Slave, F_SETFD, FD_CLOEXEC);
  if (pipe2(s.Wake, O_CLOEXEC) != 0) {
    CloseFd(s.Master);
    CloseFd(s.Slave);
    throw std::runtime_error("pipe2 failed");
  }

  s.Vt = vterm_new(o.Rows, o.Columns);
  vterm_set_utf8(s.Vt, 1);
  vterm_output_set_callback(s.Vt, State::OnOutput, &s);
  s.Screen = vterm_obtain_screen(s.Vt);
  s.Callbacks.settermprop = State::OnTermProp;
  vterm_screen_set_callbacks(s.Screen, &s.Callbacks, &s);
  vterm_screen_reset(s.Screen, 1);

  // The fork comes before the reader thread is started, so this session's lock cannot be held by a
  // thread that does not exist in the child.
  s.Pid = fork();
  if (s.Pid < 0) {
    CloseFd(s.Master);
    CloseFd(s.Slave);
    CloseFd(s.Wake[0]);
    CloseFd(s.Wake[1]);
    vterm_free(s.Vt);
    throw std::runtime_error("fork failed");
  }
  if (s.Pid == 0) {
    close(s.Master);
    // New session with the terminal as its controlling terminal, on 0, 1, 2.
    if (login_tty(s.Slave) != 0) _exit(127);
    ExecChild(img, o, redirects.In, redirects.Out, redirects.Err);
  }
  // Started last, so that none of the throws above leaves a running thread behind, which would end
  // the whole test process when destroyed.
  s.Reader = std::thread([&s] { s.ReadLoop(); });
}

// Ends the program if it still runs, stops the reader, and only then frees what the reader uses.
// Freeing the libvterm state or closing Master before the join would pull them away from a running
// ReadLoop.
PtySession::~PtySession() {
  State& s = *state_;
  if (!s.TryReap(false)) {
    // login_tty makes the child the leader of its own session and group, so the negative pid
    // reaches its children in that group too. The second kill covers a child that has not got that
    // far yet.
    kill(-s.Pid, SIGKILL);
    kill(s.Pid, SIGKILL);
    s.TryReap(true);
  }
  char c = 0;
  (void)!write(s.Wake[1], &c, 1);
  s.Reader.join();
  vterm_free(s.Vt);
  CloseFd(s.Master);
  CloseFd(s.Slave);
  CloseFd(s.Wake[0]);
  CloseFd(s.Wake[1]);
}

pid_t PtySession::Pid() const { return state_->Pid; }

void PtySession::Type(std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is sent in further rounds. Mu is not
  // held, so the reader goes on emptying the program's output while this waits for room.
  while (!bytes.empty()) {
    ssize_t w = write(state_->Master, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error("cannot write to the terminal");
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

void PtySession::Resize(int columns, int rows) {
  State& s = *state_;
  {
    std::lock_guard lock(s.Mu);
    vterm_set_size(s.Vt, rows, columns);
    s.Options.Columns = columns;
    s.Options.Rows = rows;
  }
  // The kernel sends SIGWINCH to the terminal's foreground process group.
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(s.Master, TIOCSWINSZ, &ws);
}

void PtySession::SendSignal(int sig) {
  // HasExited reaps a finished program, so no signal goes to a pid that has already been given
  // back.
  if (!HasExited()) kill(state_->Pid, sig);
}

::testing::AssertionResult PtySession::WaitUntil(const std::function<bool()>& done,
                                                 Duration timeout) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(s.Mu);
  for (;;) {
    // Tested before the deadline, so even a timeout of zero checks once. The condition runs on the
    // caller's thread with Mu held, and the screen cannot change while it looks.
    if (done()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Woken by new output; the short bound also catches conditions that do
    // not depend on output (the program ending, a file appearing).
    s.Changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + Duration{20}));
  }
  return ::testing::AssertionFailure()
         << "condition not met within " << timeout.count() << " ms; screen:\n"
         << ScreenText();
}

::testing::AssertionResult PtySession::WaitForText(std::string_view text, Duration timeout) {
  std::string wanted(text);
  auto r = WaitUntil([&] { return ScreenContains(wanted); }, timeout);
  if (!r)
    return ::testing::AssertionFailure() << "\"" << wanted << "\" did not appear: " << r.message();
  return r;
}

void PtySession::WaitForQuiet(Duration quiet, Duration timeout) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(s.Mu);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Running out of time is not reported; the caller cannot tell it from quiet. With quiet at 50
    // ms and the last output 30 ms ago, the wait below is 20 ms, and new output moves LastOutput
    // and starts the count again.
    if (now >= deadline || now - s.LastOutput >= quiet || s.ReaderDone) return;
    s.Changed.wait_until(lock, std::min(deadline, s.LastOutput + quiet));
  }
}

// Works in two steps: wait for the process to end, then for the reader to finish its output, so
// that the screen is complete on return. On a timeout in the first step nothing is killed; the
// program runs on until the destructor.
std::optional<ExitStatus> PtySession::WaitForExit(Duration timeout) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(s.Mu);
  while (!s.TryReap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The end of a process does not signal Changed by itself, so it is looked for again after at
    // most 5 ms.
    s.Changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + Duration{5}));
  }
  // Everything the program wrote is read once the reader meets the end; a
  // process the program left behind holding the terminal only delays this
  // to the deadline (at least two seconds).
  auto drain_deadline = std::max(deadline, std::chrono::steady_clock::now() + Duration{2000});
  // The result is not looked at: the status is known by now and is returned even when the output
  // did not come to its end in time.
  s.Changed.wait_until(lock, drain_deadline, [&] { return s.ReaderDone; });
  return s.Status;
}

// Although const, this may reap the program and close the terminal side. True does not mean that
// all output has reached the screen; WaitForExit waits for that.
bool PtySession::HasExited() const { return state_->TryReap(false); }

std::string PtySession::Row(int row) const {
  State& s = *state_;
  std::lock_guard lock(s.Mu);
  std::string out;
  // Rows count from 1 here and from 0 in libvterm. A row off the screen gives an empty string, the
  // same as a blank row.
  if (row < 1 || row > s.Options.Rows) return out;
  for (int col = 0; col < s.Options.Columns; ++col) {
    VTermScreenCell c{};
    vterm_screen_get_cell(s.Screen, VTermPos{row - 1, col}, &c);
    if (c.chars[0] == static_cast<uint32_t>(-1)) continue;  // right half of a wide character
    // An unwritten cell counts as a blank, so that text to its right keeps its column.
    if (c.chars[0] == 0) {
      out += ' ';
      continue;
    }
    // A cell can hold a letter with combining marks after it, so its characters are taken up to
    // the first zero.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
      AppendUtf8(out, c.chars[i]);
  }
  return StripTrailingBlanks(std::move(out));
}

std::string PtySession::ScreenText() const {
  // Held over the whole loop, with Row locking again inside, so that all rows come from the same
  // moment.
  std::lock_guard lock(state_->Mu);
  std::string out;
  for (int r = 1; r <= state_->Options.Rows; ++r) out += Row(r) + "\n";
  return out;
}

bool PtySession::ScreenContains(std::string_view text) const {
  // Rows are joined by a newline and have lost their trailing blanks, so text wrapped over two
  // rows is not found as one piece, nor is a blank at the end of a row.
  return ScreenText().find(text) != std::string::npos;
}

namespace {

int ColourIndex(VTermState* state, VTermColor c, int fallback) {
  // An index is returned as it is, even above 15; DosColour then passes it through unchanged.
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  if (!VTERM_COLOR_IS_RGB(&c)) return fallback;
  // A colour given as RGB: the nearest of the sixteen.
  int best = fallback;
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    VTermColor p;
    vterm_state_get_palette_color(state, i, &p);
    vterm_state_convert_color_to_rgb(state, &p);
    long dr = p.rgb.red - c.rgb.red, dg = p.rgb.green - c.rgb.green, db = p.rgb.blue - c.rgb.blue;
    long d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the lower index when two palette entries are equally near.
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// The terminal numbers red 1 and blue 4; the PC the other way round.
int DosColour(int ansi) {
  if (ansi < 0 || ansi > 15) return ansi;
  // Swaps bits 0 and 2 and keeps green (2) and brightness (8): 1 becomes 4, 3 becomes 6, and 12
  // becomes 8 | 1 = 9.
  return (ansi & 8) | ((ansi & 1) << 2) | (ansi & 2) | ((ansi & 4) >> 2);
}

}  // namespace

ScreenCell PtySession::Cell(int column, int row) const {
  State& s = *state_;
  std::lock_guard lock(s.Mu);
  ScreenCell out;
  // A position off the screen gives a default cell, not an error.
  if (row < 1 || row > s.Options.Rows || column < 1 || column > s.Options.Columns) return out;
  VTermScreenCell c{};
  vterm_screen_get_cell(s.Screen, VTermPos{row - 1, column - 1}, &c);
  out.Char = (c.chars[0] == 0 || c.chars[0] == static_cast<uint32_t>(-1)) ? U' ' : c.chars[0];
  out.Cp437 = Cp437FromUnicode(out.Char);
  out.DefaultFg = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
  out.DefaultBg = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
  VTermState* state = vterm_obtain_state(s.Vt);
  // The terminal's default colours are reported as 7 on 0, the PC's grey on black. DefaultFg and
  // DefaultBg tell them from the same colours set outright.
  out.Fg = out.DefaultFg ? 7 : ColourIndex(state, c.fg, 7);
  out.Bg = out.DefaultBg ? 0 : ColourIndex(state, c.bg, 0);
  out.Bold = c.attrs.bold;
  out.Blink = c.attrs.blink;
  out.Reverse = c.attrs.reverse;
  out.DosFg = DosColour(out.Fg);
  out.DosBg = DosColour(out.Bg);
  // Puts the PC attribute byte together, with three bits of background because the top bit is
  // blink. Terminal colours 11 on 1 become 14 on 4, which gives 0x4E. Bold and Reverse are not
  // worked in and have to be checked on their own.
  out.Attr = (out.Blink ? 0x80 : 0) | ((out.DosBg & 7) << 4) | (out.DosFg & 15);
  return out;
}

CursorPos PtySession::Cursor() const {
  std::lock_guard lock(state_->Mu);
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(state_->Vt), &pos);
  return CursorPos{pos.col + 1, pos.row + 1};
}

bool PtySession::CursorVisible() const {
  std::lock_guard lock(state_->Mu);
  return state_->CursorVisible;
}

int PtySession::Columns() const { return state_->Options.Columns; }
int PtySession::Rows() const { return state_->Options.Rows; }

std::string PtySession::Transcript() const {
  std::lock_guard lock(state_->Mu);
  return state_->Transcript;
}

int PtySession::CursorQueries() const {
  std::string t = Transcript();
  int n = 0;
  // Counts the requests the program sent, whether or not AnswerQueries let them be answered.
  for (size_t p = t.find("\x1b[6n"); p != std::string::npos; p = t.find("\x1b[6n", p + 1)) ++n;
  return n;
}

struct termios PtySession::TerminalSettings() const {
  State& s = *state_;
  std::lock_guard lock(s.Mu);
  // Slave is closed in the same locked step that sets Reaped, so the saved settings are used from
  // then on.
  if (s.Reaped) return s.FinalSettings;
  struct termios t {};
  tcgetattr(s.Slave, &t);
  return t;
}

// Runs the program to its end with files, pipes or memory for its streams, collecting both outputs
// side by side so that neither pipe fills up and blocks it. Input is used only when no StdinFile
// is given, and a stream sent to a file leaves its string in the result empty.
PlainRun RunWithoutTerminal(const LaunchOptions& options, std::string_view input,
                            Duration timeout) {
  Redirects redirects;
  OpenRedirects(options, redirects);
  if (redirects.In < 0) {
    // Input as a file in memory: the program may stop reading early without
    // the harness meeting a broken pipe.
    redirects.In = memfd_create("harness-input", MFD_CLOEXEC);
    if (redirects.In < 0) throw std::runtime_error("memfd_create failed");
    for (std::string_view rest = input; !rest.empty();) {
      ssize_t w = write(redirects.In, rest.data(), rest.size());
      if (w <= 0) throw std::runtime_error("cannot write the input");
      rest.remove_prefix(static_cast<size_t>(w));
    }
    // The child shares the file position, so without going back to the start it would find the end
    // of the input at once.
    lseek(redirects.In, 0, SEEK_SET);
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (redirects.Out < 0) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Redirects now owns the write end, so the error paths below close only the read end
    // themselves.
    redirects.Out = out_pipe[1];
  }
  if (redirects.Err < 0) {
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      CloseFd(out_pipe[0]);
      throw std::runtime_error("pipe2 failed");
    }
    redirects.Err = err_pipe[1];
  }
  ExecImage img = BuildExecImage(options);
  pid_t pid = fork();
  if (pid < 0) {
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    setsid();  // no controlling terminal
    ExecChild(img, options, redirects.In, redirects.Out, redirects.Err);
  }
  // The harness must give up its own write ends, or the pipes would not reach their end and the
  // loop would run until the deadline.
  CloseFd(redirects.Out);
  CloseFd(redirects.Err);

  PlainRun result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool reaped = false;
  int st = 0;
  for (;;) {
    if (!reaped && waitpid(pid, &st, WNOHANG) == pid) reaped = true;
    // Both the exit and the end of both pipes are needed, since output can still be in a pipe
    // after the program is gone. A stream that went to a file has -1 here from the start.
    if (reaped && out_pipe[0] < 0 && err_pipe[0] < 0) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // If the program has ended and only a process it left behind holds a pipe open, the loop
      // stops here without counting as a timeout.
      if (!reaped) {
        result.TimedOut = true;
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        reaped = true;
      }
      break;
    }
    // poll skips entries with a negative descriptor, so closed streams can stay in the array.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Capped at 20 ms because the program's end does not wake poll. The added 1 keeps the last
    // fraction of a millisecond from becoming a busy loop of zero waits.
    int wait_ms = static_cast<int>(
        std::min<long>(20, std::chrono::duration_cast<Duration>(deadline - now).count() + 1));
    poll(fds, 2, wait_ms);
    std::pair<int*, std::string*> streams[2] = {{&out_pipe[0], &result.Stdout},
                                                {&err_pipe[0], &result.Stderr}};
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so the read below returns 0 and the stream is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(*streams[i].first, buf, sizeof buf);
      if (n > 0) {
        streams[i].second->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        CloseFd(*streams[i].first);
      }
    }
  }
  CloseFd(out_pipe[0]);
  CloseFd(err_pipe[0]);
  result.Status = DecodeWaitStatus(st);
  return result;
}

LaunchOptions RunOnDriveC(std::string program, const std::filesystem::path& dir,
                          std::vector<std::string> args) {
  LaunchOptions o;
  o.Program = std::move(program);
  o.Args = std::move(args);
  o.WorkingDir = dir;
  // Makes the directory drive C for the program as well as its working directory; for /tmp/x the
  // value is C=/tmp/x. A caller that needs more variables should add to Env, since replacing it
  // loses the drive.
  o.Env = {{"ZELTRA_DRIVES", "C=" + dir.string()}};
  return o;
}

bool WaitUntilStopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace zeltra::testing
