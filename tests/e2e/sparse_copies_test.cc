// Copies claim no more of the disk than cp's: the holes of a sparse source
// stay holes in every copy, the run's own and those made ahead on threads,
// from a copy's first bytes on; and a copy that shares its source's data,
// or one of a file that is mostly holes, asks for the room it will take, not
// for the file's size, so a nearly full disk still takes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/loop_disk.h"
#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);
constexpr off_t MiB = off_t{1} << 20;

// A file of Size bytes whose data are the Pieces (offset, length), holes
// elsewhere.
void WriteSparse(const fs::path& p, off_t size,
                 const std::vector<std::pair<off_t, off_t>>& pieces) {
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  for (const auto& [at, length] : pieces) {
    const std::string data(static_cast<size_t>(length), 'x');
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  }
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  SetMTime(p, T);
}

int64_t Allocated(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

struct Shape {
  std::string Name;
  off_t Size;
  std::vector<std::pair<off_t, off_t>> Pieces;
};

// Sizes from 1 to 16 MiB, each with its data at the start (within the first
// block a copy reads), in the middle, and none at all.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  for (off_t mib : {1, 2, 4, 8, 16}) {
    const off_t size = mib * MiB;
    const std::string n = std::to_string(mib);
    shapes.push_back({"start" + n + ".dat", size, {{0, 4096}}});
    shapes.push_back({"middle" + n + ".dat", size, {{size / 2, 8192}, {size - 4096, 4096}}});
    shapes.push_back({"empty" + n + ".dat", size, {}});
  }
  // Data past the first block, within the first 64 KiB; a file small
  // enough to be kept in memory by the copy made ahead.
  shapes.push_back({"near.dat", 1 * MiB, {{49152, 4096}}});
  shapes.push_back({"small.dat", 61440, {{0, 4096}}});
  return shapes;
}

// With the pool (the run's own copy and the ones made ahead) and without:
// every copy takes the room cp's copy of the same file takes, within two
// blocks.
TEST(SparseCopies, HolesStayHolesInEveryCopy) {
  for (const char* threads : {"0", "2"}) {
    SCOPED_TRACE(std::string("ZELTRA_COPY_THREADS=") + threads);
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "dst");
    fs::create_directories(dir / "cp");
    const std::vector<Shape> shapes = Shapes();
    for (const Shape& s : shapes) WriteSparse(dir / "src" / s.Name, s.Size, s.Pieces);
    const std::string cp =
        "cp --sparse=auto " + (dir / "src").string() + "/*.dat " + (dir / "cp").string() + "/";
    ASSERT_EQ(std::system(cp.c_str()), 0);
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"/Q", "C:\\", "D:\\"};
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (dir / "src").string() + ";D=" + (dir / "dst").string()},
             {"ZELTRA_COPY_THREADS", threads}};
    const PlainRun r = RunWithoutTerminal(o);
    ASSERT_TRUE(r.Status.Exited);
    ASSERT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
    struct stat st {};
    ASSERT_EQ(stat(dir.Path().c_str(), &st), 0);
    const int64_t slack = 2 * static_cast<int64_t>(st.st_blksize);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(s.Name);
      const fs::path copy = dir / "dst" / s.Name;
      ASSERT_EQ(fs::file_size(copy), static_cast<uintmax_t>(s.Size));
      EXPECT_TRUE(TempDir::ReadFile(copy) == TempDir::ReadFile(dir / "src" / s.Name));
      EXPECT_LE(Allocated(copy), Allocated(dir / "cp" / s.Name) + slack)
          << "cp's copy takes " << Allocated(dir / "cp" / s.Name);
    }
  }
}

// Takes what is left of the file system of Dir with files of its own,
// until less than a mebibyte is free.
void Fill(const fs::path& dir) {
  int n = 0;
  for (off_t piece = 64 * MiB; piece >= MiB / 4; piece /= 2) {
    for (;; ++n) {
      const fs::path p = dir / ("fill" + std::to_string(n));
      const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return;
      const bool taken = fallocate(fd, 0, 0, piece) == 0;
      close(fd);
      if (!taken) {
        fs::remove(p);
        break;
      }
    }
  }
  sync();
}

// On a btrfs with no room left, as cp --reflink and cp take them: a copy
// that shares its source's data on the same disk, and one of a file from
// elsewhere that is all holes.
TEST(SparseCopies, ANearlyFullDiskTakesWhatTakesNoRoom) {
  TempDir dir;
  LoopDisk disk(dir / "btrfs.img", dir / "btrfs", "btrfs", "256M", "-q");
  if (!disk.Ok()) GTEST_SKIP() << "no btrfs here: " << disk.Error();
  const fs::path src = disk.Root() / "src";
  const fs::path dst = disk.Root() / "dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  fs::create_directories(dir / "elsewhere");
  WriteSparse(src / "data.bin", 8 * MiB, {{0, 8 * MiB}});
  WriteSparse(dir / "elsewhere/holes.bin", 64 * MiB, {});
  Fill(disk.Root() / "");
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(disk.Root().c_str(), &vfs), 0);
  ASSERT_LT(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, static_cast<uint64_t>(MiB));
  struct Case {
    const char* From;
    std::vector<std::string> Files;
  };
  for (const Case& c : {Case{"C:\\", {"data.bin"}}, Case{"E:\\", {"holes.bin"}}}) {
    SCOPED_TRACE(c.From);
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"/Q", c.From, "D:\\"};
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=ro:" + src.string() + ";D=" + dst.string() +
                                   ";E=ro:" + (dir / "elsewhere").string()}};
    const PlainRun r = RunWithoutTerminal(o);
    ASSERT_TRUE(r.Status.Exited);
    EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
    for (const std::string& name : c.Files) {
      const fs::path from = c.From[0] == 'C' ? src / name : dir / "elsewhere" / name;
      EXPECT_TRUE(TempDir::ReadFile(dst / name) == TempDir::ReadFile(from)) << name;
    }
  }
}

}  // namespace
}  // namespace zeltra::testing
