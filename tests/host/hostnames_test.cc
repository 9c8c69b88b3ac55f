// Long host names in the paths that the host services take: each service
// takes a long name as its entry's DOS name, whether its directory's way is
// found afresh or remembered from the call before; a name that several
// entries have is path not found and changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "dos/rules/names.h"
#include "host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t AllButVolume = 0x37;

class HostLongNames : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.WriteFile("c/installed/README.TXT", "readme");
    tmp.WriteFile("c/installed/long file name.txt", "long");
    tmp.WriteFile("c/installed/docs/manual.txt", "manual");
    tmp.WriteFile("c/Backup-2026/a.txt", "a");
    tmp.WriteFile("c/backup-2026/b.txt", "b");
    tmp.WriteFile("c/Caf\xc3\xa9 au lait/menu.txt", "menu");  // UTF-8 e acute
  }

  std::unique_ptr<DosServices> Make() const {
    HostDosOptions o;
    o.DrivesSpec = "C=" + (tmp / "c").string();
    o.WorkingDirectory = (tmp / "c").string();
    std::string error;
    auto dos = CreateHostDos(o, error);
    EXPECT_NE(dos, nullptr) << error;
    return dos;
  }

  static std::vector<std::string> Names(DosServices& dos, std::string_view pattern) {
    std::vector<std::string> out;
    DirSearchRecord rec;
    dos.FindFirst(pattern, AllButVolume, rec);
    while (dos.DosError() == 0) {
      out.push_back(rec.Name);
      dos.FindNext(rec);
    }
    return out;
  }

  static std::string ReadAll(DosServices& dos, std::string_view path) {
    const FileHandle h = dos.Open(path, OpenReadDenyWrite);
    if (h == NoFile) return "error " + std::to_string(dos.IoResult());
    uint8_t buf[64];
    const uint16_t n = dos.Read(h, buf, sizeof buf);
    dos.Close(h);
    return std::string(reinterpret_cast<char*>(buf), n);
  }

  std::set<std::string> HostNames(std::string_view rel) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp / rel)) out.insert(e.path().filename());
    return out;
  }

  // Moves a directory's modification time on by Seconds, as a change from
  // outside in a later clock tick does.
  void Touch(std::string_view rel, int seconds) const {
    struct stat st {};
    const fs::path dir = tmp / rel;
    stat(dir.c_str(), &st);
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + seconds, 0}};
    utimensat(AT_FDCWD, dir.c_str(), times, 0);
  }

  testing::TempDir tmp;
};

