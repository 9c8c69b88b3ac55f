// The DOS view that the cached listings give on real directories: the DOS
// names of host names and their aliases, and a view that stays what a fresh
// reading gives through the services' own changes and changes from outside.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "dos/rules/names.h"
#include "host/host_fixture.h"

namespace zeltra {
namespace {

TEST_F(HostDosTest, HostNamesAndTheirDosView) {
  struct Case {
    std::vector<std::string> Hosts;
    // Expected DOS names; "PRE~*.EXT" stands for an alias of that shape.
    std::vector<std::string> Dos;
  };
  const std::vector<Case> cases = {
      {{"readme.txt"}, {"README.TXT"}},
      {{"Makefile"}, {"MAKEFILE"}},
      {{"caf\xC3\xA9.txt"}, {"CAF\x90.TXT"}},
      {{"README.TXT", "readme.txt"}, {"README.TXT", "REA~*.TXT"}},
      {{"a long name.txt"}, {"ALO~*.TXT"}},
      {{"with blank"}, {"WIT~*"}},
      {{".profile"}, {"PRO~*"}},
      {{"a.b.c"}, {"AB~*.C"}},
      {{"\xE6\x97\xA5\xE6\x9C\xAC.txt"}, {"__~*.TXT"}},
      {{"\xFF\xFE.bin"}, {"__~*.BIN"}},
      {{"Big.Txt", "big.txt", "BIG.TXT"}, {"BIG.TXT", "BIG~*.TXT", "BIG~*.TXT"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    for (const std::string& h : c.Hosts) tmp_.WriteFile("c/" + dir + "/" + h, h);
    auto dos = Make();
    std::vector<std::string> names = Names(*dos, "C:\\" + UpCaseStringCP437(dir) + "\\*.*", 0x27);
    ASSERT_EQ(names.size(), c.Dos.size()) << dir;
    std::multiset<std::string> shapes;
    for (const std::string& name : names) {
      EXPECT_TRUE(IsValidDosName(name)) << name;
      const size_t tilde = name.find('~');
      shapes.insert(
          tilde == std::string::npos
              ? name
              : name.substr(0, tilde + 1) + "*" +
                    (name.find('.') == std::string::npos ? "" : name.substr(name.find('.'))));
    }
    EXPECT_EQ(shapes, std::multiset<std::string>(c.Dos.begin(), c.Dos.end())) << dir;
    // Every host entry is reached under exactly one of the names.
    std::multiset<std::string> contents;
    for (const std::string& name : names) {
      contents.insert(ReadAll(*dos, "C:\\" + UpCaseStringCP437(dir) + "\\" + name));
    }
    EXPECT_EQ(contents, std::multiset<std::string>(c.Hosts.begin(), c.Hosts.end())) << dir;
  }
}

TEST_F(HostDosTest, AliasesAreTheSameInEveryDirectory) {
  tmp_.WriteFile("c/one/Quarterly Report.doc", "1");
  tmp_.WriteFile("c/two/Quarterly Report.doc", "2");
  tmp_.WriteFile("c/two/other file name.doc", "3");
  auto dos = Make();
  const auto one = Names(*dos, "C:\\ONE\\*.DOC");
  const auto two = Names(*dos, "C:\\TWO\\QUA*.DOC");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one, two);
  EXPECT_EQ(ReadAll(*dos, "c:\\two\\" + UpCaseStringCP437(one[0])), "2");
}

TEST_F(HostDosTest, OwnChangesKeepTheViewAFreshReadingGives) {
  // Names that clash by case, so that removing one hands its name on.
  const std::vector<std::string> hosts = {"README.TXT",     "readme.txt",     "ReadMe.txt",
                                          "a long one.txt", "A LONG ONE.TXT", "plain.c",
                                          "Plain.C"};
  for (const std::string& h : hosts) tmp_.WriteFile("c/d/" + h, h);
  auto dos = Make();
  auto view = [&](DosServices& d) {
    std::map<std::string, std::string> out;
    for (const std::string& name : Names(d, "C:\\D\\*.*", 0x27)) {
      out[name] = ReadAll(d, "C:\\D\\" + name);
    }
    return out;
  };
  EXPECT_EQ(view(*dos).size(), hosts.size());
  for (int step = 0; step < 12; ++step) {
    const auto before = view(*dos);
    ASSERT_FALSE(before.empty());
    // Alternately delete the first entry, rename the last, create a new one.
    if (step % 3 == 0) {
      dos->Delete("C:\\D\\" + before.begin()->first);
    } else if (step % 3 == 1) {
      dos->Rename("C:\\D\\" + before.rbegin()->first, "C:\\D\\R" + std::to_string(step));
    } else {
      WriteAll(*dos, "C:\\D\\n" + std::to_string(step) + ".txt", "new");
    }
    ASSERT_EQ(dos->IoResult(), 0) << step;
    EXPECT_EQ(view(*dos), view(*Make())) << "step " << step;
  }
  // The name a removed entry held goes to the entry that wanted it.
  auto fresh = Make();
  tmp_.WriteFile("c/e/README.TXT", "upper");
  tmp_.WriteFile("c/e/readme.txt", "lower");
  EXPECT_EQ(ReadAll(*fresh, "C:\\E\\README.TXT"), "upper");
  fresh->Delete("C:\\E\\README.TXT");
  EXPECT_EQ(Names(*fresh, "C:\\E\\*.*", 0x27), std::vector<std::string>{"README.TXT"});
  EXPECT_EQ(ReadAll(*fresh, "C:\\E\\README.TXT"), "lower");
}

TEST_F(HostDosTest, ChangesFromOutsideAreSeen) {
  tmp_.WriteFile("c/d/a", "");
  auto dos = Make();
  EXPECT_EQ(Names(*dos, "C:\\D\\*.*", 0x27), std::vector<std::string>{"A"});
  tmp_.WriteFile("c/d/b", "");
  fs::remove(c_ / "d/a");
  Touch(c_ / "d");
  EXPECT_EQ(Names(*dos, "C:\\D\\*.*", 0x27), std::vector<std::string>{"B"});
  // A directory replaced by another of the same name.
  fs::rename(c_ / "d", c_ / "old");
  tmp_.WriteFile("c/d/c", "");
  EXPECT_EQ(Names(*dos, "C:\\D\\*.*", 0x27), std::vector<std::string>{"C"});
}

TEST_F(HostDosTest, RandomChangesKeepTheViewAFreshReadingGives) {
  // Host names that clash by case and long names with aliases, changed from
  // outside and through the services in a random order.
  const std::vector<std::string> outside = {"README.TXT",      "readme.txt", "ReadMe.Txt",
                                            "notes",           "NOTES",      "a long name.txt",
                                            "A LONG NAME.TXT", "x y z",      ".hidden"};
  const std::vector<std::string> inside = {"README.TXT", "NOTES", "NEW.TXT", "c$cpy%%.tmp",
                                           "OTHER"};
  tmp_.MakeDir("c/d");
  auto dos = Make();
  auto view = [&](DosServices& d) {
    std::map<std::string, std::string> out;
    for (const std::string& name : Names(d, "C:\\D\\*.*", 0x27)) {
      out[name] = ReadAll(d, "C:\\D\\" + name);
    }
    return out;
  };
  uint64_t seed = 99;
  auto next = [&](size_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((seed >> 33) % n);
  };
  for (int step = 0; step < 150; ++step) {
    const auto before = view(*dos);
    std::string what;
    switch (next(5)) {
      case 0: {
        const std::string& h = outside[next(outside.size())];
        tmp_.WriteFile("c/d/" + h, h);
        Touch(c_ / "d");
        what = "outside " + h;
        break;
      }
      case 1:
        what = "create " + inside[next(inside.size())];
        if (const FileHandle h = dos->Create("C:\\D\\" + what.substr(7)); h != NoFile) {
          dos->Write(h, reinterpret_cast<const uint8_t*>(what.data()),
                     static_cast<uint16_t>(what.size()));
          dos->Close(h);
        }
        dos->IoResult();
        break;
      case 2:
      case 3:
        if (before.empty()) continue;
        what = std::next(before.begin(), static_cast<long>(next(before.size())))->first;
        if (next(2) == 0) {
          dos->Delete("C:\\D\\" + what);
          what = "delete " + what;
        } else {
          dos->Rename("C:\\D\\" + what, "C:\\D\\" + inside[next(inside.size())]);
          what = "rename " + what;
        }
        dos->IoResult();
        break;
      default:
        what = "mkdir";
        dos->MakeDirectory("C:\\D\\" + inside[next(inside.size())]);
        dos->IoResult();
        break;
    }
    ASSERT_EQ(view(*dos), view(*Make())) << "step " << step << ": " << what;
  }
}

}  // namespace
}  // namespace zeltra
