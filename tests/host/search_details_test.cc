// The details that a search reads (attributes, dates, sizes) serve the next
// searches of the same directory only while nothing changed them: a change
// through the services shows in the very next search, a change from outside
// in a search that starts a moment later.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host_class.h"
#include "host/host_dos.h"
#include "host/moved_clock.h"
#include "host/statpool.h"
#include "support/file_times.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

// Enough files that the details are read by the worker threads.
constexpr int FileCount = 100;

// Clock: what the services go by, the system's clocks when null.
std::unique_ptr<DosServices> DosOn(const TempDir& dir,
                                   std::shared_ptr<const CacheClock> clock = nullptr) {
  HostDosOptions options;
  options.DrivesSpec = "C=" + dir.Path().string();
  options.WorkingDirectory = dir.Path().string();
  options.Clock = std::move(clock);
  std::string error;
  return CreateHostDos(options, error);
}

std::map<std::string, DirSearchRecord> Search(DosServices& dos, uint8_t mask = 0x27,
                                              SearchUse use = SearchUse::Everything) {
  std::map<std::string, DirSearchRecord> found;
  DirSearchRecord rec;
  dos.FindFirstFor(use, "C:\\D\\*.*", mask, rec);
  while (dos.DosError() == 0) {
    found[rec.Name] = rec;
    dos.FindNext(rec);
  }
  return found;
}

class SearchDetails : public ::testing::Test {
 protected:
  SearchDetails() {
    for (int i = 0; i < FileCount; ++i) dir_.WriteFile("d/f" + std::to_string(100 + i), "x");
    dos_ = DosOn(dir_, clock_);
  }
  TempDir dir_;
  std::shared_ptr<testing::MovedClock> clock_ = std::make_shared<testing::MovedClock>();
  std::unique_ptr<DosServices> dos_;
};

