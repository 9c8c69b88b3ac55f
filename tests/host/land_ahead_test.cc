// Copies of new files that take their names ahead of the run: on the host
// the names are there at once, in the DOS view only when the run reaches
// each copy; what the run passes or never reaches is taken back, and the
// destination ends as the run without the pool leaves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/drive_c.h"
#include "host/host_class.h"
#include "host/host_dos.h"
#include "support/file_times.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int Files = 30;

std::string Name(int i) {
  // In the order a search gives them.
  return "F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".DAT";
}

WalkPlan PlanOf(const std::string& dest = "C:\\D\\") {
  WalkPlan plan;
  plan.SourceDir = "C:\\S\\";
  plan.Pattern = "*.*";
  plan.DestDir = dest;
  plan.CopiesNewFiles = true;
  plan.AsksNothing = true;
  return plan;
}

// The engine's calls for one file, with the date and the attributes the
// search showed (OtherDate: a day later). 0, or the first failing result.
int CopyOne(DosServices& dos, const std::string& source, const std::string& target,
            bool otherDate = false, const std::function<int()>& more = {}) {
  DirSearchRecord src;
  dos.FindFirst(source, 0x27, src);
  if (int e = dos.DosError(); e != 0) return 1000 + e;
  DirSearchRecord there;
  dos.FindFirst(target, 0x27, there);
  if (dos.DosError() == 0) return 5000;  // the target shows before its copy
  dos.SetDosError(0);
  dos.DecideTarget(target, nullptr);
  std::vector<uint8_t> buffer(40960);
  const FileHandle from = dos.Open(source, OpenReadDenyWrite);
  if (int r = dos.IoResult(); r != 0) return r;
  const uint16_t first = dos.Read(from, buffer.data(), 40960);
  const FileHandle to = dos.Create(target);
  if (int r = dos.IoResult(); r != 0) {
    dos.Close(from);
    return 2000 + r;
  }
  int result = dos.Write(to, buffer.data(), first) != first ? -1 : 0;
  while (result == 0) {
    const TransferCount moved = dos.Transfer(from, to, 1u << 30, buffer.data(), 40960);
    if (int r = dos.IoResult(); r != 0) result = r;
    if (moved.Read == 0) break;
  }
  if (more) {
    const uint8_t extra[] = {'+', '+'};
    if (dos.Write(to, extra, 2) != 2) return -2;
    if (int r = more(); r != 0) return r;
  }
  dos.SetFileDateTime(to, otherDate ? src.Time + (1u << 16) : src.Time);
  dos.Close(to);
  dos.Close(from);
  if (int r = dos.IoResult(); r != 0) return 3000 + r;
  DirSearchRecord written;
  dos.FindFirst(target, 0x27, written);
  if (dos.DosError() != 0 || written.Size != src.Size) return 4000 + dos.DosError();
  dos.SetAttributes(target, src.Attr | AttrArchive);
  return result != 0 ? result : dos.DosError();
}

// A host file as it lies: data, date, permission bits and attribute store.
std::string HostFacts(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  char value[64] = {};
  const ssize_t n = getxattr(p.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  const std::string data = TempDir::ReadFile(p);
  return data.substr(0, 24) + "... " + std::to_string(data.size()) + " bytes #" +
         std::to_string(std::hash<std::string>{}(data) % 1000000) + " | " +
         std::to_string(st.st_mtime) + " " + std::to_string(st.st_mode & 07777) + " " +
         (n > 0 ? std::string(value, n) : "-");
}

std::map<std::string, std::string> TreeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "dir" : HostFacts(e.path());
  }
  return out;
}

std::vector<std::string> DosNamesIn(DosServices& dos, const std::string& pattern) {
  std::vector<std::string> names;
  DirSearchRecord rec;
  dos.FindFirst(pattern, 0x37, rec);
  while (dos.DosError() == 0) {
    if (rec.Name != "." && rec.Name != "..") names.push_back(rec.Name);
    dos.FindNext(rec);
  }
  return names;
}

