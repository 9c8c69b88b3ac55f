// Directory searches on real directories: their order, the attribute masks,
// entries that are not in view, errors with the record left as it was,
// searches that go on across changes and many other searches, the identity
// of a host file, and the status a search reads.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host_fixture.h"

namespace zeltra {
namespace {

TEST_F(HostDosTest, SearchesAreSortedWithDotsFirstBelowTheRoot) {
  for (const char* f : {"b.txt", "A.TXT", "c", "_x", "ab.c"})
    tmp_.WriteFile(std::string("c/sub/") + f, "");
  tmp_.MakeDir("c/sub/dir");
  tmp_.WriteFile("c/top.txt", "");
  auto dos = Make();
  EXPECT_EQ(Names(*dos, "C:\\SUB\\*.*"),
            (std::vector<std::string>{".", "..", "A.TXT", "AB.C", "B.TXT", "C", "DIR", "_X"}));
  EXPECT_EQ(Names(*dos, "C:\\SUB\\*.*", 0x27),
            (std::vector<std::string>{"A.TXT", "AB.C", "B.TXT", "C", "_X"}));
  EXPECT_EQ(Names(*dos, "C:\\SUB\\A?.*"), (std::vector<std::string>{"A.TXT", "AB.C"}));
  EXPECT_EQ(Names(*dos, "C:\\SUB\\*"), (std::vector<std::string>{".", "..", "C", "DIR", "_X"}));
  EXPECT_EQ(Names(*dos, "C:\\*.*"), (std::vector<std::string>{"SUB", "TOP.TXT"}));
  EXPECT_EQ(Names(*dos, "sub\\*.txt"), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  EXPECT_EQ(Names(*dos, "C:\\SUB\\DIR\\..\\..\\SUB\\b.TXT"), (std::vector<std::string>{"B.TXT"}));
  // ".." above the root stays at the root.
  EXPECT_EQ(Names(*dos, "C:\\..\\..\\TOP.TXT"), (std::vector<std::string>{"TOP.TXT"}));
}

TEST_F(HostDosTest, AttributeMasksFindSpecialEntriesOnlyWhenAsked) {
  tmp_.WriteFile("c/PLAIN", "");
  tmp_.WriteFile("c/RO", "");
  chmod((c_ / "RO").c_str(), 0444);
  for (auto [name, value] : {std::pair{"HID", "0x22"}, {"SYS", "0x24"}, {"HS", "0x26"}}) {
    tmp_.WriteFile(std::string("c/") + name, "");
    setxattr((c_ / name).c_str(), "user.DOSATTRIB", value, strlen(value), 0);
  }
  tmp_.MakeDir("c/DIR");
  tmp_.MakeDir("c/.HDIR");
  auto dos = Make();
  const std::vector<std::pair<uint8_t, std::vector<std::string>>> cases = {
      {0x00, {"PLAIN", "RO"}},        {0x01, {"PLAIN", "RO"}},
      {0x20, {"PLAIN", "RO"}},        {0x02, {"HID", "PLAIN", "RO"}},
      {0x04, {"PLAIN", "RO", "SYS"}}, {0x06, {"HID", "HS", "PLAIN", "RO", "SYS"}},
      {0x10, {"DIR", "PLAIN", "RO"}}, {0x12, {"DIR", "HDI~", "HID", "PLAIN", "RO"}},
      {0x08, {"PLAIN", "RO"}},        {0x37, {"DIR", "HID", "HS", "HDI~", "PLAIN", "RO", "SYS"}},
  };
  for (const auto& [mask, want] : cases) {
    std::vector<std::string> got = Names(*dos, "C:\\*.*", mask);
    for (std::string& n : got) {
      if (n.find('~') != std::string::npos) n = n.substr(0, 4);
    }
    std::sort(got.begin(), got.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << int(mask);
  }
  EXPECT_EQ(Find(*dos, "C:\\RO").Attr, 0x21);
  EXPECT_EQ(Find(*dos, "C:\\HS").Attr, 0x26);
  EXPECT_EQ(Find(*dos, "C:\\DIR").Attr, 0x10);
  DirSearchRecord rec;
  dos->FindFirst("C:\\HID", 0x21, rec);
  EXPECT_EQ(dos->DosError(), DosFileNotFound);
}

TEST_F(HostDosTest, SpecialFilesAndBrokenLinksAreNotInView) {
  tmp_.WriteFile("c/real.txt", "12345");
  tmp_.MakeDir("c/realdir");
  tmp_.WriteFile("c/realdir/inner", "x");
  ASSERT_EQ(mkfifo((c_ / "fifo").c_str(), 0644), 0);
  fs::create_symlink(c_ / "missing", c_ / "broken");
  fs::create_symlink(c_ / "real.txt", c_ / "link.txt");
  fs::create_symlink(c_ / "realdir", c_ / "linkdir");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (c_ / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto dos = Make();
  EXPECT_EQ(Names(*dos, "C:\\*.*"),
            (std::vector<std::string>{"LINK.TXT", "LINKDIR", "REAL.TXT", "REALDIR"}));
  EXPECT_EQ(Find(*dos, "C:\\LINK.TXT").Size, 5u);
  EXPECT_EQ(Find(*dos, "C:\\LINKDIR").Attr, AttrDirectory);
  EXPECT_EQ(ReadAll(*dos, "C:\\LINKDIR\\INNER"), "x");
  dos->Open("C:\\FIFO", OpenRead);
  EXPECT_EQ(dos->IoResult(), DosFileNotFound);
  close(sock);
}

TEST_F(HostDosTest, SearchErrorsAndTheRecordLeftAsItWas) {
  tmp_.WriteFile("c/file.txt", "");
  tmp_.MakeDir("c/empty");
  auto dos = Make("C=" + c_.string() + ";D=" + (tmp_ / "nothing").string());
  struct Case {
    std::string Pattern;
    int Code;
  };
  const std::vector<Case> cases = {
      {"C:\\NONE.TXT", DosFileNotFound},
      {"C:\\EMPTY\\*.TXT", DosFileNotFound},
      {"C:\\EMPTY\\X", DosFileNotFound},
      {"C:\\NODIR\\*.*", DosPathNotFound},
      {"C:\\FILE.TXT\\*.*", DosPathNotFound},
      {"C:\\EMPTY\\", DosPathNotFound},
      {"C:\\", DosPathNotFound},
      {"C:\\A+B", DosFileNotFound},
      {"C:\\A|B\\*.*", DosPathNotFound},
      {"C:\\A.B.C", DosFileNotFound},
      {"C:\\TOOLONGNAME.TXT", DosFileNotFound},
      {"C:\\*.*\\*.*", DosPathNotFound},
      {"Q:\\*.*", DosPathNotFound},
      {"1:\\*.*", DosPathNotFound},
      {"D:\\*.*", DosDriveNotReady},
      {"C:\\" + std::string(200, 'A'), DosFileNotFound},
      {"C:\\" + std::string(200, '\\') + "X", DosPathNotFound},
      {std::string("C:\\A\0B", 6), DosPathNotFound},
  };
  for (const Case& c : cases) {
    DirSearchRecord rec;
    rec.Name = "UNTOUCHED";
    rec.Attr = 0x55;
    dos->SetDosError(0);
    dos->FindFirst(c.Pattern, AllButVolume, rec);
    EXPECT_EQ(dos->DosError(), c.Code) << c.Pattern;
    EXPECT_EQ(rec.Name, "UNTOUCHED");
    EXPECT_EQ(rec.Attr, 0x55);
  }
  // The pattern is cut to 79 characters: what follows cannot matter.
  const std::string at79 = "C:\\FILE.TXT" + std::string(68, ' ');
  EXPECT_EQ(at79.size(), 79u);
  DirSearchRecord rec;
  dos->FindFirst("C:\\FILE.TXT", AllButVolume, rec);
  EXPECT_EQ(dos->DosError(), 0);
  dos->FindNext(rec);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
  DirSearchRecord junk;
  junk.Reserved.fill(0xA5);
  dos->FindNext(junk);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
}

TEST_F(HostDosTest, FindNextGoesOnAcrossChangesAndManySearches) {
  for (const char* f : {"A", "C", "E"}) tmp_.WriteFile(std::string("c/d/") + f, "");
  auto dos = Make();
  DirSearchRecord rec;
  dos->FindFirst("C:\\D\\*.*", 0x27, rec);
  ASSERT_EQ(rec.Name, "A");
  WriteAll(*dos, "C:\\D\\0", "");  // before the position: not seen
  tmp_.WriteFile("c/d/D", "");     // a change from outside, after it
  Touch(c_ / "d");
  dos->FindNext(rec);
  EXPECT_EQ(rec.Name, "C");
  dos->Delete("C:\\D\\E");
  dos->FindNext(rec);
  EXPECT_EQ(rec.Name, "D");
  dos->FindNext(rec);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);

  // A search that waits while many others run to their end (a tree walk)
  // goes on where it was.
  DirSearchRecord outer;
  dos->FindFirst("C:\\D\\*.*", 0x27, outer);
  for (int i = 0; i < 500; ++i) Names(*dos, "C:\\D\\*.*", 0x27);
  dos->FindNext(outer);
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_EQ(outer.Name, "A");

  // Searches left unfinished are kept in a bounded table; the least
  // recently used one goes first.
  std::vector<DirSearchRecord> recs(100);
  for (auto& r : recs) dos->FindFirst("C:\\D\\*.*", 0x27, r);
  dos->FindNext(outer);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
  dos->FindNext(recs.front());
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
  dos->FindNext(recs.back());
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_EQ(recs.back().Name, "A");
  for (int i = 0; i < 100; ++i) tmp_.WriteFile("c/many/f" + std::to_string(1000 + i), "");
  DirSearchRecord kept;
  dos->FindFirst("C:\\MANY\\*.*", 0x27, kept);
  for (int i = 1; i < 100; ++i) {
    DirSearchRecord abandoned;
    dos->FindFirst("C:\\D\\*.*", 0x27, abandoned);
    dos->FindNext(kept);  // in use all the time: never the one given up
    ASSERT_EQ(dos->DosError(), 0) << i;
    EXPECT_EQ(kept.Name, "F" + std::to_string(1000 + i));
  }
}

TEST_F(HostDosTest, SameHostFileGivesTheSameIdentityBytes) {
  tmp_.WriteFile("c/dir/a.txt", "a");
  tmp_.WriteFile("c/dir/b.txt", "b");
  ASSERT_EQ(link((c_ / "dir/a.txt").c_str(), (c_ / "dir/hard.txt").c_str()), 0);
  fs::create_symlink(c_ / "dir/a.txt", c_ / "dir/soft.txt");
  fs::create_symlink(c_ / "dir", c_ / "alias");
  auto dos = Make("C=" + c_.string() + ";E=" + (c_ / "dir").string());
  auto identity = [](const DirSearchRecord& r) { return IdentityOf(r); };
  const SearchIdentity a = identity(Find(*dos, "C:\\DIR\\A.TXT", 0x21));
  EXPECT_EQ(identity(Find(*dos, "C:\\DIR\\A.TXT", 0x3F)), a);
  EXPECT_EQ(identity(Find(*dos, "C:\\DIR\\HARD.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "C:\\DIR\\SOFT.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "C:\\ALIAS\\A.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "E:\\A.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "E:\\A*.*")), a);
  EXPECT_NE(identity(Find(*dos, "C:\\DIR\\B.TXT")), a);
  EXPECT_NE(identity(Find(*dos, "C:\\DIR")), a);
}

// The calls of one step read a file's status once; what the services change
// in between (its read-only bit, its data, its date) shows in the next call.
TEST_F(HostDosTest, AStatusReadOnceFollowsTheServicesOwnChanges) {
  auto dos = Make();
  WriteAll(*dos, "C:\\NEW.TXT", "abc");
  struct Step {
    const char* Name;
    std::function<void(DosServices&)> Change;
    uint8_t ReadOnly;
    uint32_t Size;
  };
  const std::vector<Step> steps = {
      {"read-only set", [](DosServices& d) { d.SetAttributes("C:\\NEW.TXT", 0x21); }, 1, 3},
      {"read-only cleared", [](DosServices& d) { d.SetAttributes("C:\\NEW.TXT", 0x20); }, 0, 3},
      {"written again", [](DosServices& d) { WriteAll(d, "C:\\NEW.TXT", "abcdef"); }, 0, 6},
      {"read-only again", [](DosServices& d) { d.SetAttributes("C:\\NEW.TXT", 0x01); }, 1, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    DirSearchRecord before;
    dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\NEW.TXT", 0x27, before);
    step.Change(*dos);
    for (SearchUse use : {SearchUse::NamesAndDates, SearchUse::Everything}) {
      DirSearchRecord rec;
      dos->FindFirstFor(use, "C:\\NEW.TXT", 0x27, rec);
      ASSERT_EQ(dos->DosError(), 0);
      EXPECT_EQ(rec.Attr & AttrReadOnly, step.ReadOnly);
      EXPECT_EQ(rec.Size, step.Size);
    }
  }
}

}  // namespace
}  // namespace zeltra
