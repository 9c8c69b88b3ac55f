// The open-file services on real files: open, read, write, create, delete
// and rename with their errors, dates set through a handle, the table of
// handles and its limits, and the device information of standard handles.
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host_class.h"
#include "host/host_fixture.h"

namespace zeltra {
namespace {

TEST_F(HostDosTest, FileServicesAndTheirErrors) {
  tmp_.WriteFile("c/a.txt", "hello");
  tmp_.MakeDir("c/dir");
  auto dos = Make();
  // Reading, in blocks, to the end.
  const FileHandle h = dos->Open("c:\\A.txt", OpenRead);
  ASSERT_NE(h, NoFile);
  uint8_t buf[8];
  EXPECT_EQ(dos->Read(h, buf, 3), 3);
  EXPECT_EQ(dos->Read(h, buf, 8), 2);
  EXPECT_EQ(dos->Read(h, buf, 8), 0);
  EXPECT_EQ(dos->Write(h, buf, 1), 0);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Close(h);
  EXPECT_EQ(dos->IoResult(), 0);
  dos->Close(h);
  EXPECT_EQ(dos->IoResult(), DosInvalidHandle);
  EXPECT_EQ(dos->Read(h, buf, 1), 0);
  EXPECT_EQ(dos->IoResult(), DosInvalidHandle);

  struct Case {
    std::string Path;
    int Open, Create, Delete, MakeDir;
  };
  const std::vector<Case> cases = {
      {"C:\\NONE.TXT", 2, 0, 2, 0},     {"C:\\NODIR\\X.TXT", 3, 3, 3, 3},
      {"C:\\A.TXT\\X.TXT", 3, 3, 3, 3}, {"C:\\DIR", 5, 5, 5, 5},
      {"C:\\A.TXT", 0, 0, 0, 5},        {"C:\\DIR\\", 3, 3, 3, 5},
      {"C:\\*.TXT", 2, 3, 2, 3},        {"C:\\A<B", 2, 3, 2, 3},
      {"Q:\\A.TXT", 15, 15, 15, 15},    {"C:\\" + std::string(130, 'X'), 3, 3, 3, 3},
  };
  for (const Case& c : cases) {
    const FileHandle o = dos->Open(c.Path, OpenRead);
    EXPECT_EQ(dos->IoResult(), c.Open) << "open " << c.Path;
    if (o != NoFile) dos->Close(o);
    dos->MakeDirectory(c.Path);
    EXPECT_EQ(dos->IoResult(), c.MakeDir) << "mkdir " << c.Path;
    if (c.MakeDir == 0) {
      EXPECT_EQ(Find(*dos, c.Path).Attr, AttrDirectory);
      dos->Delete(c.Path);  // a directory: refused
      EXPECT_EQ(dos->IoResult(), DosAccessDenied);
      EXPECT_EQ(rmdir((c_ / "NONE.TXT").c_str()), 0);
      continue;
    }
    const FileHandle f = dos->Create(c.Path);
    EXPECT_EQ(dos->IoResult(), c.Create) << "create " << c.Path;
    if (f != NoFile) dos->Close(f);
    dos->Delete(c.Path);
    EXPECT_EQ(dos->IoResult(), c.Delete) << "delete " << c.Path;
  }
  // The result is kept until read, whatever succeeds in between.
  EXPECT_EQ(dos->Open("C:\\NONE.TXT", OpenRead), NoFile);
  const FileHandle n = dos->Create("C:\\DIR\\..\\NEW.TXT");
  EXPECT_NE(n, NoFile);
  dos->Close(n);
  EXPECT_EQ(dos->IoResult(), DosFileNotFound);
  EXPECT_EQ(dos->IoResult(), 0);
}

TEST_F(HostDosTest, RenameKeepsWhatExistsAndStaysOnItsDrive) {
  tmp_.WriteFile("c/a.txt", "a");
  tmp_.WriteFile("c/b.txt", "b");
  tmp_.MakeDir("c/sub");
  auto dos = Make("C=" + c_.string() + ";D=" + tmp_.MakeDir("d").string());
  dos->Rename("C:\\A.TXT", "C:\\B.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Rename("C:\\A.TXT", "D:\\A.TXT");
  EXPECT_EQ(dos->IoResult(), DosNotSameDevice);
  dos->Rename("C:\\NONE", "C:\\X");
  EXPECT_EQ(dos->IoResult(), DosFileNotFound);
  dos->Rename("C:\\A.TXT", "C:\\SUB\\MOVED.TXT");
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(ReadAll(*dos, "C:\\SUB\\MOVED.TXT"), "a");
  EXPECT_EQ(TempDir::ReadFile(c_ / "sub/MOVED.TXT"), "a");
  dos->Rename("C:\\SUB", "C:\\SUB2");
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(Names(*dos, "C:\\*.*"), (std::vector<std::string>{"B.TXT", "SUB2"}));
  EXPECT_EQ(TempDir::ReadFile(c_ / "b.txt"), "b");
}

TEST_F(HostDosTest, DatesFollowTheModificationTime) {
  tmp_.WriteFile("c/f.txt", "x");
  tmp_.WriteFile("c/old", "");
  tmp_.WriteFile("c/big", "");
  struct timespec times[2] = {{0, UTIME_OMIT}, {315532799, 0}};  // 1979-12-31 23:59:59
  utimensat(AT_FDCWD, (c_ / "old").c_str(), times, 0);
  ASSERT_EQ(truncate((c_ / "big").c_str(), 5'000'000'000), 0);
  auto dos = Make();
  EXPECT_EQ(Find(*dos, "C:\\OLD").Time, PackDateTime({1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(Find(*dos, "C:\\BIG").Size, 4294967295u);

  const PackedDateTime when = PackDateTime({2001, 9, 9, 1, 46, 40});
  const FileHandle h = dos->Open("C:\\F.TXT", OpenReadWrite);
  dos->SetFileDateTime(h, when);
  EXPECT_EQ(dos->DosError(), 0);
  const uint8_t more[] = {'y'};
  dos->Write(h, more, 1);  // the date set stays when the file is closed
  dos->Close(h);
  EXPECT_EQ(dos->IoResult(), 0);
  struct stat st {};
  stat((c_ / "f.txt").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Time, when);
  dos->SetFileDateTime(h, when);
  EXPECT_EQ(dos->DosError(), DosInvalidHandle);
}

TEST_F(HostDosTest, TooManyOpenFiles) {
  tmp_.WriteFile("c/f", "");
  auto dos = Make();
  std::vector<FileHandle> open;
  for (;;) {
    const FileHandle h = dos->Open("C:\\F", OpenRead);
    if (h == NoFile) break;
    open.push_back(h);
    ASSERT_LT(open.size(), 1000u);
  }
  EXPECT_EQ(dos->IoResult(), DosTooManyOpenFiles);
  for (FileHandle h : open) dos->Close(h);
  EXPECT_EQ(dos->IoResult(), 0);
  // The host's own limit gives the same code.
  struct rlimit saved {};
  getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit low = saved;
  low.rlim_cur = 3;
  setrlimit(RLIMIT_NOFILE, &low);
  const FileHandle h = dos->Open("C:\\F", OpenRead);
  const int code = dos->IoResult();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(h, NoFile);
  EXPECT_EQ(code, DosTooManyOpenFiles);
}

TEST_F(HostDosTest, DeviceInformationOfStandardHandles) {
  auto dos = Make();
  const int saved = dup(0);
  auto onStdin = [&](int fd) {
    dup2(fd, 0);
    close(fd);
    return dos->DeviceInformation(0);
  };
  EXPECT_EQ(onStdin(open("/dev/null", O_RDONLY)), 0x84);
  EXPECT_EQ(onStdin(open("/dev/zero", O_RDONLY)), 0x80);
  EXPECT_EQ(onStdin(open(tmp_.WriteFile("c/f", "").c_str(), O_RDONLY)), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[1]);
  EXPECT_EQ(onStdin(pipeFds[0]), 0);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    EXPECT_EQ(onStdin(slave), 0x83);
    close(master);
  }
  close(0);
  EXPECT_EQ(dos->DeviceInformation(0), -1);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(dos->DeviceInformation(7), -1);
}

}  // namespace
}  // namespace zeltra
