// Directory searches of the host DOS services.
//
// A search walks the cached listing in DOS-name order ("." and ".." first
// below a drive's root). Its state lives in a ring of live searches inside
// the services; the search record carries the search's id in the bytes that
// the same-file test never compares, and the identity of the found host
// file (device and inode) in the bytes it does compare.
//
// The attributes, dates and sizes of a search's entries are read in batches
// ahead of the steps, by a few threads side by side on a large directory. A
// step then costs no system call: the listing is checked against the host
// when a search starts, and the services' own changes are applied to it, so
// a search sees those at once and a change from outside from the next
// search on.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/cp437.h"
#include "dos/rules/attrib.h"
#include "host/host_class.h"
#include "host/statpool.h"

namespace zeltra {
namespace {}  // namespace

bool HostDos::DirectoryIdentity(std::string_view dir, SearchIdentity& id) {
  ResolvedPath r;
  const int saved = dosError_;
  // The directory as its path leads to it, every link followed, as a
  // search shows a subdirectory.
  const bool found = Resolve(dir, r) == 0 && r.Upper.empty() && r.Parent != nullptr;
  dosError_ = saved;
  if (!found) return false;
  DirSearchRecord rec;
  FillIdentity(
      rec, EntryStat{static_cast<uint64_t>(r.Parent->Dev), static_cast<uint64_t>(r.Parent->Ino)});
  id = IdentityOf(rec);
  return true;
}

bool HostDos::StatNamed(const std::string& hostDir, const std::string& hostName, struct stat& st,
                        uint8_t& attr, bool withStore, const StoreAhead::Slot* ahead) {
  const std::string path = JoinHost(hostDir, hostName);
  withStore = withStore && !JustMade(path);
  if (!withStore && RecentStat(path, st)) {
    const bool dir = S_ISDIR(st.st_mode);
    attr = HostEntryAttributes(dir, (st.st_mode & S_IWUSR) != 0,
                               DotNameHidden(hostName, hideDotFiles_), std::nullopt);
    return true;
  }
  if (withStore && ahead != nullptr) {
    bool taken = false;
    if (!StatHostEntry(path, hostName, st, attr, ahead, &taken, hideDotFiles_)) return false;
    if (taken) ++storesTakenAhead_;
  } else if (!StatHostEntryAt(-1, hostDir, hostName, st, attr, withStore, nullptr, hideDotFiles_)) {
    return false;
  }
  KeepStat(path, st);
  return true;
}

uint8_t HostDos::ShownAttributes(const std::string& hostDir, const DirEntry& entry,
                                 const EntryStat& st, uint8_t attr) const {
  if (cleared_.Empty()) return attr;
  const ClearedAttributes* c = ClearedFor(JoinHost(hostDir, entry.Host), st.Dev, st.Ino);
  return c != nullptr ? c->Attr : attr;
}

bool HostDos::RecentStat(const std::string& hostPath, struct stat& st) const {
  if (lastStat_.Path != hostPath || lastStat_.Changes != changes_ ||
      cache_.Time->SteadyNanos() - lastStat_.At >= RecentStatNanos) {
    return false;
  }
  st = lastStat_.St;
  return true;
}

void HostDos::KeepStat(const std::string& hostPath, const struct stat& st) {
  lastStat_.Path = hostPath;
  lastStat_.St = st;
  lastStat_.Changes = changes_;
  lastStat_.At = cache_.Time->SteadyNanos();
}

void HostDos::FindFirst(std::string_view pattern, uint8_t attrMask, DirSearchRecord& rec) {
  FindFirstFor(SearchUse::Everything, pattern, attrMask, rec);
}

void HostDos::FindFirstFor(SearchUse use, std::string_view pattern, uint8_t attrMask,
                           DirSearchRecord& rec) {
  ResolvedPath r;
  // A search that lists the directory sees every change made from outside
  // before it, also beside the services' own.
  const std::string_view cut = pattern.substr(0, DosPathLimit);
  int code = Resolve(cut, r, /*listing=*/HasWildcards(cut));
  if (code == DosInvalidDrive) code = DosPathNotFound;
  if (code != 0) {
    // A directory that cannot be read: the run names it with the reason.
    if (!wayFailedAt_.empty()) NoteFailure(code);
    dosError_ = code;
    return;
  }
  if (r.Upper.empty()) {
    dosError_ = DosPathNotFound;
    return;
  }
  PaddedName padded{};
  // What DOS cannot mean (a part too long, a blank, several full stops) is
  // matched against the host names: IMG_2025*.JPG finds IMG_20250101.jpg.
  const bool byHostName = !IsDosPattern(r.Upper);
  if (!byHostName && !ParseDosPattern(r.Upper, padded)) {
    dosError_ = DosFileNotFound;
    return;
  }
  const bool wild = byHostName || HasWildcards(r.Upper);
  if (!wild) {
    // One name: a hash lookup, and nothing for find next to continue.
    const std::string name = UnpadDosName(padded);
    // A subdirectory also under the alias that the listing showed before a
    // real 8.3 name elsewhere took it, as on the way of a path: the record
    // tells the name it has now. A file's name may mean the real one now.
    const DirEntry* entry =
        use == SearchUse::Subdirectories ? FindShown(*r.Parent, name) : FindByDos(*r.Parent, name);
    struct stat st {};
    uint8_t attr = 0;
    if (entry == nullptr ||
        (use == SearchUse::Subdirectories && entry->Kind != EntryKind::Directory) ||
        !StatNamed(r.ParentHost, entry->Host, st, attr, NeedsStore(use, attrMask),
                   StoreReadAhead(*r.Parent, *entry)) ||
        !MaskAdmits(attr = ShownAttributes(r.ParentHost, *entry, EntryStat::Of(st), attr),
                    attrMask)) {
      dosError_ = DosFileNotFound;
      return;
    }
    DirSearchRecord found;
    FillIdentity(found, EntryStat::Of(st));
    WriteSearchId(found, 0);
    found.Attr = attr;
    found.Time = HostTimeToPacked(ShownMtimeAt(EntryStat::Of(st), r.ParentHost, entry->Host));
    found.Size = attr & AttrDirectory ? 0 : CapSize(st.st_size);
    found.Name = entry->Dos;
    r.Parent->Shown = true;
    Remember(entry->Dos, entry->Host,
             entry->Kind == EntryKind::Directory ? st.st_mode & 07777 : HostSpellings::NoMode);
    rec = found;
    dosError_ = 0;
    if (!storeDestDos_.empty() && NeedsStore(use, attrMask)) StartStoresAhead(r.ParentHost);
    return;
  }
  HostSearch s;
  s.HostDir = r.ParentHost;
  s.ParentHostDir = r.GrandHost;
  s.AtRoot = r.ParentIsRoot;
  s.Mask = attrMask;
  s.Use = use;
  s.Pattern = padded;
  if (byHostName) s.HostPattern = r.Upper;
  DirSearchRecord found;
  if (!Advance(s, found, true)) {
    dosError_ = s.Denied ? DosAccessDenied : DosFileNotFound;
    if (s.Denied) {
      // The host refused to show what the directory holds.
      callHost_ = s.HostDir;
      errno = EACCES;
      NoteFailure(DosAccessDenied);
    }
    return;
  }
  WriteSearchId(found, searches_.Keep(std::move(s)));
  rec = found;
  dosError_ = 0;
}

void HostDos::FindNext(DirSearchRecord& rec) {
  ++cache_.Clock;
  HostSearch* live = LiveSearch(rec);
  if (live == nullptr) {
    dosError_ = DosNoMoreFiles;
    return;
  }
  HostSearch& s = *live;
  const uint64_t id = s.Id;
  searches_.Touch(s);
  DirSearchRecord found;
  if (!Advance(s, found, false)) {
    s = HostSearch{};
    dosError_ = DosNoMoreFiles;
    return;
  }
  WriteSearchId(found, id);
  rec = found;
  dosError_ = 0;
  if (id == plan_.SearchId) PlanCopies();
}

void HostDos::ExpectStoresRead(const DirSearchRecord& search, std::string_view destDir) {
  storeSearchId_ = 0;
  storeDestDos_.clear();
  storeDestHost_.clear();
  searches_.SettlePool();
  storeAhead_.reset();
  const HostSearch* s = LiveSearch(search);
  if (s == nullptr || destDir.empty() || destDir.back() != '\\') return;
  // A scan that copies nothing pays nothing more.
  storeSearchId_ = s->Id;
  storeDestDos_ = destDir;
}

void HostDos::StartStoresAhead(const std::string& hostDir) {
  if (storeDestDos_.empty()) return;
  HostSearch* found = searches_.ById(storeSearchId_);
  if (found == nullptr || found->HostDir != hostDir) return;
  HostSearch& s = *found;
  const std::string destDos = std::move(storeDestDos_);
  storeDestDos_.clear();
  DirListing* source = PeekListing(cache_, s.HostDir);
  if (source == nullptr ||
      KindOf(landing_, source->Dev, -1, s.HostDir.c_str()) == SyncKind::EachFile)
    return;
  ResolvedPath r;
  if (Resolve(destDos, r) != 0 || !r.Upper.empty() || r.Parent == nullptr) return;
  storeDestHost_ = r.ParentHost;
  // The reading may have dropped listings from the cache.
  source = PeekListing(cache_, s.HostDir);
  if (source == nullptr) return;
  if (DirListing* dest = PeekListing(cache_, storeDestHost_)) RoomForCopies(s, *source, *dest);
  ReadStoresAhead(s, *source);
}

void HostDos::RoomForCopies(const HostSearch& s, const DirListing& source, DirListing& dest) {
  // The destination's names grow by the files the search finds that it
  // lacks: its table takes room for them at once, where growing name by
  // name as the copies land would double it, the old table and the new
  // alive together, on the way.
  size_t missing = 0;
  for (const DirEntry& entry : source.Entries) {
    if (entry.Kind == EntryKind::File && Matches(s, entry) &&
        (dest.ByDos.Size() == 0 || FindByDos(dest, entry.Dos) == nullptr))
      ++missing;
  }
  dest.ByDos.Reserve(dest.ByDos.Size() + missing);
}

void HostDos::ReadStoresAhead(const HostSearch& s, DirListing& source) {
  searches_.SettlePool();
  storeAhead_.reset();
  const DirListing* dest = PeekListing(cache_, storeDestHost_);
  if (dest == nullptr || s.PrefetchVersion != source.Version) return;
  const std::vector<uint32_t>& sorted = SortedEntries(source);
  // The entry just found is the first to be copied.
  const size_t from = std::max(s.PrefetchStart, s.Position > 0 ? s.Position - 1 : 0);
  const size_t end = s.PrefetchStart + s.Prefetched.size();
  struct timespec wall {};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t now = static_cast<int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
  std::vector<size_t> wanted;
  for (size_t i = from; i < end; ++i) {
    const HostSearch::Details& d = s.Prefetched[i - s.PrefetchStart];
    const DirEntry& entry = source.Entries[sorted[i]];
    if (!d.Wanted || !d.Ok || entry.Kind != EntryKind::File) continue;
    if (!MaskAdmits(ShownAttributes(s.HostDir, entry, d.St, d.Attr), s.Mask)) continue;
    // An existing target may be up to date: only the missing are copied
    // for sure.
    if (FindByDos(*dest, entry.Dos) != nullptr || !SettledForStoreAhead(d.St.Ctime, now)) continue;
    wanted.push_back(i);
  }
  if (wanted.empty()) return;
  auto ahead = std::make_shared<StoreAhead>();
  ahead->HostDir = s.HostDir;
  ahead->Version = source.Version;
  ahead->SlotOf.assign(source.Entries.size(), -1);
  ahead->Slots = std::make_unique<StoreAhead::Slot[]>(wanted.size());
  ahead->Count = wanted.size();
  for (size_t k = 0; k < wanted.size(); ++k) {
    const HostSearch::Details& d = s.Prefetched[wanted[k] - s.PrefetchStart];
    const uint32_t e = sorted[wanted[k]];
    StoreAhead::Slot& slot = ahead->Slots[k];
    slot.Name = source.Entries[e].Host;
    slot.Dev = d.St.Dev;
    slot.Ino = d.St.Ino;
    slot.Ctime = d.St.Ctime;
    ahead->SlotOf[e] = static_cast<int32_t>(k);
  }
  if (searches_.Pool().Detach(ahead->Count, [ahead](size_t i) { ReadStoreOfSlot(*ahead, i); })) {
    storeAhead_ = std::move(ahead);
  }
}

const StoreAhead::Slot* HostDos::StoreReadAhead(const DirListing& l, const DirEntry& e) const {
  // Versions are unique across listings.
  if (!storeAhead_ || storeAhead_->Version != l.Version) return nullptr;
  const uint32_t place = PlaceOfDos(l, e.Dos);
  if (place == DosIndex::None || &l.Entries[place] != &e) return nullptr;
  const size_t index = place;
  if (index >= storeAhead_->SlotOf.size() || storeAhead_->SlotOf[index] < 0) return nullptr;
  return &storeAhead_->Slots[static_cast<size_t>(storeAhead_->SlotOf[index])];
}

bool HostDos::Advance(HostSearch& s, DirSearchRecord& rec, bool revalidate) {
  // "." and ".." first, below a drive's root, as DOS keeps them.
  while (s.Phase < 2) {
    const int phase = s.Phase++;
    if (s.AtRoot || (s.Mask & AttrDirectory) == 0 || !s.HostPattern.empty()) continue;
    const std::string name = phase == 0 ? "." : "..";
    if (!MatchPadded(s.Pattern, PadDosName(name))) continue;
    struct stat st {};
    if (stat((phase == 0 ? s.HostDir : s.ParentHostDir).c_str(), &st) != 0) continue;
    FillIdentity(rec, EntryStat::Of(st));
    rec.Attr = AttrDirectory;
    rec.Time = HostTimeToPacked(ShownMtime(EntryStat::Of(st)));
    rec.Size = 0;
    rec.Name = name;
    return true;
  }
  int err = 0;
  DirListing* listing = revalidate ? nullptr : PeekListing(cache_, s.HostDir);
  if (listing == nullptr) listing = GetListing(cache_, s.HostDir, err);
  if (listing == nullptr) return false;
  const std::vector<uint32_t>& sorted = SortedEntries(*listing);
  size_t i = s.Position;
  if (s.Version != listing->Version) {
    // The listing changed since the last step: go on after the last name.
    auto it = std::upper_bound(
        sorted.begin(), sorted.end(), s.LastName,
        [&](const std::string& name, uint32_t e) { return name < listing->Entries[e].Dos; });
    i = s.LastName.empty() ? 0 : static_cast<size_t>(it - sorted.begin());
  }
  for (; i < sorted.size(); ++i) {
    if (s.PrefetchVersion != listing->Version || i < s.PrefetchStart ||
        i >= s.PrefetchStart + s.Prefetched.size()) {
      searches_.Prefetch(s, *listing, i, changes_, cache_.Time->SteadyNanos());
      if (s.Id != 0 && s.Id == storeSearchId_ && !storeDestHost_.empty())
        ReadStoresAhead(s, *listing);
    }
    const HostSearch::Details& d = s.Prefetched[i - s.PrefetchStart];
    if (d.Wanted && d.Denied) s.Denied = true;
    if (!d.Wanted || !d.Ok) continue;
    const DirEntry& entry = listing->Entries[sorted[i]];
    const uint8_t attr = ShownAttributes(s.HostDir, entry, d.St, d.Attr);
    if (!MaskAdmits(attr, s.Mask)) continue;
    FillIdentity(rec, d.St);
    rec.Attr = attr;
    rec.Time = HostTimeToPacked(ShownMtimeAt(d.St, s.HostDir, entry.Host));
    rec.Size = attr & AttrDirectory ? 0 : CapSize(d.St.Size);
    rec.Name = entry.Dos;
    listing->Shown = true;
    // A walk makes the subdirectories it finds: they keep their spelling
    // and permission bits. A file is searched for by its name before it is
    // copied, which remembers it then.
    if (entry.Kind == EntryKind::Directory) Remember(entry.Dos, entry.Host, d.St.Mode);
    s.LastName = entry.Dos;
    s.Position = i + 1;
    s.Version = listing->Version;
    return true;
  }
  return false;
}

void HostDos::DirectoriesHolding(std::string_view dir, std::vector<SearchIdentity>& found) {
  found.clear();
  std::string path(dir);
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  ResolvedPath r;
  if (Resolve(path, r) != 0) return;
  auto add = [&](const std::string& holder) {
    struct stat st {};
    if (stat(holder.c_str(), &st) != 0) return;
    DirSearchRecord rec;
    FillIdentity(rec, EntryStat::Of(st));
    found.push_back(IdentityOf(rec));
  };
  // The directories on the way from the drive's root, which links may
  // lead elsewhere, and those up the host's own path, every link on the way
  // resolved: ".." of the services stops at the drive's root, a link may
  // lead above it.
  const std::string& root = drives_.Root(r.Drive);
  for (std::string at = r.ParentHost; at.size() > root.size();) {
    add(at);
    at.resize(at.find_last_of('/'));
  }
  add(root);
  char* real = realpath(r.ParentHost.c_str(), nullptr);
  if (real == nullptr) return;
  std::string at = real;
  free(real);
  for (;;) {
    add(at);
    if (at == "/") return;
    const size_t slash = at.find_last_of('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

}  // namespace zeltra
