// The fault-injecting wrapper over the host services.
#include "testing/dos_faults.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

// Each test wraps the real host in its own FaultInjectingDos, so a call without a planned fault
// acts on real files in a temporary directory.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostDosOptions o;
    // Drive C is the temporary directory itself, so C:\SRC.TXT reaches src.txt and a test can
    // check results on disk through tmp_.
    o.DrivesSpec = "C=" + tmp_.Path().string();
    o.WorkingDirectory = tmp_.Path().string();
    std::string error;
    host_ = CreateHostDos(o, error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // host_.
    ASSERT_NE(host_, nullptr) << error;
    tmp_.WriteFile("src.txt", "source");
  }
  // Returns the count that Write reports, which the tests compare with the text length. The length
  // is cast to 16 bits, so text must stay below 65536 bytes.
  uint16_t Put(DosServices& dos, FileHandle h, std::string_view text) {
    return dos.Write(h, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint16_t>(text.size()));
  }
  // Declared before host_ so that it is destroyed after it: the directory outlives the host that
  // works in it.
  TempDir tmp_;
  std::unique_ptr<DosServices> host_;
};

TEST_F(FaultsTest, FailsTheChosenCallsThroughTheirChannels) {
  FaultInjectingDos dos(*host_);
  // The last argument picks which coming call of that service fails: with 2, the first write
  // passes and the second fails. Without it, the very next call fails.
  dos.FailNext(DosService::Write, DosGeneralFailure, 2);
  dos.FailNext(DosService::Open, DosAccessDenied);
  dos.FailNext(DosService::FindFirst, DosPathNotFound);
  dos.FailNext(DosService::SetFileDateTime, DosWriteProtected);
  dos.FailNext(DosService::SetAttributes, DosAccessDenied);

  DirSearchRecord rec;
  dos.FindFirst("C:\\SRC.TXT", 0x27, rec);
  EXPECT_EQ(dos.DosError(), DosPathNotFound);
  // The fault was used up by the first search, so the same search now reaches the host and finds
  // the file.
  dos.FindFirst("C:\\SRC.TXT", 0x27, rec);
  EXPECT_EQ(dos.DosError(), 0);
  EXPECT_EQ(dos.Open("C:\\SRC.TXT", OpenReadDenyWrite), NoFile);
  EXPECT_EQ(dos.IoResult(), DosAccessDenied);

  const FileHandle h = dos.Create("C:\\OUT.TXT");
  ASSERT_NE(h, NoFile);
  EXPECT_EQ(Put(dos, h, "one"), 3);
  EXPECT_EQ(dos.IoResult(), 0);
  EXPECT_EQ(Put(dos, h, "two"), 0);
  EXPECT_EQ(dos.IoResult(), DosGeneralFailure);
  EXPECT_EQ(Put(dos, h, "six"), 3);
  dos.SetFileDateTime(h, PackDateTime({2001, 1, 1, 0, 0, 0}));
  EXPECT_EQ(dos.DosError(), DosWriteProtected);
  dos.Close(h);
  EXPECT_EQ(dos.IoResult(), 0);
  // The failed write of "two" stored nothing and did not move the position, so "six" follows "one"
  // directly.
  EXPECT_EQ(TempDir::ReadFile(tmp_ / "OUT.TXT"), "onesix");
  dos.SetAttributes("C:\\OUT.TXT", 0x21);
  EXPECT_EQ(dos.DosError(), DosAccessDenied);
  dos.FindFirst("C:\\OUT.TXT", 0x27, rec);
  EXPECT_EQ(rec.Attr, 0x20);  // not passed on

  EXPECT_EQ(dos.CallSequence(),
            "FindFirst FindFirst Open Create Write Write Write SetFileDateTime Close "
            "SetAttributes FindFirst");
  EXPECT_EQ(dos.CountCalls(DosService::Write), 3);
  // The log counts from 0 and includes failed calls: entry 4 is the first write, with its 3 bytes
  // as Value, and entry 5 is the write that failed.
  EXPECT_EQ(dos.Calls()[4].Value, 3u);
  EXPECT_EQ(dos.Calls()[5].Injected, DosGeneralFailure);
  EXPECT_EQ(dos.Calls()[2].Path, "C:\\SRC.TXT");
}

TEST_F(FaultsTest, AFailingCloseStillClosesAndReadsCanFail) {
  FaultInjectingDos dos(*host_);
  dos.FailNext(DosService::Close, DosGeneralFailure);
  dos.FailNext(DosService::Read, DosGeneralFailure);
  const FileHandle h = dos.Open("C:\\SRC.TXT", OpenRead);
  uint8_t buf[16];
  EXPECT_EQ(dos.Read(h, buf, sizeof buf), 0);
  EXPECT_EQ(dos.IoResult(), DosGeneralFailure);
  // The failed read consumed nothing, so this one still gets all 6 bytes of "source".
  EXPECT_EQ(dos.Read(h, buf, sizeof buf), 6);
  dos.Close(h);
  EXPECT_EQ(dos.IoResult(), DosGeneralFailure);
  // The handle is invalid now, which proves that the close reported as failed did release the
  // file.
  dos.Close(h);
  EXPECT_EQ(dos.IoResult(), DosInvalidHandle);

  dos.FailAlways(DosService::Create, DosWriteProtected);
  // Unlike FailNext, FailAlways is not used up by a call; it holds until ClearFaults.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dos.Create("C:\\X.TXT"), NoFile);
    EXPECT_EQ(dos.IoResult(), DosWriteProtected);
  }
  dos.ClearFaults();
  const FileHandle x = dos.Create("C:\\X.TXT");
  EXPECT_NE(x, NoFile);
  dos.Close(x);
}

