// The run's record of aliases: the first holder keeps an alias, and a table
// grown large and thinned out again still finds every holder. Through the
// host services, two long names that want the same alias: a host name shows
// under one DOS name in every directory of a run, so a search, an open and a
// create by that name in a source and its destination mean the same file,
// and directories the same directory. The names do not depend on the
// threads that read directories ahead: they follow the order in which the
// services are asked.
#include "host/runaliases.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dos/rules/names.h"
#include "host/host_class.h"
#include "host/host_dos.h"
#include "support/clashing_names.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

constexpr uint8_t AllButVolume = 0x37;

using testing::TwoThatClash;

TEST(RunAliasesTable, TheFirstHolderKeepsAnAlias) {
  RunAliases run;
  const uint64_t a = RunAliases::TagOf("longname_2411.txt");
  const uint64_t b = RunAliases::TagOf("longname_595.txt");
  ASSERT_NE(a, b);
  EXPECT_FALSE(run.HeldByOther("LON~AYAG.TXT", b));
  EXPECT_EQ(run.Hold("LON~AYAG.TXT", a), std::make_pair(a, true));
  EXPECT_EQ(run.Hold("LON~AYAG.TXT", b), std::make_pair(a, false));
  EXPECT_EQ(run.Hold("LON~AYAG.TXT", a), std::make_pair(a, false));
  EXPECT_TRUE(run.HeldByOther("LON~AYAG.TXT", b));
  EXPECT_FALSE(run.HeldByOther("LON~AYAG.TXT", a));
  // Aliases that differ in one character, or only in length, stay apart.
  EXPECT_FALSE(run.HeldByOther("LON~AYAG.TX", b));
  EXPECT_FALSE(run.HeldByOther("LON~AYAH.TXT", b));
  run.Release("LON~AYAG.TXT");
  EXPECT_FALSE(run.HeldByOther("LON~AYAG.TXT", b));
  EXPECT_EQ(run.Size(), 0u);
}

