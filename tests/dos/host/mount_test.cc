// The DOS services on file systems mounted for the test: a full disk, a
// read-only mount and a file system without extended attributes. Skipped
// where the test may not mount.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <filesystem>

#include "dos/host/host_dos.h"
#include "dos/host/refusals.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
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

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

std::unique_ptr<DosServices> DriveC(const fs::path& root) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + root.string();
  o.WorkingDirectory = root.string();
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

TEST(DosOnMounts, WithoutExtendedAttributesTheBitsAreLostQuietly) {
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
}

}  // namespace
}  // namespace zeltra
