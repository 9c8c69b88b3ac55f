// Directory listings with their DOS names, cached per host directory.
//
// A listing is trusted while the directory's inode, mtime and ctime stay as
// recorded. A reading that starts within RacyNanos of the directory's last
// change (a second or two on a file system that keeps coarse times) may have
// missed a change in the same clock tick, so such a listing is read once
// more when that time has passed. The services' own changes are
// applied to the listing and its recorded times, so a copy into a large
// directory does not read it again for each file; the next search that
// lists the directory reads it again, since a change from outside made
// beside the services' own would not show in its times.
#include "host/dircache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dos/rules/names.h"
#include "host/commit.h"

namespace zeltra {
namespace {

constexpr int64_t RacyNanos = 50'000'000;
// File systems that keep times to the second or two only (FAT, ext4 with
// small inodes, some network file systems) show a change as the start of
// its second: their readings stay racy that much longer.
constexpr int64_t CoarseTimesNanos = 2'000'000'000;

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t Now() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return Nanos(t);
}

// How long after the directory's recorded change a change in the same clock
// tick may still come. Times without nanoseconds on both counts are taken
// for a coarse file system's.
int64_t RacyWindow(const DirListing& l) {
  const bool coarse = l.Mtime.tv_nsec == 0 && l.Ctime.tv_nsec == 0;
  return coarse ? CoarseTimesNanos + RacyNanos : RacyNanos;
}

bool SameTimes(const DirListing& l, const struct stat& st) {
  return l.Dev == st.st_dev && l.Ino == st.st_ino && Nanos(l.Mtime) == Nanos(st.st_mtim) &&
         Nanos(l.Ctime) == Nanos(st.st_ctim);
}

void RecordTimes(DirListing& l, const struct stat& st) {
  l.Dev = st.st_dev;
  l.Ino = st.st_ino;
  l.Mtime = st.st_mtim;
  l.Ctime = st.st_ctim;
}

// The DOS name of the entry at a place, as the DOS-name table asks for it.
auto DosAt(const DirListing& l) {
  return [&l](uint32_t i) { return l.Entries[i].Dos.View(); };
}

void RebuildMaps(DirListing& l) {
  l.ByDos.Clear();
  l.ByDos.Reserve(l.Entries.size());
  for (uint32_t i = 0; i < l.Entries.size(); ++i) l.ByDos.TryEmplace(l.Entries[i].Dos, i, DosAt(l));
  l.ByHost.Clear();
  l.ByHostValid = false;
}

HostIndex& HostMap(const DirListing& l) {
  if (!l.ByHostValid) {
    l.ByHost.Clear();
    l.ByHost.Reserve(l.Entries.size());
    for (uint32_t i = 0; i < l.Entries.size(); ++i) l.ByHost.Insert(l.Entries, i);
    l.ByHostValid = true;
  }
  return l.ByHost;
}

// The place of the entry of that host name, HostIndex::None for none.
uint32_t HostPlace(const DirListing& l, std::string_view hostName) {
  return HostMap(l).Find(l.Entries, hostName);
}

std::unique_ptr<DirListing> ReadListing(const std::string& hostDir, int& err,
                                        const ParallelFor& parallel, const CacheClock& clock,
                                        const HiddenNames* hidden) {
  const int64_t started = clock.WallNanos();
  const int fd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    err = errno;
    close(fd);
    return nullptr;
  }
  auto listing = std::make_unique<DirListing>();
  listing->HostPath = hostDir;
  listing->ReadStarted = started;
  // The entries' inodes, by place, for the names hidden below.
  std::vector<ino_t> inodes;
  for (;;) {
    errno = 0;  // readdir leaves errno alone at the end
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (IsPartName(name)) {
      listing->Parts.emplace_back(name);
      continue;
    }
    DirEntry entry;
    entry.Host = std::string(name);
    if (e->d_type == DT_REG) {
      entry.Kind = EntryKind::File;
    } else if (e->d_type == DT_DIR) {
      entry.Kind = EntryKind::Directory;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Links are followed; broken ones and special files stay out of view.
      struct stat st {};
      entry.Link = e->d_type == DT_LNK;
      if (fstatat(fd, e->d_name, &st, entry.Link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        if (entry.Link && errno == ENOENT) listing->BrokenLinks.push_back(entry.Host);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        entry.Link = true;
        if (fstatat(fd, e->d_name, &st, 0) != 0) {
          if (errno == ENOENT) listing->BrokenLinks.push_back(entry.Host);
          continue;
        }
      }
      if (S_ISREG(st.st_mode)) {
        entry.Kind = EntryKind::File;
      } else if (S_ISDIR(st.st_mode)) {
        entry.Kind = EntryKind::Directory;
      } else {
        continue;
      }
    } else {
      continue;
    }
    listing->Entries.push_back(std::move(entry));
    inodes.push_back(e->d_ino);
  }
  const int readErr = errno;
  struct stat st {};
  const bool statOk = fstat(fd, &st) == 0;
  closedir(dir);
  if (readErr != 0 || !statOk) {
    err = readErr != 0 ? readErr : EIO;
    return nullptr;
  }
  RecordTimes(*listing, st);
  listing->OwnCtime = st.st_ctim;
  // Names that copies made ahead hold are not there yet for the run. They
  // are entered before they are linked: a name this reading found is known.
  // One that leads elsewhere than to the copy is someone else's, and shows.
  if (hidden != nullptr && hidden->Any()) {
    std::vector<std::pair<std::string, ino_t>> names;
    hidden->HiddenIn(hostDir, names, listing->HiddenDepartures);
    if (!names.empty()) {
      size_t kept = 0;
      for (size_t i = 0; i < listing->Entries.size(); ++i) {
        const auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) {
          return n.first == listing->Entries[i].Host;
        });
        // A file system whose listings show other inode numbers than its
        // files (overlayfs) is asked for the file's own.
        struct stat own {};
        if (it != names.end() &&
            (it->second == 0 || it->second == inodes[i] ||
             (lstat((hostDir + "/" + it->first).c_str(), &own) == 0 && own.st_ino == it->second)))
          continue;
        if (kept != i) listing->Entries[kept] = std::move(listing->Entries[i]);
        ++kept;
      }
      listing->HidSome = kept != listing->Entries.size();
      listing->Entries.resize(kept);
    }
  }
  AssignDosNames(*listing, parallel);
  return listing;
}

