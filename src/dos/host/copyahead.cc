// The host's side of copies done ahead (pipeline.h): what it plans from the
// scan's hint, and the hand-over of a file made ahead to the engine's create.
#include <unistd.h>

#include <algorithm>

#include "base/cp437.h"
#include "dos/host/host_class.h"

namespace zeltra {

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
  HostSearch& s = searches_[plan_.SearchId % searches_.size()];
  if (s.Id != plan_.SearchId) {
    plan_ = CopyPlan{};
    return;
  }
  DirListing* source = PeekListing(cache_, s.HostDir);
  DirListing* dest = PeekListing(cache_, plan_.DestHost);
  if (source == nullptr || dest == nullptr || s.Version != source->Version ||
      quirks_.NoUnnamed.Has(dest->Dev))
    return;
  const std::vector<uint32_t>& sorted = SortedEntries(*source);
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
    if (plan_.Version == source->Version && IsPlanned(copies_, path, plan_.DestHost)) continue;
    if (!PlanCopy(copies_, path, plan_.DestHost,
                  static_cast<uint64_t>(std::max<int64_t>(d.St.Size, 0))))
      break;
  }
  plan_.Next = i;
  plan_.Version = source->Version;
}

int HostDos::TakeCopyAhead(std::string_view path, const PendingName& p, const std::string& dosName,
                           const DirListing& dir, uint64_t& bytes) {
  bytes = 0;
  if (copies_.Workers.empty() || plan_.SearchId == 0 || quirks_.NoUnnamed.Has(p.Dev)) return -1;
  // The hint named the destination in DOS words; its first copy shows where
  // it lies on the host.
  if (plan_.DestHost.empty()) {
    const size_t slash = path.rfind('\\');
    if (slash == std::string_view::npos || UpperAscii(path.substr(0, slash + 1)) != plan_.DestDos)
      return -1;
    // The engine makes the first copy itself, which shows whether the
    // file system has unnamed files at all.
    plan_.DestHost = p.Dir;
    return -1;
  }
  std::shared_ptr<CopyAhead> c;
  if (plan_.DestHost == p.Dir) c = TakeCopy(copies_, lastOpenedHost_, p.Dir);
  int fd = -1;
  if (c && c->Ok && c->Fd >= 0) {
    // What the work ahead relied on: the very source the engine opened,
    // unchanged, the permission bits a new copy of it takes, and the
    // directory the name goes into.
    const mode_t mode = (c->SourceSt.st_mode & 0777) | S_IWUSR;
    if (SameSourceStatus(c->SourceSt, lastOpenedSt_) && NewFileMode(dosName) == mode &&
        c->DirSt.st_dev == dir.Dev && c->DirSt.st_ino == dir.Ino) {
      fd = c->Fd;
      c->Fd = -1;
      bytes = c->Bytes;
    } else {
      GiveUp(copies_, *c);
    }
  }
  PlanCopies();
  return fd;
}

}  // namespace zeltra
