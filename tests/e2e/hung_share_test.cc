// A run that copies from a network share whose server stops answering: the
// run's thread waits in the kernel for data that never comes, where no
// signal handler of its runs. SIGTERM, SIGHUP and SIGINT from outside still
// give the terminal back and end the process, and the target never takes
// its name. The share is sshfs on the loopback address, made to hang by
// stopping the server's processes; skipped where sshd, sshfs or FUSE are missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/held_copy.h"
#include "support/loopback_share.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

// What each thread of the process waits for in the kernel (its wchan).
std::vector<std::string> KernelWaits(pid_t pid) {
  std::vector<std::string> waits;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "wchan");
    waits.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return waits;
}

// Whether a thread waits for an answer to a request that the file system's
// own program has taken: the kernel holds it there until the answer comes,
// even a process that is ending.
bool HeldForAnAnswer(pid_t pid) {
  for (const std::string& wait : KernelWaits(pid)) {
    if (wait.find("request_wait_answer") != std::string::npos) return true;
  }
  return false;
}

// Waits until the process has read nothing for a while (it waits for the
// share); false when it ended or the deadline passed first.
bool Stalls(PtySession& s, std::chrono::steady_clock::time_point deadline) {
  int64_t last = -1;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline && !s.HasExited()) {
    const int64_t read = BytesRead(s.Pid());
    const auto now = std::chrono::steady_clock::now();
    if (read != last) {
      last = read;
      since = now;
    } else if (now - since > std::chrono::milliseconds(300)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits until the terminal's settings are back (echo, line editing).
bool TerminalGivenBack(PtySession& s, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if ((s.TerminalSettings().c_lflag & (ECHO | ICANON)) == tcflag_t{ECHO | ICANON}) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The share's server stopped for the life of the object, continued after.
class StoppedServer {
 public:
  explicit StoppedServer(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (const pid_t pid : pids_) kill(pid, SIGSTOP);
  }
  ~StoppedServer() {
    for (const pid_t pid : pids_) kill(pid, SIGCONT);
  }
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;

 private:
  std::vector<pid_t> pids_;
};

TEST(ACopyFromAShareThatHangs, EndsBySignalWithTheTerminalGivenBack) {
  TempDir dir;
  const uintmax_t size = uintmax_t{256} << 20;
  if (!dir.HasFreeSpace(4 * size)) GTEST_SKIP() << "needs 1 GiB free";
  LoopbackShare share(dir.Path());
  if (!share.Ok()) GTEST_SKIP() << "no sshfs share on the loopback address: " << share.Error;
  dir.MakeDir("DST");

  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    // A source of its own for each run: one that an earlier run read would
    // come from the page cache, without waiting for the share.
    const std::string source = "SRC" + std::to_string(sig);
    fs::create_directories(share.Remote / source);
    WriteFilledFile(share.Remote / source / "BIG.DAT", size);
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"C:\\" + source + "\\*.*", "D:\\"};
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=ro:" + share.Mount.string() + ";D=" + (dir / "DST").string()}};
    o.StdoutFile = dir / "out.txt";
    PtySession s(o);

    // Under way, then the share stops answering.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !s.HasExited() &&
           BytesRead(s.Pid()) < ReadBeforeHold) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<pid_t> server = share.ServerPids();
    if (server.empty()) GTEST_SKIP() << "the share's server processes are not found";
    std::optional<StoppedServer> stopped;
    stopped.emplace(server);
    if (!Stalls(s, deadline)) GTEST_SKIP() << "the copy never waited for the stopped share";
    const bool held = HeldForAnAnswer(s.Pid());

    s.SendSignal(sig);
    // Bounds much longer than the run's grace period, and much shorter
    // than forever.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EXPECT_TRUE(TerminalGivenBack(s, bound)) << "the terminal stays raw";
    // A read waiting for its pages ends with the process; a request that
    // the file system's program holds keeps the ending process until the
    // server answers again.
    std::optional<ExitStatus> st =
        s.WaitForExit(held ? std::chrono::milliseconds(0) : std::chrono::seconds(10));
    if (!held) {
      EXPECT_TRUE(st) << "the run still waits for the share";
    }
    stopped.reset();
    if (!st) st = s.WaitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Exited);
    EXPECT_EQ(st->Signal, sig);
    EXPECT_FALSE(fs::exists(dir / "DST/BIG.DAT")) << "a partial copy took the name";
  }
}

}  // namespace
}  // namespace zeltra::testing
