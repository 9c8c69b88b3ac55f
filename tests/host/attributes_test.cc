// Entry attributes on real files: kept in the extended attribute and the
// permission bits, read-only entries refused even to root, read-only kept in
// the attribute store alone, and refusals of the host that stop root too.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_fixture.h"

namespace zeltra {
namespace {

// Sets or clears the immutable flag, which stops root as well (EPERM).
bool SetImmutable(const fs::path& p, bool on) {
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(HostDosTest, AttributesRoundTripThroughTheExtendedAttribute) {
  tmp_.WriteFile("c/f.txt", "");
  tmp_.WriteFile("c/.hidden", "");
  tmp_.MakeDir("c/d");
  auto dos = Make();
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, AttrArchive);
  EXPECT_EQ(Find(*dos, "C:\\D").Attr, AttrDirectory);
  EXPECT_EQ(Find(*dos, "C:\\" + Names(*dos, "C:\\HID*.*")[0]).Attr, AttrArchive | AttrHidden);

  auto xattr = [&](const char* name) {
    char buf[64];
    const ssize_t n = getxattr((c_ / name).c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
  };
  for (uint8_t attr : {0x27, 0x21, 0x06, 0x00, 0x20, 0x02}) {
    dos->SetAttributes("C:\\F.TXT", attr);
    EXPECT_EQ(dos->DosError(), 0);
    EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, attr);
    EXPECT_EQ(ParseDosAttrib(xattr("f.txt")), attr);
    struct stat st {};
    stat((c_ / "f.txt").c_str(), &st);
    if (attr & AttrReadOnly) {
      EXPECT_EQ(st.st_mode & 0222, 0u) << int(attr);
    } else {
      EXPECT_NE(st.st_mode & S_IWUSR, 0u) << int(attr);
    }
  }
  dos->SetAttributes("C:\\D", 0x02);
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_EQ(Find(*dos, "C:\\D").Attr, AttrDirectory | AttrHidden);
  EXPECT_EQ(xattr("d"), "0x12");
  dos->SetAttributes("C:\\D", 0x10);
  EXPECT_EQ(dos->DosError(), DosAccessDenied);
  dos->SetAttributes("C:\\F.TXT", 0x08);
  EXPECT_EQ(dos->DosError(), DosAccessDenied);
  dos->SetAttributes("C:\\NONE", 0x20);
  EXPECT_EQ(dos->DosError(), DosFileNotFound);
  dos->SetAttributes("C:\\NODIR\\NONE", 0x20);
  EXPECT_EQ(dos->DosError(), DosPathNotFound);
  dos->SetAttributes("Q:\\F.TXT", 0x20);
  EXPECT_EQ(dos->DosError(), DosInvalidDrive);

  // Samba's binary form, and values that are neither form.
  const std::string samba("\0\0\x05\0\x05\0\0\0\x11\0\0\0\x23\0\0\0\0\0\0\0\0\0\0\0", 24);
  setxattr((c_ / "f.txt").c_str(), "user.DOSATTRIB", samba.data(), samba.size(), 0);
  chmod((c_ / "f.txt").c_str(), 0644);
  // Its read-only bit counts although the permission bits are writable.
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, 0x23);
  setxattr((c_ / "f.txt").c_str(), "user.DOSATTRIB", "0x04", 5, 0);  // with its NUL
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, 0x04);
  setxattr((c_ / "f.txt").c_str(), "user.DOSATTRIB", "rubbish", 7, 0);
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, AttrArchive);
}