// The cached listings that show Name as an alias, which a real 8.3 name has
// just taken over, are read again at their next use.
void MarkShowingAlias(DirCache& cache, std::string_view name) {
  for (auto& [path, l] : cache.Dirs) {
    const DirEntry* e = FindByDos(*l, name);
    if (e != nullptr && !e->Natural && l->Shown)
      l->Former[std::string(name)] = RunAliases::TagOf(e->Host);
    if (e != nullptr && !e->Natural && !l->Stale) {
      l->Stale = true;
      ++cache.Ways;
    }
  }
}

using CachedDirs = decltype(DirCache::Dirs);

// Takes a listing out of the cache, by iterator or by host path.
void DropListing(DirCache& cache, CachedDirs::iterator it) {
  ++cache.Ways;
  cache.Entries -= it->second->Counted;
  cache.Dirs.erase(it);
}

void DropListing(DirCache& cache, const std::string& hostDir) {
  auto it = cache.Dirs.find(hostDir);
  if (it == cache.Dirs.end()) {
    ++cache.Ways;
    return;
  }
  DropListing(cache, it);
}

// A listing used within this many service calls is in the walk's way (the
// directory it searches, the destination it copies into, their parents on
// every path), and is kept whatever the entries cached: dropping it would
// read it again and again.
constexpr uint64_t RecentCalls = 256;

// Room for a listing of Adding entries, or, when it replaces one (Replaces),
// for the entries it adds to the cache: when the cache is full by count,
// the least recently used half of the listings that this call is not using
// are dropped, so that a walk over many directories pays for the choice
// once per many readings, not at every one; when it holds more entries
// than allowed, the least recently used listings not used of late are
// dropped until it holds half of them, but for those that keep the aliases
// they showed before a real 8.3 name took them over (few and small), which
// a reading would not give back.
void MakeRoom(DirCache& cache, size_t adding, bool replaces = false) {
  const bool tooMany = !replaces && cache.Dirs.size() >= cache.MaxDirs;
  if (!tooMany && cache.Entries + adding <= cache.MaxEntries) return;
  std::vector<std::pair<uint64_t, CachedDirs::iterator>> old;
  for (auto it = cache.Dirs.begin(); it != cache.Dirs.end(); ++it) {
    if (it->second->LastUse < cache.Clock) old.emplace_back(it->second->LastUse, it);
  }
  std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t dropped = 0;
  for (const auto& [use, it] : old) {
    const bool forCount = tooMany && dropped < cache.MaxDirs / 2;
    const bool forSize =
        cache.Entries + adding > cache.MaxEntries / 2 && use + RecentCalls < cache.Clock;
    if (!forCount && !forSize) break;
    if (!forCount && !it->second->Former.empty()) continue;
    DropListing(cache, it);
    ++dropped;
  }
}

