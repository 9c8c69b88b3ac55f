// Transfers between open files through the host services: the bytes that
// arrive and the positions they leave are those of reading and writing, the
// source's holes stay holes in a file the services created, refusals report
// on the channel and side a read or a write would, and on a file system that
// shares data the copy shares it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/host_dos.h"
#include "support/random_data.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::RandomData;
using testing::TempDir;

std::unique_ptr<DosServices> DriveC(const fs::path& root) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + root.string();
  o.WorkingDirectory = root.string();
  std::string error;
  auto dos = CreateHostDos(o, error);
  EXPECT_NE(dos, nullptr) << error;
  return dos;
}

// A file of Size bytes holding Pieces at their offsets and holes elsewhere.
struct Piece {
  uint64_t Offset;
  std::string Text;
};

void WriteSparse(const fs::path& path, uint64_t size, const std::vector<Piece>& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const Piece& p : pieces) {
    ASSERT_EQ(::pwrite(fd, p.Text.data(), p.Text.size(), static_cast<off_t>(p.Offset)),
              static_cast<ssize_t>(p.Text.size()));
  }
  ::close(fd);
}

uint64_t AllocatedBytes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Moves everything that is left, Step bytes a call; the calls' counts.
std::vector<TransferCount> MoveAll(DosServices& dos, FileHandle from, FileHandle to,
                                   uint32_t step) {
  std::vector<uint8_t> buffer(40960);
  std::vector<TransferCount> moves;
  for (int guard = 0; guard < 100000; ++guard) {
    const TransferCount m =
        dos.Transfer(from, to, step, buffer.data(), static_cast<uint16_t>(buffer.size()));
    EXPECT_EQ(dos.IoResult(), 0);
    moves.push_back(m);
    if (m.Read == 0 || m.Written < m.Read) break;
  }
  return moves;
}

TEST(HostTransfer, TheSameBytesArriveAsByReadingAndWriting) {
  constexpr uint64_t MiB = 1 << 20;
  const std::string dense = RandomData(100000, 7);
  const std::string large = RandomData(3 * MiB + 12345, 11);
  struct Case {
    const char* Name;
    uint64_t Size;
    std::vector<Piece> Pieces;
    uint32_t Step;
    // The target already holds this much of other data and is opened, not
    // created: what lies in the source's holes must be written as zeros.
    uint64_t OldTarget;
    // Read through the source (and written to the target) before moving.
    uint16_t Before;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a dense file at once",           100000, {{0, dense}},                        1u << 30, 0, 0},
      {"a dense file a block at a time", 100000, {{0, dense}},                        40960,    0, 0},
      {"in small steps after a read",    100000, {{0, dense}},                        999,      0, 1234},
      {"holes between and at the end",   8 * MiB, {{0, dense}, {3 * MiB, dense}},     1u << 30, 0, 0},
      {"holes a block at a time",        8 * MiB, {{5000, dense}, {6 * MiB + 1, "x"}}, 40960,   0, 0},
      {"a hole at the start",            4 * MiB, {{3 * MiB, dense}},                 1u << 30, 0, 0},
      {"over old data",                  8 * MiB, {{0, dense}, {3 * MiB, dense}},     1u << 30, 9 * MiB, 0},
      {"an empty file",                  0,       {},                                 1u << 30, 0, 0},
      {"megabytes after the first block", 3 * MiB + 12345, {{0, large}},               1u << 20, 0, 40960},
      {"data off the kernel's pieces",   16 * MiB, {{0, dense}, {MiB + 70001, large}}, 1u << 30, 0, 40960},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    WriteSparse(tmp / "src.dat", c.Size, c.Pieces);
    if (c.OldTarget > 0) tmp.WriteFile("dst.dat", std::string(c.OldTarget, 'o'));
    auto dos = DriveC(tmp.Path());
    const FileHandle from = dos->Open("C:\\SRC.DAT", OpenReadDenyWrite);
    const FileHandle to =
        c.OldTarget > 0 ? dos->Open("C:\\dst.dat", OpenReadWrite) : dos->Create("C:\\dst.dat");
    ASSERT_EQ(dos->IoResult(), 0);
    std::vector<uint8_t> head(c.Before);
    if (c.Before > 0) {
      ASSERT_EQ(dos->Read(from, head.data(), c.Before), c.Before);
      ASSERT_EQ(dos->Write(to, head.data(), c.Before), c.Before);
    }
    uint64_t moved = 0;
    const std::vector<TransferCount> moves = MoveAll(*dos, from, to, c.Step);
    for (const TransferCount& m : moves) {
      EXPECT_EQ(m.Written, m.Read);
      EXPECT_LE(m.Read, c.Step);
      moved += m.Written;
    }
    EXPECT_EQ(moves.back().Read, 0u) << "ends at the end of the source";
    EXPECT_EQ(moved + c.Before, c.Size);
    // Both positions are at the end: a write appends, a read finds nothing.
    uint8_t tail[4] = {'E', 'N', 'D', '!'};
    EXPECT_EQ(dos->Write(to, tail, 4), 4);
    EXPECT_EQ(dos->Read(from, tail, 4), 0);
    dos->Close(from);
    dos->Close(to);
    ASSERT_EQ(dos->IoResult(), 0);
    std::string expected = TempDir::ReadFile(tmp / "src.dat") + "END!";
    if (c.OldTarget > expected.size()) expected += std::string(c.OldTarget - expected.size(), 'o');
    EXPECT_TRUE(TempDir::ReadFile(tmp / "dst.dat") == expected) << "the contents differ";
    const uint64_t sourceRoom = AllocatedBytes(tmp / "src.dat");
    if (c.OldTarget == 0 && c.Size > 2 * MiB && sourceRoom < c.Size / 2) {
      // A created file keeps the holes (give or take the first block, which
      // goes through the buffer when it is read before).
      EXPECT_LE(AllocatedBytes(tmp / "dst.dat"), sourceRoom + 256 * 1024);
    }
  }
}

