// The status line of a long copy and the read-only question's window in a
// terminal that lays its lines out again for a new width (tmux; VTE does the
// same): a line cut by a narrower window takes several rows there, the cursor
// on one of them, and a wider one joins them again. The program runs in a
// tmux of its own (a server on a socket in the test's directory), and the
// screen is read with capture-pane. Skipped without tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_times.h"
#include "support/held_copy.h"
#include "support/pty_harness.h"
#include "support/question_window.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr uintmax_t FileSize = uintmax_t{512} << 20;

// What a shell command writes on its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

bool HaveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

class Tmux {
 public:
  explicit Tmux(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {
    std::ofstream(dir / "tmux.conf") << "set -g remain-on-exit on\nset -g status off\n";
    conf_ = (dir / "tmux.conf").string();
  }
  ~Tmux() { Do("kill-server"); }
  // A command whose output is wanted; Do for the others (the server that a
  // command starts must not hold the pipe that output is read from).
  std::string Run(const std::string& args) const { return Output(Command(args)); }
  void Do(const std::string& args) const {
    [[maybe_unused]] const int status = std::system((Command(args) + " >/dev/null").c_str());
  }
  // The rows the pane shows, without the blanks at their ends.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    const std::string text = Run("capture-pane -p");
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      rows.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
      at = end + 1;
    }
    return rows;
  }
  // The screen with the rows that scrolled off it, lines that the terminal
  // wrapped joined again, without the blanks at their ends.
  std::string Screen() const {
    std::string out;
    const std::string text = Run("capture-pane -p -J -S -");
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
      at = end + 1;
    }
    return out;
  }

 private:
  std::string Command(const std::string& args) const {
    return "tmux -S '" + socket_ + "' -f '" + conf_ + "' " + args + " 2>/dev/null";
  }
  std::string socket_;
  std::string conf_;
};

