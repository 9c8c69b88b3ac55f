// The line on standard error after each failed copy: the reason in the
// host's words where a host error was behind it, else in the program's own,
// and the host path of the file concerned. Standard output keeps its fixed
// line. Failures are made by the fault-injecting services over real
// directories.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scan_rig.h"
#include "testing/dos_faults.h"

namespace zeltra::testing {
namespace {

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

TEST(FailureLines, EachFailedCopySaysWhyAndWhere) {
  const struct {
    const char* Label;
    std::function<void(FaultInjectingDos&)> Fail;
    int Errno;
    int Shown;           // the result as the line on standard output shows it
    std::string Reason;  // the line on standard error, @ standing for the directory
  } cases[] = {
      {"create refused by the host",
       [](FaultInjectingDos& f) { f.FailNext(DosService::Create, DosAccessDenied); }, EACCES, 245,
       "zeltra: cannot create @/dst/a.txt: Permission denied"},
      {"create refused by a DOS rule, no host error",
       [](FaultInjectingDos& f) { f.FailNext(DosService::Create, DosWriteProtected); }, 0, 245,
       "zeltra: cannot create @/dst/a.txt: the drive is read-only (write-protected)"},
      {"the source cannot be opened",
       [](FaultInjectingDos& f) { f.FailNext(DosService::Open, DosGeneralFailure); }, EIO, 248,
       "zeltra: cannot open @/src/a.txt: Input/output error"},
      {"a write fails",
       [](FaultInjectingDos& f) { f.FailNext(DosService::Transfer, DosGeneralFailure); }, EIO, 243,
       "zeltra: cannot write @/dst/a.txt: Input/output error"},
      {"the target cannot be finished",
       [](FaultInjectingDos& f) { f.FailNext(DosService::Close, DosGeneralFailure); }, EDQUOT, 240,
       "zeltra: cannot finish @/dst/a.txt: Disk quota exceeded"},
      {"too little free space", [](FaultInjectingDos& f) { f.SetFreeSpace(1); }, 0, 247,
       "zeltra: not enough free space for @/dst/a.txt"},
      {"the disk fills during the copy", [](FaultInjectingDos& f) { f.ShortWrite(1); }, 0, 242,
       "zeltra: the disk is full: @/dst/a.txt was not written whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ScanRig rig;
    SetMTime(rig.tmp.WriteFile("src/a.txt", "new data"), T);
    rig.tmp.MakeDir("dst");
    FaultInjectingDos faults(rig.Host());
    faults.SetInjectedErrno(c.Errno);
    c.Fail(faults);
    rig.UseServices(faults);

    ::testing::internal::CaptureStderr();
    const ScanOutcome out = rig.Scan("Q", "C:\\SRC\\", "*.*", "C:\\DST\\");
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out.Stdout,
              "Error (" + std::to_string(c.Shown) + ") on file C:\\SRC\\A.TXT, copy aborted.\n");
    std::string reason = c.Reason;
    reason.replace(reason.find('@'), 1, rig.tmp.Path().string());
    EXPECT_EQ(err, reason + "\n");
    EXPECT_EQ(out.Tally.Failures, 1u);
  }
}

// A refusal of the services' own (a read-only drive) is told in their
// words, not with the host error of an earlier failure that errno still
// holds.
TEST(FailureLines, AnEarlierHostErrorIsNotTheReasonOfALaterRefusal) {
  TempDir dirs;
  ScanRig rig("C=" + dirs.Path().string() + ";D=ro:" + (dirs / "dst").string());
  SetMTime(dirs.WriteFile("src/a.txt", "a"), T);
  dirs.MakeDir("dst");
  rig.Host().Create("C:\\NOSUCH\\X.TXT");
  EXPECT_NE(rig.Host().IoResult(), 0);

  ::testing::internal::CaptureStderr();
  const ScanOutcome out = rig.Scan("Q", "C:\\SRC\\", "*.*", "D:\\");
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out.Stdout, "Error (245) on file C:\\SRC\\A.TXT, copy aborted.\n");
  EXPECT_EQ(err, "zeltra: cannot create " + (dirs / "dst/a.txt").string() +
                     ": the drive is read-only (write-protected)\n");
}

}  // namespace
}  // namespace zeltra::testing
