// The DOS view of host directories, cached per directory.
//
// A listing holds every visible entry of one host directory with its host
// name, DOS name and kind, found by DOS name or host name through hash maps
// and in DOS-name order through an index sorted when a search needs it. A
// listing is checked against the directory's inode, mtime and ctime before
// each use and read again only when they changed; the services' own
// changes (create, delete, rename, make directory) update it in place.
// A listing's aliases are settled against the run's (runaliases.h) when it
// enters the cache, on the thread that asks for it, so that a host name has
// one DOS name in every directory of the run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dos/rules/names.h"
#include "host/hostindex.h"
#include "host/runaliases.h"

namespace zeltra {

// Names that the services' work ahead made and the run has not reached
// (landahead.h): no reading shows them while they lead to what was made.
// Safe on any thread.
class HiddenNames {
 public:
  virtual ~HiddenNames() = default;
  // Whether any name is hidden: a cheap look for the common case.
  virtual bool Any() const = 0;
  // The names hidden in Dir, each with the inode it leads to (0 while it
  // is being made), and the directory's count of departures: a reading
  // that left out a name since departed is out of date.
  virtual void HiddenIn(const std::string& dir, std::vector<std::pair<std::string, ino_t>>& names,
                        uint64_t& departures) const = 0;
  virtual uint64_t Departures(const std::string& dir) const = 0;
  // Whether St is the status of a directory that the work's latest naming
  // there left.
  virtual bool LeftByPool(const struct stat& st) const = 0;
};

enum class EntryKind : uint8_t { File, Directory };

// A DOS name held in place: an 8.3 name is at most 12 bytes, so an entry of
// a directory of a million costs no string of its own for it. It reads as a
// std::string_view.
class InlineDosName {
 public:
  static constexpr size_t Capacity = 12;

  InlineDosName() = default;
  InlineDosName(std::string_view name) { Assign(name); }
  InlineDosName(const std::string& name) { Assign(name); }
  InlineDosName(const char* name) { Assign(name); }
  InlineDosName& operator=(std::string_view name) {
    Assign(name);
    return *this;
  }
  InlineDosName& operator=(const std::string& name) {
    Assign(name);
    return *this;
  }
  InlineDosName& operator=(const char* name) {
    Assign(name);
    return *this;
  }

  std::string_view View() const { return {bytes_, size_}; }
  operator std::string_view() const { return View(); }
  operator std::string() const { return std::string(View()); }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const char* data() const { return bytes_; }
  void clear() { size_ = 0; }
  size_t find(char c, size_t from = 0) const { return View().find(c, from); }
  char operator[](size_t i) const { return bytes_[i]; }

  friend bool operator==(const InlineDosName& a, const InlineDosName& b) {
    return a.View() == b.View();
  }
  friend bool operator==(const InlineDosName& a, std::string_view b) { return a.View() == b; }
  friend bool operator==(const InlineDosName& a, const std::string& b) { return a.View() == b; }
  friend bool operator==(const InlineDosName& a, const char* b) { return a.View() == b; }
  friend std::strong_ordering operator<=>(const InlineDosName& a, const InlineDosName& b) {
    return a.View() <=> b.View();
  }
  friend std::ostream& operator<<(std::ostream& out, const InlineDosName& name) {
    return out << name.View();
  }

 private:
  // Every DOS name a listing shows fits; a longer one is never shown (the
  // services refuse to show a new entry under it).
  void Assign(std::string_view name) {
    size_ = static_cast<uint8_t>(std::min(name.size(), Capacity));
    if (size_ != 0) std::memcpy(bytes_, name.data(), size_);
  }

  char bytes_[Capacity] = {};
  uint8_t size_ = 0;
};

struct DirEntry {
  std::string Host;
  InlineDosName Dos;
  EntryKind Kind = EntryKind::File;
  bool Link = false;     // a symbolic link, which the view follows
  bool Natural = false;  // Dos is the host name's own 8.3 name, no alias
};
// A directory of a million entries holds a million of them: the host name's
// tag in the run's aliases is worked out again where it is asked for.
static_assert(sizeof(DirEntry) == 48);

// What a search reports of a host entry's status: its identity, time of
// last change (seconds) and size; and the time of its last status change
// (nanoseconds), which moves with any change of its attributes.
struct EntryStat {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Mtime = 0;
  int64_t Size = 0;
  int64_t Ctime = 0;
  // The permission bits: a directory that a walk makes takes its source's.
  uint32_t Mode = 0;
  static EntryStat Of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev),
            static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
            static_cast<uint32_t>(st.st_mode & 07777)};
  }
};