// After the services' own change: the times the directory shows now are
// those of the change, and this look counts as the listing's check. Now:
// that status, where the caller has it.
void Restat(DirListing& l, const CacheClock& clock, const struct stat* now = nullptr) {
  struct stat st {};
  if (now != nullptr) {
    st = *now;
  } else if (stat(l.HostPath.c_str(), &st) != 0) {
    return;
  }
  RecordTimes(l, st);
  l.OwnCtime = st.st_ctim;
  l.CheckedAt = clock.SteadyNanos();
  if (now == nullptr) l.PathCheckedAt = l.CheckedAt;
}

}  // namespace

uint32_t DosNameSet::PrintOf(std::string_view name) {
  uint64_t h = 0x243f6a8885a308d3ull ^ name.size();
  for (size_t i = 0; i < name.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, name.data() + i, std::min<size_t>(8, name.size() - i));
    h = MixBits(h ^ word);
  }
  const auto print = static_cast<uint32_t>(h);
  return print != 0 ? print : 1;
}

size_t DosNameSet::Home(uint32_t print) const {
  // The print's bits spread again: its low bits alone would crowd a run.
  return static_cast<size_t>(print * 0x9E3779B9u) & (slots_.size() - 1);
}

size_t DosNameSet::Probe(uint32_t print) const {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(print);
  while (slots_[i] != 0 && slots_[i] != print) i = (i + 1) & mask;
  return i;
}

void DosNameSet::clear() {
  std::fill(slots_.begin(), slots_.end(), 0);
  used_ = 0;
}

void DosNameSet::insert(std::string_view name) {
  if (slots_.empty() || (used_ + 1) * 10 > slots_.size() * 7) {
    std::vector<uint32_t> old =
        std::exchange(slots_, std::vector<uint32_t>(slots_.empty() ? 16 : 2 * slots_.size()));
    for (const uint32_t print : old) {
      if (print != 0) slots_[Probe(print)] = print;
    }
  }
  const uint32_t print = PrintOf(name);
  uint32_t& slot = slots_[Probe(print)];
  if (slot == 0) {
    slot = print;
    ++used_;
  }
}

size_t DosNameSet::count(std::string_view name) const {
  if (used_ == 0) return 0;
  return slots_[Probe(PrintOf(name))] != 0 ? 1 : 0;
}

bool operator==(const DosNameSet& a, const DosNameSet& b) {
  if (a.used_ != b.used_) return false;
  for (const uint32_t print : a.slots_) {
    if (print != 0 && b.slots_[b.Probe(print)] == 0) return false;
  }
  return true;
}

void EntryDetailsStore::MakeBlock(size_t b) {
  if (live_ >= MaxBlocks) {
    // The older half goes, at once, so that the choice is paid for once per
    // many blocks made.
    std::vector<std::pair<uint32_t, uint32_t>> held;
    held.reserve(live_);
    for (size_t k = 0; k < blocks_.size(); ++k) {
      if (blocks_[k]) held.emplace_back(stamps_[k], static_cast<uint32_t>(k));
    }
    const size_t drop = held.size() / 2;
    std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop), held.end());
    for (size_t k = 0; k < drop; ++k) blocks_[held[k].second].reset();
    live_ -= drop;
  }
  blocks_[b] = std::make_unique<std::array<EntryDetails, Block>>();
  stamps_[b] = ++clock_;
  ++live_;
}

int64_t SteadyNanos() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos(t);
}

const std::shared_ptr<const CacheClock>& SystemClock() {
  struct System : CacheClock {
    int64_t SteadyNanos() const override { return zeltra::SteadyNanos(); }
    int64_t WallNanos() const override { return Now(); }
  };
  static const std::shared_ptr<const CacheClock> clock = std::make_shared<System>();
  return clock;
}

namespace {

// The first eight bytes of a name as a number that orders as the bytes do.
uint64_t OrderKey(std::string_view name) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return key;
}

// The entries' indices in the bytewise order of one of their names. They
// are sorted by a number made of each name's first bytes, the names
// themselves compared only where those agree: the sort then seldom leaves
// the array for the entries' strings.
template <class Name>
std::vector<uint32_t> OrderBy(const DirListing& l, Name DirEntry::*name) {
  std::vector<std::pair<uint64_t, uint32_t>> keyed(l.Entries.size());
  for (uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {OrderKey(l.Entries[i].*name), i};
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(l.Entries[a.second].*name) <
           std::string_view(l.Entries[b.second].*name);
  });
  std::vector<uint32_t> order(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  return order;
}

// Below this many entries the names are worked out in the calling thread.
// Working out a hundred names takes longer than waking the workers, so
// sharing even a directory of that size with them pays.
constexpr size_t ParallelNamesFrom = 48;

// The name that an entry would take on its own: its natural DOS name, or,
// when it has none, its first alias. Held in place, 14 bytes an entry.
struct Candidate {
  InlineDosName Name;
  bool Natural = false;
};