std::set<std::string> HostNamesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void MakeSources(const TempDir& dir) {
  for (int i = 0; i < Files; ++i) {
    const fs::path p =
        dir.WriteFile("S/" + Name(i),
                      "file " + std::to_string(i) + std::string(static_cast<size_t>(i) * 700, 'q'));
    testing::SetMTime(p, 1600000000 + i * 7);
    if (i % 5 == 2) fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove);
  }
  fs::create_directories(dir.Path() / "D");
}

// What a step of the run does with file I: copy it (the engine's calls),
// or something else than the work ahead guessed.
using Step = std::function<int(DosServices&, int)>;

struct Outcome {
  std::vector<int> Results;
  std::map<std::string, std::string> Dest;
};

// Walks C:\S into C:\D with the copies' hints, file by file with Step;
// after file Pause the work ahead is waited for and At runs; the run ends
// (its writes finished) after file Last.
Outcome Walk(int threads, bool durable, const Step& step, int last = Files - 1, int pause = 0,
             const std::function<void(const TempDir&, DosServices&)>& at = {}) {
  TempDir dir;
  MakeSources(dir);
  Outcome out;
  {
    auto dos = DosOn(dir.Path(), threads, durable);
    dos->ExpectWalk(PlanOf());
    DirSearchRecord rec;
    dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\*.*", 0xE7, rec);
    EXPECT_EQ(dos->DosError(), 0);
    dos->ExpectCopies(rec, "C:\\D\\");
    for (int i = 0; dos->DosError() == 0 && i <= last; ++i) {
      EXPECT_EQ(rec.Name, Name(i));
      out.Results.push_back(step(*dos, i));
      if (i == pause && at) {
        static_cast<HostDos&>(*dos).WaitForCopiesAhead();
        at(dir, *dos);
      }
      dos->FindNext(rec);
    }
    dos->FinishWrites();
    // Ended: nothing the run did not reach is there, with the services
    // still alive.
    out.Dest = TreeOf(dir.Path() / "D");
  }
  EXPECT_EQ(TreeOf(dir.Path() / "D"), out.Dest);
  return out;
}

int CopyEach(DosServices& dos, int i) {
  return CopyOne(dos, "C:\\S\\" + Name(i), "C:\\D\\" + Name(i));
}

TEST(LandAhead, NamesTakenAheadShowOnlyAsTheRunReachesThem) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "ZELTRA_SYNC=0");
    bool looked = false;
    const auto look = [&](const TempDir& dir, DosServices& dos) {
      looked = true;
      // On the host the copies ahead have their names already...
      const std::set<std::string> host = HostNamesIn(dir.Path() / "D");
      EXPECT_GT(host.size(), 3u);
      EXPECT_TRUE(host.count(Name(Files - 1))) << "the last copy landed ahead";
      // ...dated the oldest date where they land durably.
      struct stat st {};
      ASSERT_EQ(stat((dir.Path() / "D" / Name(Files - 1)).c_str(), &st), 0);
      if (durable) {
        EXPECT_EQ(st.st_mtime, StaleHostTime());
      } else {
        // The source's date in the DOS grain of two seconds.
        EXPECT_EQ(st.st_mtime, (1600000000 + (Files - 1) * 7) / 2 * 2);
      }
      // The DOS view shows what the run made: searches, a look by name and
      // the room a copy of them takes.
      EXPECT_EQ(DosNamesIn(dos, "C:\\D\\*.*"), (std::vector<std::string>{Name(0), Name(1)}));
      DirSearchRecord rec;
      dos.FindFirst("C:\\D\\" + Name(Files - 1), 0x27, rec);
      EXPECT_EQ(dos.DosError(), DosFileNotFound);
    };
    const Outcome alone = Walk(0, durable, CopyEach);
    const Outcome pooled = Walk(3, durable, CopyEach, Files - 1, 1, look);
    EXPECT_TRUE(looked);
    EXPECT_EQ(pooled.Results, alone.Results);
    EXPECT_EQ(pooled.Results, std::vector<int>(Files, 0));
    EXPECT_EQ(pooled.Dest, alone.Dest);
  }
}