// What a search read of an entry: its host details and attribute byte. A
// large directory holds one for each entry, so its status is held field by
// field, packed with the flags in 56 bytes.
struct EntryDetails {
  EntryStat St() const { return {Dev, Ino, Mtime, Size, Ctime, Mode}; }
  void SetSt(const EntryStat& st) {
    Dev = st.Dev;
    Ino = st.Ino;
    Mtime = st.Mtime;
    Size = st.Size;
    Ctime = st.Ctime;
    Mode = static_cast<uint16_t>(st.Mode & 07777);
  }
  // Whether they were read at the services' change count Changes: the count
  // is kept in its low 32 bits, which a second apart never come round.
  bool ReadAtChanges(uint64_t changes) const { return Changes == static_cast<uint32_t>(changes); }
  void SetChanges(uint64_t changes) { Changes = static_cast<uint32_t>(changes); }

  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Mtime = 0;
  int64_t Size = 0;
  int64_t Ctime = 0;
  int64_t ReadAt = 0;  // steady clock, nanoseconds
  uint32_t Changes = 0;
  uint16_t Mode : 12 = 0;
  uint16_t Read : 1 = 0;
  uint16_t Ok : 1 = 0;         // a file or directory that could be read
  uint16_t Denied : 1 = 0;     // not read: the host refused (not: it is gone)
  uint16_t StoreRead : 1 = 0;  // Attr includes what the attribute store holds
  uint8_t Attr = 0;
};
static_assert(sizeof(EntryDetails) == 56);

// The details of a listing's entries by place, in blocks of 16 made as they
// are stored: details read at an older change count are of no more use, so a
// search through a large directory into which copies land keeps only its
// latest batch. A directory searched from end to end without a change keeps
// those of the last MaxBlocks blocks made or renewed (Make) only: a search
// takes them at most a batch at a time, and a later one reads the others
// again. Blocks are made by Set and Make, on one thread; details in blocks
// already made may be set side by side on several, so a caller makes the
// blocks of a batch (at most MaxBlocks / 2 of them) before it does.
class EntryDetailsStore {
 public:
  static constexpr size_t Block = 16;
  static constexpr size_t MaxBlocks = 8192;

  EntryDetailsStore() = default;
  EntryDetailsStore(EntryDetailsStore&&) = default;
  EntryDetailsStore& operator=(EntryDetailsStore&&) = default;
  EntryDetailsStore(const EntryDetailsStore& other) { *this = other; }
  EntryDetailsStore& operator=(const EntryDetailsStore& other) {
    if (this == &other) return *this;
    assign(other.size_);
    for (size_t b = 0; b < blocks_.size(); ++b) {
      if (other.blocks_[b])
        blocks_[b] = std::make_unique<std::array<EntryDetails, Block>>(*other.blocks_[b]);
    }
    stamps_ = other.stamps_;
    live_ = other.live_;
    clock_ = other.clock_;
    return *this;
  }
  void assign(size_t count) {
    blocks_.clear();
    blocks_.resize((count + Block - 1) / Block);
    stamps_.assign(blocks_.size(), 0);
    live_ = 0;
    clock_ = 0;
    size_ = count;
  }
  void clear() { assign(0); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Blocks held, for tests.
  size_t LiveBlocks() const { return live_; }
  // The details stored for entry I, or blank ones.
  const EntryDetails& Get(size_t i) const {
    const auto& block = blocks_[i / Block];
    return block ? (*block)[i % Block] : Blank();
  }
  EntryDetails& Set(size_t i) {
    auto& block = blocks_[i / Block];
    if (!block) MakeBlock(i / Block);
    return (*block)[i % Block];
  }
  // Set, and the block counts as the latest made: it stays while fewer
  // than MaxBlocks / 2 blocks are made or renewed after it.
  EntryDetails& Make(size_t i) {
    EntryDetails& d = Set(i);
    stamps_[i / Block] = ++clock_;
    return d;
  }

 private:
  static const EntryDetails& Blank() {
    static const EntryDetails blank;
    return blank;
  }
  void MakeBlock(size_t b);

  std::vector<std::unique_ptr<std::array<EntryDetails, Block>>> blocks_;
  std::vector<uint32_t> stamps_;  // by block: when it was made or renewed
  size_t live_ = 0;
  uint32_t clock_ = 0;
  size_t size_ = 0;
};

// A set of DOS names, held as 32-bit prints of them in an open-addressing
// table, 4 to 12 bytes a name where a node set takes some 60. It may count a
// name it never held, about once in four billion lookups: a listing then
// takes an entry's removal for one that changes other names and is read
// again, which costs a reading and nothing else.
class DosNameSet {
 public:
  void clear();
  void insert(std::string_view name);
  size_t count(std::string_view name) const;
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // Whether both hold the same prints.
  friend bool operator==(const DosNameSet& a, const DosNameSet& b);