std::vector<Candidate> Candidates(const DirListing& l, const ParallelFor& parallel) {
  const size_t n = l.Entries.size();
  std::vector<Candidate> cand(n);
  auto one = [&](size_t i) {
    const std::string& host = l.Entries[i].Host;
    const std::string natural = NaturalDosName(host);
    cand[i].Natural = !natural.empty();
    cand[i].Name = cand[i].Natural ? natural : AliasDosName(host, 0);
  };
  if (parallel && n >= ParallelNamesFrom) {
    parallel(n, one);
  } else {
    for (size_t i = 0; i < n; ++i) one(i);
  }
  return cand;
}

// The entry's natural name, empty when it has none.
std::string_view NaturalOf(const std::vector<Candidate>& cand, uint32_t i) {
  return cand[i].Natural ? cand[i].Name.View() : std::string_view();
}

// Whether the run's aliases keep the entry of that tag from Name: another
// host name holds it. Such a name is no name of this directory's, so it is
// not wanted here.
bool HeldElsewhere(const RunAliases* run, std::string_view name, uint64_t tag) {
  return run != nullptr && run->HeldByOther(name, tag);
}

uint64_t TagOfEntry(const RunAliases* run, const DirListing& l, uint32_t i) {
  return run == nullptr ? 0 : RunAliases::TagOf(l.Entries[i].Host);
}

