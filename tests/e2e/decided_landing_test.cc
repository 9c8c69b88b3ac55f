// A copy replaces only what the run decided on. A name the destination's
// listing showed free is taken only while it is free; a file the run decided
// to replace is replaced only while it is still that file. Whatever someone
// else put there meanwhile stays, and the file counts as failed: its Error
// line, the reason on standard error, status 23. A copy that lands dated
// at the oldest DOS date gets its real date only while nobody else wrote to
// it, and another run takes such a copy for what it will be.
//
// The moments are held, not timed: a run waits at its question, at a full
// output pipe, or is stopped in the middle of a long copy.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_times.h"
#include "support/held_copy.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr time_t Base = 1600000000;

LaunchOptions RunOf(const TempDir& dir, std::vector<std::string> args,
                    const std::string& threads = "") {
  LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir / "c", std::move(args));
  o.StderrFile = dir / "stderr.txt";
  if (!threads.empty()) o.Env.emplace_back("ZELTRA_COPY_THREADS", threads);
  return o;
}

time_t MTimeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

void Append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

// Puts a file of Text dated Date in the place of P in one step, as a
// program that writes a file aside and renames it does.
void PutInPlace(const fs::path& p, const std::string& text, time_t date) {
  const fs::path aside = p.parent_path() / "aside.tmp";
  std::ofstream(aside, std::ios::binary) << text;
  SetMTime(aside, date);
  fs::rename(aside, p);
}

bool HasPendingDate(const fs::path& p) {
  return getxattr(p.c_str(), "user.zeltra.mtime", nullptr, 0) >= 0;
}

// Waits until Pid's main thread waits in the system call Syscall.
bool WaitUntilBlocked(pid_t pid, int syscall) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (!in) return false;  // gone
    // "running" while it runs, else the number of the call it waits in.
    std::string nr;
    if (in >> nr && nr == std::to_string(syscall)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Standard output into a pipe that is full but for one byte: the run's
// first line (the blank one before the walk) goes in, and the next waits
// until the test reads.
class FullPipe {
 public:
  explicit FullPipe(const fs::path& at) : path_(at) {
    if (mkfifo(at.c_str(), 0600) != 0) return;
    fd_ = open(at.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int size = fcntl(fd_, F_GETPIPE_SZ);
    const std::string fill(static_cast<size_t>(size - 1), 'x');
    filled_ = write(fd_, fill.data(), fill.size()) == static_cast<ssize_t>(fill.size());
  }
  ~FullPipe() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return filled_; }
  const fs::path& Path() const { return path_; }
  // Everything in the pipe from the filling on, less the filling.
  std::string Drain() {
    char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
      text_.append(buf, static_cast<size_t>(n));
    const size_t filling = text_.find_first_not_of('x');
    return filling == std::string::npos ? std::string() : text_.substr(filling);
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool filled_ = false;
  std::string text_;
};

// Something that happens in the destination while the run waits at the
// question about A.TXT, and what the run must make of it.
struct WhileAsked {
  std::string Name;
  std::function<void(const fs::path& dst)> Change;
  std::string Failed;  // the file that fails
  std::string Reason;  // what its reason says
  std::string Kept;    // its content afterwards
};

TEST(DecidedLanding, WhatChangesWhileTheRunAsksIsKept) {
  const std::vector<WhileAsked> cases = {
      {"a file made under a name the run found free, newer than its source",
       [](const fs::path& dst) {
         std::ofstream(dst / "B.TXT", std::ios::binary) << "theirs";
         SetMTime(dst / "B.TXT", Base + 100);
       },
       "B.TXT", "it was made by someone else since the run found the name free; it is kept",
       "theirs"},
      {"the file asked about, put in its place by another program",
       [](const fs::path& dst) { PutInPlace(dst / "A.TXT", "theirs", Base - 50); }, "A.TXT",
       "it was replaced by another file since the run decided to replace it; it is kept", "theirs"},
      {"the file asked about, written to in place",
       [](const fs::path& dst) { Append(dst / "A.TXT", " and more"); }, "A.TXT",
       "it changed its size since the run decided to replace it; it is kept", "old a and more"},
  };
  for (const WhileAsked& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    SetMTime(dir.WriteFile("c/S/A.TXT", "new a"), Base + 10);
    SetMTime(dir.WriteFile("c/S/B.TXT", "new b"), Base + 10);
    SetMTime(dir.WriteFile("c/D/A.TXT", "old a"), Base);
    PtySession s(RunOf(dir, {"C:\\S", "C:\\D"}));
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    c.Change(dir / "c/D");
    s.Type("Y");
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st && st->Exited);
    EXPECT_EQ(st->Code, 23) << s.ScreenText();
    EXPECT_TRUE(s.ScreenContains("Error (245) on file C:\\S\\" + c.Failed + ", copy aborted."))
        << s.ScreenText();
    const std::string err = TempDir::ReadFile(dir / "stderr.txt");
    EXPECT_NE(
        err.find("zeltra: cannot create " + (dir / "c/D" / c.Failed).string() + ": " + c.Reason),
        std::string::npos)
        << err;
    EXPECT_EQ(TempDir::ReadFile(dir / "c/D" / c.Failed), c.Kept);
    const std::string other = c.Failed == "A.TXT" ? "B.TXT" : "A.TXT";
    EXPECT_EQ(TempDir::ReadFile(dir / "c/D" / other), other == "A.TXT" ? "new a" : "new b");
    EXPECT_EQ(fs::exists(dir / "c/D/aside.tmp"), false);
  }
}

// With /N nothing is asked: the run waits at its output after the first
// copy while another program makes the second file.
TEST(DecidedLanding, WithNewOnlyAFileAnotherProgramMadeIsKept) {
  for (const std::string threads : {"0", "4"}) {
    SCOPED_TRACE(threads + " copy threads");
    TempDir dir;
    for (const char* name : {"A.TXT", "B.TXT", "C.TXT"})
      SetMTime(dir.WriteFile(std::string("c/S/") + name, std::string("new ") + name), Base + 10);
    fs::create_directories(dir / "c/D");
    FullPipe out(dir / "out.fifo");
    ASSERT_TRUE(out.Ok());
    LaunchOptions o = RunOf(dir, {"C:\\S", "C:\\D", "/N"}, threads);
    o.StdoutFile = out.Path();
    PtySession s(o);
    ASSERT_TRUE(WaitUntilBlocked(s.Pid(), 1)) << "the run never waited at its output";
    std::ofstream(dir / "c/D/B.TXT", std::ios::binary) << "theirs";
    std::string text = out.Drain();
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st && st->Exited);
    text += out.Drain();
    EXPECT_EQ(st->Code, 23) << text;
    EXPECT_NE(text.find("  C:\\S\\A.TXT ==> C:\\D\\A.TXT"), std::string::npos) << text;
    EXPECT_NE(text.find("Error (245) on file C:\\S\\B.TXT, copy aborted."), std::string::npos)
        << text;
    EXPECT_NE(text.find("  C:\\S\\C.TXT ==> C:\\D\\C.TXT"), std::string::npos) << text;
    EXPECT_EQ(TempDir::ReadFile(dir / "c/D/B.TXT"), "theirs");
    EXPECT_EQ(TempDir::ReadFile(dir / "c/D/C.TXT"), "new C.TXT");
    const std::string err = TempDir::ReadFile(dir / "stderr.txt");
    EXPECT_NE(err.find((dir / "c/D/B.TXT").string() + ": it was made by someone else"),
              std::string::npos)
        << err;
  }
}

