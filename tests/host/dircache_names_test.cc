// The DOS names a directory listing gives its entries: clashes settled the
// same way whatever the order the host lists them in, also for many similar
// long names, and the quick assignment agreeing with host-name order; and
// across the directories of a run, one DOS name for each host name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>

#include "dos/rules/names.h"
#include "host/dircache.h"
#include "support/clashing_names.h"

namespace zeltra {
namespace {

// The DOS names a fresh reading of a directory holding these host names gives.
std::map<std::string, std::string> Assign(const std::vector<std::string>& hosts) {
  DirListing listing;
  for (const std::string& h : hosts) listing.Entries.push_back(DirEntry{h, "", EntryKind::File});
  AssignDosNames(listing);
  std::map<std::string, std::string> out;
  for (const DirEntry& e : listing.Entries) out[e.Host] = e.Dos;
  return out;
}

TEST(DosNames, ClashesAreSettledTheSameWayWhateverTheOrder) {
  // Two long names whose first-round aliases are the same.
  std::map<std::string, std::string> seen;
  std::string a, b;
  for (int i = 0; i < 200000 && a.empty(); ++i) {
    const std::string host = "report number " + std::to_string(i) + ".txt";
    auto [it, fresh] = seen.emplace(AliasDosName(host, 0), host);
    if (!fresh) {
      a = it->second;
      b = host;
    }
  }
  ASSERT_FALSE(a.empty());
  if (b < a) std::swap(a, b);
  const auto forward = Assign({a, b, "README.TXT", "readme.txt", "Readme.txt"});
  const auto backward = Assign({"Readme.txt", "readme.txt", "README.TXT", b, a});
  EXPECT_EQ(forward, backward);
  std::set<std::string> names;
  for (const auto& [host, dos] : forward) {
    EXPECT_TRUE(IsValidDosName(dos)) << host;
    names.insert(dos);
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(forward.at("README.TXT"), "README.TXT");
  EXPECT_NE(forward.at("readme.txt").find('~'), std::string::npos);
  EXPECT_EQ(forward.at(a), AliasDosName(a, 0));  // the bytewise first keeps the first round
  EXPECT_NE(forward.at(b), AliasDosName(b, 0));
}

TEST(DosNames, ManySimilarLongNamesAllGetNames) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 20000; ++i)
    hosts.push_back("file with a long name " + std::to_string(i) + ".dat");
  const auto names = Assign(hosts);
  std::set<std::string> distinct;
  for (const auto& [host, dos] : names) distinct.insert(dos);
  EXPECT_EQ(names.size(), hosts.size());
  EXPECT_EQ(distinct.size(), hosts.size());
}

// Works out the names of the entries (in their shuffled order) both ways and
// expects the same names and the same wanted names.
void ExpectBothWaysAgree(DirListing quick, std::mt19937& random, int trial) {
  std::shuffle(quick.Entries.begin(), quick.Entries.end(), random);
  DirListing ordered = quick;
  AssignDosNames(quick);
  AssignDosNamesInHostOrder(ordered);
  std::map<std::string, std::string> a, b;
  for (const DirEntry& e : quick.Entries) a[e.Host] = e.Dos;
  for (const DirEntry& e : ordered.Entries) b[e.Host] = e.Dos;
  ASSERT_EQ(a, b) << "trial " << trial;
  EXPECT_EQ(quick.Wanted, ordered.Wanted) << "trial " << trial;
}

// Names worked out the quick way agree with names taken strictly in
// host-name order, also where many entries want the same names.
TEST(DosNames, QuickAssignmentAgreesWithHostNameOrder) {
  std::mt19937 random(12345);
  for (int trial = 0; trial < 40; ++trial) {
    DirListing quick;
    const int count = 50 + trial * 400;
    std::set<std::string> hosts;
    while (static_cast<int>(hosts.size()) < count) {
      const int kind = static_cast<int>(random() % 4);
      const std::string n = std::to_string(random() % (count * 2));
      if (kind == 0) hosts.insert("f" + n + ".txt");  // an 8.3 name
      if (kind == 1) hosts.insert("F" + n + ".TXT");  // the same in capitals
      if (kind == 2) hosts.insert("Long file name " + n + ".data");
      if (kind == 3) hosts.insert("LON~" + n.substr(0, 4) + ".DAT");  // looks like an alias
    }
    for (const std::string& h : hosts) quick.Entries.push_back({h, "", EntryKind::File});
    ExpectBothWaysAgree(std::move(quick), random, trial);
  }
}

// In a directory of tens of thousands of long names many first aliases
// clash, and entries moving on to their further rounds reach the first
// aliases of others, which then have to move on in turn.
TEST(DosNames, QuickAssignmentAgreesWhereMovedEntriesDisplaceOthers) {
  std::mt19937 random(777);
  for (int trial = 0; trial < 3; ++trial) {
    DirListing quick;
    for (int i = 0; i < 60000; ++i) {
      quick.Entries.push_back(
          {"Long file name " + std::to_string(trial) + "-" + std::to_string(i) + ".data", "",
           EntryKind::File});
    }
    ExpectBothWaysAgree(std::move(quick), random, trial);
  }
}

using testing::TwoThatClash;

// The names of a directory as the run shows it: read (names worked out
// without the run's aliases, as a worker thread does), then taken in.
std::map<std::string, std::string> Show(RunAliases& run, std::vector<std::string> hosts,
                                        std::mt19937* shuffle = nullptr) {
  if (shuffle != nullptr) std::shuffle(hosts.begin(), hosts.end(), *shuffle);
  DirListing listing;
  for (const std::string& h : hosts) listing.Entries.push_back({h, "", EntryKind::File});
  AssignDosNames(listing);
  ShowInRun(run, listing);
  std::map<std::string, std::string> out;
  std::set<std::string> distinct;
  for (const DirEntry& e : listing.Entries) {
    out[e.Host] = e.Dos;
    EXPECT_TRUE(IsValidDosName(e.Dos)) << e.Host;
    EXPECT_TRUE(distinct.insert(e.Dos).second) << e.Dos << " twice";
    EXPECT_EQ(FindByDos(listing, e.Dos), &e);
  }
  EXPECT_EQ(out.size(), hosts.size());
  return out;
}

TEST(RunAliases, TheFirstToShowAnAliasKeepsItInEveryDirectory) {
  const auto [a, b] = TwoThatClash("longname_", ".txt");
  {
    // Both in the first directory: the bytewise first keeps the first round
    // there, and the other has its second round also where it stands alone.
    RunAliases run;
    const auto both = Show(run, {a, b});
    EXPECT_EQ(both.at(a), AliasDosName(a, 0));
    EXPECT_EQ(both.at(b), AliasDosName(b, 1));
    EXPECT_EQ(Show(run, {b}).at(b), AliasDosName(b, 1));
    EXPECT_EQ(Show(run, {a}).at(a), AliasDosName(a, 0));
    EXPECT_EQ(Show(run, {b, a}), both);
  }
  {
    // The later one alone first: it keeps the first round, also beside the
    // other, which then takes its second round everywhere.
    RunAliases run;
    EXPECT_EQ(Show(run, {b}).at(b), AliasDosName(b, 0));
    const auto both = Show(run, {a, b});
    EXPECT_EQ(both.at(b), AliasDosName(b, 0));
    EXPECT_EQ(both.at(a), AliasDosName(a, 1));
    EXPECT_EQ(Show(run, {a}).at(a), AliasDosName(a, 1));
  }
  {
    // Each alone in its own directory: the second takes its next round.
    RunAliases run;
    EXPECT_EQ(Show(run, {a}).at(a), AliasDosName(a, 0));
    EXPECT_EQ(Show(run, {b}).at(b), AliasDosName(b, 1));
    EXPECT_EQ(Show(run, {a, b}).at(b), AliasDosName(b, 1));
  }
}

TEST(RunAliases, ARealShortNameWinsItsNameAndTheLongNameMovesOnEverywhere) {
  const std::string host = "longname_2411.txt";
  const std::string first = AliasDosName(host, 0);
  const std::string real = first;  // an 8.3 host name that is that alias, as a copy may make
  std::string lower = first;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  {
    // The 8.3 name first: the long name takes its second round in every
    // directory, also where the 8.3 name is not.
    RunAliases run;
    const auto there = Show(run, {host, real});
    EXPECT_EQ(there.at(real), first);
    EXPECT_EQ(there.at(host), AliasDosName(host, 1));
    EXPECT_EQ(Show(run, {host}).at(host), AliasDosName(host, 1));
  }
  for (const bool beside : {true, false}) {
    // The long name first: the 8.3 name, beside it or anywhere else, wins
    // its own name and takes it over in the run, and the long name takes
    // its next round from then on, in every directory.
    SCOPED_TRACE(beside ? "beside" : "elsewhere");
    RunAliases run;
    EXPECT_EQ(Show(run, {host}).at(host), first);
    std::vector<std::string> takenOver;
    DirListing there;
    there.Entries.push_back({lower, "", EntryKind::File});
    if (beside) there.Entries.push_back({host, "", EntryKind::File});
    AssignDosNames(there);
    ShowInRun(run, there, {}, &takenOver);
    EXPECT_EQ(FindByHost(there, lower)->Dos, first);
    if (beside) {
      EXPECT_EQ(FindByHost(there, host)->Dos, AliasDosName(host, 1));
    }
    EXPECT_EQ(takenOver, std::vector<std::string>{first});
    EXPECT_EQ(Show(run, {host}).at(host), AliasDosName(host, 1));
    EXPECT_EQ(Show(run, {host, real}).at(host), AliasDosName(host, 1));
  }
}

TEST(RunAliases, ACaseTwinHasItsAliasOnlyBesideItsTwin) {
  RunAliases run;
  const auto twins = Show(run, {"readme.txt", "README.TXT"});
  EXPECT_EQ(twins.at("README.TXT"), "README.TXT");
  const std::string alias = twins.at("readme.txt");
  EXPECT_EQ(alias, AliasDosName("readme.txt", 0));
  // Alone, a host name with an 8.3 form is shown under it.
  EXPECT_EQ(Show(run, {"readme.txt"}).at("readme.txt"), "README.TXT");
  EXPECT_EQ(Show(run, {"README.TXT", "readme.txt"}).at("readme.txt"), alias);
}

// A run over directories that hold random parts of a set of clashing
// names: names worked out the quick way agree with names taken strictly in
// host-name order with the same run aliases; a host name keeps its DOS name
// from directory to directory unless a real 8.3 name took it over, and once
// every directory was read, one host name has one DOS name everywhere and
// keeps it when the directories are read again.
TEST(RunAliases, ManyDirectoriesOfClashingNamesAgree) {
  std::mt19937 random(2024);
  std::vector<std::string> pool;
  for (int i = 0; i < 30000; ++i) pool.push_back("file_" + std::to_string(i) + ".txt");
  RunAliases run;
  std::map<std::string, std::string> last;  // the name each host name had last
  std::set<std::string> real;               // the 8.3 names shown so far
  std::vector<std::vector<std::string>> dirs;
  for (int d = 0; d < 12; ++d) {
    std::set<std::string> hosts;
    for (const std::string& h : pool) {
      if (random() % 3 != 0) hosts.insert(h);
    }
    // Long names of this directory only, which clash with the pool's too,
    // and 8.3 names that are first aliases of the pool's names.
    for (int i = 0; i < 2000; ++i) {
      hosts.insert("file_" + std::to_string(100000 * (d + 1) + i) + ".txt");
    }
    for (int i = 0; i < 3; ++i) {
      const std::string name = AliasDosName(pool[random() % pool.size()], 0);
      hosts.insert(name);
      real.insert(name);
    }
    DirListing quick;
    for (const std::string& h : hosts) quick.Entries.push_back({h, "", EntryKind::File});
    std::shuffle(quick.Entries.begin(), quick.Entries.end(), random);
    DirListing ordered = quick;
    AssignDosNames(quick, {}, &run);
    AssignDosNamesInHostOrder(ordered, &run);
    std::map<std::string, std::string> a, b;
    for (const DirEntry& e : quick.Entries) a[e.Host] = e.Dos;
    for (const DirEntry& e : ordered.Entries) b[e.Host] = e.Dos;
    ASSERT_EQ(a, b) << "directory " << d;
    EXPECT_EQ(quick.Wanted, ordered.Wanted) << "directory " << d;
    dirs.emplace_back(hosts.begin(), hosts.end());
    for (const auto& [host, dos] : Show(run, dirs.back(), &random)) {
      auto [it, fresh] = last.emplace(host, dos);
      if (!fresh && it->second != dos) {
        EXPECT_TRUE(real.count(it->second)) << host << " was " << it->second << ", is " << dos;
        it->second = dos;
      }
    }
  }
  std::map<std::string, std::string> everywhere;
  std::vector<std::map<std::string, std::string>> named;
  for (size_t d = 0; d < dirs.size(); ++d) {
    named.push_back(Show(run, dirs[d], &random));
    for (const auto& [host, dos] : named.back()) {
      auto [it, fresh] = everywhere.emplace(host, dos);
      EXPECT_EQ(it->second, dos) << host << " in directory " << d;
    }
  }
  for (size_t d = 0; d < dirs.size(); ++d) {
    EXPECT_EQ(Show(run, dirs[d], &random), named[d]) << "directory " << d << " read again";
  }
}

}  // namespace
}  // namespace zeltra
