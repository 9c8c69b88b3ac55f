// The DOS services on a file system without unnamed files: an sshfs mount
// of a directory served by a private sshd on the loopback address, which
// behaves like a network share. A file of a temporary name stands in for
// the unnamed file: it is never in the DOS view, the name keeps the old
// file until the close, and one left behind by a kill is removed by the
// next listing. Skipped where sshd, sshfs or FUSE are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dos/rules/attrib.h"
#include "host/commit.h"
#include "host/host_dos.h"
#include "support/dos_files.h"
#include "support/file_times.h"
#include "support/loopback_share.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackShare;
using testing::RunQuietly;
using testing::TempDir;

std::unique_ptr<DosServices> DriveC(const fs::path& root, bool durable = false) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + root.string();
  o.WorkingDirectory = root.string();
  o.Durable = durable;
  std::string error;
  auto dos = CreateHostDos(o, error);
  EXPECT_TRUE(dos) << error;
  return dos;
}

// A file removed while FUSE has not yet heard of its close is renamed to
// .fuse_hidden... by sshfs and removed when the close arrives, a moment
// later on a loaded machine: the names are read once those are gone, and
// one that stays is listed.
std::set<std::string> HostNames(const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::set<std::string> names;
    bool hidden = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      hidden = hidden || name.starts_with(".fuse_hidden");
      names.insert(name);
    }
    if (!hidden || std::chrono::steady_clock::now() > deadline) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> DosNames(DosServices& dos) {
  std::vector<std::string> names;
  DirSearchRecord rec;
  dos.FindFirst("C:\\*.*", 0x37, rec);
  while (dos.DosError() == 0) {
    names.push_back(rec.Name);
    dos.FindNext(rec);
  }
  return names;
}

int PartsIn(const fs::path& dir) {
  int n = 0;
  for (const std::string& name : HostNames(dir)) n += IsPartName(name) ? 1 : 0;
  return n;
}

void Put(DosServices& dos, FileHandle h, std::string_view text) {
  dos.Write(h, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
}

class OnANetworkShare : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = std::make_unique<LoopbackShare>(tmp_.Path());
    if (!share_->Ok()) GTEST_SKIP() << "no sshfs share on the loopback address: " << share_->Error;
    const int fd = ::open(share_->Mount.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) {
      ::close(fd);
      GTEST_SKIP() << "this sshfs has unnamed files";
    }
  }

  TempDir tmp_;
  std::unique_ptr<LoopbackShare> share_;
};

TEST_F(OnANetworkShare, APartStandsInUntilTheCloseAndIsNeverInView) {
  tmp_.WriteFile("remote/old.txt", "the old contents");
  auto dos = DriveC(share_->Mount);

  const FileHandle fresh = dos->Create("C:\\NEW.TXT");
  ASSERT_NE(fresh, NoFile) << dos->IoResult();
  Put(*dos, fresh, "a new file");
  const FileHandle replacing = dos->Create("C:\\OLD.TXT");
  ASSERT_NE(replacing, NoFile);
  Put(*dos, replacing, "the new contents");
  EXPECT_EQ(PartsIn(share_->Remote), 2);
  EXPECT_EQ(DosNames(*dos), std::vector<std::string>{"OLD.TXT"});
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "old.txt"), "the old contents");

  dos->Close(fresh);
  EXPECT_EQ(dos->IoResult(), 0);
  dos->Close(replacing);
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(HostNames(share_->Remote), (std::set<std::string>{"NEW.TXT", "old.txt"}));
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "NEW.TXT"), "a new file");
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "old.txt"), "the new contents");
  EXPECT_EQ(DosNames(*dos), (std::vector<std::string>{"NEW.TXT", "OLD.TXT"}));

  // Given up, the part goes and the name keeps what it had.
  const FileHandle given = dos->Create("C:\\OLD.TXT");
  Put(*dos, given, "never seen");
  dos->Abandon(given);
  EXPECT_EQ(dos->IoResult(), 0);
  // FUSE keeps a file removed while its release is on the way under a
  // hidden name of its own until the release arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (HostNames(share_->Remote).size() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(HostNames(share_->Remote), (std::set<std::string>{"NEW.TXT", "old.txt"}));
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "old.txt"), "the new contents");
}

