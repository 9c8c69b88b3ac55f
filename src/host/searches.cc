// The searches' own state: the ring of live searches, the batches of
// entry details read ahead of their steps, and the threads that read them
// and the directories a walk is about to enter.
#include "host/searches.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/cp437.h"
#include "dos/rules/attrib.h"
#include "host/readahead.h"
#include "host/statpool.h"

namespace zeltra {
namespace {

// Why an entry's details could not be read, after a call that set errno:
// true when the host refused (no search permission, an I/O error), false
// when the entry is gone or is no file or directory (errno 0).
bool Refused(int err) { return err != 0 && err != ENOENT && err != ENOTDIR; }

// Entries whose details are read in one batch: enough to keep the workers
// busy, bounded so that a search given up early wastes little.
constexpr size_t PrefetchLimit = 4096;
// A batch renews at most one block of details for each of its entries.
static_assert(2 * PrefetchLimit <= EntryDetailsStore::MaxBlocks);
constexpr size_t FirstPrefetch = 256;
// Below this many entries a batch runs in the calling thread.
constexpr size_t ParallelFrom = 32;
// How long details read by one search serve the next searches: long enough
// for the two searches of a directory in a walk, short enough that a change
// made from outside shows soon.
constexpr int64_t DetailsLifetime = 1'000'000'000;

}  // namespace

void WriteSearchId(DirSearchRecord& rec, uint64_t id) {
  for (size_t i = 0; i < SearchStateBytes.size(); ++i) {
    rec.Reserved[SearchStateBytes[i]] = static_cast<uint8_t>(id >> (8 * i));
  }
}

uint64_t ReadSearchId(const DirSearchRecord& rec) {
  uint64_t id = 0;
  for (size_t i = 0; i < SearchStateBytes.size(); ++i) {
    id |= static_cast<uint64_t>(rec.Reserved[SearchStateBytes[i]]) << (8 * i);
  }
  return id;
}

bool MaskAdmits(uint8_t attr, uint8_t mask) {
  const uint8_t special = attr & (AttrHidden | AttrSystem | AttrDirectory);
  return (special & ~mask) == 0;
}

void FillIdentity(DirSearchRecord& rec, const EntryStat& st) {
  // Device and inode as they are when the device number fits in five bytes
  // (it always does for Linux's 12-bit major and 20-bit minor numbers),
  // else a 104-bit mix of both.
  SearchIdentity id{};
  const uint64_t dev = st.Dev;
  const uint64_t ino = st.Ino;
  if (dev < (1ull << 40)) {
    for (size_t i = 0; i < 5; ++i) id[i] = static_cast<uint8_t>(dev >> (8 * i));
    for (size_t i = 0; i < 8; ++i) id[5 + i] = static_cast<uint8_t>(ino >> (8 * i));
  } else {
    const uint64_t a = MixBits(dev ^ MixBits(ino));
    const uint64_t b = MixBits(ino + 0x9E3779B97F4A7C15ull * MixBits(dev));
    for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(a >> (8 * i));
    for (size_t i = 0; i < 5; ++i) id[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  for (size_t i = 0; i < SearchIdentityBytes.size(); ++i)
    rec.Reserved[SearchIdentityBytes[i]] = id[i];
}

// Whether a search must read the attribute store: it decides which entries
// the mask admits unless the mask admits hidden and system entries alike,
// and otherwise only the record's byte shows it.
bool NeedsStore(SearchUse use, uint8_t mask) {
  constexpr uint8_t HiddenAndSystem = AttrHidden | AttrSystem;
  return use != SearchUse::NamesAndDates || (mask & HiddenAndSystem) != HiddenAndSystem;
}

bool Matches(const HostSearch& s, const DirEntry& entry) {
  if (s.HostPattern.empty()) return MatchPadded(s.Pattern, PadDosName(entry.Dos));
  std::string cp;
  return Utf8ToCp437(entry.Host, cp) && MatchHostPattern(s.HostPattern, cp);
}

Searches::Searches(const bool& hideDotFiles) : hideDotFiles_(hideDotFiles) {}

Searches::~Searches() = default;

HostSearch* Searches::Live(const DirSearchRecord& rec) {
  const uint64_t id = ReadSearchId(rec);
  HostSearch& s = ring_[id % ring_.size()];
  return id == 0 || s.Id != id ? nullptr : &s;
}

HostSearch* Searches::ById(uint64_t id) {
  HostSearch& s = ring_[id % ring_.size()];
  return id == 0 || s.Id != id ? nullptr : &s;
}

uint64_t Searches::Keep(HostSearch s) {
  size_t slot = 0;
  for (size_t i = 0; i < ring_.size(); ++i) {
    if (ring_[i].Id == 0) {
      slot = i;
      break;
    }
    if (ring_[i].LastUse < ring_[slot].LastUse) slot = i;
  }
  const uint64_t id = nextId_++ * ring_.size() + slot;
  s.Id = id;
  Touch(s);
  ring_[slot] = std::move(s);
  return id;
}

StatPool& Searches::Pool() {
  if (!pool_) {
    // One thread per processor at most: a worker that shares its processor
    // with the main thread takes turns with it instead of helping.
    const unsigned cores = UsableCores();
    pool_ = std::make_unique<StatPool>(std::min(cores, 8u) - 1);
  }
  return *pool_;
}

void Searches::SettlePool() {
  if (pool_) pool_->Settle();
}

void Searches::FinishPool() {
  if (pool_) pool_->Finish();
}

ReadAhead* Searches::Ahead(const std::shared_ptr<const CacheClock>& clock) {
  if (!aheadChecked_) {
    aheadChecked_ = true;
    // A few threads keep ahead of a walk; more would mostly wait on the
    // directories the walk has not reached.
    const unsigned cores = UsableCores();
    const unsigned threads =
        aheadThreads_ >= 0 ? static_cast<unsigned>(aheadThreads_) : std::min(cores - 1, 4u);
    if (threads > 0) {
      ahead_ = std::make_unique<ReadAhead>(
          threads, [this, clock](const std::string& hostDir, uint64_t changes,
                                 const std::atomic<bool>& stop) {
            return ReadAheadListing(hostDir, changes, storeCalls_, hideDotFiles_, *clock, stop,
                                    hidden_);
          });
    }
  }
  return ahead_.get();
}

std::unique_ptr<DirListing> Searches::TakeAhead(const std::string& hostDir) {
  return ahead_ ? ahead_->Take(hostDir) : nullptr;
}

void Searches::ExpectAhead(const std::vector<std::string>& hostDirs, uint64_t changes) {
  if (ahead_) ahead_->Expect(hostDirs, changes);
}

void Searches::WaitForReadAhead() {
  if (ahead_) ahead_->WaitIdle();
}

std::unique_ptr<DirListing> Searches::ReadAheadListing(const std::string& hostDir, uint64_t changes,
                                                       AttributeStoreCalls& calls,
                                                       bool hideDotFiles, const CacheClock& clock,
                                                       const std::atomic<bool>& stop,
                                                       const HiddenNames* hidden) {
  int err = 0;
  std::unique_ptr<DirListing> listing = ReadHostListing(hostDir, err, clock, hidden);
  if (!listing) return listing;
  const int64_t now = clock.SteadyNanos();
  const int dirFd = open(hostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  listing->Details.assign(listing->Entries.size());
  listing->DetailsChanges = changes;
  for (size_t i = 0; i < listing->Entries.size(); ++i) {
    // A large directory takes a while: an ending program need not wait.
    if ((i & 255) == 255 && stop) {
      listing.reset();
      break;
    }
    const DirEntry& entry = listing->Entries[i];
    EntryDetails& d = listing->Details.Set(i);
    const bool withStore = entry.Kind == EntryKind::Directory;
    struct stat st {};
    errno = 0;
    d.Ok = StatHostEntryAt(dirFd, hostDir, entry.Host, st, d.Attr, withStore, &calls, hideDotFiles);
    d.Denied = !d.Ok && Refused(errno);
    d.SetSt(EntryStat::Of(st));
    d.Read = true;
    d.StoreRead = withStore;
    d.ReadAt = now;
    d.SetChanges(changes);
  }
  if (dirFd >= 0) close(dirFd);
  return listing;
}

void Searches::Prefetch(HostSearch& s, DirListing& listing, size_t from, uint64_t changes,
                        int64_t now) {
  const std::vector<uint32_t>& sorted = SortedEntries(listing);
  // Batches grow as the search goes on, so that a search that wants only its
  // first entry (a probe) reads little.
  const size_t batch =
      s.Prefetched.empty() ? FirstPrefetch : std::min(PrefetchLimit, 2 * s.Prefetched.size());
  const size_t count = std::min(batch, sorted.size() - from);
  s.Prefetched.assign(count, HostSearch::Details{});
  s.PrefetchStart = from;
  s.PrefetchVersion = listing.Version;
  // Details read at an older change count serve no search any more: they
  // are let go.
  if (listing.DetailsVersion != listing.Version ||
      listing.Details.size() != listing.Entries.size() || listing.DetailsChanges != changes) {
    listing.Details.assign(listing.Entries.size());
    listing.DetailsVersion = listing.Version;
    listing.DetailsChanges = changes;
  }
  const bool withStore = NeedsStore(s.Use, s.Mask);
  const bool onlyDirectories = s.Use == SearchUse::Subdirectories;
  // Entries whose details must be read from the host now: the subdirectory
  // and file searches of one directory follow each other closely, and the
  // second takes what the first read.
  std::vector<size_t> toRead;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t e = sorted[from + k];
    const DirEntry& entry = listing.Entries[e];
    if (onlyDirectories && entry.Kind != EntryKind::Directory) continue;
    if (!Matches(s, entry)) continue;
    s.Prefetched[k].Wanted = true;
    const EntryDetails& known = listing.Details.Get(e);
    if (known.Read && (known.StoreRead || !withStore) && known.ReadAtChanges(changes) &&
        now - known.ReadAt < DetailsLifetime) {
      s.Prefetched[k].Ok = known.Ok;
      s.Prefetched[k].Denied = known.Denied;
      s.Prefetched[k].Attr = known.Attr;
      s.Prefetched[k].St = known.St();
    } else {
      toRead.push_back(k);
    }
  }
  if (toRead.empty()) return;
  // The blocks of the details to be read are made here, before the reads
  // run side by side.
  for (const size_t k : toRead) listing.Details.Make(sorted[from + k]);
  // Closed when the batch is done; the directory may be gone, and then
  // every entry is read by its path (and not found).
  const int dirFd = open(s.HostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto read = [&](size_t w) {
    HostSearch::Details& d = s.Prefetched[toRead[w]];
    const uint32_t e = sorted[from + toRead[w]];
    const DirEntry& entry = listing.Entries[e];
    struct stat st {};
    errno = 0;
    d.Ok = StatHostEntryAt(dirFd, s.HostDir, entry.Host, st, d.Attr, withStore, &storeCalls_,
                           hideDotFiles_);
    d.Denied = !d.Ok && Refused(errno);
    d.St = EntryStat::Of(st);
    EntryDetails& known = listing.Details.Set(e);
    known.Read = true;
    known.StoreRead = withStore;
    known.Ok = d.Ok;
    known.Denied = d.Denied;
    known.Attr = d.Attr;
    known.SetSt(d.St);
    known.ReadAt = now;
    known.SetChanges(changes);
  };
  if (toRead.size() < ParallelFrom) {
    for (size_t w = 0; w < toRead.size(); ++w) read(w);
  } else {
    Pool().ForEach(toRead.size(), read);
  }
  if (dirFd >= 0) close(dirFd);
}

}  // namespace zeltra