// Settles the names without ordering the whole directory: an entry's name
// depends on the order only where entries want the same name. The bytewise
// first host name of a natural name keeps it; the entries whose first alias
// is wanted by no one else (and held by no other host name in the run) take
// it; only the others (the contested ones) are taken in host-name order,
// each its first free round. A contested entry that reaches the first alias
// of an uncontested one that comes later in host-name order takes it, and
// that entry becomes contested in turn. The outcome is the one that taking
// every name in host-name order gives. False only when an entry finds no
// free round at all: then the whole directory goes in order. An entry
// whose natural name another entry keeps has its first alias in its
// candidate from then on.
bool AssignWithFewClashes(DirListing& l, std::vector<Candidate>& cand, const RunAliases* run) {
  const size_t n = l.Entries.size();
  auto hostOf = [&](uint32_t i) -> const std::string& { return l.Entries[i].Host; };
  // The name an entry holds in the table: the one it was given, or its
  // natural name while it keeps that one.
  auto takenName = [&](uint32_t i) {
    return l.Entries[i].Dos.empty() ? cand[i].Name.View() : l.Entries[i].Dos.View();
  };
  DosIndex& taken = l.ByDos;
  taken.Clear();
  taken.Reserve(n);
  l.Wanted.clear();
  std::vector<uint32_t> needAlias;
  // The entries that keep their natural name, known once every natural name
  // has been placed.
  for (uint32_t i = 0; i < n; ++i) {
    if (!cand[i].Natural) {
      needAlias.push_back(i);
      continue;
    }
    auto [holder, fresh] = taken.TryEmplace(cand[i].Name, i, takenName);
    if (fresh) continue;
    uint32_t loser = i;
    if (hostOf(i) < hostOf(*holder)) std::swap(loser, *holder);
    needAlias.push_back(loser);
  }
  for (uint32_t i : needAlias) {
    if (cand[i].Natural) {
      l.Wanted.insert(cand[i].Name);
      cand[i].Name = AliasDosName(hostOf(i), 0);
      cand[i].Natural = false;
    }
  }
  // The first entry wanting each first alias, and whether it is shared:
  // another entry wants it too, or a contested entry has taken it.
  auto firstName = [&](uint32_t i) { return cand[i].Name.View(); };
  DosIndex firstOwner;
  firstOwner.Reserve(needAlias.size());
  std::vector<bool> shared(n, false);
  for (uint32_t i : needAlias) {
    auto [owner, fresh] = firstOwner.TryEmplace(cand[i].Name, i, firstName);
    if (!fresh) shared[*owner] = true;
  }
  // The entry that owns Name as its first alias, uncontested, or None.
  auto ownerOf = [&](std::string_view name) {
    const uint32_t owner = firstOwner.Find(name, firstName);
    return owner == DosIndex::None || shared[owner] ? DosIndex::None : owner;
  };
  // The contested entries, the first in host-name order on top.
  auto later = [&](uint32_t a, uint32_t b) { return hostOf(b) < hostOf(a); };
  std::vector<uint32_t> contested;
  for (uint32_t i : needAlias) {
    const uint32_t owner = firstOwner.Find(cand[i].Name, firstName);
    const bool held = HeldElsewhere(run, cand[i].Name, TagOfEntry(run, l, i));
    if (shared[owner] || taken.Contains(cand[i].Name, takenName) || held) contested.push_back(i);
    // The host name that holds it may be one of this directory's, and it
    // then takes it whatever the host-name order.
    if (held) shared[owner] = true;
  }
  std::make_heap(contested.begin(), contested.end(), later);
  std::vector<bool> named(n, false);
  while (!contested.empty()) {
    std::pop_heap(contested.begin(), contested.end(), later);
    const uint32_t c = contested.back();
    contested.pop_back();
    const uint64_t tag = TagOfEntry(run, l, c);
    for (uint32_t round = 0; round < AliasRounds && !named[c]; ++round) {
      const InlineDosName name =
          round == 0 ? cand[c].Name : InlineDosName(AliasDosName(hostOf(c), round));
      if (HeldElsewhere(run, name, tag)) continue;
      if (taken.Contains(name, takenName)) {
        l.Wanted.insert(name);
        continue;
      }
      const uint32_t u = ownerOf(name);
      if (u != DosIndex::None && u != c) {
        // The first alias of an uncontested entry: it keeps it when it comes
        // first; otherwise this entry takes it, and that entry goes on to
        // its further rounds when its turn comes.
        if (hostOf(u) < hostOf(c)) {
          l.Wanted.insert(name);
          continue;
        }
        shared[u] = true;
        contested.push_back(u);
        std::push_heap(contested.begin(), contested.end(), later);
      }
      l.Entries[c].Dos = name;
      taken.TryEmplace(name, c, takenName);
      named[c] = true;
    }
    if (!named[c]) return false;
  }
  for (uint32_t i : needAlias) {
    if (named[i]) continue;
    if (ownerOf(cand[i].Name) == i && taken.TryEmplace(cand[i].Name, i, takenName).second) {
      l.Entries[i].Dos = cand[i].Name;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (l.Entries[i].Dos.empty() && cand[i].Natural && taken.Find(cand[i].Name, takenName) == i) {
      l.Entries[i].Dos = cand[i].Name;
      l.Entries[i].Natural = true;
    }
  }
  l.ByHost.Clear();
  l.ByHostValid = false;
  l.SortedValid = false;
  return true;
}

// Every entry in host-name order takes its natural name if it is free, then
// every entry without one takes its first free alias round.
void AssignInHostOrder(DirListing& l, const std::vector<Candidate>& cand, const RunAliases* run) {
  const size_t n = l.Entries.size();
  const std::vector<uint32_t> order = OrderBy(l, &DirEntry::Host);
  // The names taken so far, by entry index: this becomes the DOS-name map
  // itself unless an entry ends up without a name.
  DosIndex& taken = l.ByDos;
  const auto takenName = DosAt(l);
  taken.Clear();
  taken.Reserve(n);
  std::vector<bool> needAlias(n, false);
  l.Wanted.clear();
  for (uint32_t i : order) {
    l.Entries[i].Dos.clear();
    l.Entries[i].Natural = false;
    const std::string_view natural = NaturalOf(cand, i);
    if (!natural.empty() && taken.TryEmplace(natural, i, takenName).second) {
      l.Entries[i].Dos = natural;
      l.Entries[i].Natural = true;
    } else {
      needAlias[i] = true;
      if (!natural.empty()) l.Wanted.insert(natural);
    }
  }
  for (uint32_t i : order) {
    if (!needAlias[i]) continue;
    const uint64_t tag = TagOfEntry(run, l, i);
    for (uint32_t round = 0; round < AliasRounds; ++round) {
      const InlineDosName alias = round == 0 && !cand[i].Natural
                                      ? cand[i].Name
                                      : InlineDosName(AliasDosName(l.Entries[i].Host, round));
      if (HeldElsewhere(run, alias, tag)) continue;
      if (taken.TryEmplace(alias, i, takenName).second) {
        l.Entries[i].Dos = alias;
        break;
      }
      l.Wanted.insert(alias);
    }
  }
  // An entry without any free name cannot be shown; with the alias rounds
  // above that takes far more entries than a directory holds.
  if (std::erase_if(l.Entries, [](const DirEntry& e) { return e.Dos.empty(); }) != 0) {
    RebuildMaps(l);
  } else {
    l.ByHost.Clear();
    l.ByHostValid = false;
  }
  l.SortedValid = false;
}

}  // namespace

void AssignDosNames(DirListing& l, const ParallelFor& parallel, const RunAliases* run) {
  std::vector<Candidate> cand = Candidates(l, parallel);
  for (DirEntry& e : l.Entries) {
    e.Dos.clear();
    e.Natural = false;
  }
  if (AssignWithFewClashes(l, cand, run)) return;
  // When the fast way gives up, the ordered way starts again from the
  // candidates as they were.
  cand = Candidates(l, parallel);
  AssignInHostOrder(l, cand, run);
}

