// Copies that land on the disk before their dates say they are up to date:
// a file takes its name at the oldest date DOS shows and gets its own date
// when its batch is on the disk, while the services' searches show it with
// that date all along; the end of the run puts the rest on the disk and
// names the drives where that failed.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/rules/attrib.h"
#include "host/commit.h"
#include "host/host_dos.h"
#include "support/file_times.h"
#include "support/loop_disk.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::LocalTime;
using testing::LoopDisk;
using testing::TempDir;

constexpr long TmpfsMagic = 0x01021994;

std::unique_ptr<DosServices> DosOn(const fs::path& root, bool durable) {
  HostDosOptions options;
  options.DrivesSpec = "C=" + root.string();
  options.WorkingDirectory = root.string();
  options.Durable = durable;
  std::string error;
  auto dos = CreateHostDos(options, error);
  EXPECT_TRUE(dos) << error;
  return dos;
}

time_t OldestDosTime() { return LocalTime(1980, 1, 1, 0, 0, 0); }

time_t HostMtime(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

bool OnTmpfs(const fs::path& p) {
  struct statfs s {};
  return statfs(p.c_str(), &s) == 0 && s.f_type == TmpfsMagic;
}

// Writes Path through the services, dated Date (a host time at noon).
void WriteDated(DosServices& dos, const std::string& path, std::string_view text, time_t date) {
  const FileHandle h = dos.Create(path);
  ASSERT_NE(h, NoFile) << path;
  dos.Write(h, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
  dos.SetFileDateTime(h, HostTimeToPacked(date));
  ASSERT_EQ(dos.DosError(), 0);
  dos.Close(h);
  ASSERT_EQ(dos.IoResult(), 0) << path;
}

PackedDateTime SearchedTime(DosServices& dos, const std::string& path) {
  DirSearchRecord rec;
  dos.FindFirst(path, 0x27, rec);
  EXPECT_EQ(dos.DosError(), 0) << path;
  return rec.Time;
}

// An ext4 file system on a loop device whose image lives on a tmpfs too
// small for it: the file system takes the writes into its cache, and
// putting them on the disk fails, as on a disk that breaks.
class FailingDisk {
 public:
  explicit FailingDisk(const TempDir& tmp) : tmpfs_(tmp / "small") {
    fs::create_directories(tmpfs_);
    if (mount("tmpfs", tmpfs_.c_str(), "tmpfs", 0, "size=3m") != 0) {
      error_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
      return;
    }
    tmpfsMounted_ = true;
    disk_.emplace(tmpfs_ / "img", tmp / "disk", "ext4", "64M",
                  "-q -F -O ^has_journal -E lazy_itable_init=1,nodiscard");
    if (!disk_->Ok()) error_ = disk_->Error();
  }
  ~FailingDisk() {
    disk_.reset();
    if (tmpfsMounted_) umount2(tmpfs_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return disk_ && disk_->Ok(); }
  const std::string& Error() const { return error_; }
  const fs::path& Root() const { return disk_->Root(); }

 private:
  fs::path tmpfs_;
  bool tmpfsMounted_ = false;
  std::optional<LoopDisk> disk_;
  std::string error_;
};

TEST(Landing, AFileShowsItsDateOnTheHostOnlyOnceItIsOnTheDisk) {
  TempDir tmp;
  if (OnTmpfs(tmp.Path())) GTEST_SKIP() << "the temporary directory is on a tmpfs";
  auto dos = DosOn(tmp.Path(), true);
  const time_t date = LocalTime(2001, 2, 3);
  WriteDated(*dos, "C:\\A.TXT", "alpha", date);
  // A power cut now would leave a file that a later run copies again.
  EXPECT_EQ(HostMtime(tmp / "A.TXT"), OldestDosTime());
  EXPECT_EQ(SearchedTime(*dos, "C:\\A.TXT"), HostTimeToPacked(date));
  DirSearchRecord rec;
  dos->FindFirst("C:\\*.*", 0x27, rec);
  ASSERT_EQ(dos->DosError(), 0);
  EXPECT_EQ(rec.Time, HostTimeToPacked(date)) << "a listing shows it as it will be too";

  // A second copy into the same name in the same run: the run sees the
  // later one.
  const time_t later = LocalTime(2003, 4, 5);
  WriteDated(*dos, "C:\\A.TXT", "beta", later);
  EXPECT_EQ(SearchedTime(*dos, "C:\\A.TXT"), HostTimeToPacked(later));

  EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{});
  EXPECT_EQ(HostMtime(tmp / "A.TXT"), later);
  EXPECT_EQ(TempDir::ReadFile(tmp / "A.TXT"), "beta");
  // More writes after the end of a run land as well.
  WriteDated(*dos, "C:\\B.TXT", "gamma", date);
  EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{});
  EXPECT_EQ(HostMtime(tmp / "B.TXT"), PackedToHostTime(HostTimeToPacked(date)));
}

TEST(Landing, EveryDiskFileSystemDatesACopyOnlyOnceItIsOnTheDisk) {
  int ran = 0;
  for (const std::string type : {"ext4", "xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    TempDir tmp;
    LoopDisk disk(tmp / (type + ".img"), tmp / type, type, "320M",
                  type == "ext4" ? "-q -F" : "-q -f");
    if (!disk.Ok()) {
      std::printf("skipped: %s (%s)\n", type.c_str(), disk.Error().c_str());
      continue;
    }
    ++ran;
    auto dos = DosOn(disk.Root(), true);
    const time_t date = LocalTime(2001, 2, 3);
    dos->MakeDirectory("C:\\SUB");
    ASSERT_EQ(dos->IoResult(), 0);
    WriteDated(*dos, "C:\\SUB\\A.TXT", "alpha", date);
    EXPECT_EQ(HostMtime(disk.Root() / "SUB/A.TXT"), OldestDosTime());
    EXPECT_EQ(SearchedTime(*dos, "C:\\SUB\\A.TXT"), HostTimeToPacked(date));
    EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{});
    EXPECT_EQ(HostMtime(disk.Root() / "SUB/A.TXT"), date);
  }
  if (ran == 0) GTEST_SKIP() << "no loop-mounted file system here";
}

TEST(Landing, BatchesLandWhileTheRunGoesOn) {
  TempDir tmp;
  if (OnTmpfs(tmp.Path())) GTEST_SKIP() << "the temporary directory is on a tmpfs";
  auto dos = DosOn(tmp.Path(), true);
  const time_t date = LocalTime(2010, 6, 7);
  constexpr int Files = 5000;  // more than two batches
  for (int i = 0; i < Files; ++i) {
    WriteDated(*dos, "C:\\F" + std::to_string(i) + ".TXT", std::to_string(i), date);
  }
  const time_t dated = PackedToHostTime(HostTimeToPacked(date));
  // The first batch landed before the third was begun.
  EXPECT_EQ(HostMtime(tmp / "F0.TXT"), dated);
  EXPECT_EQ(HostMtime(tmp / ("F" + std::to_string(Files - 1) + ".TXT")), OldestDosTime());
  for (const int i : {0, Files / 2, Files - 1}) {
    EXPECT_EQ(SearchedTime(*dos, "C:\\F" + std::to_string(i) + ".TXT"), HostTimeToPacked(date));
  }
  EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{});
  for (int i = 0; i < Files; ++i) {
    ASSERT_EQ(HostMtime(tmp / ("F" + std::to_string(i) + ".TXT")), dated) << i;
  }
}

