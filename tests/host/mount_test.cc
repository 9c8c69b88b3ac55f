// The DOS services on file systems mounted for the test: a full disk, a
// read-only mount and a file system without extended attributes. Skipped
// where the test may not mount.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/host_dos.h"
#include "host/moved_clock.h"
#include "host/refusals.h"
#include "support/loop_disk.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::LoopDisk;
using testing::MovedClock;
using testing::TempDir;

// A file system mounted on a directory for the life of the object.
class Mount {
 public:
  Mount(const fs::path& at, const char* type, const char* options, const char* source = nullptr,
        unsigned long flags = 0)
      : at_(at) {
    fs::create_directories(at);
    if (mount(source ? source : type, at.c_str(), type, flags, options) != 0) {
      error_ = strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~Mount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return mounted_; }
  const std::string& Error() const { return error_; }
  bool RemountReadOnly(unsigned long extra = 0) {
    return mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | extra, nullptr) == 0;
  }
  bool Remount(const char* options) {
    return mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, options) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Clock: what the services go by, the system's clocks when null.
std::unique_ptr<DosServices> DriveC(const fs::path& root,
                                    std::shared_ptr<const CacheClock> clock = nullptr) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + root.string();
  o.WorkingDirectory = root.string();
  o.Clock = std::move(clock);
  std::string error;
  return CreateHostDos(o, error);
}