void AssignDosNamesInHostOrder(DirListing& l, const RunAliases* run) {
  AssignInHostOrder(l, Candidates(l, {}), run);
}

void ShowInRun(RunAliases& run, DirListing& l, const ParallelFor& parallel,
               std::vector<std::string>* takenOver) {
  // Names worked out without the run's aliases stand as they are where no
  // entry's alias is held by another host name: taking the entries in
  // host-name order with the run's aliases would skip only such names. The
  // entries take their aliases on the way; where one is held by another,
  // what the others took is given back, and the names are worked out again.
  const size_t n = l.Entries.size();
  std::vector<bool> added(n, false);
  size_t i = 0;
  // The table is large and each name lands anywhere in it: its slots are
  // asked for a few names ahead.
  constexpr size_t Ahead = 8;
  for (size_t k = 0; k < std::min(n, Ahead); ++k) run.Prefetch(l.Entries[k].Dos);
  for (; i < n; ++i) {
    if (i + Ahead < n) run.Prefetch(l.Entries[i + Ahead].Dos);
    const DirEntry& e = l.Entries[i];
    if (e.Natural) continue;
    const uint64_t tag = RunAliases::TagOf(e.Host);
    const auto [holder, fresh] = run.Hold(e.Dos, tag);
    if (holder != tag) break;
    added[i] = fresh;
  }
  if (i < n) {
    for (size_t k = 0; k < i; ++k) {
      if (added[k]) run.Release(l.Entries[k].Dos);
    }
    AssignDosNames(l, parallel, &run);
    // Details read with the reading belong to its entries by place.
    if (l.Entries.size() != n) l.Details.clear();
    for (const DirEntry& e : l.Entries) {
      if (!e.Natural) run.Hold(e.Dos, RunAliases::TagOf(e.Host));
    }
  }
  // A real 8.3 name that is an alias wins it in the run, also over a host
  // name that held it: otherwise the two would meet under one DOS name in
  // a copy from here to where that host name was shown. An entry here that
  // it kept from the alias takes the same further round elsewhere.
  for (const DirEntry& e : l.Entries) {
    if (e.Natural && e.Dos.find('~') != std::string::npos &&
        run.Give(e.Dos, RunAliases::TagOf(e.Host)) && takenOver != nullptr) {
      takenOver->push_back(e.Dos);
    }
  }
}

DirListing* PeekListing(DirCache& cache, const std::string& hostDir) {
  auto it = cache.Dirs.find(hostDir);
  if (it == cache.Dirs.end() || it->second->Stale) return nullptr;
  it->second->LastUse = cache.Clock;
  return it->second.get();
}

bool TrustedAsItIs(const DirListing& l, int64_t trustNanos, int64_t now) {
  return trustNanos > 0 && !l.Racy && now - l.CheckedAt < trustNanos;
}