// A read that came back short found the source's end: the transfer right
// after it moves nothing, as a second read at once would, and asks the host
// nothing. A later read asks again and sees what was added; a read that
// filled its buffer found no end, and the transfer sees all there is.
TEST(HostTransfer, AReadThatFoundTheEndAnswersTheTransferAfterIt) {
  struct Case {
    const char* Name;
    uint16_t FirstRead;
    uint32_t MovedAfterGrowth;  // by the transfer right after the growth
  };
  const std::vector<Case> cases = {
      {"a short read", 100, 0},
      {"a read that filled its buffer", 4, 6 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    tmp.WriteFile("src.dat", "0123456789");
    auto dos = DriveC(tmp.Path());
    const FileHandle from = dos->Open("C:\\SRC.DAT", OpenReadDenyWrite);
    const FileHandle to = dos->Create("C:\\DST.DAT");
    ASSERT_EQ(dos->IoResult(), 0);
    std::vector<uint8_t> buffer(40960);
    const uint16_t first = dos->Read(from, buffer.data(), c.FirstRead);
    ASSERT_EQ(first, std::min<uint16_t>(c.FirstRead, 10));
    ASSERT_EQ(dos->Write(to, buffer.data(), first), first);
    {
      std::ofstream grow(tmp / "src.dat", std::ios::app);
      grow << "ABCDE";
    }
    const TransferCount m = dos->Transfer(from, to, 1u << 30, buffer.data(), 40960);
    EXPECT_EQ(dos->IoResult(), 0);
    EXPECT_EQ(m.Read, c.MovedAfterGrowth);
    EXPECT_EQ(m.Written, c.MovedAfterGrowth);
    if (c.MovedAfterGrowth == 0) {
      EXPECT_EQ(dos->Read(from, buffer.data(), 100), 5) << "a later read asks again";
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "ABCDE");
    }
    dos->Abandon(to);
    dos->Close(from);
    EXPECT_EQ(dos->IoResult(), 0);
  }
}

