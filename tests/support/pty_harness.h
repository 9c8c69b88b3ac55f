// Runs a program under a fresh pseudo-terminal and lets a test read the screen
// it draws and type keys into it, as a user at an 80x25 terminal would.
//
// Everything the program writes to the terminal is fed into a libvterm screen
// by a reader thread, which also answers the terminal's queries (the cursor
// position report above all) at once, whatever the test is doing. Waits poll
// the screen until a condition holds or a generous timeout passes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltra::testing {

using Duration = std::chrono::milliseconds;
inline constexpr Duration kDefaultTimeout{10000};

struct LaunchOptions {
  std::string Program;               // path of the executable
  std::vector<std::string> Args;     // argv[1..]
  std::filesystem::path WorkingDir;  // empty: the test's own
  // Added to (or replacing in) the test's environment; TERM defaults to
  // xterm and LC_ALL to C.UTF-8, and an inherited NO_COLOR is dropped.
  std::vector<std::pair<std::string, std::string>> Env;
  // Unset: the terminal (or, without a terminal, a captured pipe).
  // A path such as "/dev/null" or a file, created or truncated.
  std::optional<std::filesystem::path> StdoutFile;
  std::optional<std::filesystem::path> StdinFile;
  std::optional<std::filesystem::path> StderrFile;
  int Columns = 80;
  int Rows = 25;
  // False: the terminal stays silent (no cursor report), like a terminal
  // that does not understand the query.
  bool AnswerQueries = true;
};

// A run of Program with Args whose working directory is Dir, which drive C:
// maps.
LaunchOptions RunOnDriveC(std::string program, const std::filesystem::path& dir,
                          std::vector<std::string> args);

struct ExitStatus {
  bool Exited = false;  // ended by exit(); Code is valid
  int Code = -1;
  int Signal = 0;  // the signal that killed it, when !Exited
};

// One character cell of the screen.
struct ScreenCell {
  char32_t Char = U' ';  // blank for a cell never written
  int Cp437 = 0x20;      // its code page 437 byte, -1 when it has none
  // Colours in the terminal's own numbering (SGR 30-37 are 0-7, 90-97 are
  // 8-15: 1 is red, 4 is blue); the default foreground counts as 7, the
  // default background as 0.
  int Fg = 7;
  int Bg = 0;
  // The same colours in the PC's numbering (1 blue, 4 red, 6 brown, 14
  // yellow), and the attribute byte they make: blink in bit 7, background
  // in bits 4-6, foreground in bits 0-3.
  int DosFg = 7;
  int DosBg = 0;
  int Attr = 0x07;
  bool DefaultFg = true;
  bool DefaultBg = true;
  bool Bold = false;
  bool Blink = false;
  bool Reverse = false;
};

struct CursorPos {
  int Column = 1;  // 1-based
  int Row = 1;     // 1-based
  bool operator==(const CursorPos&) const = default;
};

// The bytes keys send on an xterm-compatible terminal.
namespace keys {
inline constexpr std::string_view kEsc = "\x1b";
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kBackspace = "\x7f";
inline constexpr std::string_view kTab = "\t";
inline constexpr std::string_view kCtrlC = "\x03";
inline constexpr std::string_view kUp = "\x1b[A";
inline constexpr std::string_view kDown = "\x1b[B";
inline constexpr std::string_view kRight = "\x1b[C";
inline constexpr std::string_view kLeft = "\x1b[D";
inline constexpr std::string_view kHome = "\x1b[H";
inline constexpr std::string_view kEnd = "\x1b[F";
inline constexpr std::string_view kInsert = "\x1b[2~";
inline constexpr std::string_view kDelete = "\x1b[3~";
inline constexpr std::string_view kPageUp = "\x1b[5~";
inline constexpr std::string_view kPageDown = "\x1b[6~";
// F1 to F12 (F1-F4 as "ESC O P".."ESC O S", the rest as "ESC [ nn ~").
std::string FKey(int n);
}  // namespace keys

// The code page 437 byte shown as this character, -1 when there is none.
int Cp437FromUnicode(char32_t c);

// How many times What stands in Text (a run's output), overlaps counted.
size_t Count(const std::string& text, const std::string& what);

class PtySession {
 public:
  // Starts the program; throws std::runtime_error when it cannot.
  explicit PtySession(LaunchOptions options);
  // Kills the program if it still runs and reaps it.
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pid_t Pid() const;

  // Sends bytes as typed at the keyboard.
  void Type(std::string_view bytes);
  // Gives the terminal another size, as a person resizing the window: the
  // screen keeps what libvterm keeps of it, and the program gets SIGWINCH.
  void Resize(int columns, int rows);
  void SendSignal(int sig);

  // True once the screen shows Text anywhere (rows joined by '\n', trailing
  // blanks of each row removed). The failure message holds the screen.
  ::testing::AssertionResult WaitForText(std::string_view text, Duration timeout = kDefaultTimeout);
  // True once Done() holds; Done is called with the screen locked, so it may
  // use the screen accessors below.
  ::testing::AssertionResult WaitUntil(const std::function<bool()>& done,
                                       Duration timeout = kDefaultTimeout);
  // Waits until the program has written nothing for Quiet (or Timeout passes).
  // For checking that something did NOT appear; never needed for correctness.
  void WaitForQuiet(Duration quiet = Duration{300}, Duration timeout = kDefaultTimeout);

  // Reaps the program and reads all it wrote before it ended. Empty on
  // timeout (the program keeps running).
  std::optional<ExitStatus> WaitForExit(Duration timeout = kDefaultTimeout);
  bool HasExited() const;

  // Screen accessors; rows and columns are 1-based.
  std::string Row(int row) const;  // UTF-8, trailing blanks removed
  std::string ScreenText() const;  // all rows, each followed by '\n'
  bool ScreenContains(std::string_view text) const;
  ScreenCell Cell(int column, int row) const;
  CursorPos Cursor() const;
  bool CursorVisible() const;
  int Columns() const;
  int Rows() const;

  // Every byte the program wrote to the terminal, escape sequences included.
  std::string Transcript() const;
  // How often the program asked for the cursor position (ESC [ 6 n).
  int CursorQueries() const;

  // The terminal's settings: live while the program runs, as the program
  // left them once it has ended.
  struct termios TerminalSettings() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs a program without any terminal: a new session with no controlling
// terminal (opening /dev/tty fails), standard input from StdinFile or Input,
// standard output and error captured unless redirected to files.
struct PlainRun {
  ExitStatus Status;
  bool TimedOut = false;  // killed after the timeout
  std::string Stdout;
  std::string Stderr;
};
PlainRun RunWithoutTerminal(const LaunchOptions& options, std::string_view input = {},
                            Duration timeout = kDefaultTimeout);

// Waits until process Pid has stopped itself (a test build's stop hook, a
// SIGSTOP); false when it ended or did not stop within ten seconds.
bool WaitUntilStopped(pid_t pid);

}  // namespace zeltra::testing