// The file to be replaced changes while its copy is being written: the
// copy is given up when it would take the name, and the file stays.
TEST(DecidedLanding, AFileChangedDuringItsCopyIsKept) {
  constexpr uintmax_t size = uintmax_t{96} << 20;
  struct Case {
    std::string Name;
    std::function<void(const fs::path&)> Change;
    std::string Reason;
    std::string Kept;
  };
  const std::vector<Case> cases = {
      {"put in its place by another program",
       [](const fs::path& p) { PutInPlace(p, "theirs", Base - 50); },
       "was replaced by another file", "theirs"},
      {"written to in place", [](const fs::path& p) { Append(p, " and more"); }, "changed its size",
       "old and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (!dir.HasFreeSpace(3 * size)) GTEST_SKIP() << "needs 288 MiB free";
    dir.MakeDir("c/S");
    WriteFilledFile(dir / "c/S/BIG.DAT", size);
    SetMTime(dir / "c/S/BIG.DAT", Base + 10);
    SetMTime(dir.WriteFile("c/D/BIG.DAT", "old"), Base);
    PtySession s(RunOf(dir, {"C:\\S", "C:\\D", "/O"}));
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held && std::chrono::steady_clock::now() < deadline) {
      const int64_t read = BytesRead(s.Pid());
      if (read < 0) break;
      if (read >= ReadBeforeHold) {
        kill(s.Pid(), SIGSTOP);
        held = true;
      }
    }
    ASSERT_TRUE(held) << "the copy ended before it could be held";
    ASSERT_TRUE(WaitUntilStopped(s.Pid()));
    c.Change(dir / "c/D/BIG.DAT");
    kill(s.Pid(), SIGCONT);
    const auto st = s.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(st && st->Exited);
    EXPECT_EQ(st->Code, 23) << s.ScreenText();
    EXPECT_TRUE(s.ScreenContains("Error (240) on file C:\\S\\BIG.DAT, copy aborted."))
        << s.ScreenText();
    const std::string err = TempDir::ReadFile(dir / "stderr.txt");
    EXPECT_NE(err.find("zeltra: cannot finish " + (dir / "c/D/BIG.DAT").string() + ": it " +
                       c.Reason + " since the run decided to replace it; it is kept"),
              std::string::npos)
        << err;
    EXPECT_EQ(TempDir::ReadFile(dir / "c/D/BIG.DAT"), c.Kept);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "c/D"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"BIG.DAT"});
  }
}