DirListing* GetListing(DirCache& cache, const std::string& hostDir, int& err, bool forSearch,
                       int64_t trustNanos, const struct stat* held) {
  auto it = cache.Dirs.find(hostDir);
  const int64_t now = cache.Time->SteadyNanos();
  if (it != cache.Dirs.end() && !forSearch && !it->second->Stale &&
      TrustedAsItIs(*it->second, trustNanos, now)) {
    it->second->LastUse = cache.Clock;
    return it->second.get();
  }
  struct stat st {};
  const bool found = held != nullptr ? (st = *held, true) : stat(hostDir.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    err = found ? ENOTDIR : errno;
    if (it != cache.Dirs.end()) DropListing(cache, it);
    return nullptr;
  }
  bool edited = false;
  if (it != cache.Dirs.end()) {
    DirListing& l = *it->second;
    const int64_t changed = std::max(Nanos(l.Mtime), Nanos(l.Ctime));
    edited = l.Edited;
    // Changed only by the copies made ahead, whose names the listing leaves
    // out anyway: as the services' own change, it is taken as it is.
    if (!SameTimes(l, st) && l.Dev == st.st_dev && l.Ino == st.st_ino && !l.Racy &&
        cache.Hidden != nullptr && cache.Hidden->LeftByPool(st)) {
      RecordTimes(l, st);
      l.Edited = true;
      l.PoolTimes = true;
      edited = true;
    }
    if (SameTimes(l, st) && (!l.Racy || cache.Time->WallNanos() < changed + 2 * RacyWindow(l)) &&
        !(forSearch && edited) && !l.Stale) {
      l.LastUse = cache.Clock;
      l.CheckedAt = now;
      if (held == nullptr) l.PathCheckedAt = now;
      return &l;
    }
  }
  std::unique_ptr<DirListing> fresh;
  // A reading made ahead of an edited listing's times could hold the same
  // blind spot.
  if (cache.TakeAhead && !edited) {
    fresh = cache.TakeAhead(hostDir);
    // One that left out a name since claimed or taken back is out of date.
    if (fresh && SameTimes(*fresh, st) &&
        !(fresh->HidSome && cache.Hidden != nullptr &&
          cache.Hidden->Departures(hostDir) != fresh->HiddenDepartures)) {
      ++cache.ReadingsTaken;
    } else {
      fresh.reset();
    }
  }
  if (!fresh) {
    fresh = ReadListing(hostDir, err, cache.Parallel, *cache.Time, cache.Hidden);
    ++cache.Reads;
  }
  if (!fresh) {
    if (it != cache.Dirs.end()) DropListing(cache, it);
    return nullptr;
  }
  // Here, in the order the run asks for directories, whichever thread read
  // this one: the first to show an alias keeps it.
  std::vector<std::string> takenOver;
  ShowInRun(cache.Aliases, *fresh, cache.Parallel, &takenOver);
  for (const std::string& name : takenOver) MarkShowingAlias(cache, name);
  const int64_t started = fresh->ReadStarted;
  const int64_t window = RacyWindow(*fresh);
  fresh->Racy = Nanos(fresh->Mtime) + window > started || Nanos(fresh->Ctime) + window > started;
  fresh->Version = cache.NextVersion++;
  // Details read with the listing belong to this version of it.
  if (!fresh->Details.empty()) fresh->DetailsVersion = fresh->Version;
  fresh->LastUse = cache.Clock;
  fresh->CheckedAt = now;
  fresh->PathCheckedAt = now;
  fresh->Counted = fresh->Entries.size();
  if (it != cache.Dirs.end()) {
    ++cache.Ways;
    fresh->Shown = it->second->Shown;
    fresh->Former = std::move(it->second->Former);
    cache.Entries += fresh->Counted;
    cache.Entries -= it->second->Counted;
    it->second = std::move(fresh);
    DirListing* l = it->second.get();
    MakeRoom(cache, 0, true);
    return l;
  }
  MakeRoom(cache, fresh->Counted);
  cache.Entries += fresh->Counted;
  return cache.Dirs.emplace(hostDir, std::move(fresh)).first->second.get();
}

std::unique_ptr<DirListing> ReadHostListing(const std::string& hostDir, int& err,
                                            const CacheClock& clock, const HiddenNames* hidden) {
  return ReadListing(hostDir, err, {}, clock, hidden);
}

void ForgetListing(DirCache& cache, const std::string& hostDir) { DropListing(cache, hostDir); }

uint32_t PlaceOfDos(const DirListing& l, std::string_view dosName) {
  return l.ByDos.Find(dosName, DosAt(l));
}

const DirEntry* FindByDos(const DirListing& l, std::string_view dosName) {
  const uint32_t place = PlaceOfDos(l, dosName);
  return place == DosIndex::None ? nullptr : &l.Entries[place];
}

const DirEntry* FindShown(const DirListing& l, std::string_view dosName) {
  if (const DirEntry* e = FindByDos(l, dosName); e != nullptr) return e;
  if (l.Former.empty()) return nullptr;
  auto it = l.Former.find(std::string(dosName));
  if (it == l.Former.end()) return nullptr;
  for (const DirEntry& e : l.Entries) {
    if (!e.Natural && RunAliases::TagOf(e.Host) == it->second) return &e;
  }
  return nullptr;
}

const DirEntry* FindByHost(const DirListing& l, std::string_view hostName) {
  const uint32_t place = HostPlace(l, hostName);
  return place == HostIndex::None ? nullptr : &l.Entries[place];
}

const std::vector<uint32_t>& SortedEntries(DirListing& l) {
  if (!l.SortedValid) {
    l.Sorted = OrderBy(l, &DirEntry::Dos);
    l.SortedValid = true;
  }
  return l.Sorted;
}

std::string NameForNewEntry(const RunAliases& run, const DirListing& l, std::string_view hostName) {
  if (HostPlace(l, hostName) != HostIndex::None) return {};
  std::string name = NaturalDosName(hostName);
  if (!name.empty()) return l.ByDos.Contains(name, DosAt(l)) ? std::string() : name;
  // Every alias of the directory is held in the run by its entry, so a
  // fresh reading would leave the others' names alone and give this one its
  // first round that is free both here and in the run.
  const uint64_t tag = RunAliases::TagOf(hostName);
  for (uint32_t round = 0; round < AliasRounds; ++round) {
    name = AliasDosName(hostName, round);
    if (!run.HeldByOther(name, tag) && !l.ByDos.Contains(name, DosAt(l))) return name;
  }
  return {};
}

