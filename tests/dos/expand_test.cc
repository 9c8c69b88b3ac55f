// Expansion of DOS paths to full paths against the current drive and
// directories, and of long host names to the DOS names of their entries.
#include <gtest/gtest.h>

#include "base/cp437.h"
#include "dos/rules/names.h"
#include "host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

TEST(ExpandFullPath, ResolvesAgainstTheCurrentDirectories) {
  testing::TempDir tmp;
  tmp.MakeDir("c/work");
  tmp.MakeDir("d");
  HostDosOptions o;
  o.DrivesSpec = "C=" + (tmp / "c").string() + ";D=" + (tmp / "d").string();
  o.WorkingDirectory = (tmp / "c/work").string();
  std::string error;
  auto dos = CreateHostDos(o, error);
  ASSERT_NE(dos, nullptr) << error;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "C:\\WORK\\"},
      {"C:", "C:\\WORK\\"},
      {"D:", "D:\\"},
      {"C:\\", "C:\\"},
      {"c:\\data", "C:\\DATA"},
      {"C:\\DATA\\", "C:\\DATA\\"},
      {"..\\DATA", "C:\\DATA"},
      {"C:\\DATA\\..\\DATA\\.", "C:\\DATA"},
      {"C:\\DATA\\.\\", "C:\\DATA\\"},
      {"C:\\..\\..\\X", "C:\\X"},
      {"..\\..\\..", "C:\\"},
      {"x\\y\\", "C:\\WORK\\X\\Y\\"},
      {"C:*.*", "C:\\WORK\\*.*"},
      {"D:a.b", "D:\\A.B"},
      {"q:x", "Q:\\X"},
      {"\\top", "C:\\TOP"},
      {"caf\x82", "C:\\WORK\\CAF\x82"},
      {"C:\\A:B", "C:\\A:B"},
  };
  for (const auto& [path, full] : cases) EXPECT_EQ(ExpandFullPath(*dos, path), full) << path;
}

// Drive C: holds long host names: installed (README.TXT, docs, a long file
// name), My Documents/Project Files, the case twins Backup-2026 and
// backup-2026, the twins Notes and NOTES whose upper case is a DOS name, a+b
// and x:y; the current directory is C:\WORK.
class LongHostNames : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.WriteFile("c/installed/README.TXT", "r");
    tmp.WriteFile("c/installed/long file name.txt", "l");
    tmp.MakeDir("c/installed/docs");
    tmp.WriteFile("c/My Documents/Project Files/x.txt", "x");
    tmp.MakeDir("c/Backup-2026");
    tmp.MakeDir("c/backup-2026");
    tmp.MakeDir("c/Notes");
    tmp.MakeDir("c/NOTES");
    tmp.MakeDir("c/a+b");
    tmp.MakeDir("c/x:y");
    tmp.MakeDir("c/WORK");
    HostDosOptions o;
    o.DrivesSpec = "C=" + (tmp / "c").string();
    o.WorkingDirectory = (tmp / "c/WORK").string();
    std::string error;
    dos = CreateHostDos(o, error);
    ASSERT_NE(dos, nullptr) << error;
  }

  // Aliases depend on the host name alone; none of these clash.
  static std::string Alias(std::string_view host) { return AliasDosName(host, 0); }

  testing::TempDir tmp;
  std::unique_ptr<DosServices> dos;
};

TEST_F(LongHostNames, ComponentsBecomeTheDosNamesOfTheirEntries) {
  const std::string inst = "C:\\" + Alias("installed");
  const std::string docs = "C:\\" + Alias("My Documents") + "\\" + Alias("Project Files");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\INSTALLED\\*.*", inst + "\\*.*"},
      {"c:\\installed", inst},
      {"C:\\Installed\\", inst + "\\"},
      {"..\\INSTALLED\\README.TXT", inst + "\\README.TXT"},
      // "." and ".." first: the lookups see the path that is left.
      {"C:\\NOWHERE-LONG\\..\\INSTALLED\\DOCS\\..", inst},
      {"C:\\INSTALLED\\LONG FILE NAME.TXT", inst + "\\" + Alias("long file name.txt")},
      {"C:\\my documents\\project files\\X.TXT", docs + "\\X.TXT"},
      // A pattern is no name, and a name that matches nothing stays, as does
      // everything below it.
      {"C:\\INSTALLED*", "C:\\INSTALLED*"},
      {"C:\\INSTALLED\\LONG*.TXT", inst + "\\LONG*.TXT"},
      {"C:\\NOSUCHNAME\\MY DOCUMENTS", "C:\\NOSUCHNAME\\MY DOCUMENTS"},
      {"C:\\INSTALLED\\NO SUCH FILE", inst + "\\NO SUCH FILE"},
      // A DOS name keeps its meaning: NOTES is the entry that has it.
      {"C:\\notes", "C:\\NOTES"},
      {"C:\\A+B", "C:\\" + Alias("a+b")},
      {"C:\\X:Y", "C:\\X:Y"},
      {"Q:\\INSTALLED", "Q:\\INSTALLED"},
      {"C:\\WORK\\INSTALLED", "C:\\WORK\\INSTALLED"},
  };
  for (const auto& [path, full] : cases) {
    SCOPED_TRACE(path);
    HostNameClash clash;
    clash.Path = "left over";
    EXPECT_EQ(ExpandFullPath(*dos, path, &clash), full);
    EXPECT_TRUE(clash.Path.empty() && clash.Candidates.empty());
  }
}

TEST_F(LongHostNames, ANameOfSeveralEntriesIsLeftAsItStands) {
  const std::string twins[] = {Alias("Backup-2026"), Alias("backup-2026")};
  const bool sorted = twins[0] < twins[1];
  for (const std::string path : {"C:\\BACKUP-2026\\A.TXT", "c:\\backup-2026"}) {
    SCOPED_TRACE(path);
    HostNameClash clash;
    const std::string full = ExpandFullPath(*dos, path, &clash);
    EXPECT_EQ(full, UpperAscii(path));
    EXPECT_EQ(clash.Path, "C:\\BACKUP-2026");
    EXPECT_EQ(clash.Dir, "C:\\");
    ASSERT_EQ(clash.Candidates.size(), 2u);
    // In DOS-name order, each with its host name.
    EXPECT_EQ(clash.Candidates[0].DosName, twins[sorted ? 0 : 1]);
    EXPECT_EQ(clash.Candidates[0].HostName, sorted ? "Backup-2026" : "backup-2026");
    EXPECT_EQ(clash.Candidates[1].DosName, twins[sorted ? 1 : 0]);
  }
}

}  // namespace
}  // namespace zeltra