TEST_F(SearchDetails, ChangesThroughTheServicesShowInTheNextSearch) {
  ASSERT_EQ(Search(*dos_).size(), size_t{FileCount});
  dos_->SetAttributes("C:\\D\\F100", AttrHidden | AttrArchive);
  ASSERT_EQ(dos_->DosError(), 0);
  EXPECT_EQ(Search(*dos_)["F100"].Attr, AttrHidden | AttrArchive);

  FileHandle f = dos_->Open("C:\\D\\F101", OpenReadWrite);
  const uint8_t data[] = "longer contents";
  dos_->Write(f, data, sizeof data);
  EXPECT_EQ(Search(*dos_)["F101"].Size, sizeof data) << "while the file is still open";
  dos_->SetFileDateTime(f, PackDateTime({2001, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Search(*dos_)["F101"].Time, PackDateTime({2001, 2, 3, 4, 5, 6}));
  dos_->Close(f);
  ASSERT_EQ(dos_->IoResult(), 0);

  f = dos_->Create("C:\\D\\F102");
  dos_->Close(f);
  EXPECT_EQ(Search(*dos_)["F102"].Size, 0u) << "an existing file created anew";
  EXPECT_EQ(Search(*dos_)["F103"].Size, 1u);
}

TEST_F(SearchDetails, ChangesFromOutsideShowInASearchThatStartsAMomentLater) {
  ASSERT_EQ(Search(*dos_).size(), size_t{FileCount});
  testing::SetMTime(dir_ / "d/f100", 946684800);  // 2000-01-01 00:00 UTC
  ASSERT_EQ(chmod((dir_ / "d/f102").c_str(), 0444), 0);
  clock_->Advance(std::chrono::milliseconds(1100));
  auto found = Search(*dos_);
  // 2000-01-01 00:00 UTC is 1999 or 2000 in local time.
  const uint16_t year = UnpackDateTime(found["F100"].Time).Year;
  EXPECT_TRUE(year == 1999 || year == 2000) << year;
  EXPECT_NE(found["F100"].Time, found["F101"].Time);
  EXPECT_EQ(found["F102"].Attr & AttrReadOnly, AttrReadOnly);
}

// A search for a narrower use gives the full search's records less those the
// use leaves out; what it skipped reading is read by the next full search.
TEST_F(SearchDetails, NarrowerUsesLeaveOutOnlyWhatTheySay) {
  ASSERT_EQ(mkdir((dir_ / "d/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "d/hidden").c_str(), 0755), 0);
  ASSERT_EQ(setxattr((dir_ / "d/hidden").c_str(), "user.DOSATTRIB", "0x12", 4, 0), 0);
  dos_->SetAttributes("C:\\D\\F100", AttrHidden);
  dos_->SetAttributes("C:\\D\\F101", AttrSystem | AttrArchive);
  ASSERT_EQ(dos_->DosError(), 0);

  // The narrow searches come first, so that none of them finds details that
  // a full search read.
  // Names and dates with a mask that admits hidden and system entries.
  const auto dated = Search(*dos_, 0x37, SearchUse::NamesAndDates);
  // With a mask that leaves hidden entries out, the stored bits still count.
  const auto visible = Search(*dos_, 0x24, SearchUse::NamesAndDates);
  EXPECT_EQ(visible.count("F100"), 0u);
  EXPECT_EQ(visible.count("F101"), 1u);
  // Subdirectories: only the directories that the mask admits; the hidden one
  // stays out.
  auto dirs = Search(*dos_, 0x10, SearchUse::Subdirectories);
  dirs.erase(".");
  dirs.erase("..");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs.count("SUB"), 1u);

  // A full search right after them reports the stored bits, and the same
  // entries, names, dates and sizes as names and dates did.
  const auto full = Search(*dos_, 0x37);
  ASSERT_EQ(full.size(), size_t{FileCount} + 4) << "every file, both subdirectories, . and ..";
  EXPECT_EQ(full.at("F100").Attr, AttrHidden);
  EXPECT_EQ(full.at("F101").Attr, AttrSystem | AttrArchive);
  EXPECT_EQ(full.at("HIDDEN").Attr, AttrDirectory | AttrHidden);
  ASSERT_EQ(dated.size(), full.size());
  for (const auto& [name, rec] : full) {
    ASSERT_EQ(dated.count(name), 1u) << name;
    EXPECT_EQ(dated.at(name).Time, rec.Time) << name;
    EXPECT_EQ(dated.at(name).Size, rec.Size) << name;
  }

  // A single name is found for a narrower use as well; a file is not a
  // subdirectory.
  DirSearchRecord rec;
  dos_->FindFirstFor(SearchUse::NamesAndDates, "C:\\D\\F100", 0xF7, rec);
  EXPECT_EQ(dos_->DosError(), 0);
  EXPECT_EQ(rec.Time, full.at("F100").Time);
  dos_->FindFirstFor(SearchUse::Subdirectories, "C:\\D\\F100", 0x10, rec);
  EXPECT_EQ(dos_->DosError(), 2);
  dos_->FindFirstFor(SearchUse::Subdirectories, "C:\\D\\SUB", 0x10, rec);
  EXPECT_EQ(dos_->DosError(), 0);
}

// The copy engine looks each source up by its path just before it copies
// it, after the scan's search read the directory and announced the copies.
// What the host shows at that look is what it reports, whatever the scan
// and the work ahead of the copies saw: the record is the one that services
// that never saw the directory give.
TEST(SourceLookAfterTheScan, ReportsTheFileAsItIsAtTheLook) {
  // The engine's masks: without and with hidden and system files.
  constexpr uint8_t SourceMask = 0xE1;
  constexpr uint8_t SourceMaskHidden = 0xE7;
  using Step = std::function<void(const std::string& file)>;
  const Step asMade = [](const std::string&) {};
  struct Case {
    const char* What;
    Step Setup;           // before the scan
    Step Change;          // from outside, after the reading ahead
    bool Changes = true;  // the record differs from the one before
  };
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  };
  auto store = [](const std::string& path, const char* value) {
    ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", value, strlen(value), 0), 0);
  };
  // A link in place of the file, to a file of the drive's root.
  auto link = [](const std::string& target) {
    return [target](const std::string& f) {
      ASSERT_EQ(unlink(f.c_str()), 0);
      ASSERT_EQ(symlink(target.c_str(), f.c_str()), 0);
    };
  };
  const std::vector<Case> cases = {
      {"unchanged", asMade, asMade, false},
      {"unchanged, hidden in the store", [&](const std::string& f) { store(f, "0x22"); }, asMade,
       false},
      {"longer", asMade, [&](const std::string& f) { write(f, "longer contents"); }},
      {"dated anew", asMade, [](const std::string& f) { testing::SetMTime(f, 946684800); }},
      {"hidden from outside", asMade, [&](const std::string& f) { store(f, "0x22"); }},
      {"system from outside", asMade, [&](const std::string& f) { store(f, "0x24"); }},
      {"its store removed", [&](const std::string& f) { store(f, "0x21"); },
       [](const std::string& f) { ASSERT_EQ(removexattr(f.c_str(), "user.DOSATTRIB"), 0); }},
      {"made read-only", asMade,
       [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0444), 0); }},
      {"a link, unchanged", link("../plain"), asMade, false},
      {"a link whose file was made hidden", link("../linked"),
       [&](const std::string& f) { store(f, "0x22"); }},
      // The cases that change the directory come last: the listing read
      // again does not keep what was read ahead for its entries.
      {"replaced by a longer file", asMade,
       [&](const std::string& f) {
         write(f + ".new", "another file");
         ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"replaced by a hidden file", asMade,
       [&](const std::string& f) {
         write(f + ".new", "x");
         store(f + ".new", "0x22");
         ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"a link led to a hidden file", link("../plain"),
       [](const std::string& f) {
         ASSERT_EQ(symlink("../hidden", (f + ".new").c_str()), 0);
         ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
       }},
  };
  TempDir dir;
  dir.MakeDir("e");
  for (int i = 0; i < FileCount; ++i) dir.WriteFile("d/f" + std::to_string(100 + i), "x");
  dir.WriteFile("plain", "linked to");
  dir.WriteFile("linked", "linked to");
  dir.WriteFile("hidden", "x");
  store((dir / "hidden").string(), "0x22");
  auto fileOf = [&](size_t c) { return (dir / ("d/f" + std::to_string(101 + c))).string(); };
  for (size_t c = 0; c < cases.size(); ++c) cases[c].Setup(fileOf(c));
  // Older than a clock tick, so that their stores are read ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto dos = DosOn(dir);
  auto& host = dynamic_cast<HostDos&>(*dos);
  const bool readsAhead = UsableCores() > 1;
  DirSearchRecord scan;
  dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\D\\*.*", SourceMaskHidden, scan);
  ASSERT_EQ(dos->DosError(), 0);
  dos->ExpectCopies(scan, "C:\\E\\");
  auto look = [](DosServices& d, const std::string& path, uint8_t mask) {
    DirSearchRecord rec;
    d.FindFirst(path, mask, rec);
    return std::make_pair(d.DosError(), rec);
  };
  // The first copy's look at its source sets the reading ahead going.
  ASSERT_EQ(scan.Name, "F100");
  ASSERT_EQ(look(*dos, "C:\\D\\F100", SourceMask).first, 0);
  host.WaitForStoresAhead();

  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].What);
    const std::string name = "F" + std::to_string(101 + c);
    const std::string file = fileOf(c);
    const std::string path = "C:\\D\\" + name;
    auto before = DosOn(dir);
    const auto old = look(*before, path, SourceMaskHidden);
    cases[c].Change(file);
    for (uint8_t mask : {SourceMask, SourceMaskHidden}) {
      SCOPED_TRACE(::testing::Message() << "mask " << int{mask});
      const uint64_t taken = host.StoresTakenAhead();
      const auto got = look(*dos, path, mask);
      auto fresh = DosOn(dir);
      const auto want = look(*fresh, path, mask);
      ASSERT_EQ(got.first, want.first);
      if (got.first == 0) {
        EXPECT_EQ(got.second.Name, want.second.Name);
        EXPECT_EQ(got.second.Attr, want.second.Attr);
        EXPECT_EQ(got.second.Time, want.second.Time);
        EXPECT_EQ(got.second.Size, want.second.Size);
        EXPECT_TRUE(SameEntry(got.second, want.second));
      }
      // The store read ahead answered exactly where the file is as it was
      // (where there are workers to read it).
      EXPECT_EQ(host.StoresTakenAhead() - taken, cases[c].Changes || !readsAhead ? 0u : 1u);
    }
    const auto now = look(*dos, path, SourceMaskHidden);
    const bool same = now.first == old.first && now.second.Attr == old.second.Attr &&
                      now.second.Time == old.second.Time && now.second.Size == old.second.Size &&
                      SameEntry(now.second, old.second);
    EXPECT_EQ(same, !cases[c].Changes) << "the change shows at all";
  }
}

}  // namespace
}  // namespace zeltra
