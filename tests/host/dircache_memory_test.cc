// What the directory cache keeps as a walk goes on: the directories on its
// way and about MaxEntries entries besides, whatever the size of the
// directories, and never a large listing it still uses; the details of a
// directory searched from end to end, only its latest blocks, the batch
// being read among them; and a listing's table by DOS name, a few bytes an
// entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/dircache.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

size_t CountedEntries(const DirCache& cache) {
  size_t n = 0;
  for (const auto& [path, l] : cache.Dirs) n += l->Entries.size();
  return n;
}

// One service call: the cache's clock moves on, and each of the
// directories is looked up as a path's components are.
void Call(DirCache& cache, const std::vector<std::string>& dirs) {
  ++cache.Clock;
  for (const std::string& d : dirs) {
    int err = 0;
    ASSERT_NE(GetListing(cache, d, err), nullptr) << d;
  }
}

TEST(DirCacheMemory, AWalkKeepsWhatItUsesAndAboutMaxEntriesBesides) {
  TempDir tmp;
  constexpr int Dirs = 40;
  constexpr int Files = 50;
  const std::string big = (tmp / "big").string();
  tmp.MakeDir("big");
  for (int f = 0; f < 1500; ++f) tmp.WriteFile("big/b" + std::to_string(f), "");
  for (int d = 0; d < Dirs; ++d) {
    for (int f = 0; f < Files; ++f)
      tmp.WriteFile("d" + std::to_string(d) + "/f" + std::to_string(f), "");
  }
  DirCache cache;
  cache.MaxEntries = 400;  // eight of the small directories
  const std::string root = tmp.Path().string();
  for (int d = 0; d < Dirs; ++d) {
    // The walk searches the directory a file at a time and copies each
    // file into a large directory, one call each: both by their parent.
    const std::string dir = (tmp / ("d" + std::to_string(d))).string();
    for (int call = 0; call < 300; ++call) Call(cache, {root, call % 2 == 0 ? dir : big});
    EXPECT_EQ(cache.Entries, CountedEntries(cache)) << "directory " << d;
    // The three in use, and at most the allowed entries besides.
    EXPECT_LE(cache.Entries, 1500 + Dirs + 1 + cache.MaxEntries) << "directory " << d;
  }
  // The parent and the large directory were read once; every small one once.
  EXPECT_EQ(cache.Reads, 2u + Dirs);
  // Own changes keep the count.
  const std::string last = (tmp / ("d" + std::to_string(Dirs - 1))).string();
  tmp.WriteFile("d" + std::to_string(Dirs - 1) + "/new.txt", "");
  NoteAdded(cache, last, "new.txt", EntryKind::File);
  tmp.WriteFile("big/new.txt", "");
  NoteAdded(cache, big, "new.txt", EntryKind::File);
  std::filesystem::remove(tmp / "big/b7");
  NoteRemoved(cache, big, "b7");
  EXPECT_EQ(cache.Entries, CountedEntries(cache));
  ForgetListing(cache, big);
  EXPECT_EQ(cache.Entries, CountedEntries(cache));
}

TEST(DirCacheMemory, DetailsOfAHugeDirectoryKeepTheLatestBlocksOnly) {
  EntryDetailsStore store;
  constexpr size_t Count = 1'000'000;
  constexpr size_t Max = EntryDetailsStore::MaxBlocks;
  store.assign(Count);
  std::vector<size_t> order(Count);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // A search in name order reaches the entries all over the listing.
  size_t next = 0;
  auto setNext = [&] {
    const size_t i = order[next++];
    store.Set(i).Ino = i + 1;
  };
  for (int k = 0; k < 200'000; ++k) setNext();
  EXPECT_LE(store.LiveBlocks(), Max);
  while (store.LiveBlocks() < Max) setNext();
  // A batch renews the blocks it is set in, also those already made: none
  // of them goes while fewer than half of MaxBlocks are made or renewed
  // after it.
  std::vector<size_t> renewed;
  for (size_t k = 0; k < next && renewed.size() < Max / 4; ++k) {
    if (store.Get(order[k]).Ino == order[k] + 1) renewed.push_back(order[k]);
  }
  for (size_t i : renewed) store.Make(i);
  for (size_t k = 0; k < Max / 4; ++k) setNext();
  const size_t lost = std::count_if(renewed.begin(), renewed.end(),
                                    [&](size_t i) { return store.Get(i).Ino != i + 1; });
  EXPECT_EQ(lost, 0u) << "of " << renewed.size() << " renewed";
  EXPECT_LE(store.LiveBlocks(), Max);
  // What has gone reads as not read.
  size_t blank = 0;
  for (size_t k = 0; k < next; ++k) blank += store.Get(order[k]).Ino == 0;
  EXPECT_GT(blank, next / 2);
}

TEST(DirCacheMemory, AListingsNameTablesTakeAFewBytesAnEntry) {
  // Long names that clash in their first rounds, as a large directory of
  // numbered files has them: every entry shows under an alias.
  TempDir tmp;
  constexpr size_t Files = 20000;
  for (size_t i = 0; i < Files; ++i) tmp.WriteFile("file_" + std::to_string(i) + ".txt", "");
  int err = 0;
  const auto listing = ReadHostListing(tmp.Path().string(), err, *SystemClock());
  ASSERT_NE(listing, nullptr);
  ASSERT_EQ(listing->Entries.size(), Files);
  EXPECT_EQ(listing->ByDos.Size(), Files);
  EXPECT_LE(listing->ByDos.Bytes(), Files * 12) << "8-byte slots sized to the names";
}

}  // namespace
}  // namespace zeltra
