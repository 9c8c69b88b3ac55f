// What a write-protected drive answers, whether the drive is mapped read-only
// or its file system is mounted so: every change is refused with 150 and the
// drive holds F.TXT ("keep") as before.
#pragma once

#include <gtest/gtest.h>

#include "dos/dos_services.h"

namespace zeltra {

inline void ExpectEveryChangeRefused(DosServices& dos) {
  const FileHandle r = dos.Open("C:\\F.TXT", OpenRead);
  EXPECT_NE(r, NoFile);
  dos.SetFileDateTime(r, PackDateTime({2001, 1, 1, 0, 0, 0}));
  EXPECT_EQ(dos.DosError(), DosWriteProtected);
  dos.Close(r);
  EXPECT_EQ(dos.IoResult(), 0);
  EXPECT_EQ(dos.Open("C:\\F.TXT", OpenReadWrite), NoFile);
  EXPECT_EQ(dos.IoResult(), DosWriteProtected);
  EXPECT_EQ(dos.Create("C:\\F.TXT"), NoFile);
  EXPECT_EQ(dos.IoResult(), DosWriteProtected);
  EXPECT_EQ(dos.Create("C:\\NEW.TXT"), NoFile);
  EXPECT_EQ(dos.IoResult(), DosWriteProtected);
  dos.Delete("C:\\F.TXT");
  EXPECT_EQ(dos.IoResult(), DosWriteProtected);
  dos.Rename("C:\\F.TXT", "C:\\G.TXT");
  EXPECT_EQ(dos.IoResult(), DosWriteProtected);
  dos.MakeDirectory("C:\\E");
  EXPECT_EQ(dos.IoResult(), DosWriteProtected);
  dos.SetAttributes("C:\\F.TXT", 0x21);
  EXPECT_EQ(dos.DosError(), DosWriteProtected);
}

}  // namespace zeltra