TEST(RunAliasesTable, AGrownTableThinnedOutFindsEveryHolder) {
  RunAliases run;
  constexpr int Count = 200000;
  auto alias = [](int i) { return AliasDosName("file_" + std::to_string(i) + ".txt", 9); };
  std::map<std::string, uint32_t> held;
  for (int i = 0; i < Count; ++i) {
    const auto [it, fresh] = held.emplace(alias(i), static_cast<uint32_t>(i));
    EXPECT_EQ(run.Hold(alias(i), i).second, fresh) << alias(i);
  }
  EXPECT_EQ(run.Size(), held.size());
  EXPECT_LE(run.Bytes(), held.size() * 16 * 3) << "slots of 16 bytes, at least a third used";
  // Removal moves entries of a probe run back: every other one stays found.
  std::mt19937 random(5);
  std::map<std::string, uint32_t> released;
  for (auto it = held.begin(); it != held.end();) {
    if (random() % 2 == 0) {
      run.Release(it->first);
      released.insert(*it);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(run.Size(), held.size());
  for (const auto& [name, tag] : held) {
    ASSERT_TRUE(run.HeldByOther(name, tag + 1)) << name;
    ASSERT_FALSE(run.HeldByOther(name, tag)) << name;
  }
  for (const auto& [name, tag] : released) ASSERT_FALSE(run.HeldByOther(name, tag + 1)) << name;
}

class RunAliasesTest : public ::testing::Test {
 protected:
  // C:\SRC holds the files A and B and the directories DA and DB, each
  // pair wanting one alias; C:\DST holds only B and DB. Every file and
  // every directory's WHO.TXT holds its host name.
  RunAliasesTest() {
    std::tie(a_, b_) = TwoThatClash("longname_", ".txt");
    std::tie(da_, db_) = TwoThatClash("project_", "");
    for (const std::string& name : {a_, b_}) tmp_.WriteFile("c/src/" + name, name);
    tmp_.WriteFile("c/dst/" + b_, b_);
    for (const std::string& name : {da_, db_}) tmp_.WriteFile("c/src/" + name + "/WHO.TXT", name);
    tmp_.WriteFile("c/dst/" + db_ + "/WHO.TXT", db_);
  }

  std::unique_ptr<DosServices> Make(int readAheadThreads) {
    HostDosOptions o;
    o.DrivesSpec = "C=" + (tmp_ / "c").string();
    o.WorkingDirectory = (tmp_ / "c").string();
    o.ReadAheadThreads = readAheadThreads;
    std::string error;
    auto dos = CreateHostDos(o, error);
    EXPECT_NE(dos, nullptr) << error;
    return dos;
  }

  // What a file holds, read by its DOS path; "(error N)" when it cannot be
  // opened.
  static std::string Contents(DosServices& dos, const std::string& path) {
    const FileHandle h = dos.Open(path, OpenRead);
    if (h == NoFile) return "(error " + std::to_string(dos.IoResult()) + ")";
    std::string out;
    uint8_t buffer[256];
    for (uint16_t n; (n = dos.Read(h, buffer, sizeof buffer)) > 0;) {
      out.append(reinterpret_cast<const char*>(buffer), n);
    }
    dos.Close(h);
    return out;
  }

  // The host name of every entry a search of Dir lists, by DOS name: a
  // file's contents, a directory's WHO.TXT.
  static std::map<std::string, std::string> Listing(DosServices& dos, const std::string& dir) {
    std::map<std::string, std::string> out;
    std::vector<DirSearchRecord> found;
    DirSearchRecord rec;
    dos.FindFirst(dir + "\\*.*", AllButVolume, rec);
    while (dos.DosError() == 0) {
      if (rec.Name != "." && rec.Name != "..") found.push_back(rec);
      dos.FindNext(rec);
    }
    for (const DirSearchRecord& r : found) {
      const std::string path = dir + "\\" + r.Name;
      out[r.Name] = Contents(dos, (r.Attr & AttrDirectory) != 0 ? path + "\\WHO.TXT" : path);
    }
    return out;
  }

  // DOS name by host name.
  static std::map<std::string, std::string> ByHost(const std::map<std::string, std::string>& l) {
    std::map<std::string, std::string> out;
    for (const auto& [dos, host] : l) EXPECT_TRUE(out.emplace(host, dos).second) << host;
    return out;
  }

  TempDir tmp_;
  std::string a_, b_, da_, db_;
};

TEST_F(RunAliasesTest, SourceAndDestinationShowEachHostNameUnderOneName) {
  // Searched in either order, without threads and with directories read
  // ahead in the other order (one worker reads them in the order named).
  const struct {
    const char* Name;
    int Threads;
    std::vector<std::string> Ahead;
    std::vector<std::string> Searched;
  } cases[] = {
      {"source first", 0, {}, {"C:\\SRC", "C:\\DST"}},
      {"destination first", 0, {}, {"C:\\DST", "C:\\SRC"}},
      {"source first, destination read ahead first",
       1,
       {"C:\\DST", "C:\\SRC"},
       {"C:\\SRC", "C:\\DST"}},
      {"destination first, source read ahead first",
       1,
       {"C:\\SRC", "C:\\DST"},
       {"C:\\DST", "C:\\SRC"}},
  };
  std::map<std::string, std::map<std::string, std::string>> plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto dos = Make(c.Threads);
    if (!c.Ahead.empty()) {
      dos->ExpectSearches(c.Ahead);
      static_cast<HostDos&>(*dos).WaitForReadAhead();
    }
    std::map<std::string, std::map<std::string, std::string>> seen;
    for (const std::string& dir : c.Searched) seen[dir] = ByHost(Listing(*dos, dir));
    if (!c.Ahead.empty()) {
      EXPECT_EQ(static_cast<HostDos&>(*dos).Cache().ReadingsTaken, 2u);
    }
    const auto& src = seen["C:\\SRC"];
    const auto& dst = seen["C:\\DST"];
    ASSERT_EQ(src.size(), 4u);
    ASSERT_EQ(dst.size(), 2u);
    EXPECT_EQ(dst.at(b_), src.at(b_));
    EXPECT_EQ(dst.at(db_), src.at(db_));
    // The name shown first keeps its first alias.
    const bool sourceFirst = c.Searched[0] == "C:\\SRC";
    EXPECT_EQ(src.at(sourceFirst ? a_ : b_), AliasDosName(sourceFirst ? a_ : b_, 0));
    EXPECT_EQ(src.at(sourceFirst ? da_ : db_), AliasDosName(sourceFirst ? da_ : db_, 0));
    // The names follow the order of the searches, whatever was read ahead.
    if (c.Threads == 0) {
      plain[c.Searched[0]] = src;
    } else {
      EXPECT_EQ(src, plain.at(c.Searched[0]));
    }
    // The other name of each pair names nothing in the destination.
    for (const std::string& host : {a_, da_}) {
      DirSearchRecord rec;
      dos->FindFirst("C:\\DST\\" + src.at(host), AllButVolume, rec);
      EXPECT_NE(dos->DosError(), 0) << host;
    }
    EXPECT_EQ(Contents(*dos, "C:\\DST\\" + src.at(a_)), "(error 2)");
  }
}

TEST_F(RunAliasesTest, ACreateByTheSourceNameMakesTheSourcesHostName) {
  auto dos = Make(0);
  const auto src = ByHost(Listing(*dos, "C:\\SRC"));
  const auto dstBefore = ByHost(Listing(*dos, "C:\\DST"));
  ASSERT_EQ(dstBefore.at(b_), src.at(b_));
  // A copy of each source file and directory under its source DOS name.
  for (const std::string& host : {a_, b_}) {
    const FileHandle h = dos->Create("C:\\DST\\" + src.at(host));
    ASSERT_NE(h, NoFile) << host;
    EXPECT_EQ(dos->Write(h, reinterpret_cast<const uint8_t*>(host.data()),
                         static_cast<uint16_t>(host.size())),
              host.size());
    dos->Close(h);
    ASSERT_EQ(dos->IoResult(), 0) << host;
  }
  dos->MakeDirectory("C:\\DST\\" + src.at(da_));
  ASSERT_EQ(dos->IoResult(), 0);
  for (const std::string& host : {a_, b_}) {
    EXPECT_EQ(TempDir::ReadFile(tmp_ / ("c/dst/" + host)), host);
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / ("c/dst/" + da_)));
  EXPECT_EQ(TempDir::ReadFile(tmp_ / ("c/dst/" + db_ + "/WHO.TXT")), db_);
  const FileHandle who = dos->Create("C:\\DST\\" + src.at(da_) + "\\WHO.TXT");
  ASSERT_NE(who, NoFile);
  EXPECT_EQ(dos->Write(who, reinterpret_cast<const uint8_t*>(da_.data()),
                       static_cast<uint16_t>(da_.size())),
            da_.size());
  dos->Close(who);
  // The destination as the services show it now, and as a fresh run shows
  // it after the same source: every name as in the source.
  const auto dstAfter = ByHost(Listing(*dos, "C:\\DST"));
  EXPECT_EQ(dstAfter.size(), 4u);
  for (const std::string& host : {a_, b_, da_, db_}) EXPECT_EQ(dstAfter.at(host), src.at(host));
  auto fresh = Make(0);
  EXPECT_EQ(ByHost(Listing(*fresh, "C:\\SRC")), src);
  EXPECT_EQ(ByHost(Listing(*fresh, "C:\\DST")), dstAfter);
}