// Esc after the Nth file: the run ends there, and the copies landed ahead
// of it lose their names; one that someone else put in the place of a
// copy's name, or wrote into, is theirs and stays.
TEST(LandAhead, WhatTheRunDidNotReachIsTakenBackAtItsEnd) {
  const auto outside = [](const TempDir& dir, DosServices&) {
    const fs::path d = dir.Path() / "D";
    ASSERT_TRUE(fs::exists(d / Name(20)));
    fs::remove(d / Name(20));
    dir.WriteFile("D/" + Name(20), "made by someone else");
    { std::ofstream(d / Name(21), std::ios::app) << " and written to"; }
  };
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "ZELTRA_SYNC=0");
    const Outcome pooled = Walk(3, durable, CopyEach, 9, 3, outside);
    EXPECT_EQ(pooled.Results, std::vector<int>(10, 0));
    std::set<std::string> names;
    for (const auto& [name, facts] : pooled.Dest) names.insert(name);
    std::set<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.insert(Name(i));
    expected.insert(Name(20));
    expected.insert(Name(21));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(pooled.Dest.at(Name(20)).substr(0, 20), "made by someone else");
    // Otherwise as the run without the pool leaves it.
    Outcome alone = Walk(0, durable, CopyEach, 9);
    std::map<std::string, std::string> reached = pooled.Dest;
    reached.erase(Name(20));
    reached.erase(Name(21));
    EXPECT_EQ(reached, alone.Dest);
  }
}

// The run decides otherwise than the work guessed: a file it passes, one it
// copies under another name, one it gives another date, one whose copy it
// abandons. Each copy landed ahead that the run passes is taken back at that
// moment: the view never shows it, and the end is the run's without the pool.
TEST(LandAhead, AGuessThatTurnsOutWrongIsTakenBackAsTheRunPassesIt) {
  fs::path dest;
  const Step step = [&](DosServices& dos, int i) -> int {
    const std::string source = "C:\\S\\" + Name(i);
    if (i % 7 == 0 && i > 0) {
      // More data than the source's, written into the copy: no name shows
      // the copy until its close.
      return CopyOne(dos, source, "C:\\D\\" + Name(i), false,
                     [&] { return fs::exists(dest / Name(i)) ? 8000 : 0; });
    }
    if (i % 7 == 3) {
      // Passed: its copy is gone once the run is at the next.
      return 0;
    }
    if (i % 7 == 4) {
      DirSearchRecord rec;
      dos.FindFirst("C:\\D\\" + Name(i - 1), 0x27, rec);
      if (dos.DosError() != DosFileNotFound) return 6000;
      return CopyOne(dos, source, "C:\\D\\X" + std::to_string(i) + ".DAT");
    }
    if (i % 7 == 5) return CopyOne(dos, source, "C:\\D\\" + Name(i), true);
    if (i % 7 == 6) {
      // Abandoned after its data.
      std::vector<uint8_t> buffer(40960);
      const FileHandle from = dos.Open(source, OpenReadDenyWrite);
      const uint16_t n = dos.Read(from, buffer.data(), 40960);
      const FileHandle to = dos.Create("C:\\D\\" + Name(i));
      dos.Write(to, buffer.data(), n);
      dos.Abandon(to);
      dos.Close(from);
      return dos.IoResult();
    }
    return CopyEach(dos, i);
  };
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "ZELTRA_SYNC=0");
    const auto look = [&](const TempDir&, DosServices& dos) {
      EXPECT_EQ(DosNamesIn(dos, "C:\\D\\*.*").size(), 2u);
      EXPECT_TRUE(fs::exists(dest / Name(7))) << "landed ahead";
    };
    const auto first = [&](const TempDir& dir, DosServices&) { dest = dir.Path() / "D"; };
    const Outcome alone = Walk(0, durable, step, Files - 1, 0, first);
    const Outcome pooled =
        Walk(4, durable, step, Files - 1, 1, [&](const TempDir& dir, DosServices& dos) {
          dest = dir.Path() / "D";
          look(dir, dos);
        });
    EXPECT_EQ(pooled.Results, alone.Results);
    EXPECT_EQ(pooled.Dest, alone.Dest);
    EXPECT_EQ(pooled.Dest.count(Name(3)), 0u);
    EXPECT_EQ(pooled.Dest.count(Name(6)), 0u);
  }
}

