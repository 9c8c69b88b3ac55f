// The details that a search reads (attributes, dates, sizes) serve the next
// searches of the same directory only while nothing changed them: a change
// through the services shows in the very next search, a change from outside
// in a search that starts a moment later.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "dos/host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

// Enough files that the details are read by the worker threads.
constexpr int FileCount = 100;

std::unique_ptr<DosServices> DosOn(const TempDir& dir) {
  HostDosOptions options;
  options.DrivesSpec = "C=" + dir.Path().string();
  options.WorkingDirectory = dir.Path().string();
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
    dos_ = DosOn(dir_);
  }
  TempDir dir_;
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
  struct utimbuf t {};
  t.actime = t.modtime = 946684800;  // 2000-01-01 00:00 UTC
  ASSERT_EQ(utime((dir_ / "d/f100").c_str(), &t), 0);
  ASSERT_EQ(chmod((dir_ / "d/f102").c_str(), 0444), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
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

}  // namespace
}  // namespace zeltra