TEST(HostTransfer, RefusalsReportLikeAReadOrAWrite) {
  TempDir tmp;
  tmp.WriteFile("src.dat", "source");
  tmp.WriteFile("old.dat", "old");
  auto dos = DriveC(tmp.Path());
  const FileHandle reading = dos->Open("C:\\SRC.DAT", OpenRead);
  const FileHandle writeOnly = dos->Open("C:\\OLD.DAT", 1);
  const FileHandle readOnly = dos->Open("C:\\OLD.DAT", OpenRead);
  const FileHandle target = dos->Create("C:\\NEW.DAT");
  ASSERT_EQ(dos->IoResult(), 0);
  struct Case {
    const char* Name;
    FileHandle From;
    FileHandle To;
    int Code;
    bool SourceFailed;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"no such source handle",       FileHandle{200}, target,          DosInvalidHandle, true},
      {"no such target handle",       reading,         FileHandle{200}, DosInvalidHandle, false},
      {"a source open for writing",   writeOnly,       target,          DosAccessDenied,  true},
      {"a target open for reading",   reading,         readOnly,        DosAccessDenied,  false},
  };
  // clang-format on
  uint8_t buffer[64];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TransferCount m = dos->Transfer(c.From, c.To, 100, buffer, sizeof buffer);
    EXPECT_EQ(dos->IoResult(), c.Code);
    EXPECT_EQ(m.SourceFailed, c.SourceFailed);
    EXPECT_EQ(m.Read, 0u);
    EXPECT_EQ(m.Written, 0u);
  }
  // Nothing was moved by the refusals: the whole source still arrives.
  const TransferCount all = dos->Transfer(reading, target, 100, buffer, sizeof buffer);
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(all.Read, 6u);
  EXPECT_EQ(all.Written, 6u);
  dos->Close(target);
  EXPECT_EQ(TempDir::ReadFile(tmp / "NEW.DAT"), "source");
  EXPECT_EQ(TempDir::ReadFile(tmp / "old.dat"), "old");
}