// Many directories of clashing names read ahead by several threads, in
// whatever order they finish, and searched one after another: each shows
// what the same searches show without threads.
TEST_F(RunAliasesTest, NamesFollowTheSearchesWhateverTheThreadsReadFirst) {
  std::mt19937 random(99);
  // Names of which many pairs want one first alias, and some three.
  std::vector<std::string> clashing;
  std::map<std::string, std::string> first;
  for (int i = 0; clashing.size() < 300; ++i) {
    const std::string host = "file_" + std::to_string(i) + ".txt";
    auto [it, fresh] = first.emplace(AliasDosName(host, 0), host);
    if (!fresh) {
      clashing.push_back(it->second);
      clashing.push_back(host);
    }
  }
  std::vector<std::string> dirs;
  for (int d = 0; d < 16; ++d) {
    const std::string dir = "c/walk/d" + std::to_string(d);
    tmp_.MakeDir(dir);
    std::set<std::string> names;
    for (const std::string& name : clashing) {
      if (random() % 2 == 0) names.insert(name);
    }
    for (const std::string& name : names) tmp_.WriteFile(dir + "/" + name, name);
    // The last directories first, as a walk names them.
    dirs.insert(dirs.begin(), "C:\\WALK\\D" + std::to_string(d));
  }
  auto searchAll = [&](DosServices& dos) {
    // Each directory's entries by DOS name, as the host files they are.
    std::map<std::string, std::map<std::string, SearchIdentity>> seen;
    for (const std::string& dir : dirs) {
      DirSearchRecord rec;
      dos.FindFirst(dir + "\\*.*", AllButVolume, rec);
      while (dos.DosError() == 0) {
        seen[dir][rec.Name] = IdentityOf(rec);
        dos.FindNext(rec);
      }
    }
    return seen;
  };
  auto plain = Make(0);
  const auto expected = searchAll(*plain);
  for (int trial = 0; trial < 3; ++trial) {
    auto dos = Make(4);
    std::vector<std::string> ahead = dirs;
    std::shuffle(ahead.begin(), ahead.end(), random);
    dos->ExpectSearches(ahead);
    EXPECT_EQ(searchAll(*dos), expected) << "trial " << trial;
  }
}

