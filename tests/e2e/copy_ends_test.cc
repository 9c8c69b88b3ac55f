// However a copy ends, the destination name holds the old file whole, or
// nothing for a new file, or the whole new file with the source's date, and
// the next run brings it up to date: it copies the file again unless the new
// file is there. The copies that fail are made in the process through the
// DOS services with a chosen fault (or a real full disk); the ones that a
// signal or a kill ends are runs of the real program on a terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "copy/copy_file.h"
#include "support/copy_world.h"
#include "support/file_times.h"
#include "support/open_files.h"
#include "support/pty_harness.h"
#include "support/random_data.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* Src = "C:\\S\\A.DAT";
constexpr const char* Tgt = "C:\\T\\A.DAT";
const std::string Old = "the old contents of the destination";
// An even number of seconds, which DOS dates keep exactly.
constexpr int64_t SourceTime = 1700000000;
constexpr int64_t OldTime = 1600000000;
// A sparse source: it reads fast, and a copy takes long enough to be ended
// while it writes.
constexpr uintmax_t BigSize = 256ull << 20;
const std::string Tail = "the tail of the source";

const std::string Data = RandomData(100000, 7);

// A copy that took its name before its data was surely on the disk carries
// the oldest date DOS shows until it is: whole and new, but older than its
// source to the next run, which copies it again.
enum Holds : unsigned { HoldsOld = 1, HoldsNothing = 2, HoldsNew = 4, HoldsNewNotLanded = 8 };

std::string Describe(unsigned holds) {
  std::string out;
  for (auto [bit, name] : {std::pair{HoldsOld, "old"},
                           {HoldsNothing, "nothing"},
                           {HoldsNew, "new"},
                           {HoldsNewNotLanded, "new with the oldest date"}}) {
    if (holds & bit) out += (out.empty() ? "" : " or ") + std::string(name);
  }
  return out;
}

// 1980-01-01 00:00:00 in local time.
int64_t OldestDosTime() { return LocalTime(1980, 1, 1, 0, 0, 0); }

std::string ReadRange(const fs::path& p, uintmax_t offset, size_t size) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(size, '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// What the destination name holds now, as one of the three.
unsigned WhatTheNameHolds(const CopyWorld& w, bool big) {
  const fs::path target = w.HostPath("c/t/a.dat");
  if (!fs::exists(target)) return HoldsNothing;
  if (w.Read("c/t/a.dat") == Old && MTime(target) == OldTime) return HoldsOld;
  const bool whole = big ? fs::file_size(target) == BigSize &&
                               ReadRange(target, BigSize - Tail.size(), Tail.size()) == Tail
                         : w.Read("c/t/a.dat") == Data;
  if (whole && MTime(target) == SourceTime) return HoldsNew;
  if (whole && MTime(target) == OldestDosTime()) return HoldsNewNotLanded;
  return 0;  // anything else is a fault
}

// The names in the destination directory, and whether a temporary name of
// the program's own is among them: a kill can leave one, which the next run
// removes.
std::set<std::string> NamesIn(const fs::path& dir, bool* temporary = nullptr) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (temporary != nullptr && name.rfind(".zeltra-part-", 0) == 0) {
      *temporary = true;
      continue;
    }
    names.insert(name);
  }
  return names;
}

LaunchOptions RunOf(const CopyWorld& w) {
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"/O", "C:\\S\\*.*", "C:\\T"};
  o.WorkingDir = w.Dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=" + w.HostPath("c").string()}};
  return o;
}