// A window made narrower while the line shows: the old line, re-wrapped on
// two rows, is erased whole before the line is drawn for the new width, so
// that once the file is done nothing of the line is left anywhere.
TEST(RewrappingTerminal, ANarrowerWindowLeavesNothingOfTheOldLine) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  dir.MakeDir("src");
  dir.MakeDir("dst");
  if (!dir.HasFreeSpace(2 * FileSize)) GTEST_SKIP() << "not enough free space";
  WriteFilledFile(dir / "src/big.dat", FileSize);
  std::ofstream(dir / "run.sh") << "cd '" << dir.Path().string()
                                << "'\nenv ZELTRA_DRIVES='C=" << dir.Path().string()
                                << "' LC_ALL=C.UTF-8 '" << ZELTRA_BINARY
                                << "' 'C:\\SRC' 'C:\\DST'\n";
  Tmux tmux(dir.Path());
  tmux.Do("new-session -d -x 80 -y 24 \"sh '" + (dir / "run.sh").string() + "'\"");
  // The program runs under a shell: tmux would continue a child of its own
  // that is stopped.
  const std::string shell = tmux.Run("display -p '#{pane_pid}'");
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream children("/proc/" + std::to_string(std::atoi(shell.c_str())) + "/task/" +
                           std::to_string(std::atoi(shell.c_str())) + "/children");
    if (!(children >> pid)) pid = 0;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0);
  // Held as HoldDuringTheCopy holds it, but left stopped.
  while (BytesRead(pid) >= 0 && BytesRead(pid) < ReadBeforeHold) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGSTOP);
  ASSERT_GE(BytesRead(pid), 0) << "the copy ended before it could be held";
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // The line is drawn at the first block after the hold: the program is
  // let on a moment at a time until the terminal shows it.
  std::string shown;
  while (BytesRead(pid) >= 0) {
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    kill(pid, SIGSTOP);
    shown = tmux.Run("capture-pane -p");
    if (shown.find("Copying BIG.DAT: ") != std::string::npos) break;
  }
  if (shown.find("Copying BIG.DAT: ") == std::string::npos) {
    kill(pid, SIGCONT);
    GTEST_SKIP() << "the copy ended before its line was seen:\n" << shown;
  }
  ASSERT_NE(shown.find(" of 536,870,912 bytes ("), std::string::npos) << shown;
  tmux.Do("resize-window -x 40 -y 24");
  kill(pid, SIGCONT);
  for (int i = 0; i < 600 && tmux.Run("display -p '#{pane_dead}'") != "1\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(tmux.Run("display -p '#{pane_dead_status}'"), "0\n") << tmux.Screen();
  EXPECT_EQ(fs::file_size(dir / "dst/big.dat"), FileSize);
  const std::string screen = tmux.Screen();
  EXPECT_EQ(screen.find("Copying"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("bytes ("), std::string::npos) << screen;
  EXPECT_NE(screen.find("  C:\\SRC\\BIG.DAT ==> C:\\DST\\BIG.DAT\n"), std::string::npos) << screen;
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// A window resized while the read-only question is open, below the long
// lines a command before left on the screen: each size re-wraps the lines
// with the window's rows among them, and the screen then shows the window
// whole, as far as the width lets, and nothing of it where the terminal
// moved its old rows. It still takes its answer, and the run ends as it
// would have.
TEST(RewrappingTerminal, AResizeShowsTheOpenQuestionWholeAndNothingWhereItWas) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  const time_t t = LocalTime(2024, 5, 10);
  SetMTime(dir.WriteFile("src/a.txt", "new"), t);
  SetMTime(dir.WriteFile("dst/a.txt", "old"), t - 3600);
  ASSERT_EQ(chmod((dir / "dst/a.txt").c_str(), 0444), 0);
  std::string before;
  for (int i = 1; i <= 30; ++i) {
    before += "earlier line " + std::to_string(i) + std::string(68, '.') + "end\n";
  }
  dir.WriteFile("before.txt", before);
  std::ofstream(dir / "run.sh") << "cd '" << dir.Path().string() << "'\ncat before.txt\n"
                                << "env ZELTRA_DRIVES='C=" << dir.Path().string()
                                << "' LC_ALL=C.UTF-8 '" << ZELTRA_BINARY
                                << "' /O 'C:\\SRC' 'C:\\DST'\n";
  Tmux tmux(dir.Path());
  tmux.Do("new-session -d -x 80 -y 25 \"sh '" + (dir / "run.sh").string() + "'\"");
  auto waitFor = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const struct {
    int Columns;
    int Rows;
  } sizes[] = {{80, 25}, {40, 12}, {100, 30}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.Columns) + "x" + std::to_string(size.Rows));
    if (size.Columns != 80) {
      tmux.Do("resize-window -x " + std::to_string(size.Columns) + " -y " +
              std::to_string(size.Rows));
    }
    std::vector<std::string> rows;
    EXPECT_TRUE(waitFor([&] {
      rows = tmux.Rows();
      return static_cast<int>(rows.size()) == size.Rows &&
             ShowsWindowAlone(rows, static_cast<size_t>(size.Columns));
    })) << Joined(rows);
  }
  tmux.Do("send-keys y");
  ASSERT_TRUE(waitFor([&] { return tmux.Run("display -p '#{pane_dead}'") == "1\n"; }))
      << Joined(tmux.Rows());
  EXPECT_EQ(tmux.Run("display -p '#{pane_dead_status}'"), "0\n");
  EXPECT_EQ(TempDir::ReadFile(dir / "dst/a.txt"), "new");
  const std::vector<std::string> rows = tmux.Rows();
  const std::string screen = Joined(rows);
  EXPECT_EQ(Count(tmux.Screen(), "  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\n"), 1u) << tmux.Screen();
  EXPECT_NE(screen.find("  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\n"), std::string::npos) << screen;
  for (const char* piece : {"\u2550", "\u2502", "Overwrite", "(Y/N)"}) {
    EXPECT_EQ(screen.find(piece), std::string::npos) << piece << "\n" << screen;
  }
}

}  // namespace
}  // namespace zeltra::testing
