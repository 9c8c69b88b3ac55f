// The host's side of copies done ahead (pipeline.h): what it plans from the
// scan's hint, and the hand-over of a file made ahead to the engine's create.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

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

void HostDos::ExpectCopies(const DirSearchRecord& search, std::string_view destDir) {
  ExpectStoresRead(search, destDir);
  plan_ = CopyPlan{};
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
    if (!MaskAdmits(ShownAttributes(s.HostDir, entry, d.St, d.Attr), s.Mask)) continue;
    // An existing target is replaced as always, by the engine alone.
    if (FindByDos(*dest, entry.Dos) != nullptr) continue;
    const std::string path = JoinHost(s.HostDir, entry.Host);
    // A listing read again plans from its start again.
    if (IsPlanned(copies_, path, plan_.DestHost)) continue;
    // The date the engine gives a copy is the one its search shows for the
    // source; the attribute byte, the source's with the archive bit.
    const uint8_t attr = ShownAttributes(s.HostDir, entry, d.St, d.Attr);
    time_t date = PackedToHostTime(HostTimeToPacked(ShownMtime(d.St)));
    if (stale) date = CanShowStale(date) ? StaleHostTime() : 0;
    if (!PlanCopy(copies_, path, plan_.DestHost,
                  static_cast<uint64_t>(std::max<int64_t>(d.St.Size, 0)), date,
                  store ? FormatDosAttrib(static_cast<uint8_t>(attr | AttrArchive)) : std::string(),
                  parts ? NewPartName() : std::string(), plan_.DestDir))
      break;
    plan_.PlannedSinceLook += static_cast<uint64_t>(std::max<int64_t>(d.St.Size, 0)) + 4096;
  }
  plan_.Next = i;
  plan_.Version = source->Version;
}

std::shared_ptr<CopyAhead> HostDos::TakeSourceAhead(const std::string& host, struct stat& st) {
  if (taken_) {
    GiveUp(copies_, *taken_);
    taken_.reset();
  }
  if (copies_.Workers.empty() || plan_.SearchId == 0 || plan_.DestHost.empty()) return nullptr;
  std::shared_ptr<CopyAhead> c = TakeCopy(copies_, host, plan_.DestHost);
  if (!c) return nullptr;
  // What the work relied on: the source as it is now, or as the search for
  // it that the same step made a moment ago found it.
  if (!c->Ok || c->SourceFd < 0 || (!RecentStat(host, st) && stat(host.c_str(), &st) != 0) ||
      !S_ISREG(st.st_mode) || !SameSourceStatus(st, c->SourceSt)) {
    GiveUp(copies_, *c);
    return nullptr;
  }
  taken_ = c;
  return c;
}

bool HostDos::GiveRoomBackAhead() {
  if (copies_.Workers.empty()) return false;
  if (taken_) {
    GiveUp(copies_, *taken_);
    taken_.reset();
  }
  return GiveRoomBack(copies_);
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
  std::shared_ptr<CopyAhead> c = std::move(taken_);
  taken_.reset();
  if (copies_.Workers.empty() || plan_.SearchId == 0) {
    if (c) GiveUp(copies_, *c);
    return -1;
  }
  // The hint named the destination in DOS words; its first copy shows where
  // it lies on the host.
  if (plan_.DestHost.empty()) {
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
  const bool fits = c && (c->Part.empty() ? !quirks_.NoUnnamed.Has(p.Dev) : p.DirFd >= 0);
  if (c && !fits) {
    GiveUp(copies_, *c);
    c.reset();
  }
  if (c && c->Fd >= 0) {
    // What the work ahead relied on: the very source the engine opened,
    // unchanged, the permission bits a new copy of it takes, and the
    // directory the name goes into.
    const mode_t mode = (c->SourceSt.st_mode & 0777) | S_IWUSR;
    if (c->Source == lastOpenedHost_ && c->TargetDir == p.Dir &&
        SameSourceStatus(c->SourceSt, lastOpenedSt_) && NewFileMode(dosName) == mode &&
        c->DirSt.st_dev == dir.Dev && c->DirSt.st_ino == dir.Ino) {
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
