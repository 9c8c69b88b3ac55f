// Searches: the state of each live search, the ring that holds them, the
// batches of entry details read ahead of a search's steps on worker threads
// (statpool.h), and the directories read ahead of a walk (readahead.h).
// What a search shows of an entry beside its details (the attributes kept
// for names, the dates of copies still landing) is the services' own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dos/dos_services.h"
#include "dos/rules/names.h"
#include "host/dircache.h"
#include "host/entry_attributes.h"

namespace zeltra {

class ReadAhead;
class StatPool;

struct HostSearch {
  uint64_t Id = 0;  // 0: slot free; else a sequence number times 64 plus the slot
  uint64_t LastUse = 0;
  std::string HostDir;
  std::string ParentHostDir;  // what ".." stands for
  bool AtRoot = true;
  PaddedName Pattern{};
  // A pattern that is no DOS pattern, matched against the host names
  // instead; empty for a DOS pattern.
  std::string HostPattern;
  uint8_t Mask = 0;
  SearchUse Use = SearchUse::Everything;
  int Phase = 0;  // 0 ".", 1 "..", 2 the entries
  // An entry that the search wanted could not be read: a search that finds
  // nothing then failed rather than found the directory empty.
  bool Denied = false;
  std::string LastName;
  uint64_t Version = 0;
  size_t Position = 0;
  // Details of the entries from sorted position PrefetchStart on, read in one
  // batch for the listing version PrefetchVersion.
  struct Details {
    EntryStat St;
    bool Wanted = false;  // the entry matches the pattern
    bool Ok = false;      // and could be read
    bool Denied = false;  // or the host refused to read it
    uint8_t Attr = 0;
  };
  uint64_t PrefetchVersion = 0;
  size_t PrefetchStart = 0;
  std::vector<Details> Prefetched;
};

// Whether a search with the attribute mask Mask finds an entry of Attr.
bool MaskAdmits(uint8_t attr, uint8_t mask);
void FillIdentity(DirSearchRecord& rec, const EntryStat& st);
// The search's id in the bytes of the record that the same-file test never
// compares; 0 for none.
void WriteSearchId(DirSearchRecord& rec, uint64_t id);
uint64_t ReadSearchId(const DirSearchRecord& rec);
// Whether a search must read the attribute store.
bool NeedsStore(SearchUse use, uint8_t mask);
// Whether the entry matches S's pattern.
bool Matches(const HostSearch& s, const DirEntry& entry);

class Searches {
 public:
  // HideDotFiles: the services' setting, read by the threads too; it
  // outlives the searches.
  explicit Searches(const bool& hideDotFiles);
  ~Searches();
  Searches(const Searches&) = delete;
  Searches& operator=(const Searches&) = delete;
  // The names that the readings ahead leave out (dircache.h); set before
  // the first reading ahead.
  void SetHidden(const HiddenNames* hidden) { hidden_ = hidden; }

  // The live search whose slot the record Rec names, or nullptr when the
  // record names none or the slot went on to another search.
  HostSearch* Live(const DirSearchRecord& rec);
  // The same by the search's id.
  HostSearch* ById(uint64_t id);
  // Keeps S as a live search, and gives its id: a search that ran to its end
  // frees its slot; when all are taken, the least recently used one is
  // given up.
  uint64_t Keep(HostSearch s);
  // S was used just now.
  void Touch(HostSearch& s) { s.LastUse = ++clock_; }

  // The worker threads, started when first needed.
  StatPool& Pool();
  // Waits for the work handed to them; for their detached work too.
  void SettlePool();
  void FinishPool();
  // -1: by the processors.
  void SetReadAheadThreads(int threads) { aheadThreads_ = threads; }
  // The read-ahead threads, started when first needed with the clock that
  // their listings are read at; nullptr on a single processor, where reading
  // ahead would only take turns with the walk.
  ReadAhead* Ahead(const std::shared_ptr<const CacheClock>& clock);
  // The listing read ahead of HostDir, or nullptr.
  std::unique_ptr<DirListing> TakeAhead(const std::string& hostDir);
  // The host directories a walk is about to enter, at the change count
  // Changes.
  void ExpectAhead(const std::vector<std::string>& hostDirs, uint64_t changes);
  // Returns when the read-ahead threads have nothing left to read.
  void WaitForReadAhead();

  // Reads the details of the entries of S's listing from sorted position
  // From on, in one batch, at the change count Changes and the time Now.
  void Prefetch(HostSearch& s, DirListing& listing, size_t from, uint64_t changes, int64_t now);

 private:
  // A directory read on a read-ahead thread: its listing with the details
  // of every entry, the attribute store read for subdirectories only (what
  // a walk's searches read), read at the time Clock gives.
  static std::unique_ptr<DirListing> ReadAheadListing(const std::string& hostDir, uint64_t changes,
                                                      AttributeStoreCalls& calls, bool hideDotFiles,
                                                      const CacheClock& clock,
                                                      const std::atomic<bool>& stop,
                                                      const HiddenNames* hidden = nullptr);

  const bool& hideDotFiles_;
  std::array<HostSearch, 64> ring_{};
  uint64_t nextId_ = 1;
  uint64_t clock_ = 0;
  // Before the threads that use it, so that it outlives them.
  AttributeStoreCalls storeCalls_;
  std::unique_ptr<StatPool> pool_;  // made for the first large batch
  std::unique_ptr<ReadAhead> ahead_;
  const HiddenNames* hidden_ = nullptr;
  bool aheadChecked_ = false;
  int aheadThreads_ = -1;
};

}  // namespace zeltra
