// Copies done ahead against the DOS services, made with the calls the copy
// engine makes: a source changed or removed from outside after its copy
// was made ahead is seen, and the copies come out as without the pool.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/drive_c.h"
#include "host/host_dos.h"
#include "support/file_times.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The copy engine's calls that open the source, create the target and
// move the data, which leave both open: 0, or the first input/output result
// that failed (with nothing left open).
int MoveTheData(DosServices& dos, const std::string& source, const std::string& target,
                FileHandle& from, FileHandle& to) {
  std::vector<uint8_t> buffer(40960);
  from = dos.Open(source, OpenReadDenyWrite);
  if (int r = dos.IoResult(); r != 0) return r;
  const uint16_t first = dos.Read(from, buffer.data(), 40960);
  to = dos.Create(target);
  if (int r = dos.IoResult(); r != 0) {
    dos.Close(from);
    return r;
  }
  int result = dos.Write(to, buffer.data(), first) != first ? -1 : 0;
  while (result == 0) {
    const TransferCount moved = dos.Transfer(from, to, 1u << 30, buffer.data(), 40960);
    if (int r = dos.IoResult(); r != 0)
      result = r;
    else if (moved.Written < moved.Read)
      result = -3;  // the disk is full
    else if (moved.Read == 0)
      return 0;
  }
  dos.Abandon(to);
  dos.Close(from);
  return result;
}

// The copy engine's calls for one file: 0, or the first input/output
// result that failed.
int CopyAsTheEngineDoes(DosServices& dos, const std::string& source, const std::string& target) {
  FileHandle from = NoFile;
  FileHandle to = NoFile;
  if (int r = MoveTheData(dos, source, target, from, to); r != 0) return r;
  dos.Close(to);
  dos.Close(from);
  return dos.IoResult();
}

struct Outcome {
  std::vector<int> Results;
  std::map<std::string, std::string> Dest;
};

// Copies every file of C:\S to C:\D as a walk does, after announcing the
// copies; Change runs after the first copy.
Outcome Walk(int threads, const std::function<void(const TempDir&)>& change) {
  TempDir dir;
  for (int i = 0; i < 30; ++i)
    dir.WriteFile("S/F" + std::to_string(i) + ".DAT",
                  "file " + std::to_string(i) + std::string(i * 500, 'q'));
  fs::create_directories(dir.Path() / "D");
  auto dos = DosOn(dir.Path(), threads);
  Outcome out;
  DirSearchRecord rec;
  dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\*.*", 0x21, rec);
  EXPECT_EQ(dos->DosError(), 0);
  dos->ExpectCopies(rec, "C:\\D\\");
  bool changed = false;
  while (dos->DosError() == 0) {
    out.Results.push_back(CopyAsTheEngineDoes(*dos, "C:\\S\\" + rec.Name, "C:\\D\\" + rec.Name));
    if (!changed) {
      changed = true;
      // Time for the copies ahead to be done before the change.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      change(dir);
    }
    dos->FindNext(rec);
  }
  for (const auto& e : fs::directory_iterator(dir.Path() / "D"))
    out.Dest[e.path().filename().string()] = TempDir::ReadFile(e.path());
  return out;
}

TEST(CopyAhead, ASourceChangedOrRemovedAfterItsCopyWasMadeAheadIsSeen) {
  auto change = [](const TempDir& dir) {
    dir.WriteFile("S/F12.DAT", "changed from outside, shorter");
    dir.WriteFile("S/F13.DAT", "changed from outside" + std::string(30000, 'z'));
    fs::remove(dir.Path() / "S/F14.DAT");
  };
  const Outcome alone = Walk(0, change);
  const Outcome pooled = Walk(4, change);
  EXPECT_EQ(pooled.Results, alone.Results);
  EXPECT_EQ(pooled.Dest, alone.Dest);
  EXPECT_EQ(pooled.Dest.at("F12.DAT"), "changed from outside, shorter");
  EXPECT_EQ(pooled.Dest.count("F14.DAT"), 0u);
  EXPECT_EQ(pooled.Dest.size(), 29u);
}