// A second walk into the same destination, or a walk that asks questions,
// lands nothing of the first ahead: the second source's files of the same
// names are the run's to decide on.
TEST(LandAhead, ANewWalkTakesBackWhatTheLastOneLandedAndAQuestionStopsLandingAhead) {
  TempDir dir;
  MakeSources(dir);
  auto dos = DosOn(dir.Path(), 3, false);
  auto& host = static_cast<HostDos&>(*dos);
  dos->ExpectWalk(PlanOf());
  DirSearchRecord rec;
  dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\*.*", 0xE7, rec);
  dos->ExpectCopies(rec, "C:\\D\\");
  ASSERT_EQ(CopyEach(*dos, 0), 0);
  ASSERT_EQ(CopyEach(*dos, 1), 0);
  host.WaitForCopiesAhead();
  ASSERT_GT(HostNamesIn(dir.Path() / "D").size(), 2u);
  WalkPlan asks = PlanOf();
  asks.AsksNothing = false;
  dos->ExpectWalk(asks);
  EXPECT_EQ(HostNamesIn(dir.Path() / "D"), (std::set<std::string>{Name(0), Name(1)}));
  dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\*.*", 0xE7, rec);
  dos->ExpectCopies(rec, "C:\\D\\");
  for (int i = 2; i < 6; ++i) ASSERT_EQ(CopyEach(*dos, i), 0);
  host.WaitForCopiesAhead();
  std::set<std::string> six;
  for (int i = 0; i < 6; ++i) six.insert(Name(i));
  EXPECT_EQ(HostNamesIn(dir.Path() / "D"), six);
}

// A walk of three source directories with the hints the scan gives: the
// directories ahead are made and filled on the workers, side by side, each
// unseen until the walk makes it and reaches its files.
struct TreeWalk {
  int Threads = 0;
  bool Durable = false;
  // The files of each directory that the walk copies before it ends
  // (Esc): all of A, Stop of B, none of C.
  int Stop = DirFiles;
  // Files of A the walk passes or copies under another name: the work's
  // guess was wrong.
  bool Wrong = false;
  std::function<void(const TempDir&, DosServices&)> At;  // once A is made
  static constexpr int DirFiles = 12;
};

TreeWalk Tree(int threads, bool durable, int stop = TreeWalk::DirFiles, bool wrong = false) {
  TreeWalk w;
  w.Threads = threads;
  w.Durable = durable;
  w.Stop = stop;
  w.Wrong = wrong;
  return w;
}

