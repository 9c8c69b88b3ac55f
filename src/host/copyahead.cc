// The host's side of copies done ahead (pipeline.h): what it plans from the
// scan's hint, and the hand-over of a file made ahead to the engine's create.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/cp437.h"
#include "dos/rules/attrib.h"
#include "host/host_class.h"

namespace zeltra {
namespace {

// The room a disk must have for copies to be made ahead on it: near its end
// a copy made out of turn could take what the run gives an earlier file.
constexpr uint64_t AmpleRoom = uint64_t{256} << 20;
constexpr uint64_t RoomLookBytes = uint64_t{16} << 20;

// Whether the file system of Path has ample room for copies ahead and
// their files: a count it does not keep counts as ample.
bool AmpleRoomAt(const std::string& path, size_t files) {
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  const uint64_t room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (vfs.f_blocks != 0 && room < AmpleRoom) return false;
  return vfs.f_files == 0 || vfs.f_favail >= 4 * files;
}

}  // namespace

void HostDos::SetCopyThreads(int threads) {
  StopPipeline(copies_);
  copies_.Stop = false;
  copies_.Started = false;
  copies_.Threads = CopyThreadsFor(threads);
  plan_ = CopyPlan{};
}

void HostDos::GiveUpHeldCopies() {
  for (HostFile& f : files_) {
    if (!f.ForTarget) continue;
    GiveUp(copies_, *f.ForTarget);
    f.ForTarget.reset();
  }
}

std::shared_ptr<CopyAhead> HostDos::TakeHeldCopy() {
  for (HostFile& f : files_) {
    if (f.Fd >= 0 && f.ForTarget) return std::exchange(f.ForTarget, nullptr);
  }
  return nullptr;
}

void HostDos::TakeBackAhead() {
  GiveUpHeldCopies();
  GiveUpAll(copies_);
  GiveUpDirectories(copies_);
  if (!copies_.Names.Any()) return;
  // The run's view never showed them: the listings are read again.
  for (const std::string& dir : copies_.Names.TakeBackAll()) ForgetListing(cache_, dir);
}

void HostDos::ExpectWalk(const WalkPlan& plan) {
  TakeBackAhead();
  walk_ = plan;
  walkSource_.clear();
  // Directories ahead follow a walk whose pattern is a DOS pattern, from a
  // source tree and into a destination tree of which neither holds the
  // other: its destination directories are never among its sources.
  const std::string pattern = UpCaseStringCP437(plan.Pattern);
  if (!plan.CopiesNewFiles || !plan.AsksNothing || !plan.Subdirectories || copies_.Threads <= 0 ||
      !IsDosPattern(pattern) || !ParseDosPattern(pattern, walkPattern_))
    return;
  ResolvedPath source;
  ResolvedPath dest;
  if (Resolve(plan.SourceDir, source) != 0 || !source.Upper.empty() ||
      Resolve(plan.DestDir, dest) != 0 || !dest.Upper.empty())
    return;
  char* a = realpath(source.ParentHost.c_str(), nullptr);
  char* b = realpath(dest.ParentHost.c_str(), nullptr);
  const std::string realSource = a != nullptr ? a : "";
  const std::string realDest = b != nullptr ? b : "";
  free(a);
  free(b);
  if (realSource.empty() || realDest.empty() || IsBelow(realDest, realSource) ||
      IsBelow(realSource, realDest))
    return;
  walkSource_ = source.ParentHost;
}

void HostDos::PlanDirectoriesAhead(const std::vector<std::string>& dirs) {
  if (walkSource_.empty() || dirs.size() < 2 || dirs.size() % 2 != 0) return;
  StartPipelineOnce(copies_);
  if (copies_.Workers.empty()) return;
  // The level's source and destination directories, which the pairs
  // (source subdirectory, its destination) share.
  const size_t sep = dirs[0].find_last_of('\\');
  const size_t destSep = dirs[1].find_last_of('\\');
  if (sep == std::string::npos || destSep == std::string::npos) return;
  ResolvedPath src;
  ResolvedPath dst;
  if (Resolve(dirs[0], src) != 0 || src.Parent == nullptr) return;
  const std::string srcHost = src.ParentHost;
  std::vector<uint32_t> key;
  if (srcHost != walkSource_) {
    const std::shared_ptr<DirectoryAhead> above = DirectoryFor(copies_, srcHost);
    if (!above) return;
    key = above->Key;
  }
  if (Resolve(dirs[1], dst) != 0 || dst.Parent == nullptr) return;
  DirListing& destParent = *dst.Parent;
  const std::string destHost = dst.ParentHost;
  // The destination's parent, checked where it lies: the workers make
  // everything through it.
  DirRef pinned;
  if (PinForChange(destParent, {}, pinned) != 0) return;
  const int fd = fcntl(pinned.Fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  const auto parent = std::make_shared<const TargetDirectory>(fd, pinned.Real);
  if (!AmpleRoomAt(destHost, copies_.MaxLanded)) return;
  const bool stale =
      landing_.On() && KindOf(landing_, destParent.Dev, -1, destHost.c_str()) != SyncKind::Nothing;
  const bool store = !losses_.StoreRefused(destParent.Dev);
  DirListing* source = PeekListing(cache_, srcHost);
  if (source == nullptr) return;
  for (size_t i = 0; i + 1 < dirs.size(); i += 2) {
    const std::string& s = dirs[i];
    const std::string& d = dirs[i + 1];
    if (s.compare(0, sep + 1, dirs[0], 0, sep + 1) != 0 ||
        d.compare(0, destSep + 1, dirs[1], 0, destSep + 1) != 0)
      continue;
    const std::string name = CanonicalDosName(UpCaseStringCP437(s.substr(sep + 1)));
    if (name.empty() || name != CanonicalDosName(UpCaseStringCP437(d.substr(destSep + 1))))
      continue;
    const DirEntry* from = FindByDos(*source, name);
    if (from == nullptr || from->Kind != EntryKind::Directory || from->Link || !from->Natural)
      continue;
    auto ahead = std::make_shared<DirectoryAhead>();
    ahead->Key = key;
    ahead->Key.push_back(static_cast<uint32_t>(i / 2));
    ahead->Source = JoinHost(srcHost, from->Host);
    ahead->DestParent = destHost;
    ahead->Parent = parent;
    if (const DirEntry* there = FindByDos(destParent, name)) {
      if (there->Kind != EntryKind::Directory || there->Link) continue;
      ahead->DestExists = true;
      ahead->DestName = there->Host;
    } else {
      // Made as the run makes it: under the source's spelling, with the
      // source's permission bits and every one for the owner.
      if (!CanShowNewEntryAs(cache_.Aliases, destParent, from->Host, name)) continue;
      struct stat st {};
      if (stat(ahead->Source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      ahead->DestName = from->Host;
      ahead->Mode = (st.st_mode & 0777) | S_IRWXU;
    }
    if (ChangeCodeAt(pinned.Real, ahead->DestName) != 0) continue;
    ahead->SourceDosLength = s.size();
    ahead->DestDosLength = d.size();
    ahead->Pattern = walkPattern_;
    ahead->Stale = stale ? StaleHostTime() : 0;
    ahead->Store = store;
    ahead->KeepsAttributes = walk_.KeepsAttributes;
    if (!PlanDirectory(copies_, std::move(ahead))) break;
  }
}

void HostDos::ReachDirectoryCopy(const std::string& host, const struct stat& st, HostFile& f) {
  const size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return;
  std::shared_ptr<CopyAhead> c =
      ReachCopy(copies_, slash == 0 ? "/" : host.substr(0, slash), host.substr(slash + 1));
  if (!c) return;
  // The source the engine opened is the one the work copied; whether the
  // name still leads to the copy as its worker left it, the create of the
  // target sees.
  if (!SameFileStatus(st, c->SourceSt)) {
    GiveUp(copies_, *c);
    return;
  }
  f.ForTarget = std::move(c);
}

void HostDos::ExpectCopies(const DirSearchRecord& search, std::string_view destDir) {
  ExpectStoresRead(search, destDir);
  // The run is past the copies announced before: what they landed ahead
  // and the run did not claim is taken back, and so is what the
  // directories ahead whose files came before this one's landed.
  GiveUpHeldCopies();
  GiveUpAll(copies_);
  plan_ = CopyPlan{};
  if (!copies_.Directories.empty()) {
    if (const HostSearch* s = LiveSearch(search)) {
      if (s->HostDir == walkSource_) {
        PassDirectoriesBefore(copies_, {});
      } else if (const std::shared_ptr<DirectoryAhead> d = DirectoryFor(copies_, s->HostDir)) {
        PassDirectoriesBefore(copies_, d->Key);
      }
    }
  }
  if (copies_.Threads > 0) StartPipelineOnce(copies_);
  if (copies_.Workers.empty() || destDir.empty() || destDir.back() != '\\') return;
  const HostSearch* s = LiveSearch(search);
  if (s == nullptr) return;
  plan_.SearchId = s->Id;
  plan_.DestDos = UpperAscii(destDir);
}

void HostDos::PlanCopies() {
  if (plan_.SearchId == 0 || plan_.DestHost.empty()) return;
  HostSearch* planned = searches_.ById(plan_.SearchId);
  if (planned == nullptr) {
    plan_ = CopyPlan{};
    return;
  }
  HostSearch& s = *planned;
  // A directory ahead has its copies made by its worker.
  if (!copies_.Directories.empty() && DirectoryFor(copies_, s.HostDir)) return;
  DirListing* source = PeekListing(cache_, s.HostDir);
  DirListing* dest = PeekListing(cache_, plan_.DestHost);
  if (source == nullptr || dest == nullptr || s.Version != source->Version) return;
  // Without unnamed files the work makes a part, as the run would.
  const bool parts = quirks_.NoUnnamed.Has(dest->Dev);
  const std::vector<uint32_t>& sorted = SortedEntries(*source);
  // A copy lands first at the oldest date where its file system is put on
  // the disk before the copies get their dates.
  const bool stale =
      landing_.On() && KindOf(landing_, dest->Dev, -1, plan_.DestHost.c_str()) != SyncKind::Nothing;
  const bool store = !losses_.StoreRefused(dest->Dev);
  const bool landAhead = !parts && walk_.CopiesNewFiles && walk_.AsksNothing &&
                         UpperAscii(walk_.DestDir) == plan_.DestDos.substr(0, walk_.DestDir.size());
  if (!plan_.RoomLooked || plan_.PlannedSinceLook >= RoomLookBytes) {
    plan_.RoomLooked = true;
    plan_.PlannedSinceLook = 0;
    plan_.RoomLow = !AmpleRoomAt(plan_.DestHost, copies_.MaxFiles);
  }
  if (plan_.RoomLow) return;
  size_t i = std::max(s.Position, plan_.Version == source->Version ? plan_.Next : 0);
  // Only entries whose details the search has read already: the walk's own
  // step reads the next ones.
  for (; i < sorted.size(); ++i) {
    if (s.PrefetchVersion != source->Version || i < s.PrefetchStart ||
        i >= s.PrefetchStart + s.Prefetched.size())
      break;
    const HostSearch::Details& d = s.Prefetched[i - s.PrefetchStart];
    if (!d.Wanted || !d.Ok) continue;
    const DirEntry& entry = source->Entries[sorted[i]];
    if (entry.Kind != EntryKind::File) continue;
    // The attribute byte the search shows; the copy takes it with the
    // archive bit.
    const uint8_t attr = ShownAttributes(s.HostDir, entry, d.St, d.Attr);
    if (!MaskAdmits(attr, s.Mask)) continue;
    // An existing target is replaced as always, by the engine alone.
    if (FindByDos(*dest, entry.Dos) != nullptr) continue;
    const std::string path = JoinHost(s.HostDir, entry.Host);
    // A listing read again plans from its start again.
    if (IsPlanned(copies_, path, plan_.DestHost)) continue;
    // The date the engine gives a copy is the one its search shows for the
    // source.
    const time_t real = PackedToHostTime(HostTimeToPacked(ShownMtime(d.St)));
    time_t date = real;
    if (stale) date = CanShowStale(date) ? StaleHostTime() : 0;
    // The copy takes its name ahead of the run where its date says at
    // once whether it is on the disk: the name the engine's create will
    // give it, the source's own spelling, free here.
    // Only an unnamed file: on a share, whose inode numbers may follow the
    // paths, a name taken back could not be told from one that someone
    // else made meanwhile.
    // And only in a walk that asks no question meanwhile, which would show
    // the names before their time.
    std::string name;
    if (landAhead && (!stale || date != 0) &&
        CanShowNewEntryAs(cache_.Aliases, *dest, entry.Host, entry.Dos))
      name = entry.Host;
    const auto size = static_cast<uint64_t>(std::max<int64_t>(d.St.Size, 0));
    if (!PlanCopy(copies_, path, plan_.DestHost, size, date,
                  store ? FormatDosAttrib(static_cast<uint8_t>(
                              walk_.KeepsAttributes ? attr : attr | AttrArchive))
                        : std::string(),
                  parts ? NewPartName() : std::string(), plan_.DestDir, std::move(name),
                  stale ? real : 0))
      break;
    plan_.PlannedSinceLook += size + 4096;
  }
  plan_.Next = i;
  plan_.Version = source->Version;
}

std::shared_ptr<CopyAhead> HostDos::TakeSourceAhead(const std::string& host, struct stat& st) {
  GiveUpHeldCopies();
  if (copies_.Workers.empty() || plan_.SearchId == 0 || plan_.DestHost.empty()) return nullptr;
  std::shared_ptr<CopyAhead> c = TakeCopy(copies_, host, plan_.DestHost);
  if (!c) return nullptr;
  // What the work relied on: the source as it is now, or as the search for
  // it that the same step made a moment ago found it.
  if (!c->Ok || c->SourceFd < 0 || (!RecentStat(host, st) && stat(host.c_str(), &st) != 0) ||
      !S_ISREG(st.st_mode) || !SameFileStatus(st, c->SourceSt)) {
    GiveUp(copies_, *c);
    return nullptr;
  }
  // A copy landed ahead whose name someone else removed, replaced or wrote
  // to meanwhile is theirs: the run's view shows the name as it is now.
  if (c->Landed && !LandedAsMade(*c)) {
    copies_.Names.Forget(c->TargetDir, c->Name);
    c->Landed = false;
    ForgetListing(cache_, c->TargetDir);
    GiveUp(copies_, *c);
    return nullptr;
  }
  return c;
}

void HostDos::WriteBeyondTheWork(HostFile& f) {
  f.Untouched = false;
  if (!f.Pending || !f.Work || f.WorkLeft) return;
  f.WorkLeft = true;
  // The attribute store the work gave it was a guess for the copy it made:
  // the file is another now, new as any.
  if (f.Work->AttrSet) (void)fremovexattr(f.Fd, DosAttribXattrName);
  if (f.Work->Landed && f.Name.DirFd >= 0) SetAsideLanded(f);
}

void HostDos::SetAsideLanded(HostFile& f) {
  const char* name = f.Name.Name.c_str();
  struct stat named {};
  const bool ours = fstatat(f.Name.DirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == f.Work->Made.st_dev && named.st_ino == f.Work->Made.st_ino;
  std::string part = NewPartName();
  // Under a part's name, held, as a file that is being written: the name
  // shows no file half written, and the close names it as any part.
  if (ours && renameat2(f.Name.DirFd, name, f.Name.DirFd, part.c_str(), RENAME_NOREPLACE) == 0) {
    (void)flock(f.Fd, LOCK_EX | LOCK_NB);
    f.Name.Part = std::move(part);
    f.Work->Landed = false;
  }
  // Either way the name is no longer one hidden for the work ahead: the
  // run's, or someone else's (the close then fails as it would have).
  copies_.Names.Forget(f.Name.Dir, f.Name.Name);
  NoteTouched(cache_, f.Name.Dir);
}

bool HostDos::GiveRoomBackAhead() {
  if (copies_.Workers.empty()) return false;
  GiveUpHeldCopies();
  const bool held = BytesAhead(copies_) > 0;
  GiveUpDirectories(copies_);
  return GiveRoomBack(copies_) || held;
}

void HostDos::MakeRoomFor(const HostFile& file, uint64_t bytes) {
  if (copies_.Workers.empty() || (BytesAhead(copies_) == 0 && PlannedBytes(copies_) == 0)) return;
  struct statvfs vfs {};
  if (fstatvfs(file.Fd, &vfs) != 0 || vfs.f_blocks == 0) return;
  const uint64_t room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // What the copies planned may still take counts as taken.
  if (room < bytes + PlannedBytes(copies_) + (uint64_t{1} << 20)) GiveRoomBackAhead();
}

int HostDos::TakeCopyAhead(std::string_view path, PendingName& p, const std::string& dosName,
                           const DirListing& dir, uint64_t& bytes,
                           std::shared_ptr<CopyAhead>& work) {
  bytes = 0;
  std::shared_ptr<CopyAhead> c = TakeHeldCopy();
  // A copy of a directory ahead, named and closed by its worker: the named
  // file is opened again, as the work left it.
  if (c && c->Landed && c->Fd < 0) {
    const mode_t mode = (c->SourceSt.st_mode & 0777) | S_IWUSR;
    int fd = -1;
    struct stat now {};
    if (c->Source == lastOpened_.Host && c->TargetDir == p.Dir && c->Name == p.Name &&
        SameFileStatus(c->SourceSt, lastOpened_.St) && NewFileMode(dosName) == mode &&
        c->DirSt.st_dev == dir.Dev && c->DirSt.st_ino == dir.Ino && p.DirFd >= 0) {
      fd = openat(p.DirFd, p.Name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd >= 0 &&
        (fstat(fd, &now) != 0 || now.st_dev != c->Made.st_dev || now.st_ino != c->Made.st_ino ||
         now.st_size != c->Made.st_size || now.st_ctim.tv_sec != c->Made.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != c->Made.st_ctim.tv_nsec)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      GiveUp(copies_, *c);
      return -1;
    }
    fcntl(fd, F_SETFL, 0);
    bytes = c->Bytes;
    work = c;
    return fd;
  }
  if (copies_.Workers.empty() || plan_.SearchId == 0) {
    if (c) GiveUp(copies_, *c);
    return -1;
  }
  // The hint named the destination in DOS words; its first copy shows where
  // it lies on the host.
  if (plan_.DestHost.empty()) {
    if (c) GiveUp(copies_, *c);
    const size_t slash = path.rfind('\\');
    if (slash == std::string_view::npos || UpperAscii(path.substr(0, slash + 1)) != plan_.DestDos)
      return -1;
    // The engine makes the first copy itself, which shows whether the
    // file system has unnamed files at all. Its directory, checked, is
    // the one the work ahead makes its files in.
    const int fd = fcntl(p.DirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    plan_.DestHost = p.Dir;
    plan_.DestDir = std::make_shared<const TargetDirectory>(fd, p.RealDir);
    return -1;
  }
  int fd = -1;
  // A part is named through the directory's descriptor, and an unnamed file
  // where the file system has them.
  const bool fits =
      c && (c->Landed || (c->Part.empty() ? !quirks_.NoUnnamed.Has(p.Dev) : p.DirFd >= 0));
  if (c && !fits) {
    GiveUp(copies_, *c);
    c.reset();
  }
  if (c && c->Fd >= 0) {
    // What the work ahead relied on: the very source the engine opened,
    // unchanged, the permission bits a new copy of it takes, and the
    // directory the name goes into.
    const mode_t mode = (c->SourceSt.st_mode & 0777) | S_IWUSR;
    if (c->Source == lastOpened_.Host && c->TargetDir == p.Dir &&
        SameFileStatus(c->SourceSt, lastOpened_.St) && NewFileMode(dosName) == mode &&
        c->DirSt.st_dev == dir.Dev && c->DirSt.st_ino == dir.Ino &&
        (!c->Landed || c->Name == p.Name)) {
      fd = c->Fd;
      c->Fd = -1;
      if (c->PartDirFd >= 0) close(c->PartDirFd);
      c->PartDirFd = -1;
      bytes = c->Bytes;
      work = c;
      p.Part = c->Part;
    } else {
      GiveUp(copies_, *c);
    }
  }
  PlanCopies();
  return fd;
}

}  // namespace zeltra