// On a share each file is synced on its own, off the copy's way: a copy
// shows the oldest DOS date on the server until then, and its own date
// after; the services show its own date all along.
TEST_F(OnANetworkShare, CopiesLandFileByFile) {
  tmp_.WriteFile("remote/old.txt", "the old contents");
  auto dos = DriveC(share_->Mount, true);
  const PackedDateTime date = HostTimeToPacked(1600000000);
  const time_t oldest = PackedToHostTime(HostTimeToPacked(0));
  for (const char* name : {"C:\\NEW.TXT", "C:\\OLD.TXT"}) {
    const FileHandle h = dos->Create(name);
    ASSERT_NE(h, NoFile) << dos->IoResult();
    Put(*dos, h, "the new contents");
    dos->SetFileDateTime(h, date);
    dos->Close(h);
    ASSERT_EQ(dos->IoResult(), 0) << name;
    DirSearchRecord rec;
    dos->FindFirst(name, 0x27, rec);
    ASSERT_EQ(dos->DosError(), 0);
    EXPECT_EQ(rec.Time, date) << name;
  }
  struct stat st {};
  ASSERT_EQ(stat((share_->Remote / "NEW.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, oldest);
  EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{});
  for (const char* name : {"NEW.TXT", "old.txt"}) {
    ASSERT_EQ(stat((share_->Remote / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, PackedToHostTime(date)) << name;
    EXPECT_EQ(TempDir::ReadFile(share_->Remote / name), "the new contents");
  }
  EXPECT_EQ(PartsIn(share_->Remote), 0);
}

// The directory where parts are made is held open between creates, and its
// path is looked at again within a moment: when the directory on the way
// is renamed and another put in its place from outside, the next files go
// to the new one, and those that went to the old one stay whole there.
TEST_F(OnANetworkShare, ADirectoryPutInThePlaceOfAnotherGetsTheNextFiles) {
  std::filesystem::create_directories(share_->Remote / "A" / "SUB");
  auto dos = DriveC(share_->Mount);
  auto write = [&](const std::string& path, std::string_view text) {
    testing::WriteWholeFile(*dos, path, text);
  };
  for (int i = 0; i < 3; ++i) write("C:\\A\\SUB\\F" + std::to_string(i) + ".TXT", "before");
  std::filesystem::rename(share_->Remote / "A", share_->Remote / "OLD");
  std::filesystem::create_directories(share_->Remote / "A" / "SUB");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  write("C:\\A\\SUB\\NEXT.TXT", "after");
  EXPECT_EQ(HostNames(share_->Remote / "A" / "SUB"), std::set<std::string>{"NEXT.TXT"});
  EXPECT_EQ(HostNames(share_->Remote / "OLD" / "SUB"),
            (std::set<std::string>{"F0.TXT", "F1.TXT", "F2.TXT"}));
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "OLD" / "SUB" / "F2.TXT"), "before");
}

TEST_F(OnANetworkShare, APartLeftByAKillIsRemovedByTheNextFileMadeThere) {
  tmp_.WriteFile("remote/old.txt", "the old contents");
  const pid_t pid = fork();
  if (pid == 0) {
    auto dos = DriveC(share_->Mount);
    const FileHandle h = dos->Create("C:\\OLD.TXT");
    Put(*dos, h, "cut short");
    kill(getpid(), SIGKILL);
    _exit(99);
  }
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(PartsIn(share_->Remote), 1);
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "old.txt"), "the old contents");

  auto dos = DriveC(share_->Mount);
  EXPECT_EQ(DosNames(*dos), std::vector<std::string>{"OLD.TXT"});
  EXPECT_EQ(PartsIn(share_->Remote), 1);
  testing::WriteWholeFile(*dos, "C:\\NEW.TXT", "new");
  EXPECT_EQ(PartsIn(share_->Remote), 0);
  EXPECT_EQ(HostNames(share_->Remote), (std::set<std::string>{"NEW.TXT", "old.txt"}));
}