// A real 8.3 name that is the alias a long name was shown under in a
// directory read before: it wins its name, and the long name takes its next
// round there too, so that a copy of the real file cannot land on it.
TEST_F(RunAliasesTest, ARealShortNameTakesOverTheAliasOfADirectoryReadBefore) {
  const std::string real = AliasDosName(a_, 0);
  tmp_.WriteFile("c/one/" + a_, a_);
  tmp_.WriteFile("c/two/" + a_, a_);
  tmp_.WriteFile("c/two/" + real, real);
  auto dos = Make(0);
  EXPECT_EQ(ByHost(Listing(*dos, "C:\\ONE")).at(a_), real);
  const auto two = ByHost(Listing(*dos, "C:\\TWO"));
  EXPECT_EQ(two.at(real), real);
  EXPECT_EQ(two.at(a_), AliasDosName(a_, 1));
  EXPECT_EQ(ByHost(Listing(*dos, "C:\\ONE")).at(a_), AliasDosName(a_, 1));
  EXPECT_EQ(Contents(*dos, "C:\\ONE\\" + real), "(error 2)");
  // A copy of the real file makes its own host name beside the long name.
  const FileHandle h = dos->Create("C:\\ONE\\" + real);
  ASSERT_NE(h, NoFile);
  EXPECT_EQ(dos->Write(h, reinterpret_cast<const uint8_t*>(real.data()),
                       static_cast<uint16_t>(real.size())),
            real.size());
  dos->Close(h);
  ASSERT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(TempDir::ReadFile(tmp_ / ("c/one/" + a_)), a_);
  EXPECT_EQ(TempDir::ReadFile(tmp_ / ("c/one/" + real)), real);
  EXPECT_EQ(ByHost(Listing(*dos, "C:\\ONE")), two);
}

// A file made under an alias that a search showed (a search of files does
// not keep their host spellings) gets the alias as its host name: it is a
// real 8.3 name from then on, and the long name takes its next round.
TEST_F(RunAliasesTest, AFileMadeUnderAShownAliasTakesItOver) {
  const std::string alias = AliasDosName(a_, 0);
  tmp_.WriteFile("c/one/" + a_, a_);
  tmp_.MakeDir("c/two");
  auto dos = Make(0);
  DirSearchRecord rec;
  dos->FindFirst("C:\\ONE\\*.TXT", AllButVolume, rec);
  ASSERT_EQ(dos->DosError(), 0);
  EXPECT_EQ(rec.Name, alias);
  const FileHandle h = dos->Create("C:\\TWO\\" + alias);
  ASSERT_NE(h, NoFile);
  EXPECT_EQ(dos->Write(h, reinterpret_cast<const uint8_t*>(alias.data()),
                       static_cast<uint16_t>(alias.size())),
            alias.size());
  dos->Close(h);
  ASSERT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(TempDir::ReadFile(tmp_ / ("c/two/" + alias)), alias);
  EXPECT_EQ(ByHost(Listing(*dos, "C:\\ONE")).at(a_), AliasDosName(a_, 1));
  EXPECT_EQ(Contents(*dos, "C:\\ONE\\" + alias), "(error 2)");
}

}  // namespace
}  // namespace zeltra