// A loop-mounted file system of Type (btrfs, xfs: both sharing data between
// files; ext4) in an image of Size.
class LoopMount {
 public:
  LoopMount(const TempDir& tmp, const std::string& type, const std::string& size = "512M")
      : at_(tmp / type) {
    const fs::path image = tmp / (type + ".img");
    fs::create_directories(at_);
    const std::string mkfs = type == "xfs"    ? "mkfs.xfs -q -m reflink=1"
                             : type == "ext4" ? "mkfs.ext4 -q -F"
                                              : "mkfs.btrfs -q";
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system(("truncate -s " + size + " " + image.string() + quiet).c_str()) != 0 ||
        std::system((mkfs + " " + image.string() + quiet).c_str()) != 0) {
      error_ = "cannot make a " + type + " file system (" + mkfs + ")";
      return;
    }
    if (std::system(("mount -o loop " + image.string() + " " + at_.string() + quiet).c_str()) !=
        0) {
      error_ = "cannot loop-mount a " + type + " file system here";
      return;
    }
    mounted_ = true;
  }
  ~LoopMount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool Ok() const { return mounted_; }
  const std::string& Error() const { return error_; }
  const fs::path& At() const { return at_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Megabytes moved at once onto a disk that cannot hold them stop short
// without an error, whether they move inside the kernel (the source on the
// same disk) or through the buffer (the source elsewhere): the target holds
// exactly what the counts say, and the source's first bytes.
TEST(HostTransfer, MegabytesOntoAFullDiskAreShortWithoutError) {
  TempDir tmp;
  LoopMount mount(tmp, "ext4", "8M");
  if (!mount.Ok()) GTEST_SKIP() << mount.Error();
  for (const char* sourceAt : {"beside", "elsewhere"}) {
    SCOPED_TRACE(sourceAt);
    const bool beside = std::string(sourceAt) == "beside";
    const fs::path src = beside ? mount.At() / "src.dat" : tmp / "src.dat";
    // More than fits beside it, or more than fits at all.
    const std::string data = RandomData(beside ? 5 << 20 : 16 << 20, 5);
    tmp.WriteFile(fs::relative(src, tmp.Path()).string(), data);
    HostDosOptions o;
    o.DrivesSpec = "C=" + mount.At().string() + ";S=" + src.parent_path().string();
    o.WorkingDirectory = tmp.Path().string();
    std::string error;
    auto dos = CreateHostDos(o, error);
    ASSERT_NE(dos, nullptr) << error;
    const FileHandle from = dos->Open("S:\\SRC.DAT", OpenReadDenyWrite);
    const FileHandle to = dos->Create("C:\\DST.DAT");
    ASSERT_EQ(dos->IoResult(), 0);
    std::vector<uint8_t> block(40960);
    ASSERT_EQ(dos->Read(from, block.data(), 40960), 40960);
    ASSERT_EQ(dos->Write(to, block.data(), 40960), 40960);
    uint64_t written = 40960;
    const std::vector<TransferCount> moves = MoveAll(*dos, from, to, 1u << 30);
    for (const TransferCount& m : moves) written += m.Written;
    EXPECT_LT(moves.back().Written, moves.back().Read) << "the disk filled";
    dos->Close(from);
    dos->Close(to);
    EXPECT_EQ(dos->IoResult(), 0);
    const std::string arrived = TempDir::ReadFile(mount.At() / "DST.DAT");
    EXPECT_EQ(arrived.size(), written);
    EXPECT_TRUE(arrived == data.substr(0, arrived.size())) << "the contents differ";
    fs::remove(mount.At() / "DST.DAT");
    fs::remove(mount.At() / "src.dat");
  }
}

// Bytes of the file in extents that it shares with another file.
uint64_t SharedBytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  ::fsync(fd);
  constexpr size_t Slots = 512;
  std::vector<uint8_t> space(sizeof(struct fiemap) + Slots * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(space.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = Slots;
  uint64_t shared = 0;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) {
        shared += map->fm_extents[i].fe_length;
      }
    }
  }
  ::close(fd);
  return shared;
}

TEST(HostTransfer, WhereTheFileSystemSharesDataTheCopySharesIt) {
  std::string skipped;
  int ran = 0;
  for (const std::string type : {"btrfs", "xfs"}) {
    SCOPED_TRACE(type);
    TempDir tmp;
    LoopMount mount(tmp, type);
    if (!mount.Ok()) {
      skipped += (skipped.empty() ? "" : "; ") + mount.Error();
      continue;
    }
    ++ran;
    constexpr size_t Size = 64 << 20;
    const std::string data = RandomData(Size, 3);
    {
      const fs::path src = mount.At() / "src.dat";
      const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::fsync(fd);
      ::close(fd);
    }
    auto dos = DriveC(mount.At());
    const FileHandle from = dos->Open("C:\\SRC.DAT", OpenReadDenyWrite);
    const FileHandle to = dos->Create("C:\\DST.DAT");
    ASSERT_EQ(dos->IoResult(), 0);
    // The first block through the buffer, as a copy moves it.
    std::vector<uint8_t> block(40960);
    ASSERT_EQ(dos->Read(from, block.data(), 40960), 40960);
    ASSERT_EQ(dos->Write(to, block.data(), 40960), 40960);
    const std::vector<TransferCount> moves = MoveAll(*dos, from, to, 1u << 30);
    EXPECT_EQ(moves.size(), 2u) << "one move and the end";
    EXPECT_EQ(moves.front().Written, Size - 40960);
    dos->Close(from);
    dos->Close(to);
    ASSERT_EQ(dos->IoResult(), 0);
    EXPECT_TRUE(TempDir::ReadFile(mount.At() / "DST.DAT") == data) << "the contents differ";
    EXPECT_GE(SharedBytes(mount.At() / "DST.DAT"), Size - 40960 - (1 << 20));
  }
  if (ran == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::cout << "not tried: " << skipped << "\n";
}

}  // namespace
}  // namespace zeltra
