// A signal that ends the program while a file is being written removes that
// file, and only that file: a partly written copy must never stay behind with
// a date that makes it look up to date.
#include "dos/host/unfinished.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "dos/host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

struct ChildEnd {
  bool Signaled = false;
  int Signal = 0;
};

// Runs Body in a child process; Body ends by sending itself a signal while
// its files are still open.
template <typename Body>
ChildEnd RunChildUntilSignal(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);  // not reached when the signal ends the process
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

std::unique_ptr<DosServices> DosOn(const TempDir& dir) {
  HostDosOptions options;
  options.DrivesSpec = "C=" + dir.Path().string();
  options.WorkingDirectory = dir.Path().string();
  std::string error;
  return CreateHostDos(options, error);
}

TEST(UnfinishedFiles, SignalRemovesTheFileBeingWrittenAndKeepsClosedOnes) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    TempDir dir;
    dir.WriteFile("old.txt", "the old contents");
    const ChildEnd end = RunChildUntilSignal([&] {
      auto dos = DosOn(dir);
      const FileHandle done = dos->Create("C:\\DONE.TXT");
      const uint8_t data[] = "complete";
      dos->Write(done, data, sizeof data);
      dos->Close(done);
      // An existing target is truncated and rewritten in place.
      const FileHandle part = dos->Create("C:\\OLD.TXT");
      dos->Write(part, data, 3);
      const FileHandle fresh = dos->Create("C:\\NEW.TXT");
      dos->Write(fresh, data, 3);
      kill(getpid(), sig);
    });
    EXPECT_TRUE(end.Signaled) << "signal " << sig;
    EXPECT_EQ(end.Signal, sig) << "the signal still ends the process";
    EXPECT_TRUE(std::filesystem::exists(dir / "DONE.TXT")) << "signal " << sig;
    EXPECT_FALSE(std::filesystem::exists(dir / "old.txt")) << "signal " << sig;
    EXPECT_FALSE(std::filesystem::exists(dir / "NEW.TXT")) << "signal " << sig;
  }
}

TEST(UnfinishedFiles, TheHandlerThatWasThereBeforeStillRuns) {
  TempDir dir;
  const std::filesystem::path marker = dir / "marker";
  const ChildEnd end = RunChildUntilSignal([&] {
    // Stands for the terminal's restore, installed before the first file.
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      // Only async-signal-safe calls: leave a mark, then end as by default.
      const int fd = ::open("marker", O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) ::close(fd);
      signal(sig, SIG_DFL);
      raise(sig);
    };
    sigaction(SIGTERM, &sa, nullptr);
    if (chdir(dir.Path().c_str()) != 0) _exit(98);
    auto dos = DosOn(dir);
    const FileHandle part = dos->Create("C:\\PART.TXT");
    const uint8_t data[] = "abc";
    dos->Write(part, data, 3);
    kill(getpid(), SIGTERM);
  });
  EXPECT_TRUE(end.Signaled);
  EXPECT_EQ(end.Signal, SIGTERM);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(dir / "PART.TXT"));
}

TEST(UnfinishedFiles, ClosingOrDroppingTheServicesFinishesTheFile) {
  TempDir dir;
  const int before = UnfinishedCount();
  {
    auto dos = DosOn(dir);
    const FileHandle a = dos->Create("C:\\A.TXT");
    dos->Create("C:\\B.TXT");
    EXPECT_EQ(UnfinishedCount(), before + 2);
    dos->Close(a);
    EXPECT_EQ(UnfinishedCount(), before + 1);
  }
  EXPECT_EQ(UnfinishedCount(), before);
}

}  // namespace
}  // namespace zeltra
