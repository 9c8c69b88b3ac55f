/*
 * Creates a file through DosServices, puts the text into it with a single Write, whose 16-bit
 * count sets a limit of 65,535 bytes, and closes it, with a test failure naming the path when a
 * step goes wrong.
 */
#include "support/dos_files.h"

#include <gtest/gtest.h>

namespace zeltra::testing {

void WriteWholeFile(DosServices& dos, const std::string& path, std::string_view text) {
  const FileHandle h = dos.Create(path);
  ASSERT_NE(h, NoFile) << path;
  EXPECT_EQ(dos.Write(h, reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<uint16_t>(text.size())),
            text.size())
      << path;
  dos.Close(h);
  EXPECT_EQ(dos.IoResult(), 0) << path;
}

}  // namespace zeltra::testing
