// CheckPathSpec on the host DOS, with drive C: mapped to a temporary
// directory whose current directory is C:\WORK, holding C:\DATA (with a file
// REPORT without extension), C:\A.B and a directory with an accented name;
// drive A: names a missing directory, like a drive without a disk.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmdline/path_spec.h"
#include "dos/rules/names.h"
#include "host/host_dos.h"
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

// Long host names: the check refuses what it refuses before the expansion
// looks them up, a directory named by its long name is that directory, and
// a name that case twins have is path not found, naming both.
TEST_F(PathSpecOnHost, LongHostNames) {
  dir.MakeDir("c/installed");
  dir.WriteFile("c/installed/long name.txt", "l");
  dir.MakeDir("c/a+b");
  dir.MakeDir("c/Backup-2026");
  dir.MakeDir("c/backup-2026");
  const std::string inst = "C:\\" + AliasDosName("installed", 0);
  const std::string file = AliasDosName("long name.txt", 0);
  const struct {
    std::string Given;
    int Result;
    std::string After;
  } cases[] = {
      {"C:\\INSTALLED", 0, inst + "\\*.*"},
      {"C:\\installed\\", 0, inst + "\\*.*"},
      {"C:\\INSTALLED\\*.TXT", 0, inst + "\\*.TXT"},
      {"C:\\INSTALLED\\LONG NAME.TXT", 0, inst + "\\" + file},
      {"C:\\INSTALLED\\LONG NAME", 0, inst + "\\LONG NAME.*"},
      {"C:\\A+B", 241, "C:\\A+B"},
      {"C:\\NO SUCH NAME", 0, "C:\\NO SUCH NAME.*"},
      {"C:\\BACKUP-2026", 3, "C:\\BACKUP-2026"},
      {"C:\\BACKUP-2026\\*.*", 3, "C:\\BACKUP-2026\\*.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("spec [" + c.Given + "]");
    std::string spec = c.Given;
    HostNameClash clash;
    EXPECT_EQ(CheckPathSpec(*dos, spec, &clash), c.Result);
    EXPECT_EQ(spec, c.After);
    EXPECT_EQ(clash.Candidates.size(), c.Result == 3 ? 2u : 0u);
  }
  std::string spec = "C:\\BACKUP-2026";
  HostNameClash clash;
  CheckPathSpec(*dos, spec, &clash);
  std::string first = AliasDosName("Backup-2026", 0);
  std::string second = AliasDosName("backup-2026", 0);
  std::string firstHost = "Backup-2026";
  std::string secondHost = "backup-2026";
  if (second < first) {
    std::swap(first, second);
    std::swap(firstHost, secondHost);
  }
  EXPECT_EQ(HostNameClashLine(clash),
            "zeltra: C:\\BACKUP-2026 matches more than one host name: C:\\" + first + " (" +
                firstHost + "), C:\\" + second + " (" + secondHost + "); name one by its DOS name");
}

}  // namespace
}  // namespace zeltra