// The same call given the long name and given the alias finds the same,
// also when the call before it named the same directory (its way is then
// remembered, and only the last name is worked out).
TEST_F(HostLongNames, ServicesTakeALongNameAsItsAlias) {
  const std::string inst = "C:\\" + AliasDosName("installed", 0);
  const std::string file = AliasDosName("long file name.txt", 0);
  const struct {
    const char* Before;  // a call naming the directory first, or none
    std::string Path;
    std::string Alias;
  } cases[] = {
      {nullptr, "C:\\INSTALLED\\LONG FILE NAME.TXT", inst + "\\" + file},
      {"C:\\INSTALLED\\README.TXT", "C:\\INSTALLED\\long file name.txt", inst + "\\" + file},
      {"C:\\INSTALLED\\README.TXT", "C:\\Installed\\README.TXT", inst + "\\README.TXT"},
      {nullptr, "c:\\installed\\docs\\manual.txt", inst + "\\DOCS\\MANUAL.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto dos = Make();
    if (c.Before != nullptr) ReadAll(*dos, c.Before);
    EXPECT_EQ(ReadAll(*dos, c.Path), ReadAll(*dos, c.Alias));
    DirSearchRecord rec;
    dos->FindFirst(c.Path, AllButVolume, rec);
    ASSERT_EQ(dos->DosError(), 0);
    EXPECT_EQ(rec.Name, c.Alias.substr(c.Alias.rfind('\\') + 1));
  }
  auto dos = Make();
  EXPECT_EQ(Names(*dos, "C:\\INSTALLED\\*.*"), Names(*dos, inst + "\\*.*"));
  EXPECT_EQ(Names(*dos, "C:\\INSTALLED"), std::vector<std::string>{inst.substr(3)});
  // Upper case in code page 437: e acute (82h) and E acute (90h).
  const std::string cafe = "C:\\" + AliasDosName("Caf\xc3\xa9 au lait", 0);
  EXPECT_EQ(ReadAll(*dos, "C:\\CAF\x90 AU LAIT\\MENU.TXT"), "menu");
  EXPECT_EQ(ReadAll(*dos, "c:\\caf\x82 au lait\\menu.txt"), "menu");
  EXPECT_EQ(ExpandFullPath(*dos, "C:\\caf\x82 au lait"), cafe);
}

TEST_F(HostLongNames, ANameOfSeveralEntriesIsPathNotFound) {
  const std::vector<std::pair<const char*, std::function<int(DosServices&)>>> calls = {
      {"search in it",
       [](DosServices& d) {
         DirSearchRecord rec;
         d.FindFirst("C:\\BACKUP-2026\\*.*", AllButVolume, rec);
         return d.DosError();
       }},
      {"search for it",
       [](DosServices& d) {
         DirSearchRecord rec;
         d.FindFirst("C:\\backup-2026", AllButVolume, rec);
         return d.DosError();
       }},
      {"open in it",
       [](DosServices& d) {
         d.Open("C:\\BACKUP-2026\\A.TXT", OpenReadDenyWrite);
         return d.IoResult();
       }},
      {"create in it",
       [](DosServices& d) {
         d.Create("C:\\BACKUP-2026\\NEW.TXT");
         return d.IoResult();
       }},
      {"create it",
       [](DosServices& d) {
         d.Create("C:\\BACKUP-2026");
         return d.IoResult();
       }},
      {"make it",
       [](DosServices& d) {
         d.MakeDirectory("C:\\Backup-2026");
         return d.IoResult();
       }},
      {"delete it",
       [](DosServices& d) {
         d.Delete("C:\\BACKUP-2026");
         return d.IoResult();
       }},
  };
  const std::set<std::string> before = HostNames("c");
  for (const bool remembered : {false, true}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + (remembered ? ", after a call in C:\\" : ""));
      auto dos = Make();
      if (remembered) ReadAll(*dos, "C:\\NONE.TXT");
      EXPECT_EQ(call(*dos), DosPathNotFound);
      EXPECT_EQ(HostNames("c"), before);
      EXPECT_EQ(HostNames("c/Backup-2026"), std::set<std::string>{"a.txt"});
    }
  }
}

// A twin made from outside after a long name was found turns the name into
// a clash at the next expansion; once it is gone the name is found again.
TEST_F(HostLongNames, ATwinFromOutsideShowsAtTheNextLook) {
  // Past the time in which a reading of the directory is checked again in
  // any case: the look for a name must check it by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto dos = Make();
  const std::string inst = "C:\\" + AliasDosName("installed", 0);
  EXPECT_EQ(ExpandFullPath(*dos, "C:\\INSTALLED"), inst);
  EXPECT_EQ(ReadAll(*dos, "C:\\INSTALLED\\README.TXT"), "readme");
  tmp.MakeDir("c/INSTALLED");
  Touch("c", 10);
  HostNameClash clash;
  EXPECT_EQ(ExpandFullPath(*dos, "C:\\INSTALLED", &clash), "C:\\INSTALLED");
  EXPECT_EQ(clash.Candidates.size(), 2u);
  EXPECT_EQ(ReadAll(*dos, "C:\\INSTALLED\\README.TXT"), "error 3");
  fs::remove(tmp / "c/INSTALLED");
  Touch("c", 10);
  EXPECT_EQ(ExpandFullPath(*dos, "C:\\INSTALLED", &clash), inst);
  EXPECT_TRUE(clash.Candidates.empty());
}

TEST_F(HostLongNames, FindByHostNameLeavesTheErrorChannelsAlone) {
  auto dos = Make();
  std::vector<HostNameMatch> found;
  dos->SetDosError(77);
  dos->SetIoResult(78);
  for (const char* dir : {"C:\\", "C:", "C:\\INSTALLED", "C:\\NODIR", "Q:\\"}) {
    dos->FindByHostName(dir, "LONG FILE NAME.TXT", found);
    EXPECT_EQ(found.size(), std::string_view(dir) == "C:\\INSTALLED" ? 1u : 0u) << dir;
  }
  dos->FindByHostName("C:\\", "BACKUP-2026", found);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(dos->DosError(), 77);
  EXPECT_EQ(dos->IoResult(), 78);
}

}  // namespace
}  // namespace zeltra