bool CanShowNewEntryAs(const RunAliases& run, const DirListing& l, std::string_view hostName,
                       std::string_view dosName) {
  if (dosName.empty() || dosName.size() > InlineDosName::Capacity ||
      HostPlace(l, hostName) != HostIndex::None || l.ByDos.Contains(dosName, DosAt(l))) {
    return false;
  }
  return !run.HeldByOther(dosName, RunAliases::TagOf(hostName)) ||
         dosName == NaturalDosName(hostName);
}

void NoteAdded(DirCache& cache, const std::string& hostDir, const std::string& hostName,
               EntryKind kind, std::string_view dosName, const struct stat* dirNow) {
  auto it = cache.Dirs.find(hostDir);
  if (it == cache.Dirs.end()) return;
  DirListing& l = *it->second;
  if (const uint32_t h = HostPlace(l, hostName); h != HostIndex::None) {
    if (l.Entries[h].Kind != kind) ++cache.Ways;
    l.Entries[h].Kind = kind;
    l.Edited = true;
    Restat(l, *cache.Time, dirNow);
    return;
  }
  RunAliases& run = cache.Aliases;
  std::string name = CanShowNewEntryAs(run, l, hostName, dosName)
                         ? std::string(dosName)
                         : NameForNewEntry(run, l, hostName);
  if (name.empty()) {
    DropListing(cache, it);
    return;
  }
  DirEntry entry{hostName, name, kind};
  entry.Natural = name == NaturalDosName(hostName);
  const uint64_t tag = RunAliases::TagOf(hostName);
  if (!entry.Natural) {
    // What a reading would note of the rounds before the alias: those that
    // entries here have (the others' are held by other host names).
    for (uint32_t round = 0; round < AliasRounds; ++round) {
      std::string alias = AliasDosName(hostName, round);
      if (alias == name) break;
      if (run.HeldByOther(alias, tag)) continue;
      if (!l.ByDos.Contains(alias, DosAt(l))) break;
      l.Wanted.insert(std::move(alias));
    }
    run.Hold(name, tag);
  } else if (name.find('~') != std::string::npos && run.Give(name, tag)) {
    MarkShowingAlias(cache, name);
  }
  const auto index = static_cast<uint32_t>(l.Entries.size());
  if (kind == EntryKind::Directory) ++cache.Ways;
  l.Entries.push_back(std::move(entry));
  ++l.Counted;
  ++cache.Entries;
  l.ByDos.TryEmplace(name, index, DosAt(l));
  l.ByHost.Insert(l.Entries, index);
  l.SortedValid = false;
  l.Version = cache.NextVersion++;
  l.Racy = false;
  l.Edited = true;
  Restat(l, *cache.Time, dirNow);
}

void NoteRemoved(DirCache& cache, const std::string& hostDir, const std::string& hostName) {
  auto it = cache.Dirs.find(hostDir);
  if (it == cache.Dirs.end()) return;
  DirListing& l = *it->second;
  const uint32_t index = HostPlace(l, hostName);
  if (index == HostIndex::None) return;
  if (l.Wanted.count(l.Entries[index].Dos) != 0) {
    // Another entry now takes the freed name, as a fresh reading would.
    DropListing(cache, it);
    return;
  }
  if (l.Entries[index].Kind == EntryKind::Directory) ++cache.Ways;
  const uint32_t last = static_cast<uint32_t>(l.Entries.size() - 1);
  l.ByDos.Erase(l.Entries[index].Dos, DosAt(l));
  l.ByHost.Erase(l.Entries, index);
  if (index != last) {
    // The last entry's name leads to its new place while it still stands
    // at the old one, which the DOS-name table looks at.
    l.ByDos.Set(l.Entries[last].Dos, index, DosAt(l));
    l.Entries[index] = std::move(l.Entries[last]);
    l.ByHost.Move(l.Entries, last, index);
  }
  l.Entries.pop_back();
  --l.Counted;
  --cache.Entries;
  l.SortedValid = false;
  l.Version = cache.NextVersion++;
  l.Racy = false;
  l.Edited = true;
  Restat(l, *cache.Time);
}

void NoteLink(DirCache& cache, const std::string& hostDir, const std::string& hostName) {
  auto it = cache.Dirs.find(hostDir);
  if (it == cache.Dirs.end()) return;
  DirListing& l = *it->second;
  if (const uint32_t h = HostPlace(l, hostName); h != HostIndex::None) l.Entries[h].Link = true;
}

void NoteTouched(DirCache& cache, const std::string& hostDir) {
  auto it = cache.Dirs.find(hostDir);
  if (it == cache.Dirs.end()) return;
  Restat(*it->second, *cache.Time);
}

}  // namespace zeltra