TEST(CopyAhead, ATargetMadeFromOutsideMeanwhileIsNotReplacedByTheWorkAhead) {
  auto change = [](const TempDir& dir) { dir.WriteFile("D/F20.DAT", "made from outside"); };
  const Outcome alone = Walk(0, change);
  const Outcome pooled = Walk(4, change);
  EXPECT_EQ(pooled.Results, alone.Results);
  EXPECT_EQ(pooled.Dest, alone.Dest);
}

// What the engine's calls ask of each copy, beyond its data.
struct Asks {
  bool OtherDate = false;   // a day later than the source's date
  bool KeepArchive = true;  // the copy gets the source's attributes and the archive bit
  bool WriteMore = false;   // more data written after the source's, before the date
};

// The calls of a whole copy: the search for the source, its data, the date
// and the attributes; 0 or the first failing result.
int CopyWholeAsTheEngineDoes(DosServices& dos, const std::string& source, const std::string& target,
                             const Asks& asks) {
  DirSearchRecord src;
  dos.FindFirst(source, 0x27, src);
  if (int e = dos.DosError(); e != 0) return 1000 + e;
  FileHandle from = NoFile;
  FileHandle to = NoFile;
  if (int r = MoveTheData(dos, source, target, from, to); r != 0) return r;
  if (asks.WriteMore) {
    const uint8_t more[] = {'+', '+'};
    if (dos.Write(to, more, 2) != 2) return -2;
  }
  // A day on, in the date's own field.
  dos.SetFileDateTime(to, asks.OtherDate ? src.Time + (1u << 16) : src.Time);
  if (int e = dos.DosError(); e != 0) return 2000 + e;
  dos.Close(to);
  dos.Close(from);
  if (int r = dos.IoResult(); r != 0) return r;
  dos.SetAttributes(target, asks.KeepArchive ? src.Attr | AttrArchive : src.Attr);
  return dos.DosError() != 0 ? 3000 + dos.DosError() : 0;
}

// A destination file as it lies on the host: data, date, permission bits
// and attribute store.
std::string HostFacts(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  char value[64] = {};
  const ssize_t n = getxattr(p.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  const std::string data = TempDir::ReadFile(p);
  return std::to_string(data.size()) + " bytes #" +
         std::to_string(std::hash<std::string>{}(data) % 1000000) + " | " +
         std::to_string(st.st_mtime) + " " + std::to_string(st.st_mode & 07777) + " " +
         (n > 0 ? std::string(value, n) : "-");
}

struct Whole {
  std::vector<int> Results;
  std::map<std::string, std::string> Dest;
};

// Copies C:\S to C:\D with every call of a copy; Change runs after the first.
Whole WalkWhole(int threads, bool durable, const Asks& asks,
                const std::function<void(const TempDir&)>& change) {
  TempDir dir;
  for (int i = 0; i < 24; ++i) {
    const fs::path p = dir.WriteFile("S/F" + std::to_string(i) + ".DAT",
                                     "file " + std::to_string(i) + std::string(i * 3000, 'q'));
    testing::SetMTime(p, 1600000000 + i * 7);
    if (i % 5 == 2) fs::permissions(p, fs::perms::owner_write, fs::perm_options::remove);
    if (i % 7 == 3) {
      EXPECT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
    }
  }
  fs::create_directories(dir.Path() / "D");
  Whole out;
  {
    auto dos = DosOn(dir.Path(), threads, durable);
    DirSearchRecord rec;
    dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\*.*", 0x27, rec);
    EXPECT_EQ(dos->DosError(), 0);
    dos->ExpectCopies(rec, "C:\\D\\");
    bool changed = false;
    while (dos->DosError() == 0) {
      out.Results.push_back(
          CopyWholeAsTheEngineDoes(*dos, "C:\\S\\" + rec.Name, "C:\\D\\" + rec.Name, asks));
      if (!changed) {
        changed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        change(dir);
      }
      dos->FindNext(rec);
    }
    dos->FinishWrites();
  }
  for (const auto& e : fs::directory_iterator(dir.Path() / "D"))
    out.Dest[e.path().filename().string()] = HostFacts(e.path());
  return out;
}

struct WholeCase {
  const char* Name;
  Asks Engine;
  std::function<void(const TempDir&)> Change;
};

// What the work ahead gives a copy beforehand (its date, its attribute
// store, the source's data read once) must never show where the engine's
// calls ask for something else, or where the source changed meanwhile.
TEST(CopyAhead, WhatTheWorkGaveACopyBeforehandYieldsToWhatTheCallsAskAndToChanges) {
  auto nothing = [](const TempDir&) {};
  const WholeCase cases[] = {
      {"the source's date and attributes", {}, nothing},
      {"another date", {.OtherDate = true}, nothing},
      {"no archive bit", {.KeepArchive = false}, nothing},
      {"more data after the source's", {.WriteMore = true}, nothing},
      {"an attribute store changed meanwhile",
       {},
       [](const TempDir& d) {
         ASSERT_EQ(setxattr((d.Path() / "S/F12.DAT").c_str(), "user.DOSATTRIB", "0x21", 4, 0), 0);
       }},
      {"a date changed meanwhile",
       {},
       [](const TempDir& d) { testing::SetMTime(d.Path() / "S/F13.DAT", 1700000000); }},
      {"a source replaced by a rename meanwhile",
       {},
       [](const TempDir& d) {
         const fs::path p = d.WriteFile("S/NEW.TMP", "the new one, of another size");
         testing::SetMTime(p, 1650000000);
         fs::rename(p, d.Path() / "S/F14.DAT");
       }},
      {"a read-only bit taken away meanwhile",
       {},
       [](const TempDir& d) {
         fs::permissions(d.Path() / "S/F15.DAT", fs::perms::owner_write, fs::perm_options::add);
       }},
  };
  for (const bool durable : {false, true}) {
    for (const WholeCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (durable ? ", durable" : ""));
      const Whole alone = WalkWhole(0, durable, c.Engine, c.Change);
      const Whole pooled = WalkWhole(3, durable, c.Engine, c.Change);
      EXPECT_EQ(pooled.Results, alone.Results);
      EXPECT_EQ(pooled.Dest, alone.Dest);
      EXPECT_EQ(alone.Dest.size(), 24u);
    }
  }
}