// A run of the real program that Sig ends: once it writes the target, or
// after DelayMs from its start.
void EndRunBy(CopyWorld& w, int sig, std::optional<int> delayMs) {
  PtySession s(RunOf(w));
  if (delayMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*delayMs));
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!s.HasExited() && std::chrono::steady_clock::now() < deadline &&
           !WritesInto(s.Pid(), w.HostPath("c/t"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  s.SendSignal(sig);
  const auto status = s.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  if (!status->Exited) {
    EXPECT_EQ(status->Signal, sig);
  }
  if (sig != SIGKILL) {
    const struct termios t = s.TerminalSettings();
    EXPECT_TRUE(t.c_lflag & ECHO) << "the terminal is restored";
    EXPECT_TRUE(t.c_lflag & ICANON) << "the terminal is restored";
  }
}

// Runs the copy in this process through the services with a fault.
std::function<void(CopyWorld&)> FailWith(CopyResult expected,
                                         std::function<void(CopyWorld&)> fault) {
  return [expected, fault](CopyWorld& w) {
    fault(w);
    EXPECT_EQ(CopyFile(w.io, Src, Tgt, IncludeHidden), expected);
  };
}

struct EndCase {
  std::string Name;
  bool TargetExists;
  bool Big;  // the large source
  std::function<void(CopyWorld&)> End;
  unsigned Holds;  // what the name may hold afterwards
};

// A real full disk: the destination directory on a small tmpfs, the free
// space reported large enough for the check before the copy.
struct SmallDisk {
  fs::path At;
  bool Mounted = false;
  explicit SmallDisk(CopyWorld& w) : At(w.HostPath("c/t")) {
    Mounted = mount("tmpfs", At.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (Mounted) w.Dos.SetFreeSpace(1 << 30);
  }
  ~SmallDisk() {
    if (Mounted) umount2(At.c_str(), MNT_DETACH);
  }
};

TEST(CopyEnds, WhatTheNameHoldsAndWhatTheNextRunDoes) {
  std::mt19937 random(std::random_device{}());
  std::vector<EndCase> cases = {
      {"finished", false, false, [](CopyWorld& w) { EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2), 0); },
       HoldsNew},
      {"finished over an old file", true, false,
       [](CopyWorld& w) { EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2), 0); }, HoldsNew},
      {"writing fails", true, false,
       FailWith(CopyWriteFailed,
                [](CopyWorld& w) { w.Dos.FailNext(DosService::Transfer, DosGeneralFailure); }),
       HoldsOld},
      {"writing the first block fails", false, false,
       FailWith(CopyWriteFailed,
                [](CopyWorld& w) { w.Dos.FailNext(DosService::Write, DosGeneralFailure); }),
       HoldsNothing},
      {"the disk is full", true, false,
       FailWith(CopyDiskFull, [](CopyWorld& w) { w.Dos.ShortTransfer(100); }), HoldsOld},
      {"a later block cannot be read", true, false,
       FailWith(CopyReadFailed, [](CopyWorld& w) { w.Dos.FailTransferSource(DosGeneralFailure); }),
       HoldsOld},
      {"the date cannot be set", true, false,
       FailWith(CopyDateFailed,
                [](CopyWorld& w) { w.Dos.FailNext(DosService::SetFileDateTime, DosAccessDenied); }),
       HoldsOld},
      {"closing the copy fails", true, false,
       FailWith(CopyTargetCloseFailed,
                [](CopyWorld& w) { w.Dos.FailNext(DosService::Close, DosGeneralFailure); }),
       HoldsOld},
      {"closing a new copy fails", false, false,
       FailWith(CopyTargetCloseFailed,
                [](CopyWorld& w) { w.Dos.FailNext(DosService::Close, DosGeneralFailure); }),
       HoldsNothing},
      {"closing the source fails", true, false,
       FailWith(CopySourceCloseFailed,
                [](CopyWorld& w) { w.Dos.FailNext(DosService::Close, DosGeneralFailure, 2); }),
       HoldsNew},
      {"the source grows while it is read", true, false,
       FailWith(CopySizeMismatch,
                [](CopyWorld& w) {
                  w.Dos.AfterFindFirst = [&w](std::string_view p) {
                    if (p == Src) w.Write("c/s/a.dat", Data + "more");
                  };
                }),
       HoldsOld},
      {"the source shrinks while it is read", true, false,
       FailWith(CopySizeMismatch,
                [](CopyWorld& w) {
                  w.Dos.AfterFindFirst = [&w](std::string_view p) {
                    if (p == Src) w.Write("c/s/a.dat", Data.substr(0, 1000));
                  };
                }),
       HoldsOld},
      {"the attributes cannot be set", true, false,
       FailWith(CopyAttributesFailed,
                [](CopyWorld& w) { w.Dos.FailNext(DosService::SetAttributes, DosAccessDenied); }),
       HoldsNew},
      {"SIGTERM", true, true, [](CopyWorld& w) { EndRunBy(w, SIGTERM, {}); }, HoldsOld},
      {"SIGTERM during a new copy", false, true, [](CopyWorld& w) { EndRunBy(w, SIGTERM, {}); },
       HoldsNothing},
      {"SIGHUP", true, true, [](CopyWorld& w) { EndRunBy(w, SIGHUP, {}); }, HoldsOld},
      {"SIGINT", true, true, [](CopyWorld& w) { EndRunBy(w, SIGINT, {}); }, HoldsOld},
      {"SIGKILL while writing", true, true, [](CopyWorld& w) { EndRunBy(w, SIGKILL, {}); },
       HoldsOld},
  };
  // SIGKILL at moments from the start of the run to about the end of the
  // copy; either the old state or the whole new file may be there then.
  for (int i = 0; i < 4; ++i) {
    const int delay = std::uniform_int_distribution<int>(0, 600)(random);
    const bool exists = i % 2 == 0;
    cases.push_back({"SIGKILL after " + std::to_string(delay) + " ms", exists, true,
                     [delay](CopyWorld& w) { EndRunBy(w, SIGKILL, delay); },
                     (exists ? HoldsOld : HoldsNothing) | HoldsNew | HoldsNewNotLanded});
  }

  bool bigSkipped = false;
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyWorld w;
    if (c.Big && !w.Dir.HasFreeSpace(2 * BigSize + (1ull << 30))) {
      bigSkipped = true;
      continue;
    }
    if (c.Big) {
      // Data all through it: a copy keeps a source's holes as holes and
      // would be over before a signal could reach it.
      const std::string block(1 << 20, 'x');
      w.Write("c/s/a.dat", "the head of the source");
      std::ofstream big(w.HostPath("c/s/a.dat"), std::ios::app | std::ios::binary);
      for (uintmax_t at = 22; at + block.size() <= BigSize - Tail.size(); at += block.size()) {
        big.write(block.data(), block.size());
      }
      const uintmax_t written = 22 + ((BigSize - Tail.size() - 22) / block.size()) * block.size();
      big.write(block.data(), static_cast<std::streamsize>(BigSize - Tail.size() - written));
      big << Tail;
    } else {
      w.Write("c/s/a.dat", Data);
    }
    SetMTime(w.HostPath("c/s/a.dat"), SourceTime);
    w.Dir.MakeDir("c/t");
    if (c.TargetExists) {
      w.Write("c/t/a.dat", Old);
      SetMTime(w.HostPath("c/t/a.dat"), OldTime);
    }

    c.End(w);
    const unsigned holds = WhatTheNameHolds(w, c.Big);
    EXPECT_TRUE(holds & c.Holds) << "holds " << (holds ? Describe(holds) : "something else")
                                 << ", expected " << Describe(c.Holds);
    bool temporary = false;
    if (holds == HoldsNothing) {
      EXPECT_TRUE(NamesIn(w.HostPath("c/t"), &temporary).empty());
    } else {
      EXPECT_EQ(NamesIn(w.HostPath("c/t"), &temporary), std::set<std::string>{"a.dat"});
    }
    if (c.Name.rfind("SIGKILL", 0) != 0) {
      EXPECT_FALSE(temporary) << "only a kill leaves one";
    }

    // The next run copies the file unless it is there, new and whole.
    w.Dos.ClearFaults();
    w.Dos.AfterFindFirst = nullptr;
    if (!c.Big) {
      w.Write("c/s/a.dat", Data);
      SetMTime(w.HostPath("c/s/a.dat"), SourceTime);
    }
    const PlainRun next = RunWithoutTerminal(RunOf(w), {}, std::chrono::seconds(60));
    EXPECT_TRUE(next.Status.Exited && next.Status.Code == 0) << next.Stderr;
    const bool copied = next.Stdout.find("  C:\\S\\A.DAT ==> C:\\T\\A.DAT") != std::string::npos;
    EXPECT_EQ(copied, holds != HoldsNew) << next.Stdout;
    EXPECT_EQ(WhatTheNameHolds(w, c.Big), HoldsNew);
    EXPECT_EQ(NamesIn(w.HostPath("c/t")), std::set<std::string>{"a.dat"});
  }
  if (bigSkipped) GTEST_SKIP() << "the runs that signals end need 1.5 GiB free";
}

// A disk that fills after the check of free space: the old file stays.
TEST(CopyEnds, AFullDiskKeepsTheOldFile) {
  CopyWorld w;
  w.Write("c/s/a.dat", Data);
  SetMTime(w.HostPath("c/s/a.dat"), SourceTime);
  w.Dir.MakeDir("c/t");
  SmallDisk disk(w);
  if (!disk.Mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  w.Write("c/t/a.dat", Old);
  SetMTime(w.HostPath("c/t/a.dat"), OldTime);
  // The old file fits; the new one, of 100,000 bytes, does not.
  EXPECT_EQ(CopyFile(w.io, Src, Tgt, IncludeHidden), CopyDiskFull);
  EXPECT_EQ(WhatTheNameHolds(w, false), HoldsOld);
  EXPECT_EQ(NamesIn(w.HostPath("c/t")), std::set<std::string>{"a.dat"});
}

}  // namespace
}  // namespace zeltra::testing
