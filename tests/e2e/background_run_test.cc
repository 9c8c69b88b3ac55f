// The real program as a job of an interactive shell under a pseudo-terminal:
// started in the background it runs to its end as a run without a terminal
// (never stopped for touching the terminal), and a run stopped and sent on
// with fg or bg keeps working; the shell's terminal settings are the same
// before and after every one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

// C:\SRC holds A.TXT and B.TXT; C:\DST an older A.TXT, so that a run without
// /O asks about it.
struct ShellTree {
  TempDir Dir;
  ShellTree() {
    SetMTime(Dir.WriteFile("src/a.txt", "new a"), T);
    SetMTime(Dir.WriteFile("src/b.txt", "new b"), T);
    SetMTime(Dir.WriteFile("dst/a.txt", "old a"), T - 3600);
  }
  std::string Dst(const char* name) const {
    const fs::path p = Dir / (std::string("dst/") + name);
    return fs::exists(p) ? TempDir::ReadFile(p) : std::string("(missing)");
  }
  // The command line of a run, as typed at the shell.
  std::string Command(const std::string& switches) const {
    return std::string(ZELTRA_BINARY) + " 'C:\\SRC' 'C:\\DST'" + switches;
  }
};

// An interactive bash (job control on) in the tree, its settings saved.
struct Shell {
  explicit Shell(const ShellTree& tree) : session(Options(tree)) {
    Say("stty -g > before.stty; echo saved-$((6*7))");
    EXPECT_TRUE(session.WaitForText("saved-42"));
  }
  static LaunchOptions Options(const ShellTree& tree) {
    LaunchOptions o;
    o.Program = "/bin/bash";
    o.Args = {"--norc", "--noprofile", "-i"};
    o.WorkingDir = tree.Dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=" + tree.Dir.Path().string()},
             {"PS1", "$ "},
             {"HISTFILE", "/dev/null"}};
    return o;
  }
  void Say(const std::string& line) { session.Type(line + "\r"); }
  // The job's status as the shell's $? gives it, once it has ended (keys
  // typed while it runs would be the run's).
  ::testing::AssertionResult Status(const std::string& expected) {
    for (int i = 0; i < 6000 && Job() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Say("echo \"status=$?.\"");
    return session.WaitForText("status=" + expected + ".", std::chrono::seconds(30));
  }
  ::testing::AssertionResult SettingsAsBefore() {
    Say("stty -g | cmp -s - before.stty && echo settings-same || echo settings-changed");
    return session.WaitUntil([&] {
      return session.ScreenContains("settings-same") || session.ScreenContains("settings-changed");
    });
  }
  // The shell's only child, the job it runs; -1 when there is none.
  pid_t Job() const {
    std::ifstream children("/proc/" + std::to_string(session.Pid()) + "/task/" +
                           std::to_string(session.Pid()) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
  }
  pid_t WaitForJob() const {
    for (int i = 0; i < 2000; ++i) {
      if (const pid_t pid = Job(); pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  PtySession session;
};

TEST(BackgroundRun, StartedInTheBackgroundItFinishes) {
  struct Case {
    const char* Label;
    const char* Switches;
    const char* Status;
    const char* Shows;  // on the terminal (standard error), or ""
    const char* A;
    const char* B;
  };
  const Case cases[] = {
      {"a listing", " /R /O", "0", "Report only:   C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT", "old a",
       "(missing)"},
      {"a copy", " /O", "0", "  C:\\SRC\\B.TXT ==> C:\\DST\\B.TXT", "new a", "new b"},
      // A question has nobody to answer it: the run ends as without a
      // terminal, and says why.
      {"a question", "", "23", "no terminal to answer the question", "old a", "(missing)"},
  };
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "needs bash";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    ShellTree tree;
    Shell shell(tree);
    shell.Say(tree.Command(c.Switches) + " & wait $!");
    EXPECT_TRUE(shell.Status(c.Status)) << shell.session.ScreenText();
    EXPECT_TRUE(shell.session.ScreenContains(c.Shows)) << shell.session.ScreenText();
    EXPECT_FALSE(shell.session.ScreenContains("Stopped")) << shell.session.ScreenText();
    EXPECT_TRUE(shell.SettingsAsBefore());
    EXPECT_TRUE(shell.session.ScreenContains("settings-same")) << shell.session.ScreenText();
    EXPECT_EQ(tree.Dst("a.txt"), c.A);
    EXPECT_EQ(tree.Dst("b.txt"), c.B);
  }
}

TEST(BackgroundRun, StoppedAndSentOnWithFgOrBgItKeepsWorking) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "needs bash";
  for (const bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "fg" : "bg");
    ShellTree tree;
    Shell shell(tree);
    shell.Say(tree.Command(""));
    ASSERT_TRUE(shell.session.WaitForText("Overwrite? (Y/N)"));
    const pid_t job = shell.WaitForJob();
    ASSERT_GT(job, 0);
    ASSERT_EQ(kill(job, SIGTSTP), 0);
    ASSERT_TRUE(shell.session.WaitForText("Stopped")) << shell.session.ScreenText();
    if (foreground) {
      // Back in the foreground the question is still waiting for its key.
      shell.Say("fg");
      shell.session.WaitForQuiet();
      shell.session.Type("y");
      EXPECT_TRUE(shell.Status("0")) << shell.session.ScreenText();
      EXPECT_EQ(tree.Dst("a.txt"), "new a");
      EXPECT_EQ(tree.Dst("b.txt"), "new b");
    } else {
      // In the background nobody can answer: the run ends as without a
      // terminal.
      shell.Say("bg; wait $!");
      EXPECT_TRUE(shell.Status("23")) << shell.session.ScreenText();
      EXPECT_TRUE(shell.session.ScreenContains("no terminal to answer the question"))
          << shell.session.ScreenText();
      // What it writes from then on comes as plain text, as without a
      // terminal.
      EXPECT_TRUE(shell.session.ScreenContains("Esc - program terminated."))
          << shell.session.ScreenText();
      EXPECT_EQ(tree.Dst("a.txt"), "old a");
    }
    EXPECT_TRUE(shell.SettingsAsBefore());
    EXPECT_TRUE(shell.session.ScreenContains("settings-same")) << shell.session.ScreenText();
  }
}

}  // namespace
}  // namespace zeltra::testing