TEST(DosOnMounts, AFullDiskGivesAShortWriteWithoutError) {
  TempDir tmp;
  Mount m(tmp / "small", "tmpfs", "size=256k");
  if (!m.Ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.Error();
  auto dos = DriveC(tmp / "small");
  const int32_t free = dos->FreeSpace(3);
  EXPECT_GT(free, 0);
  EXPECT_LE(free, 256 * 1024);
  const FileHandle h = dos->Create("C:\\BIG.DAT");
  ASSERT_NE(h, NoFile);
  std::vector<uint8_t> block(40960, 'z');
  uint32_t stored = 0;
  for (int i = 0; i < 100; ++i) {
    const uint16_t n = dos->Write(h, block.data(), static_cast<uint16_t>(block.size()));
    EXPECT_EQ(dos->IoResult(), 0);
    stored += n;
    if (n < block.size()) break;
  }
  dos->Close(h);
  EXPECT_LT(stored, 100u * 40960);
  EXPECT_EQ(fs::file_size(tmp / "small/BIG.DAT"), stored);
  EXPECT_EQ(dos->FreeSpace(3), 0);
}

// A file system that keeps no count of its blocks (ramfs) has room that
// nobody knows, which is not no room: it shows the most.
TEST(DosOnMounts, AFileSystemWithoutABlockCountShowsTheMostRoom) {
  TempDir tmp;
  Mount m(tmp / "ram", "ramfs", nullptr);
  if (!m.Ok()) GTEST_SKIP() << "cannot mount a ramfs here: " << m.Error();
  auto dos = DriveC(tmp / "ram");
  EXPECT_EQ(dos->FreeSpace(3), 2147483647);
}

// The room of a drive with far more than the answer can show (2 GiB) is
// not asked for again for a moment; a drive that shrinks meanwhile shows
// its room at the next question after that moment.
TEST(DosOnMounts, FarMoreRoomThanShownIsAskedForOncePerMoment) {
  TempDir tmp;
  // A tmpfs takes memory only for what is written in it.
  Mount m(tmp / "large", "tmpfs", "size=8g");
  if (!m.Ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.Error();
  const auto clock = std::make_shared<MovedClock>();
  auto dos = DriveC(tmp / "large", clock);
  EXPECT_EQ(dos->FreeSpace(3), 2147483647);
  ASSERT_TRUE(m.Remount("size=256k"));
  EXPECT_EQ(dos->FreeSpace(3), 2147483647) << "asked again at once";
  clock->Advance(std::chrono::milliseconds(1100));
  const int32_t free = dos->FreeSpace(3);
  EXPECT_GT(free, 0);
  EXPECT_LE(free, 256 * 1024);
  // A drive whose room fits the answer is asked every time.
  ASSERT_TRUE(m.Remount("size=128k"));
  EXPECT_LE(dos->FreeSpace(3), 128 * 1024);
}

// A transfer that fills the disk stops short and reports no error, whether
// it moves the data inside the kernel (both files on the full file system)
// or reads and writes it (the source elsewhere).
TEST(DosOnMounts, ATransferOntoAFullDiskIsShortWithoutError) {
  for (const char* sourceAt : {"small", "elsewhere"}) {
    SCOPED_TRACE(sourceAt);
    TempDir tmp;
    Mount m(tmp / "small", "tmpfs", "size=256k");
    if (!m.Ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.Error();
    // More than fits beside it, or more than fits at all.
    const size_t size = std::string(sourceAt) == "small" ? 200 * 1024 : 400 * 1024;
    tmp.WriteFile(std::string(sourceAt) + "/src.dat", std::string(size, 's'));
    HostDosOptions o;
    o.DrivesSpec = "C=" + (tmp / "small").string() + ";S=" + (tmp / sourceAt).string();
    o.WorkingDirectory = tmp.Path().string();
    std::string error;
    auto dos = CreateHostDos(o, error);
    ASSERT_NE(dos, nullptr) << error;
    const FileHandle from = dos->Open("S:\\SRC.DAT", OpenRead);
    const FileHandle to = dos->Create("C:\\DST.DAT");
    ASSERT_EQ(dos->IoResult(), 0);
    std::vector<uint8_t> buffer(40960);
    uint64_t read = 0;
    uint64_t written = 0;
    for (int i = 0; i < 100; ++i) {
      const TransferCount t = dos->Transfer(from, to, 40960, buffer.data(), 40960);
      EXPECT_EQ(dos->IoResult(), 0);
      read += t.Read;
      written += t.Written;
      if (t.Read == 0 || t.Written < t.Read) break;
    }
    dos->Close(to);
    EXPECT_LT(written, read) << "the disk filled";
    EXPECT_EQ(fs::file_size(tmp / "small/DST.DAT"), written);
  }
}

TEST(DosOnMounts, ReadOnlyMountsAnswerWriteProtected) {
  TempDir tmp;
  Mount m(tmp / "ro", "tmpfs", "size=1m");
  if (!m.Ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.Error();
  tmp.WriteFile("ro/f.txt", "keep");
  tmp.MakeDir("ro/d");
  // The same tree once more through a read-only bind mount.
  Mount bind(tmp / "bind", nullptr, nullptr, (tmp / "ro").c_str(), MS_BIND);
  ASSERT_TRUE(bind.Ok()) << bind.Error();
  ASSERT_TRUE(bind.RemountReadOnly(MS_BIND));
  for (const char* root : {"bind", "ro"}) {
    if (std::string(root) == "ro") {
      ASSERT_TRUE(m.RemountReadOnly());
    }
    auto dos = DriveC(tmp / root);
    SCOPED_TRACE(root);
    ExpectEveryChangeRefused(*dos);
    dos->SetAttributes("C:\\D", 0x02);
    EXPECT_EQ(dos->DosError(), DosWriteProtected);
    EXPECT_EQ(TempDir::ReadFile(tmp / root / "f.txt"), "keep");
  }
}

// The bits are lost, the calls succeed, and the services tell the first
// loss of each drive once.
TEST(DosOnMounts, WithoutExtendedAttributesTheBitsAreLostAndToldOnce) {
  TempDir tmp;
  Mount m(tmp / "plain", "ramfs", nullptr);
  if (!m.Ok()) GTEST_SKIP() << "cannot mount a ramfs here: " << m.Error();
  tmp.WriteFile("plain/f.txt", "");
  if (setxattr((tmp / "plain/f.txt").c_str(), "user.test", "1", 1, 0) == 0) {
    GTEST_SKIP() << "this ramfs holds extended attributes";
  }
  auto dos = DriveC(tmp / "plain");
  dos->SetAttributes("C:\\F.TXT", 0x27);
  EXPECT_EQ(dos->DosError(), 0);
  DirSearchRecord rec;
  dos->FindFirst("C:\\F.TXT", 0x27, rec);
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_EQ(rec.Attr, 0x21);  // read-only kept in the permission bits, the rest lost
  AttributeLoss loss;
  ASSERT_TRUE(dos->TakeAttributeLoss(loss));
  EXPECT_EQ(loss.Drive, 3);
  EXPECT_EQ(loss.Lost, AttrHidden | AttrSystem);
  EXPECT_FALSE(dos->TakeAttributeLoss(loss));
  // Once per drive: a later loss there is not told again.
  dos->SetAttributes("C:\\F.TXT", 0x02);
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_FALSE(dos->TakeAttributeLoss(loss));

  // What such a file system shows anyway is no loss: archive on a file,
  // read-only in the permission bits; clearing archive is.
  struct Case {
    uint8_t Attr;
    uint8_t Lost;  // 0: nothing told
  };
  for (const Case& c : {Case{0x20, 0}, Case{0x21, 0}, Case{0x00, AttrArchive},
                        Case{0x24, AttrSystem}, Case{0x01, AttrArchive}}) {
    SCOPED_TRACE(int(c.Attr));
    auto fresh = DriveC(tmp / "plain");
    fresh->SetAttributes("C:\\F.TXT", c.Attr);
    EXPECT_EQ(fresh->DosError(), 0);
    if (c.Lost == 0) {
      EXPECT_FALSE(fresh->TakeAttributeLoss(loss));
    } else {
      ASSERT_TRUE(fresh->TakeAttributeLoss(loss));
      EXPECT_EQ(loss.Lost, c.Lost);
    }
  }
}

// An ext4 file system in a file, on a loop device, whose small inodes keep
// times to the second only: a change made within the same second as another
// leaves the directory's times as they were.
struct CoarseTimesExt4 : LoopDisk {
  explicit CoarseTimesExt4(const TempDir& tmp)
      : LoopDisk(tmp / "ext4.img", tmp / "ext4", "ext4", "32M", "-q -F -I 128 -O ^has_journal") {}
};

void WriteThrough(DosServices& dos, const std::string& path) {
  const FileHandle h = dos.Create(path);
  ASSERT_NE(h, NoFile) << path;
  dos.Write(h, reinterpret_cast<const uint8_t*>("x"), 1);
  dos.Close(h);
  ASSERT_EQ(dos.IoResult(), 0) << path;
}

std::set<std::string> Listed(DosServices& dos) {
  std::set<std::string> names;
  DirSearchRecord rec;
  dos.FindFirst("C:\\D\\*.*", 0x37, rec);
  while (dos.DosError() == 0) {
    names.insert(rec.Name);
    dos.FindNext(rec);
  }
  return names;
}

// A change from outside made right beside the services' own change, in the
// same clock tick, is seen by the next search that lists the directory.
TEST(DosOnMounts, ChangesFromOutsideBesideTheServicesOwnAreSeen) {
  TempDir tmp;
  CoarseTimesExt4 coarse(tmp);
  if (!coarse.Ok()) {
    GTEST_SKIP() << "cannot mount an ext4 file system on a loop device here: " << coarse.Error();
  }
  struct Case {
    const char* Name;
    std::function<void(DosServices&, const fs::path&)> Change;
  };
  auto outside = [](const fs::path& d, const char* name) { std::ofstream(d / name) << "o"; };
  const std::vector<Case> cases = {
      {"own create, then outside create",
       [&](DosServices& dos, const fs::path& d) {
         WriteThrough(dos, "C:\\D\\OWN.TXT");
         outside(d, "outside.txt");
       }},
      {"outside create, then own create",
       [&](DosServices& dos, const fs::path& d) {
         outside(d, "outside.txt");
         WriteThrough(dos, "C:\\D\\OWN.TXT");
       }},
      {"own delete, then outside delete",
       [&](DosServices& dos, const fs::path& d) {
         dos.Delete("C:\\D\\A.TXT");
         fs::remove(d / "b.txt");
       }},
      {"own directory, then outside rename",
       [&](DosServices& dos, const fs::path& d) {
         dos.MakeDirectory("C:\\D\\NEWDIR");
         fs::rename(d / "a.txt", d / "renamed.txt");
       }},
      {"own rename, then outside create",
       [&](DosServices& dos, const fs::path& d) {
         dos.Rename("C:\\D\\A.TXT", "C:\\D\\Z.TXT");
         outside(d, "outside.txt");
       }},
  };
  {
    // No change of the services' own: a reading made in the second of a
    // change may miss another change in that second, and the directory is
    // read again once the second (and one more, for FAT's two) has passed.
    SCOPED_TRACE("a reading, then outside create");
    const fs::path d = coarse.Root() / "fresh";
    fs::create_directories(d);
    outside(d, "a.txt");
    const auto clock = std::make_shared<MovedClock>();
    auto dos = DriveC(coarse.Root(), clock);
    DirSearchRecord rec;
    dos->FindFirst("C:\\FRESH\\*.*", 0x37, rec);
    outside(d, "b.txt");
    clock->Advance(std::chrono::milliseconds(4300));
    dos->FindFirst("C:\\FRESH\\B.TXT", 0x37, rec);
    EXPECT_EQ(dos->DosError(), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A few times over, each time a fresh directory.
    for (int round = 0; round < 3; ++round) {
      const fs::path d = coarse.Root() / "d";
      fs::remove_all(d);
      fs::create_directories(d);
      outside(d, "a.txt");
      outside(d, "b.txt");
      auto dos = DriveC(coarse.Root());
      Listed(*dos);
      c.Change(*dos, d);
      EXPECT_EQ(Listed(*dos), Listed(*DriveC(coarse.Root()))) << "round " << round;
    }
  }
}

// Another process makes a directory right beside the services' own making
// of one, in the same clock tick, and then the services make the same name
// (two runs into one destination): the making fails, and the look that
// follows it finds the directory the other process made.
TEST(DosOnMounts, ADirectoryMadeFromOutsideIsFoundWhereMakingItFails) {
  TempDir tmp;
  CoarseTimesExt4 coarse(tmp);
  if (!coarse.Ok()) {
    GTEST_SKIP() << "cannot mount an ext4 file system on a loop device here: " << coarse.Error();
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path d = coarse.Root() / "d";
    fs::remove_all(d);
    fs::create_directories(d);
    auto dos = DriveC(coarse.Root());
    Listed(*dos);
    dos->MakeDirectory("C:\\D\\MINE");
    ASSERT_EQ(dos->IoResult(), 0);
    fs::create_directory(d / "THEIRS");
    dos->MakeDirectory("C:\\D\\THEIRS");
    EXPECT_NE(dos->IoResult(), 0);
    DirSearchRecord rec;
    dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\D\\THEIRS", AttrDirectory, rec);
    ASSERT_EQ(dos->DosError(), 0);
    EXPECT_EQ(rec.Attr & AttrDirectory, AttrDirectory);
  }
}

}  // namespace
}  // namespace zeltra