TEST_F(HostDosTest, ReadOnlyEntriesAreRefusedEvenToRoot) {
  tmp_.WriteFile("c/ro.txt", "keep");
  tmp_.MakeDir("c/rodir");
  chmod((c_ / "ro.txt").c_str(), 0444);
  auto dos = Make();
  EXPECT_EQ(dos->Open("C:\\RO.TXT", OpenReadWrite), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  EXPECT_EQ(dos->Create("C:\\RO.TXT"), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Delete("C:\\RO.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Rename("C:\\RO.TXT", "C:\\OTHER.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  EXPECT_EQ(ReadAll(*dos, "C:\\RO.TXT"), "keep");
  EXPECT_EQ(TempDir::ReadFile(c_ / "ro.txt"), "keep");
  EXPECT_EQ(HostNames(c_), (std::set<std::string>{"ro.txt", "rodir"}));
  // Clearing the bit is how a DOS program gets through.
  dos->SetAttributes("C:\\RO.TXT", 0x20);
  ASSERT_EQ(dos->DosError(), 0);
  WriteAll(*dos, "C:\\RO.TXT", "new");
  EXPECT_EQ(TempDir::ReadFile(c_ / "ro.txt"), "new");
  // Directories: a read-only one cannot be renamed either.
  dos->SetAttributes("C:\\RODIR", 0x01);
  dos->Rename("C:\\RODIR", "C:\\X");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
}

// Read-only as Samba keeps it: an SMB client's setmode +r writes the bit into
// the attribute store and leaves the permission bits writable. The entry is
// read-only all the same, and clearing the bit clears it in both places.
TEST_F(HostDosTest, ReadOnlyInTheAttributeStoreAlone) {
  using namespace std::string_literals;
  struct Case {
    const char* Name;
    std::string Stored;
    uint8_t Attr;
  };
  const std::vector<Case> cases = {
      {"hex text", "0x21", 0x21},
      {"hex text with its NUL", "0x27\0"s, 0x27},
      // setmode +rhs: version 5, attributes in the record's second word
      {"Samba's binary form", "\0\0\x05\0\x05\0\0\0\x11\0\0\0\x27\0\0\0\0\0\0\0\0\0\0\0"s, 0x27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(c_ / "d");
    tmp_.WriteFile("c/d/ro.txt", "keep");
    const std::string host = (c_ / "d/ro.txt").string();
    chmod(host.c_str(), 0644);
    ASSERT_EQ(setxattr(host.c_str(), "user.DOSATTRIB", c.Stored.data(), c.Stored.size(), 0), 0);
    auto dos = Make();
    EXPECT_EQ(Find(*dos, "C:\\D\\RO.TXT").Attr, c.Attr);
    EXPECT_EQ(dos->Open("C:\\D\\RO.TXT", OpenReadWrite), NoFile);
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    EXPECT_EQ(dos->Create("C:\\D\\RO.TXT"), NoFile);
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    dos->Delete("C:\\D\\RO.TXT");
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    dos->Rename("C:\\D\\RO.TXT", "C:\\D\\OTHER.TXT");
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    EXPECT_EQ(TempDir::ReadFile(c_ / "d/ro.txt"), "keep");
    // Clearing read-only clears the stored bit and gives write permission.
    dos->SetAttributes("C:\\D\\RO.TXT", c.Attr & ~AttrReadOnly);
    ASSERT_EQ(dos->DosError(), 0);
    EXPECT_EQ(Find(*dos, "C:\\D\\RO.TXT").Attr, c.Attr & ~AttrReadOnly);
    char buf[64];
    const ssize_t n = getxattr(host.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ParseDosAttrib(std::string_view(buf, static_cast<size_t>(n))),
              uint32_t{c.Attr} & ~uint32_t{AttrReadOnly});
    WriteAll(*dos, "C:\\D\\RO.TXT", "new");
    EXPECT_EQ(TempDir::ReadFile(c_ / "d/ro.txt"), "new");
  }
}

TEST_F(HostDosTest, HostRefusalsThatStopRootToo) {
  tmp_.WriteFile("c/fixed.txt", "keep");
  if (!SetImmutable(c_ / "fixed.txt", true)) {
    GTEST_SKIP() << "this file system has no immutable flag";
  }
  auto dos = Make();
  EXPECT_EQ(dos->Open("C:\\FIXED.TXT", OpenReadWrite), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  EXPECT_EQ(dos->Create("C:\\FIXED.TXT"), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Delete("C:\\FIXED.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->SetAttributes("C:\\FIXED.TXT", 0x21);
  EXPECT_EQ(dos->DosError(), DosAccessDenied);
  EXPECT_EQ(ReadAll(*dos, "C:\\FIXED.TXT"), "keep");
  SetImmutable(c_ / "fixed.txt", false);
}

}  // namespace
}  // namespace zeltra
