// The drives the services are made with: the current drive and directory,
// drives that are not ready, read-only drives, and the heap budget.
#include <string>
#include <vector>

#include "host/host_fixture.h"
#include "host/refusals.h"

namespace zeltra {
namespace {

TEST_F(HostDosTest, DrivesAndTheCurrentDirectory) {
  const fs::path deep = tmp_.MakeDir("c/sub dir/deeper");
  tmp_.MakeDir("d");
  const std::string spec =
      "C=" + c_.string() + ";D=" + (c_ / "sub dir").string() + ";E=" + (tmp_ / "missing").string();
  {
    auto dos = Make(spec, deep.string());
    EXPECT_EQ(dos->CurrentDrive(), 4);
    std::string dir = "?";
    EXPECT_TRUE(dos->CurrentDirectory(4, dir));
    EXPECT_EQ(dir, "DEEPER");
    EXPECT_TRUE(dos->CurrentDirectory(3, dir));
    EXPECT_EQ(dir, "");
    EXPECT_FALSE(dos->CurrentDirectory(6, dir));
    EXPECT_TRUE(dos->CurrentDirectory(5, dir));  // not ready, but a drive
    EXPECT_EQ(ExpandFullPath(*dos, "x"), "D:\\DEEPER\\X");
    EXPECT_EQ(dos->CommandTail(), "tail");
  }
  {
    auto dos = Make("C=" + c_.string(), deep.string());
    std::string dir;
    EXPECT_EQ(dos->CurrentDrive(), 3);
    EXPECT_TRUE(dos->CurrentDirectory(3, dir));
    EXPECT_EQ(dir.substr(0, 4), "SUB~");
    EXPECT_EQ(dir.substr(dir.size() - 7), "\\DEEPER");
  }
  {
    auto dos = Make("D=" + (tmp_ / "d").string() + ";C=" + c_.string(), tmp_.Path().string());
    EXPECT_EQ(dos->CurrentDrive(), 4);  // none holds it: the first listed
  }
  {
    HostDosOptions o;
    o.WorkingDirectory = deep.string();
    std::string error;
    auto dos = CreateHostDos(o, error);
    ASSERT_NE(dos, nullptr);
    EXPECT_EQ(dos->CurrentDrive(), 3);
    std::string dir = "?";
    dos->CurrentDirectory(3, dir);
    EXPECT_EQ(dir, "");
  }
  {
    std::string rel = "c";
    for (int i = 0; i < 8; ++i) rel += "/level" + std::to_string(i) + "x";
    const fs::path far = tmp_.MakeDir(rel);  // 8 levels of 7 characters: 63
    auto ok = Make("C=" + c_.string(), far.string());
    ASSERT_NE(ok, nullptr);
    const fs::path further = tmp_.MakeDir(rel + "/ab");
    HostDosOptions o;
    o.DrivesSpec = "C=" + c_.string();
    o.WorkingDirectory = further.string();
    std::string error;
    EXPECT_EQ(CreateHostDos(o, error), nullptr);
    EXPECT_NE(error.find("64"), std::string::npos) << error;
  }
  auto dos = Make(spec);
  EXPECT_EQ(dos->FreeSpace(6), -1);  // invalid
  EXPECT_EQ(dos->FreeSpace(5), -1);  // not ready
  EXPECT_GT(dos->FreeSpace(3), 0);
  EXPECT_EQ(dos->FreeSpace(0), dos->FreeSpace(3));
  dos->Open("E:\\X", OpenRead);
  EXPECT_EQ(dos->IoResult(), DosDriveNotReady);
  dos->MakeDirectory("E:\\X");
  EXPECT_EQ(dos->IoResult(), DosDriveNotReady);
  dos->SetAttributes("E:\\X", 0);
  EXPECT_EQ(dos->DosError(), DosDriveNotReady);
  dos->Open("F:\\X", OpenRead);
  EXPECT_EQ(dos->IoResult(), DosInvalidDrive);
  // A drive whose directory is a file is not ready either.
  tmp_.WriteFile("plain", "");
  auto filed = Make("C=" + c_.string() + ";G=" + (tmp_ / "plain").string());
  DirSearchRecord rec;
  filed->FindFirst("G:\\*.*", AllButVolume, rec);
  EXPECT_EQ(filed->DosError(), DosDriveNotReady);
}

TEST_F(HostDosTest, ReadOnlyDrivesRefuseEveryChange) {
  tmp_.WriteFile("c/f.txt", "keep");
  auto dos = Make("C=ro:" + c_.string());
  EXPECT_EQ(ReadAll(*dos, "C:\\F.TXT"), "keep");
  ExpectEveryChangeRefused(*dos);
  EXPECT_EQ(HostNames(c_), std::set<std::string>{"f.txt"});
  EXPECT_EQ(TempDir::ReadFile(c_ / "f.txt"), "keep");
}

TEST_F(HostDosTest, HeapIsABudget) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + c_.string();
  o.WorkingDirectory = c_.string();
  o.HeapTotal = 1000;
  std::string error;
  auto dos = CreateHostDos(o, error);
  EXPECT_EQ(dos->HeapFree(), 1000u);
  uint8_t* a = dos->HeapAllocate(600);
  ASSERT_NE(a, nullptr);
  a[599] = 1;
  EXPECT_EQ(dos->HeapFree(), 400u);
  EXPECT_EQ(dos->HeapAllocate(401), nullptr);
  uint8_t* b = dos->HeapAllocate(400);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(dos->HeapFree(), 0u);
  dos->HeapRelease(a, 600);
  dos->HeapRelease(b, 400);
  EXPECT_EQ(dos->HeapFree(), 1000u);
  Make();
  EXPECT_EQ(Make()->HeapFree(), 16u << 20);
}

}  // namespace
}  // namespace zeltra