// What the share cannot do (unnamed files, the kernel's no-replace rename,
// extended attributes) costs a round trip each time it is asked: a run asks
// once and remembers. The real program copies a few files onto the share
// under strace, which writes down the calls that failed.
TEST_F(OnANetworkShare, WhatTheShareCannotDoIsAskedOnce) {
  if (RunQuietly({"sh", "-c", "command -v strace"}) != 0) GTEST_SKIP() << "strace is not installed";
  for (int i = 0; i < 5; ++i) tmp_.WriteFile("local/f" + std::to_string(i) + ".txt", "a file");
  const fs::path trace = tmp_ / "trace";
  const std::string drives =
      "ZELTRA_DRIVES=S=" + (tmp_ / "local").string() + ";D=" + share_->Mount.string();
  // The leak check of a sanitizer build cannot run under a tracer.
  ASSERT_EQ(RunQuietly({"env", drives, "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-o",
                        trace.string(), "-e", "trace=openat,renameat2,setxattr", "-e",
                        "status=failed", ZELTRA_BINARY, "S:\\", "D:\\", "/Q", "/O"}),
            0);
  EXPECT_EQ(HostNames(share_->Remote),
            (std::set<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt"}));
  std::ifstream in(trace);
  std::map<std::string, int> failed;
  for (std::string line; std::getline(in, line);) {
    if (line.find("O_TMPFILE") != std::string::npos) ++failed["an unnamed file"];
    if (line.find("renameat2(") != std::string::npos) ++failed["renameat2"];
    if (line.find("setxattr(") != std::string::npos) ++failed["setxattr"];
  }
  for (const char* what : {"an unnamed file", "renameat2", "setxattr"}) {
    EXPECT_LE(failed[what], 1) << what;
  }
}

// Without caching, the kernel asks the server about every directory of
// every path a call names. A copy into one directory names it by path a
// few times per directory, not per file: its parts are made, named and
// removed by their names alone, through the directory held open.
TEST_F(OnANetworkShare, APartIsNamedByItselfNotByItsPath) {
  if (RunQuietly({"sh", "-c", "command -v strace"}) != 0) GTEST_SKIP() << "strace is not installed";
  constexpr int Files = 20;
  for (int i = 0; i < Files; ++i) tmp_.WriteFile("local/f" + std::to_string(i) + ".txt", "a file");
  const fs::path trace = tmp_ / "trace";
  const std::string drives =
      "ZELTRA_DRIVES=S=" + (tmp_ / "local").string() + ";D=" + share_->Mount.string();
  ASSERT_EQ(
      RunQuietly({"env", drives, "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-o",
                  trace.string(), "-e", "trace=%file", ZELTRA_BINARY, "S:\\", "D:\\", "/Q", "/O"}),
      0);
  EXPECT_EQ(HostNames(share_->Remote).size(), static_cast<size_t>(Files));
  std::ifstream in(trace);
  int partsByPath = 0;
  int partsByName = 0;
  int directoryByPath = 0;
  const std::string mount = share_->Mount.string();
  for (std::string line; std::getline(in, line);) {
    // Where a descriptor shows its directory is asked of the kernel alone,
    // and the answer names the directory.
    if (line.find("readlink") != std::string::npos) continue;
    if (line.find(mount + "/" + std::string(PartPrefix)) != std::string::npos) ++partsByPath;
    if (line.find("\"" + std::string(PartPrefix)) != std::string::npos) ++partsByName;
    if (line.find("\"" + mount + "\"") != std::string::npos) ++directoryByPath;
  }
  EXPECT_EQ(partsByPath, 0);
  EXPECT_GE(partsByName, 3 * Files) << "made, named and removed";
  // About one look by path a file: the one before each create, so that a
  // directory put in the place of another is seen; the look after the
  // naming goes through the directory held open (two a file would exceed
  // this).
  EXPECT_LE(directoryByPath, 3 * Files / 2 + 10);
}

// Copies made ahead on a share make parts of their own and name them in the
// run's order: the run prints and leaves what it does without them, and no
// part stays behind.
TEST_F(OnANetworkShare, CopiesMadeAheadLandAsTheRunMakesThem) {
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 15; ++f) {
      const fs::path p =
          tmp_.WriteFile("local/D" + std::to_string(d) + "/F" + std::to_string(f) + ".DAT",
                         std::string(static_cast<size_t>(f * 997 % 9000), 'a' + d));
      testing::SetMTime(p, 1600000000 + f);
      if (f % 6 == 1) fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove);
    }
  }
  // One target there already, older: replaced by the run itself.
  tmp_.WriteFile("remote/T1/D1/F7.DAT", "older");
  tmp_.WriteFile("remote/T2/D1/F7.DAT", "older");
  for (const char* t : {"remote/T1/D1/F7.DAT", "remote/T2/D1/F7.DAT"})
    testing::SetMTime(tmp_ / t, 1500000000);
  auto run = [&](const std::string& target, int threads) {
    testing::LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"S:\\", "D:\\", "/S", "/O"};
    o.WorkingDir = tmp_.Path();
    o.Env = {{"ZELTRA_DRIVES",
              "S=" + (tmp_ / "local").string() + ";D=" + (share_->Mount / target).string()},
             {"ZELTRA_COPY_THREADS", std::to_string(threads)}};
    return testing::RunWithoutTerminal(o);
  };
  const testing::PlainRun alone = run("T1", 0);
  const testing::PlainRun pooled = run("T2", 3);
  EXPECT_EQ(pooled.Status.Code, alone.Status.Code) << pooled.Stderr;
  std::string expected = alone.Stdout;
  for (size_t at; (at = expected.find("T1")) != std::string::npos;) expected.replace(at, 2, "T2");
  EXPECT_EQ(pooled.Stdout, expected);
  EXPECT_EQ(testing::DatedTreeOf(share_->Remote / "T2"),
            testing::DatedTreeOf(share_->Remote / "T1"));
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "T2/D1/F7.DAT"),
            TempDir::ReadFile(tmp_ / "local/D1/F7.DAT"));
  for (const char* t : {"T2", "T2/D0", "T2/D1", "T2/D2"})
    EXPECT_EQ(PartsIn(share_->Remote / t), 0) << t;
}

