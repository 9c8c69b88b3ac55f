// The host-name and DOS-name indexes against a plain map, through the
// changes a listing makes: additions, removals that move the last entry into
// the hole, and growth, with names whose homes collide so that runs form and
// wrap.
#include "host/hostindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos/rules/names.h"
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

// The DOS-name index through the same changes, in the order NoteRemoved
// makes them, against a map of the names it holds; sized ahead or grown,
// and with enough names that some share a print.
TEST(DosIndex, FindsEveryEntryThroughAdditionsAndRemovals) {
  std::mt19937 random(30);
  for (const size_t names : {1u, 7u, 300u, 200000u}) {
    for (const bool reserved : {false, true}) {
      SCOPED_TRACE(testing::Message() << names << (reserved ? " reserved" : " grown"));
      std::vector<std::string> all;
      for (size_t i = 0; i < names; ++i) all.push_back(AliasDosName("f" + std::to_string(i), 0));
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      std::vector<DirEntry> entries;
      DosIndex index;
      if (reserved) index.Reserve(all.size());
      auto dosAt = [&](uint32_t i) { return entries[i].Dos.View(); };
      std::unordered_map<std::string, bool> in;
      for (size_t step = 0; step < 3 * all.size(); ++step) {
        const std::string& name = all[random() % all.size()];
        if (in[name]) {
          const uint32_t at = index.Find(name, dosAt);
          ASSERT_NE(at, DosIndex::None) << name;
          const auto last = static_cast<uint32_t>(entries.size() - 1);
          ASSERT_TRUE(index.Erase(name, dosAt));
          if (at != last) {
            index.Set(entries[last].Dos, at, dosAt);
            entries[at] = entries[last];
          }
          entries.pop_back();
        } else {
          entries.push_back(DirEntry{"host", name, EntryKind::File});
          const auto [place, added] =
              index.TryEmplace(name, static_cast<uint32_t>(entries.size() - 1), dosAt);
          ASSERT_TRUE(added) << name;
          EXPECT_EQ(*place, entries.size() - 1);
          EXPECT_FALSE(index.TryEmplace(name, 0, dosAt).second) << name;
        }
        in[name] = !in[name];
      }
      EXPECT_EQ(index.Size(), entries.size());
      for (uint32_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(index.Find(entries[i].Dos, dosAt), i) << entries[i].Dos;
      }
      size_t absent = 0;
      for (const std::string& name : all) {
        if (in[name]) continue;
        ++absent;
        EXPECT_EQ(index.Find(name, dosAt), DosIndex::None) << name;
        EXPECT_FALSE(index.Erase(name, dosAt)) << name;
      }
      EXPECT_EQ(absent + entries.size(), all.size());
      index.Clear();
      EXPECT_EQ(index.Size(), 0u);
      EXPECT_EQ(index.Find(all[0], dosAt), DosIndex::None);
    }
  }
}

}  // namespace
}  // namespace zeltra
