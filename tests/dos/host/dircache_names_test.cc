// The DOS names a directory listing gives its entries: clashes settled the
// same way whatever the order the host lists them in, also for many similar
// long names, and the quick assignment agreeing with host-name order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "dos/host/dircache.h"
#include "dos/rules/names.h"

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

}  // namespace
}  // namespace zeltra