TEST(Landing, WhereLandingCannotShowOrNeedNotWaitTheDateIsThereAtOnce) {
  const struct {
    const char* Name;
    bool Durable;
    bool Tmpfs;
    int Year;
  } cases[] = {
      {"landing off", false, false, 2001},
      // A file at the oldest date looks up to date at any date it can carry:
      // it is put on the disk before it takes its name.
      {"a source at the oldest date", true, false, 1980},
      {"a file system that keeps nothing over a power cut", true, true, 2001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    fs::path root = tmp.Path();
    bool mounted = false;
    if (c.Tmpfs) {
      root = tmp / "t";
      fs::create_directories(root);
      if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) {
        std::printf("skipped: %s (cannot mount a tmpfs here)\n", c.Name);
        continue;
      }
      mounted = true;
    }
    {
      auto dos = DosOn(root, c.Durable);
      const time_t date = c.Year == 1980 ? OldestDosTime() : LocalTime(c.Year, 2, 3);
      WriteDated(*dos, "C:\\A.TXT", "alpha", date);
      EXPECT_EQ(HostMtime(root / "A.TXT"), PackedToHostTime(HostTimeToPacked(date)));
      EXPECT_EQ(SearchedTime(*dos, "C:\\A.TXT"), HostTimeToPacked(date));
      EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{});
      EXPECT_EQ(HostMtime(root / "A.TXT"), PackedToHostTime(HostTimeToPacked(date)));
    }
    if (mounted) umount2(root.c_str(), MNT_DETACH);
  }
}