// Two runs into one share: a part that one is writing stays while the
// other makes files beside it, and a file the first was to replace that
// the second put another in the place of is kept (the share cannot
// exchange two names: it is looked at right before the rename).
TEST_F(OnANetworkShare, TwoRunsKeepEachOthersPartsAndFiles) {
  tmp_.WriteFile("remote/old.txt", "the old contents");
  auto first = DriveC(share_->Mount);
  auto second = DriveC(share_->Mount);
  const FileHandle writing = first->Create("C:\\NEW.TXT");
  ASSERT_NE(writing, NoFile);
  Put(*first, writing, "the first run's");
  DirSearchRecord seen;
  first->FindFirst("C:\\OLD.TXT", 0x27, seen);
  ASSERT_EQ(first->DosError(), 0);
  first->DecideTarget("C:\\OLD.TXT", &seen);
  const FileHandle replacing = first->Create("C:\\OLD.TXT");
  ASSERT_NE(replacing, NoFile);
  Put(*first, replacing, "the first run's");
  ASSERT_EQ(PartsIn(share_->Remote), 2);

  const FileHandle beside = second->Create("C:\\OTHER.TXT");
  ASSERT_NE(beside, NoFile);
  Put(*second, beside, "the second run's");
  second->Close(beside);
  ASSERT_EQ(second->IoResult(), 0);
  EXPECT_EQ(PartsIn(share_->Remote), 2) << "the first run's parts are live";
  tmp_.WriteFile("remote/aside", "the second run's file");
  fs::rename(tmp_ / "remote/aside", tmp_ / "remote/old.txt");

  first->Close(writing);
  EXPECT_EQ(first->IoResult(), 0);
  first->Close(replacing);
  EXPECT_EQ(first->IoResult(), DosAccessDenied);
  EXPECT_NE(
      first->DescribeFailure("C:\\OLD.TXT").Reason.find("since the run decided to replace it"),
      std::string::npos);
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "NEW.TXT"), "the first run's");
  EXPECT_EQ(TempDir::ReadFile(share_->Remote / "old.txt"), "the second run's file");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (PartsIn(share_->Remote) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(HostNames(share_->Remote), (std::set<std::string>{"NEW.TXT", "OTHER.TXT", "old.txt"}));
}

}  // namespace
}  // namespace zeltra