 private:
  static uint32_t PrintOf(std::string_view name);  // never zero
  size_t Home(uint32_t print) const;
  // The slot holding Print, or the empty slot where it would go.
  size_t Probe(uint32_t print) const;

  std::vector<uint32_t> slots_;  // a power of two of them, or none; 0 is empty
  size_t used_ = 0;
};

struct DirListing {
  std::string HostPath;
  // In no particular order; a deque, so that a listing that grows by one
  // entry for each copy into it never needs twice its room.
  std::deque<DirEntry> Entries;
  // By DOS name (PlaceOfDos, FindByDos).
  DosIndex ByDos;
  // By host name: made on first use, as only the services' own changes ask
  // (a walk that changes nothing never needs it).
  mutable HostIndex ByHost;
  mutable bool ByHostValid = false;
  std::vector<uint32_t> Sorted;  // Entries by DOS name, valid when SortedValid
  bool SortedValid = false;
  // Names that entries wanted before the one they got (taken by another
  // entry). Removing the holder of such a name may change other names, so
  // the listing is then read again; any other removal is applied in place.
  DosNameSet Wanted;
  // Changes with every change of the listing, unique across listings.
  uint64_t Version = 0;
  // Details of the entries (by index in Entries) that searches read, valid
  // for the version DetailsVersion only.
  EntryDetailsStore Details;
  uint64_t DetailsVersion = 0;
  // The services' change count that the latest details were read at.
  uint64_t DetailsChanges = 0;
  dev_t Dev = 0;
  ino_t Ino = 0;
  struct timespec Mtime {};
  struct timespec Ctime {};
  // The directory changed so shortly before it was read that a further
  // change in the same clock tick would leave its times as they are.
  bool Racy = false;
  // The services' own changes were applied to it since it was read. Its
  // recorded times are then those that the directory showed after the
  // change: a change from outside made in the same clock tick, or between
  // the change and that look, leaves no trace in them.
  bool Edited = false;
  uint64_t LastUse = 0;
  // The entries it counts for in the cache's DirCache::Entries.
  size_t Counted = 0;
  int64_t ReadStarted = 0;  // wall clock, nanoseconds, when the reading began
  // Steady clock, nanoseconds: when the listing was last read or found to
  // match the directory's times.
  int64_t CheckedAt = 0;
  // Steady clock, nanoseconds: when its path was last seen to lead to this
  // directory (a reading, or a look by path rather than through a held
  // descriptor).
  int64_t PathCheckedAt = 0;
  // The parts (commit.h) that the reading found; they are not in view.
  std::vector<std::string> Parts;
  bool PartsTidied = false;  // those left behind were removed
  // The symbolic links that the reading found leading nowhere; not in view.
  std::vector<std::string> BrokenLinks;
  // It shows an alias that a real 8.3 name has taken over since: it is not
  // taken as it is, but read again at its next use.
  bool Stale = false;
  // A search has shown an entry of it to the program.
  bool Shown = false;
  // Aliases that it showed to the program before a real 8.3 name elsewhere
  // took them over, each with the tag of the host name shown under it
  // then: kept through its readings, so that a name the program holds
  // from it (that of a directory on a walk's way) still leads there.
  std::unordered_map<std::string, uint64_t> Former;
  // The reading left out names that copies made ahead hold (landahead.h),
  // as their directory's count of departures stood then.
  bool HidSome = false;
  uint64_t HiddenDepartures = 0;
  // Taken as it stood over the directory's times that the work ahead's
  // namings left: a name someone else made meanwhile may not show in it.
  // OwnCtime is the directory's change time at the reading or the last of
  // the services' own changes, which a reading without the work ahead
  // would stand on: a name made after it shows there.
  bool PoolTimes = false;
  struct timespec OwnCtime {};
};

// Where the cache and the searches take the time from, in nanoseconds: the
// steady clock tells how long ago a listing or an entry's details were
// checked, the wall clock is compared with the directories' own times. Safe
// on any thread. Tests pass one that they move on instead of waiting.
class CacheClock {
 public:
  virtual ~CacheClock() = default;
  virtual int64_t SteadyNanos() const = 0;
  virtual int64_t WallNanos() const = 0;
};

// The system's clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
const std::shared_ptr<const CacheClock>& SystemClock();

// Runs Fn(i) for every i below Count, possibly side by side on several
// threads; an empty one runs them in order.
using ParallelFor = std::function<void(size_t count, const std::function<void(size_t)>& fn)>;

struct DirCache {
  std::unordered_map<std::string, std::unique_ptr<DirListing>> Dirs;
  uint64_t Clock = 1;  // advanced once per service call
  uint64_t NextVersion = 1;
  // Advanced whenever a listing leaves the cache or is replaced, and
  // whenever a directory entry is added or removed: while it stands still,
  // a way found through the cached listings leads where it led.
  uint64_t Ways = 0;
  // The cache holds at most MaxDirs listings and, beyond the listings that
  // the current service call uses, about MaxEntries entries: a walk keeps
  // the directories on its way and a few it has just left, whatever the
  // size of the directories, not the last thousand it read.
  size_t MaxDirs = 1024;
  size_t MaxEntries = size_t{1} << 16;
  size_t Entries = 0;  // of the cached listings
  uint64_t Reads = 0;  // directory readings, for tests and benchmarks
  // How the names of a large directory are worked out side by side.
  ParallelFor Parallel;
  // A reading of the directory made ahead of time, or nullptr; it is taken
  // when the directory's times still match it.
  std::function<std::unique_ptr<DirListing>(const std::string& hostDir)> TakeAhead;
  uint64_t ReadingsTaken = 0;  // readings made ahead that were used, for tests
  // The aliases shown so far in the run: every listing that enters the
  // cache settles its names against them, in the order the run asks for
  // the directories, whichever thread read them.
  RunAliases Aliases;
  // The clocks that listings and details are checked by.
  std::shared_ptr<const CacheClock> Time = SystemClock();
  // Names that copies made ahead took and the run has not reached: no
  // reading shows them. Null for none.
  const HiddenNames* Hidden = nullptr;
};

// The system's steady clock, in nanoseconds.
int64_t SteadyNanos();

// A fresh reading of a host directory, names worked out in the calling
// thread, its start taken from Clock; nullptr with Err set when it cannot be
// read. Safe on any thread.
// Hidden: the names that no reading shows, where given.
std::unique_ptr<DirListing> ReadHostListing(const std::string& hostDir, int& err,
                                            const CacheClock& clock,
                                            const HiddenNames* hidden = nullptr);

// The current listing of a host directory, read or revalidated. Nullptr with
// Err set to the host errno when the directory cannot be read. ForSearch:
// the listing is for a search that lists the directory, which must see
// every change from outside made before it; an edited listing is then read
// again. Other uses (a path's components, one name) trust it while the
// directory's times stand still, so that a copy into a large directory does
// not read it again for each file; such a use takes a listing checked
// against the host less than TrustNanos ago as it is.
// Held: the directory's status as the caller took it through a descriptor
// it holds for the directory, in place of a look by path.
DirListing* GetListing(DirCache& cache, const std::string& hostDir, int& err,
                       bool forSearch = false, int64_t trustNanos = 0,
                       const struct stat* held = nullptr);
// Whether a use that trusts a listing checked less than TrustNanos ago (0:
// none) takes L as it is at Now (steady clock), as GetListing does.
bool TrustedAsItIs(const DirListing& l, int64_t trustNanos, int64_t now);
void ForgetListing(DirCache& cache, const std::string& hostDir);
// The cached listing of a host directory as it is, without asking the host;
// nullptr when there is none.
DirListing* PeekListing(DirCache& cache, const std::string& hostDir);

// The place in Entries of the entry shown under DosName, DosIndex::None for
// none.
uint32_t PlaceOfDos(const DirListing& listing, std::string_view dosName);
const DirEntry* FindByDos(const DirListing& listing, std::string_view dosName);
const DirEntry* FindByHost(const DirListing& listing, std::string_view hostName);
// The entry shown under DosName in the listing, else the one that the
// listing showed under it before a real 8.3 name elsewhere took it over:
// for the directories on a path's way, whose names a walk holds, never for
// the entry a path names, which may be the real name's copy.
const DirEntry* FindShown(const DirListing& listing, std::string_view dosName);
// Entries sorted by DOS name (sorted on first use after a change).
const std::vector<uint32_t>& SortedEntries(DirListing& listing);

// The DOS name a new entry of that host name would get in the directory, or
// empty when it would clash with what is there.
std::string NameForNewEntry(const RunAliases& run, const DirListing& listing,
                            std::string_view hostName);

// Whether a new entry of that host name can be shown under DosName in the
// directory: no entry has the host name or the DOS name yet, and DosName is
// the host name's own 8.3 name or an alias that no other host name holds in
// the run.
bool CanShowNewEntryAs(const RunAliases& run, const DirListing& listing, std::string_view hostName,
                       std::string_view dosName);

// The services' own changes: the listing follows them without reading the
// directory again where that gives the same result as a reading. An added
// entry shows under DosName when it is given and free: the name it was
// created under, which a copy takes from its source, also where a reading of
// the directory as it is now would give the entry another alias (the
// entries that took the earlier aliases in the source are not there yet).
// DirNow: the directory's status just after the change, where the caller
// took it from a handle it held (a share asks the server about every
// directory of a path); otherwise it is looked up by path.
void NoteAdded(DirCache& cache, const std::string& hostDir, const std::string& hostName,
               EntryKind kind, std::string_view dosName = {}, const struct stat* dirNow = nullptr);
void NoteRemoved(DirCache& cache, const std::string& hostDir, const std::string& hostName);
// The entry HostName, just added, is a symbolic link (one moved by a rename).
void NoteLink(DirCache& cache, const std::string& hostDir, const std::string& hostName);
// A change of the directory that its listing does not show (a part made or
// removed): only its recorded times follow.
void NoteTouched(DirCache& cache, const std::string& hostDir);

// The DOS view of a set of host names, as a fresh reading assigns it: valid
// 8.3 names first (the bytewise first host name of an upper-case form keeps
// it), then aliases, each the first round that no other entry has and that
// Run, when given, holds for no other host name. Exposed for tests.
void AssignDosNames(DirListing& listing, const ParallelFor& parallel = {},
                    const RunAliases* run = nullptr);
// The same, always taking the names in host-name order; the two agree
// whatever the names. Exposed for tests.
void AssignDosNamesInHostOrder(DirListing& listing, const RunAliases* run = nullptr);
// A fresh reading, its names assigned on any thread without the run's
// aliases, as the run shows it: names settled again where the run's aliases
// ask for it, and the aliases it shows recorded in Run. Its real 8.3 names
// that were aliases of other host names take them over; they are added to
// TakenOver, where given. GetListing does this for every reading it takes
// into the cache, and marks the other listings that show such an alias as
// stale. Exposed for tests.
void ShowInRun(RunAliases& run, DirListing& listing, const ParallelFor& parallel = {},
               std::vector<std::string>* takenOver = nullptr);

}  // namespace zeltra
