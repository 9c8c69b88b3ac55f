// A file beyond 4 GiB copies whole through the one buffer: every byte
// arrives, the size check passes although the DOS view reads both sizes as
// 4,294,967,295, and memory does not grow with the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "copy/copy_file.h"
#include "support/copy_world.h"

namespace zeltra::testing {
namespace {

constexpr uint64_t FourGiB = 1ull << 32;
constexpr uint64_t Size = FourGiB + (3u << 20) + 123;

struct Marker {
  uint64_t Offset;
  std::string Text;
};

// Text at the start, across the 4 GiB boundary, across a block boundary far
// above it, and at the end; everything else is a hole that reads as zeros.
const std::vector<Marker> Markers = {
    {0, "start of the large file"},
    {FourGiB - 7, "across four gibibytes"},
    {40960ull * 104858 - 5, "across a block boundary"},
    {Size - 12, "end of file!"},
};

void WriteAt(const std::string& path, uint64_t offset, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string ReadAt(const std::string& path, uint64_t offset, size_t size) {
  std::string text(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  const ssize_t n = ::pread(fd, text.data(), size, static_cast<off_t>(offset));
  ::close(fd);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

long MaxResidentKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(CopyLargeFile, BeyondFourGibibytesCopiesWhole) {
  CopyWorld w;
  // The copy is written out in full; the sparse source takes no room.
  if (!w.Dir.HasFreeSpace(Size + (1ull << 30))) GTEST_SKIP() << "needs 5 GiB free";
  const std::string source = w.Write("c/s/big.dat", "").string();
  w.Dir.MakeDir("c/t");
  ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(Size)), 0);
  for (const Marker& m : Markers) WriteAt(source, m.Offset, m.Text);

  DirSearchRecord rec;
  w.Host->FindFirst("C:\\S\\BIG.DAT", 0x27, rec);
  ASSERT_EQ(w.Host->DosError(), 0);
  ASSERT_EQ(rec.Size, 4294967295u);

  const long residentBefore = MaxResidentKiB();
  EXPECT_EQ(CopyFile(w.io, "C:\\S\\BIG.DAT", "C:\\T\\BIG.DAT", 2), 0);
  const long residentAfter = MaxResidentKiB();

  const std::string target = w.HostPath("c/t/big.dat").string();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), Size);
  for (const Marker& m : Markers) {
    EXPECT_EQ(ReadAt(target, m.Offset, m.Text.size()), m.Text) << m.Offset;
  }
  EXPECT_EQ(ReadAt(target, FourGiB + 4096, 8), std::string(8, '\0'));
  EXPECT_EQ(w.Dos.CountCalls(DosService::HeapAllocate), 1);
  // The file is 4 GiB; what the process holds grows by far less than that.
  EXPECT_LT(residentAfter - residentBefore, 64 * 1024);
}

}  // namespace
}  // namespace zeltra::testing