Outcome WalkTree(const TreeWalk& w) {
  TempDir dir;
  for (const char* d : {"A", "B", "C"}) {
    for (int i = 0; i < TreeWalk::DirFiles; ++i) {
      const fs::path p = dir.WriteFile(
          std::string("S/") + d + "/" + Name(i),
          std::string(d) + std::to_string(i) + std::string(static_cast<size_t>(i) * 300, 'x'));
      testing::SetMTime(p, 1600000000 + i * 60);
    }
  }
  fs::create_directories(dir.Path() / "D");
  Outcome out;
  {
    auto dos = DosOn(dir.Path(), w.Threads, w.Durable);
    WalkPlan plan = PlanOf();
    plan.Subdirectories = true;
    dos->ExpectWalk(plan);
    dos->ExpectSearches({"C:\\S\\A", "C:\\D\\A", "C:\\S\\B", "C:\\D\\B", "C:\\S\\C", "C:\\D\\C"});
    static_cast<HostDos&>(*dos).WaitForCopiesAhead();
    bool ended = false;
    for (const std::string d : {"A", "B", "C"}) {
      dos->MakeDirectory("C:\\D\\" + d);
      out.Results.push_back(dos->IoResult());
      if (d == "A" && w.At) w.At(dir, *dos);
      DirSearchRecord rec;
      dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\" + d + "\\*.*", 0xE7, rec);
      if (dos->DosError() != 0) break;
      dos->ExpectCopies(rec, "C:\\D\\" + d + "\\");
      for (int i = 0; dos->DosError() == 0; ++i) {
        if (d == "B" && i == w.Stop) {
          ended = true;
          break;
        }
        const std::string source = "C:\\S\\" + d + "\\" + rec.Name;
        if (w.Wrong && d == "A" && i % 4 == 1) {
          out.Results.push_back(-1);  // passed
        } else if (w.Wrong && d == "A" && i % 4 == 2) {
          out.Results.push_back(CopyOne(*dos, source, "C:\\D\\A\\Y" + std::to_string(i)));
          // Neither the copy passed nor the one under its own name is there
          // any more, at that moment.
          out.Results.push_back(fs::exists(dir.Path() / "D/A" / Name(i - 1)) ? 7001 : 0);
          out.Results.push_back(fs::exists(dir.Path() / "D/A" / Name(i)) ? 7002 : 0);
        } else {
          out.Results.push_back(CopyOne(*dos, source, "C:\\D\\" + d + "\\" + rec.Name));
        }
        dos->FindNext(rec);
      }
      if (ended) break;
    }
    dos->FinishWrites();
    out.Dest = TreeOf(dir.Path() / "D");
  }
  EXPECT_EQ(TreeOf(dir.Path() / "D"), out.Dest);
  return out;
}

TEST(LandAhead, DirectoriesAheadAreMadeAndFilledUnseenUntilTheWalkReachesThem) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "ZELTRA_SYNC=0");
    bool looked = false;
    TreeWalk pooled = Tree(3, durable);
    pooled.At = [&](const TempDir& dir, DosServices& dos) {
      looked = true;
      // On the host B and C are there, full; in the DOS view only A, empty.
      EXPECT_EQ(HostNamesIn(dir.Path() / "D"), (std::set<std::string>{"A", "B", "C"}));
      EXPECT_EQ(HostNamesIn(dir.Path() / "D/C").size(), size_t{TreeWalk::DirFiles});
      EXPECT_EQ(DosNamesIn(dos, "C:\\D\\*.*"), std::vector<std::string>{"A"});
      EXPECT_TRUE(DosNamesIn(dos, "C:\\D\\A\\*.*").empty());
      DirSearchRecord rec;
      dos.FindFirst("C:\\D\\B", 0x37, rec);
      EXPECT_NE(dos.DosError(), 0);
    };
    const Outcome alone = WalkTree(Tree(0, durable));
    const Outcome withPool = WalkTree(pooled);
    EXPECT_TRUE(looked);
    EXPECT_EQ(withPool.Results, alone.Results);
    EXPECT_EQ(withPool.Dest, alone.Dest);
    EXPECT_EQ(withPool.Dest.size(), size_t{3 + 3 * TreeWalk::DirFiles});
  }
}

// Esc in the middle of B: what B's worker landed beyond, and all of C with
// its directory, is taken back; so is what the run passed or copied under
// another name in A.
TEST(LandAhead, AWalkEndedInTheMiddleLeavesTheDirectoriesItDidNotReachUnmade) {
  for (const bool wrong : {false, true}) {
    SCOPED_TRACE(wrong ? "guessed wrong in A" : "guessed right");
    const Outcome alone = WalkTree(Tree(0, false, 5, wrong));
    const Outcome pooled = WalkTree(Tree(3, false, 5, wrong));
    EXPECT_EQ(pooled.Results, alone.Results);
    EXPECT_EQ(pooled.Dest, alone.Dest);
    EXPECT_EQ(pooled.Dest.count("C"), 0u);
    EXPECT_EQ(pooled.Dest.count("B/" + Name(5)), 0u);
    EXPECT_EQ(pooled.Dest.count("B/" + Name(4)), 1u);
  }
}

}  // namespace
}  // namespace zeltra
