// The host-name index against a plain map, through the changes a listing
// makes: additions, removals that move the last entry into the hole, and
// growth, with names whose homes collide so that runs form and wrap.
#include "host/hostindex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/dircache.h"

namespace zeltra {
namespace {

// What the listing and its index hold, checked against each other.
struct Listing {
  std::vector<DirEntry> Entries;
  HostIndex Index;

  void Add(const std::string& host) {
    Entries.push_back(DirEntry{host, "X", EntryKind::File});
    Index.Insert(Entries, static_cast<uint32_t>(Entries.size() - 1));
  }
  // As NoteRemoved does: the last entry moves into the hole.
  void Remove(const std::string& host) {
    const uint32_t at = Index.Find(Entries, host);
    ASSERT_NE(at, HostIndex::None) << host;
    const auto last = static_cast<uint32_t>(Entries.size() - 1);
    Index.Erase(Entries, at);
    if (at != last) {
      Entries[at] = std::move(Entries[last]);
      Index.Move(Entries, last, at);
    }
    Entries.pop_back();
  }
  void ExpectEveryName(const std::vector<std::string>& absent) const {
    EXPECT_EQ(Index.Size(), Entries.size());
    for (uint32_t i = 0; i < Entries.size(); ++i) {
      EXPECT_EQ(Index.Find(Entries, Entries[i].Host), i) << Entries[i].Host;
    }
    for (const std::string& name : absent) {
      EXPECT_EQ(Index.Find(Entries, name), HostIndex::None) << name;
    }
  }
};

TEST(HostIndex, FindsEveryEntryThroughAdditionsAndRemovals) {
  std::mt19937 random(27);
  for (const size_t names : {1u, 5u, 40u, 1000u, 20000u}) {
    SCOPED_TRACE(names);
    Listing l;
    std::vector<std::string> all;
    for (size_t i = 0; i < names; ++i) all.push_back("file_" + std::to_string(i) + ".txt");
    std::vector<bool> in(names, false);
    std::vector<std::string> gone;
    for (size_t step = 0; step < 4 * names; ++step) {
      const size_t pick = random() % names;
      if (in[pick]) {
        l.Remove(all[pick]);
        gone.push_back(all[pick]);
      } else {
        l.Add(all[pick]);
      }
      in[pick] = !in[pick];
    }
    std::vector<std::string> absent;
    for (size_t i = 0; i < names; ++i) {
      if (!in[i]) absent.push_back(all[i]);
    }
    l.ExpectEveryName(absent);
    // Emptied and filled again.
    for (size_t i = 0; i < names; ++i) {
      if (in[i]) l.Remove(all[i]);
    }
    l.ExpectEveryName(all);
    for (const std::string& name : all) l.Add(name);
    l.ExpectEveryName({"none.txt"});
  }
}

TEST(HostIndex, ReservedAndClearedTablesStartEmpty) {
  Listing l;
  EXPECT_EQ(l.Index.Find(l.Entries, "a"), HostIndex::None);
  l.Index.Reserve(100);
  for (int i = 0; i < 100; ++i) l.Add("n" + std::to_string(i));
  l.ExpectEveryName({"n100"});
  l.Index.Clear();
  EXPECT_EQ(l.Index.Find(l.Entries, "n1"), HostIndex::None);
  EXPECT_EQ(l.Index.Size(), 0u);
}

}  // namespace
}  // namespace zeltra