TEST(Landing, ADiskThatFailsToTakeTheCopiesIsNamedAndItsFilesStayOld) {
  TempDir tmp;
  FailingDisk disk(tmp);
  if (!disk.Ok()) GTEST_SKIP() << "no failing disk here: " << disk.Error();
  auto dos = DosOn(disk.Root(), true);
  const time_t date = LocalTime(2001, 2, 3);
  // More than the tmpfs beneath holds.
  const std::string block(60000, 'x');
  for (int i = 0; i < 80; ++i) {
    WriteDated(*dos, "C:\\F" + std::to_string(i) + ".DAT", block, date);
  }
  EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{3});
  // None that failed shows a date that would make a later run skip it.
  int old = 0;
  for (int i = 0; i < 80; ++i) {
    const time_t t = HostMtime(disk.Root() / ("F" + std::to_string(i) + ".DAT"));
    if (t == OldestDosTime()) ++old;
  }
  EXPECT_GT(old, 0);
}

// A copy gets its real date only while it is what the services left there:
// their own later change (its attributes) counts as theirs, another
// process's write does not. Until then its real date is beside it, and
// other services (another run) see that date.
TEST(Landing, ACopyWrittenToByAnotherProcessBeforeItLandsKeepsThatDate) {
  TempDir tmp;
  if (OnTmpfs(tmp.Path())) GTEST_SKIP() << "the temporary directory is on a tmpfs";
  auto dos = DosOn(tmp.Path(), true);
  const time_t date = LocalTime(2001, 2, 3);
  WriteDated(*dos, "C:\\A.TXT", "alpha", date);
  dos->SetAttributes("C:\\A.TXT", AttrReadOnly | AttrArchive);
  ASSERT_EQ(dos->DosError(), 0);
  WriteDated(*dos, "C:\\B.TXT", "beta", date);
  EXPECT_GT(getxattr((tmp / "B.TXT").c_str(), PendingDateXattrName, nullptr, 0), 0);
  // Replaced, by the services themselves and by another process.
  WriteDated(*dos, "C:\\C.TXT", "first gamma", date);
  WriteDated(*dos, "C:\\C.TXT", "second gamma", date);
  WriteDated(*dos, "C:\\D.TXT", "delta", date);
  tmp.WriteFile("aside", "someone else's delta");
  fs::rename(tmp / "aside", tmp / "D.TXT");

  auto other = DosOn(tmp.Path(), true);
  EXPECT_EQ(SearchedTime(*other, "C:\\A.TXT"), HostTimeToPacked(date))
      << "another run sees the date the copy will have";
  {
    std::ofstream out(tmp / "B.TXT", std::ios::app);
    out << ", and someone else's edit";
  }
  const time_t edited = HostMtime(tmp / "B.TXT");
  EXPECT_EQ(dos->FinishWrites(), std::vector<uint8_t>{});
  EXPECT_EQ(HostMtime(tmp / "A.TXT"), PackedToHostTime(HostTimeToPacked(date)));
  EXPECT_LT(getxattr((tmp / "A.TXT").c_str(), PendingDateXattrName, nullptr, 0), 0);
  EXPECT_EQ(HostMtime(tmp / "B.TXT"), edited);
  EXPECT_EQ(TempDir::ReadFile(tmp / "B.TXT"), "beta, and someone else's edit");
  EXPECT_EQ(HostMtime(tmp / "C.TXT"), PackedToHostTime(HostTimeToPacked(date)));
  EXPECT_EQ(TempDir::ReadFile(tmp / "D.TXT"), "someone else's delta");
  EXPECT_EQ(dos->TakeCopiesChangedBeforeLanding(),
            (std::vector<std::string>{(tmp / "B.TXT").string(), (tmp / "D.TXT").string()}));
  EXPECT_EQ(dos->TakeCopiesChangedBeforeLanding(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zeltra
