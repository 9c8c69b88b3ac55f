// The line that follows a failed copy's reason where the host explains it: a
// destination that ignores letter case, a replacement without room beside
// the old file. Failures are made by the fault-injecting services over real
// directories.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/scan_rig.h"
#include "testing/dos_faults.h"

namespace zeltra::testing {
namespace {

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

TEST(LimitHints, WhatTheHostSaysOfAFailedCopyIsExplained) {
  const std::string caseLine =
      "zeltra: C:\\DST\\A.TXT: the destination holds no file of that name, yet the host says it "
      "exists: its file system ignores letter case (FAT, exFAT, many network shares), and a "
      "source name that differs from it in letter case alone was copied there first; only one "
      "of such names can stand there\n";
  const std::string roomLine =
      "zeltra: C:\\DST\\A.TXT: a replacement is written whole beside the old file, which keeps "
      "its name and its room until then, so the disk needs room for all 8 bytes of the new copy "
      "(3 bytes are free); free that much, or delete the old file first\n";
  const struct {
    const char* Label;
    bool TargetThere;  // an older A.TXT at the destination
    std::function<void(FaultInjectingDos&)> Fail;
    int Errno;
    std::string Hint;  // the line after the reason; "" for none
  } cases[] = {
      {"a name taken in another letter case", false,
       [](FaultInjectingDos& f) { f.FailNext(DosService::Close, DosGeneralFailure); }, EEXIST,
       caseLine},
      {"a name taken when the file could not be created", false,
       [](FaultInjectingDos& f) { f.FailNext(DosService::Create, DosAccessDenied); }, EEXIST,
       caseLine},
      // The destination showed the name: no clash of letter case.
      {"an existing file that the host says exists", true,
       [](FaultInjectingDos& f) { f.FailNext(DosService::Close, DosGeneralFailure); }, EEXIST, ""},
      {"another host error", false,
       [](FaultInjectingDos& f) { f.FailNext(DosService::Close, DosGeneralFailure); }, EIO, ""},
      {"no room beside the old file", true, [](FaultInjectingDos& f) { f.SetFreeSpace(3); }, 0,
       roomLine},
      {"no room for a new file", false, [](FaultInjectingDos& f) { f.SetFreeSpace(3); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ScanRig rig;
    SetMTime(rig.tmp.WriteFile("src/a.txt", "new data"), T);
    rig.tmp.MakeDir("dst");
    if (c.TargetThere) SetMTime(rig.tmp.WriteFile("dst/a.txt", "old"), T - 3600);
    FaultInjectingDos faults(rig.Host());
    faults.SetInjectedErrno(c.Errno);
    c.Fail(faults);
    rig.UseServices(faults);

    ::testing::internal::CaptureStderr();
    const ScanOutcome out = rig.Scan("QO", "C:\\SRC\\", "*.*", "C:\\DST\\");
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(out.Tally.Failures, 1u) << out.Stdout << err;
    // The reason first, then the hint as the last line.
    const size_t first = err.find('\n');
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.substr(first + 1), c.Hint) << err;
    if (c.TargetThere) {
      EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/a.txt"), "old");
    }
  }
}

}  // namespace
}  // namespace zeltra::testing