TEST_F(FaultsTest, ShortWritesFreeSpaceAndHeap) {
  FaultInjectingDos dos(*host_);
  dos.ShortWrite(2);
  dos.SetFreeSpace(1234);
  dos.SetHeapTotal(50000);
  const FileHandle h = dos.Create("C:\\OUT.TXT");
  // A short write is no error: 2 of 6 bytes are stored and IoResult stays 0, so only the count
  // reveals it. The next write is whole again, giving "ab" and "gh".
  EXPECT_EQ(Put(dos, h, "abcdef"), 2);
  EXPECT_EQ(dos.IoResult(), 0);
  EXPECT_EQ(Put(dos, h, "gh"), 2);
  dos.Close(h);
  EXPECT_EQ(TempDir::ReadFile(tmp_ / "OUT.TXT"), "abgh");
  EXPECT_EQ(dos.FreeSpace(3), 1234);
  // The fixed figure answers for any drive asked here, even 26, which the host does not have.
  EXPECT_EQ(dos.FreeSpace(26), 1234);
  EXPECT_EQ(dos.HeapFree(), 50000u);
  uint8_t* block = dos.HeapAllocate(40960);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(dos.HeapFree(), 50000u - 40960);
  // Only 50000 - 40960 = 9040 bytes are left, so a second block of this size is refused.
  EXPECT_EQ(dos.HeapAllocate(40960), nullptr);
  dos.HeapRelease(block, 40960);
  EXPECT_EQ(dos.HeapFree(), 50000u);
  dos.ClearFaults();
  EXPECT_EQ(dos.FreeSpace(26), -1);  // passed on again: no such drive
}

TEST_F(FaultsTest, TransfersFailOnTheSideATestChooses) {
  FaultInjectingDos dos(*host_);
  dos.FailNext(DosService::Transfer, DosGeneralFailure);
  // The number counts transfers from now on, including the one failed by the line above, so this
  // hits the second call.
  dos.FailTransferSource(DosAccessDenied, 2);
  // Stores only 2 bytes, on the third transfer.
  dos.ShortTransfer(2, 3);
  const FileHandle from = dos.Open("C:\\SRC.TXT", OpenRead);
  const FileHandle to = dos.Create("C:\\OUT.TXT");
  uint8_t buffer[16];
  struct Step {
    int Code;
    bool SourceFailed;
    uint32_t Read;
    uint32_t Written;
  };
  // clang-format off
  const Step steps[] = {
      {DosGeneralFailure, false, 0, 0},  // the target fails, as a write would
      {DosAccessDenied,   true,  0, 0},  // the source fails, as a read would
      {0,                 false, 4, 2},  // reads 4, stores 2: the disk is full
      {0,                 false, 2, 2},  // passed on: the rest
      {0,                 false, 0, 0},  // the end
  };
  // clang-format on
  for (const Step& step : steps) {
    // Asks for at most 4 bytes a call. The two failed calls move neither file, so the third reads
    // "sour" and stores "so", and the fourth copies "ce".
    const TransferCount t = dos.Transfer(from, to, 4, buffer, sizeof buffer);
    EXPECT_EQ(dos.IoResult(), step.Code);
    EXPECT_EQ(t.SourceFailed, step.SourceFailed);
    EXPECT_EQ(t.Read, step.Read);
    EXPECT_EQ(t.Written, step.Written);
  }
  dos.Close(to);
  // What the short transfer read and did not store is lost, as after a
  // short write.
  EXPECT_EQ(TempDir::ReadFile(tmp_ / "OUT.TXT"), "soce");
  EXPECT_EQ(dos.CountCalls(DosService::Transfer), 5);
  EXPECT_EQ(dos.Calls()[2].Injected, DosGeneralFailure);
  EXPECT_EQ(dos.Calls()[2].File, from);
  EXPECT_EQ(dos.Calls()[2].File2, to);
}

// A close that the wrapper fails gives a created file up, as a failing close
// of the host does: the name keeps what it had. Abandon is passed on and
// logged, and can fail in its turn.
TEST_F(FaultsTest, AFailingCloseOfACreatedFileLeavesTheNameAsItWas) {
  FaultInjectingDos dos(*host_);
  dos.FailNext(DosService::Close, DosGeneralFailure);
  const FileHandle over = dos.Create("C:\\SRC.TXT");
  Put(dos, over, "replaced");
  dos.Close(over);
  EXPECT_EQ(dos.IoResult(), DosGeneralFailure);
  EXPECT_EQ(TempDir::ReadFile(tmp_ / "src.txt"), "source");

  dos.FailNext(DosService::Abandon, DosGeneralFailure);
  const FileHandle given = dos.Create("C:\\NEW.TXT");
  Put(dos, given, "never named");
  dos.Abandon(given);
  EXPECT_EQ(dos.IoResult(), DosGeneralFailure);
  // Abandon reports the injected error yet still gives the file up, so the name never appears.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "NEW.TXT"));
  dos.Close(given);
  EXPECT_EQ(dos.IoResult(), DosInvalidHandle) << "the abandoned file is closed";
  EXPECT_EQ(dos.CallSequence(), "Create Write Close Create Write Abandon Close");
}

}  // namespace
}  // namespace zeltra
