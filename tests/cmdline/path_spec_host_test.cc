// CheckPathSpec on the host DOS, with drive C: mapped to a temporary
// directory whose current directory is C:\WORK, holding C:\DATA (with a file
// REPORT without extension), C:\A.B and a directory with an accented name;
// drive A: names a missing directory, like a drive without a disk.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmdline/path_spec.h"
#include "dos/host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

class PathSpecOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.MakeDir("c/WORK");
    dir.WriteFile("c/DATA/REPORT", "r");
    dir.MakeDir("c/A.B");
    dir.MakeDir("c/caf\xc3\xa9");  // UTF-8 e acute
    HostDosOptions o;
    o.DrivesSpec = "C=" + (dir / "c").string() + ";A=" + (dir / "nodisk").string();
    o.WorkingDirectory = (dir / "c/WORK").string();
    std::string error;
    dos = CreateHostDos(o, error);
    ASSERT_TRUE(dos) << error;
  }

  testing::TempDir dir;
  std::unique_ptr<DosServices> dos;
};

TEST_F(PathSpecOnHost, SpecificationsAndTheirNormalForm) {
  const struct {
    std::string Given;
    int Result;
    std::string After;
  } cases[] = {
      {"C:\\DATA", 0, "C:\\DATA\\*.*"},
      {"C:\\DATA\\", 0, "C:\\DATA\\*.*"},
      {"c:\\data", 0, "C:\\DATA\\*.*"},
      {"..\\DATA", 0, "C:\\DATA\\*.*"},
      {"C:\\DATA\\..\\DATA\\.", 0, "C:\\DATA\\*.*"},
      {"DATA", 0, "C:\\WORK\\DATA.*"},
      {"C:", 0, "C:\\WORK\\*.*"},
      {"C:\\", 0, "C:\\*.*"},
      {"", 0, "C:\\WORK\\*.*"},
      {"C:\\DATA\\*.TXT", 0, "C:\\DATA\\*.TXT"},
      {"C:\\DATA\\*", 0, "C:\\DATA\\*.*"},
      {"C:\\DATA\\REPORT", 0, "C:\\DATA\\REPORT.*"},
      {"C:\\NEW", 0, "C:\\NEW.*"},
      {"C:\\NODIR\\X", 0, "C:\\NODIR\\X.*"},
      {"C:\\DATA\\.TXT", 0, "C:\\DATA\\*.TXT"},
      {"C:\\A.B\\.B", 0, "C:\\A.B\\*.B"},
      {"C:\\A.B", 0, "C:\\A.B\\*.*"},
      {"C:\\DAT?", 0, "C:\\DAT?.*"},
      {"A+B", 241, "A+B"},
      {"C:\\A:B", 34, "C:\\A:B"},
      {"A:\\", 152, "A:\\"},
      {"Q:\\X", 3, "Q:\\X"},
      // Code page 437: the lower-case e acute (82h) names CAF<E acute> (90h).
      {"c:\\caf\x82", 0, "C:\\CAF\x82\\*.*"},
      {"C:\\CAF\x90", 0, "C:\\CAF\x90\\*.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("spec [" + c.Given + "]");
    std::string spec = c.Given;
    EXPECT_EQ(CheckPathSpec(*dos, spec), c.Result);
    EXPECT_EQ(spec, c.After);
  }
}

}  // namespace
}  // namespace zeltra