// A large file that the run copies itself, while copies of the small files
// after it are made ahead on a disk that has not room for all: the room
// they hold goes back to the large file, and everything is copied as
// without the pool.
TEST(CopyAhead, CopiesAheadGiveTheirRoomBackToAFileThatTheRunCopiesItself) {
  struct Run {
    std::vector<int> Results;
    std::map<std::string, std::string> Dest;
  };
  auto run = [](int threads) {
    TempDir dir;
    for (int i = 0; i < 24; ++i)
      dir.WriteFile("S/F" + std::to_string(10 + i) + ".DAT", std::string(1 << 20, 'a' + i % 26));
    dir.WriteFile("S/A.BIG", std::string(size_t{300} << 20, 'b'));
    const fs::path dst = dir.Path() / "D";
    fs::create_directories(dst);
    Run out;
    if (mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=320m") != 0) {
      out.Results.push_back(-errno);
      return out;
    }
    {
      auto dos = DosOn(dir.Path(), threads);
      DirSearchRecord rec;
      dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\S\\*.*", 0x27, rec);
      dos->ExpectCopies(rec, "C:\\D\\");
      while (dos->DosError() == 0) {
        out.Results.push_back(
            CopyWholeAsTheEngineDoes(*dos, "C:\\S\\" + rec.Name, "C:\\D\\" + rec.Name, {}));
        dos->FindNext(rec);
      }
    }
    for (const auto& e : fs::directory_iterator(dst))
      out.Dest[e.path().filename().string()] = std::to_string(fs::file_size(e.path()));
    umount2(dst.c_str(), MNT_DETACH);
    return out;
  };
  const Run alone = run(0);
  if (!alone.Results.empty() && alone.Results[0] < 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(-alone.Results[0]);
  const Run pooled = run(3);
  EXPECT_EQ(pooled.Results, alone.Results);
  EXPECT_EQ(pooled.Dest, alone.Dest);
  EXPECT_EQ(alone.Dest.count("A.BIG"), 1u);
  EXPECT_GT(alone.Dest.size(), 10u);
}

}  // namespace
}  // namespace zeltra
