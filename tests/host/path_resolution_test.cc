// Paths as the services resolve them: the host names that created entries
// take, directories on a path's way changed from outside or by the services
// themselves, host paths too long for the host, and arbitrary paths, which
// give DOS codes only.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dos/rules/names.h"
#include "host/host_fixture.h"

namespace zeltra {
namespace {

TEST_F(HostDosTest, CreatedEntriesTakeTheRightHostName) {
  tmp_.WriteFile("c/src/Makefile", "m");
  tmp_.WriteFile("c/src/A Long Name.Txt", "l");
  tmp_.MakeDir("c/src/Sub Dir");
  tmp_.WriteFile("c/dst/ReadMe.Txt", "old");
  auto dos = Make();
  // A listing search remembers the spellings of the directories it finds; a
  // file's is remembered when it is searched for by its name (as a copy
  // does before it creates the file) or opened.
  Names(*dos, "C:\\SRC\\*.*");
  const std::string longName = Find(*dos, "C:\\SRC\\A*.TXT").Name;
  const std::string subName = Find(*dos, "C:\\SRC\\SUB*.*").Name;
  Find(*dos, "C:\\SRC\\MAKEFILE");
  Find(*dos, "C:\\SRC\\" + longName);
  WriteAll(*dos, "C:\\DST\\MAKEFILE", "m");
  WriteAll(*dos, "C:\\DST\\" + longName, "l");
  dos->MakeDirectory("C:\\DST\\" + subName);
  EXPECT_EQ(dos->IoResult(), 0);
  WriteAll(*dos, "C:\\DST\\README.TXT", "new");  // the existing entry
  WriteAll(*dos, "C:\\DST\\new.txt", "n");       // as given
  WriteAll(*dos, "C:\\DST\\CAF\x82.TXT", "c");   // code page 437 as UTF-8
  WriteAll(*dos, "C:\\DST\\c$cpy%%.tmp", "t");
  EXPECT_EQ(HostNames(c_ / "dst"),
            (std::set<std::string>{"Makefile", "A Long Name.Txt", "Sub Dir", "ReadMe.Txt",
                                   "new.txt", "CAF\xC3\xA9.TXT", "c$cpy%%.tmp"}));
  EXPECT_EQ(TempDir::ReadFile(c_ / "dst/ReadMe.Txt"), "new");
  EXPECT_EQ(Find(*dos, "C:\\DST\\" + longName).Name, longName);
  // A rename to a remembered name takes that spelling as well.
  dos->Delete("C:\\DST\\" + longName);
  Find(*dos, "C:\\SRC\\" + longName);
  dos->Rename("C:\\DST\\c$cpy%%.tmp", "C:\\DST\\" + longName);
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(TempDir::ReadFile(c_ / "dst/A Long Name.Txt"), "t");
}

// The services find a path's directories through their cached listings; a
// directory on the way that changed from outside still gives what a fresh
// look gives, whatever became of it.
TEST_F(HostDosTest, ChangesFromOutsideOnTheWayAreSeen) {
  struct Case {
    const char* Name;
    std::function<void(const TempDir& tmp, const fs::path& c)> Change;
  };
  const std::vector<Case> cases = {
      {"renamed", [](const TempDir&, const fs::path& c) { fs::rename(c / "a", c / "z"); }},
      {"renamed within its DOS name",
       [](const TempDir&, const fs::path& c) { fs::rename(c / "a", c / "A"); }},
      {"replaced by another directory",
       [](const TempDir& tmp, const fs::path& c) {
         fs::rename(c / "a", c / "z");
         tmp.WriteFile("c/a/b/other", "x");
       }},
      {"replaced below by another directory",
       [](const TempDir& tmp, const fs::path& c) {
         fs::rename(c / "a/b", c / "z");
         tmp.WriteFile("c/a/b/other", "x");
       }},
      {"removed", [](const TempDir&, const fs::path& c) { fs::remove_all(c / "a"); }},
      {"replaced by a file",
       [](const TempDir& tmp, const fs::path& c) {
         fs::remove_all(c / "a");
         tmp.WriteFile("c/a", "x");
       }},
      {"the drive's directory removed",
       [](const TempDir&, const fs::path& c) { fs::remove_all(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(c_);
    fs::remove_all(tmp_ / "z");
    c_ = tmp_.MakeDir("c");
    tmp_.WriteFile("c/a/b/f.txt", "file");
    auto dos = Make();
    EXPECT_EQ(Names(*dos, "C:\\A\\B\\*.*", 0x27), std::vector<std::string>{"F.TXT"});
    c.Change(tmp_, c_);
    auto fresh = Make();
    ExpectTheViewOfAFreshLook(*dos, *fresh, {"C:\\A\\B\\*.*", "C:\\A\\B\\F.TXT", "C:\\A\\B\\OTHER"},
                              0x27);
  }
}

// The services' own changes of directories on a path's way: a call that
// names a directory in the same words as the calls before it still finds
// what a fresh look finds, whichever directory now has the name.
TEST_F(HostDosTest, OwnChangesOnTheWayAreSeen) {
  struct Case {
    const char* Name;
    std::function<void(DosServices& dos)> Change;
  };
  const std::vector<Case> cases = {
      {"renamed", [](DosServices& d) { d.Rename("C:\\A", "C:\\Z"); }},
      {"renamed below", [](DosServices& d) { d.Rename("C:\\A\\B", "C:\\A\\Y"); }},
      {"moved away and made again",
       [](DosServices& d) {
         d.Rename("C:\\A\\B", "C:\\GONE");
         d.MakeDirectory("C:\\A\\B");
       }},
      {"another directory moved to the name",
       [](DosServices& d) {
         d.Rename("C:\\A\\B", "C:\\A\\Y");
         d.Rename("C:\\OTHER", "C:\\A\\B");
       }},
      {"the name handed on to a directory that wanted it",
       [](DosServices& d) { d.Rename("C:\\README", "C:\\GONE"); }},
  };
  const std::vector<std::string> paths = {"C:\\A\\B\\*.*", "C:\\A\\B\\F.TXT", "C:\\A\\B\\H.TXT",
                                          "C:\\README\\*.*", "C:\\README\\G.TXT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(c_);
    c_ = tmp_.MakeDir("c");
    tmp_.WriteFile("c/a/b/f.txt", "file");
    tmp_.WriteFile("c/other/h.txt", "other");
    tmp_.WriteFile("c/README/g.txt", "upper");
    tmp_.WriteFile("c/Readme/k.txt", "mixed");
    auto dos = Make();
    for (const std::string& path : paths) {
      DirSearchRecord rec;
      dos->FindFirst(path, 0x37, rec);
    }
    c.Change(*dos);
    ASSERT_EQ(dos->IoResult(), 0);
    auto fresh = Make();
    if (ExpectTheViewOfAFreshLook(*dos, *fresh, paths, 0x37)) {
      EXPECT_EQ(Names(*dos, "C:\\A\\B\\*.*", 0x37), Names(*Make(), "C:\\A\\B\\*.*", 0x37));
    }
  }
}

TEST_F(HostDosTest, AHostPathTooLongIsPathNotFoundButChangesGoThroughTheDirectory) {
  // A drive root of 4090 characters, made step by step: the root itself can
  // be read, every path below it is too long for the host. A change is made
  // through the directory by the entry's name alone, which the length of
  // the directory's path does not concern.
  constexpr size_t RootLength = PATH_MAX - 6;
  int dir = open(c_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string root = c_.string();
  std::vector<std::pair<int, std::string>> made;  // parent and name, for the clean-up
  while (root.size() < RootLength) {
    const std::string part(std::min<size_t>(200, RootLength - root.size() - 1), 'd');
    ASSERT_EQ(mkdirat(dir, part.c_str(), 0755), 0);
    made.emplace_back(dir, part);
    dir = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    root += "/" + part;
  }
  ASSERT_EQ(root.size(), RootLength);
  close(openat(dir, "ab.txt", O_CREAT | O_WRONLY, 0644));
  auto dos = Make("C=" + root, root);
  EXPECT_EQ(dos->Open("C:\\AB.TXT", OpenRead), NoFile);
  EXPECT_EQ(dos->IoResult(), DosPathNotFound);
  dos->MakeDirectory("C:\\NEWDIR");
  EXPECT_EQ(dos->IoResult(), 0);
  struct stat st {};
  EXPECT_EQ(fstatat(dir, "NEWDIR", &st, 0), 0);
  // Clean up from the inside out: the paths are too long for the fixture.
  unlinkat(dir, "NEWDIR", AT_REMOVEDIR);
  unlinkat(dir, "ab.txt", 0);
  close(dir);
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    unlinkat(it->first, it->second.c_str(), AT_REMOVEDIR);
    close(it->first);
  }
}

TEST_F(HostDosTest, ArbitraryPathsGiveDosCodesOnly) {
  tmp_.WriteFile("c/a.txt", "a");
  tmp_.MakeDir("c/dir");
  auto dos = Make("C=" + c_.string() + ";D=" + (tmp_ / "missing").string());
  const std::string alphabet =
      "AB.\\:*?. \"+,/;<=>[]|~\x82\xE1\x01"
      "CD";
  uint64_t seed = 12345;
  auto next = [&]() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  const std::set<int> allowed = {0, 2, 3, 5, 15, 17, 18, 152};
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    const uint32_t len = next() % 24;
    if (next() % 2) path = next() % 4 ? "C:" : "D:";
    for (uint32_t k = 0; k < len; ++k) path.push_back(alphabet[next() % alphabet.size()]);
    DirSearchRecord rec;
    dos->FindFirst(path, static_cast<uint8_t>(next()), rec);
    EXPECT_TRUE(allowed.count(dos->DosError())) << path << " " << dos->DosError();
    if (dos->DosError() == 0) {
      EXPECT_TRUE(IsValidDosName(rec.Name) || rec.Name == "." || rec.Name == "..") << rec.Name;
    }
    switch (next() % 6) {
      case 0: {
        const FileHandle h = dos->Open(path, OpenRead);
        if (h != NoFile) dos->Close(h);
        break;
      }
      case 1: {
        const FileHandle h = dos->Create(path);
        if (h != NoFile) dos->Close(h);
        break;
      }
      case 2:
        dos->MakeDirectory(path);
        break;
      case 3:
        dos->Delete(path);
        break;
      case 4:
        dos->Rename(path, "C:\\R" + std::to_string(i));
        break;
      default:
        dos->SetAttributes(path, static_cast<uint8_t>(next() & 0x27));
        EXPECT_TRUE(allowed.count(dos->DosError())) << path << " " << dos->DosError();
        break;
    }
    const int code = dos->IoResult();
    EXPECT_TRUE(allowed.count(code)) << path << " " << code;
  }
  // Whatever happened, everything there is still in view under one name.
  std::set<std::string> hosts;
  for (const auto& e : fs::directory_iterator(c_)) hosts.insert(e.path().filename().string());
  EXPECT_EQ(Names(*dos, "C:\\*.*", 0x37).size(), hosts.size());
}

}  // namespace
}  // namespace zeltra