// A copy lands dated at the oldest DOS date until its batch is on the disk;
// the run waits at the question about B.TXT meanwhile.
struct PendingWorld {
  TempDir dir;
  PendingWorld() {
    SetMTime(dir.WriteFile("c/S/A.TXT", "new a"), Base + 20);
    SetMTime(dir.WriteFile("c/S/B.TXT", "new b"), Base + 20);
    SetMTime(dir.WriteFile("c/D/B.TXT", "old b"), Base);
    SetMTime(dir.WriteFile("c/S2/A.TXT", "other a, older"), Base + 10);
  }
  fs::path Dst(const std::string& name) const { return dir / "c/D" / name; }
};

TEST(DecidedLanding, ACopyWrittenToBeforeItIsOnTheDiskKeepsTheWritersDate) {
  PendingWorld w;
  PtySession s(RunOf(w.dir, {"C:\\S", "C:\\D"}));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  if (MTimeOf(w.Dst("A.TXT")) != Base + 20) {
    ASSERT_TRUE(HasPendingDate(w.Dst("A.TXT")));
  } else {
    GTEST_SKIP() << "the destination's file system lands copies at once";
  }
  Append(w.Dst("A.TXT"), ", and a user's edit");
  const time_t edited = MTimeOf(w.Dst("A.TXT"));
  s.Type("Y");
  const auto st = s.WaitForExit();
  ASSERT_TRUE(st && st->Exited);
  EXPECT_EQ(st->Code, 23) << s.ScreenText();
  EXPECT_EQ(TempDir::ReadFile(w.Dst("A.TXT")), "new a, and a user's edit");
  EXPECT_EQ(MTimeOf(w.Dst("A.TXT")), edited);
  EXPECT_EQ(MTimeOf(w.Dst("B.TXT")), Base + 20);
  const std::string err = TempDir::ReadFile(w.dir / "stderr.txt");
  EXPECT_NE(err.find("zeltra: " + w.Dst("A.TXT").string() +
                     " was changed by another program before the copy there was on the disk"),
            std::string::npos)
      << err;
  // The summary counts it as failed, not as copied.
  EXPECT_NE(err.find("zeltra: 1 file copied, 0 left as they were, 1 failed; the first: " +
                     w.Dst("A.TXT").string() + "\n"),
            std::string::npos)
      << err;
}

// Two runs into one destination: the second one, from an older source,
// finds the first one's copy still landing and takes it for what it will
// be, not for the oldest date it shows.
TEST(DecidedLanding, AnotherRunTakesACopyStillLandingForItsRealDate) {
  PendingWorld w;
  PtySession s(RunOf(w.dir, {"C:\\S", "C:\\D"}));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  if (MTimeOf(w.Dst("A.TXT")) == Base + 20)
    GTEST_SKIP() << "the destination's file system lands copies at once";
  LaunchOptions second = RunOnDriveC(ZELTRA_BINARY, w.dir / "c", {"C:\\S2", "C:\\D", "/O"});
  const PlainRun other = RunWithoutTerminal(second);
  ASSERT_TRUE(other.Status.Exited);
  EXPECT_EQ(other.Status.Code, 0) << other.Stderr;
  EXPECT_EQ(other.Stdout.find("==>"), std::string::npos) << other.Stdout;
  EXPECT_EQ(TempDir::ReadFile(w.Dst("A.TXT")), "new a");
  s.Type("Y");
  const auto st = s.WaitForExit();
  ASSERT_TRUE(st && st->Exited);
  EXPECT_EQ(st->Code, 0) << s.ScreenText();
  EXPECT_EQ(TempDir::ReadFile(w.Dst("A.TXT")), "new a");
  EXPECT_EQ(MTimeOf(w.Dst("A.TXT")), Base + 20);
  EXPECT_FALSE(HasPendingDate(w.Dst("A.TXT")));
  // A run that is gone leaves nothing that another takes for landed: the
  // same copy, killed before its date, is older than any source.
  TempDir dir;
  SetMTime(dir.WriteFile("c/S/A.TXT", "new a"), Base + 20);
  SetMTime(dir.WriteFile("c/S/B.TXT", "new b"), Base + 20);
  SetMTime(dir.WriteFile("c/D/B.TXT", "old b"), Base);
  SetMTime(dir.WriteFile("c/S2/A.TXT", "other a, older"), Base + 10);
  {
    PtySession killed(RunOf(dir, {"C:\\S", "C:\\D"}));
    ASSERT_TRUE(killed.WaitForText("Overwrite? (Y/N)"));
    killed.SendSignal(SIGKILL);
    killed.WaitForExit();
  }
  const PlainRun after =
      RunWithoutTerminal(RunOnDriveC(ZELTRA_BINARY, dir / "c", {"C:\\S2", "C:\\D", "/O"}));
  EXPECT_EQ(after.Status.Code, 0) << after.Stderr;
  EXPECT_EQ(TempDir::ReadFile(dir / "c/D/A.TXT"), "other a, older");
}

}  // namespace
}  // namespace zeltra::testing
