// Batches of named files made durable on a thread of their own, then dated.
#include "dos/host/landing.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "dos/dos_types.h"
#include "dos/rules/attrib.h"

namespace zeltra {
namespace {

// 1980-01-01 00:00:00, the oldest date DOS shows.
constexpr PackedDateTime OldestDosDate = ((0u << 9) | (1u << 5) | 1u) << 16;

// Descriptors kept for everything else the program opens.
constexpr rlim_t OtherDescriptors = 256;

// File system types, as statfs names them.
constexpr long TmpfsMagic = 0x01021994;
constexpr long RamfsMagic = 0x858458f6;
constexpr long FuseMagic = 0x65735546;
constexpr long NfsMagic = 0x6969;
constexpr long SmbMagic = 0x517B;
constexpr long CifsMagic = static_cast<long>(0xFF534D42);
constexpr long Smb2Magic = static_cast<long>(0xFE534D42);
constexpr long NinePMagic = 0x01021997;
constexpr long CephMagic = 0x00C36400;

SyncKind KindOfType(long type) {
  switch (type) {
    case TmpfsMagic:
    case RamfsMagic:
      return SyncKind::Nothing;
    case FuseMagic:
    case NfsMagic:
    case SmbMagic:
    case CifsMagic:
    case Smb2Magic:
    case NinePMagic:
    case CephMagic:
      return SyncKind::EachFile;
    default:
      return SyncKind::WholeDisk;
  }
}

// A file system that has no sync of its own for a file has nothing more
// to put on the disk for it.
bool SyncFailed(int rc) {
  return rc != 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EROFS;
}

void AddDrive(std::vector<uint8_t>& drives, uint8_t drive) {
  if (std::find(drives.begin(), drives.end(), drive) == drives.end()) drives.push_back(drive);
}

// Puts a batch on the disk and dates its files: one syncfs for each file
// system that syncs whole, an fsync for each file elsewhere. A file whose
// data did not reach the disk keeps the oldest date. The drives where
// something failed are added to Failed.
void LandBatch(LandingBatch& batch, std::vector<uint8_t>& failed) {
  std::vector<std::pair<dev_t, bool>> disks;  // synced whole, and whether that worked
  for (const LandingFile& f : batch.Files) {
    if (f.Kind != SyncKind::WholeDisk) continue;
    if (std::any_of(disks.begin(), disks.end(), [&](const auto& d) { return d.first == f.Dev; }))
      continue;
    disks.emplace_back(f.Dev, !SyncFailed(syncfs(f.Fd)));
  }
  for (LandingFile& f : batch.Files) {
    bool landed = true;
    if (f.Kind == SyncKind::WholeDisk) {
      landed = std::find_if(disks.begin(), disks.end(), [&](const auto& d) {
                 return d.first == f.Dev;
               })->second;
    } else {
      landed = !SyncFailed(fsync(f.Fd));
    }
    if (landed) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, f.Time};
      landed = futimens(f.Fd, times) == 0;
      // The date itself, where nothing later syncs the file system whole.
      if (landed && f.Kind == SyncKind::EachFile) landed = !SyncFailed(fsync(f.Fd));
    }
    if (!landed) AddDrive(failed, f.Drive);
    close(f.Fd);
  }
  batch.Files.clear();
  batch.Bytes = 0;
}

void WorkerLoop(Landing& l) {
  // Signals are the main thread's: its key wait returns early for them, and a
  // stop gives the terminal back from there.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(l.Mutex);
  for (;;) {
    l.Cv.wait(lock, [&] { return l.HandedFull || l.Stop; });
    if (!l.HandedFull) return;
    LandingBatch batch = std::move(l.Handed);
    l.Handed = LandingBatch{};
    lock.unlock();
    std::vector<uint8_t> failed;
    LandBatch(batch, failed);
    lock.lock();
    for (uint8_t d : failed) AddDrive(l.FailedDrives, d);
    l.HandedFull = false;
    l.Cv.notify_all();
  }
}

// Waits until the thread has landed the batch handed to it, and forgets the
// dates its files showed. True when there was one.
bool WaitForHanded(Landing& l) {
  {
    std::unique_lock lock(l.Mutex);
    l.Cv.wait(lock, [&] { return !l.HandedFull; });
  }
  if (l.InFlight.empty()) return false;
  for (const Landing::Key& k : l.InFlight) l.Dates.erase(k);
  l.InFlight.clear();
  return true;
}

// Hands the batch being filled to the thread, after the one before it has
// landed. True when one had.
bool HandFilling(Landing& l) {
  const bool landed = WaitForHanded(l);
  if (l.Filling.Files.empty()) return landed;
  if (!l.Worker.joinable()) l.Worker = std::thread(WorkerLoop, std::ref(l));
  for (const LandingFile& f : l.Filling.Files) l.InFlight.push_back({f.Dev, f.Ino});
  {
    std::lock_guard lock(l.Mutex);
    l.Handed = std::move(l.Filling);
    l.HandedFull = true;
  }
  l.Filling = LandingBatch{};
  l.Cv.notify_all();
  return landed;
}

void NoteDisk(Landing& l, dev_t dev, int fd, const char* path, uint8_t drive) {
  for (const Landing::Disk& d : l.Disks) {
    if (d.Dev == dev) return;
  }
  const int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0)
                          : open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (own >= 0) l.Disks.push_back({dev, own, drive});
}

}  // namespace

time_t StaleHostTime() { return PackedToHostTime(OldestDosDate); }

bool CanShowStale(time_t hostTime) { return HostTimeToPacked(hostTime) > OldestDosDate; }

void StartLanding(Landing& l) {
  l.On = true;
  l.Stop = false;
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur =
        lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, 65536) : lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // Two batches are open at once: the one landing and the one filling.
  const rlim_t room = lim.rlim_cur > 2 * OtherDescriptors ? lim.rlim_cur - OtherDescriptors : 64;
  l.MaxFiles = std::clamp<size_t>(static_cast<size_t>(room / 2), 16, l.MaxFiles);
}

SyncKind KindOf(Landing& l, dev_t dev, int fd, const char* path) {
  for (const auto& [d, kind] : l.Kinds) {
    if (d == dev) return kind;
  }
  struct statfs fs {};
  const int rc = fd >= 0 ? fstatfs(fd, &fs) : statfs(path, &fs);
  const SyncKind kind = rc == 0 ? KindOfType(static_cast<long>(fs.f_type)) : SyncKind::EachFile;
  l.Kinds.emplace_back(dev, kind);
  return kind;
}

bool AddLanding(Landing& l, const LandingFile& f, uint64_t bytes) {
  if (f.Kind == SyncKind::WholeDisk) NoteDisk(l, f.Dev, f.Fd, nullptr, f.Drive);
  l.Filling.Files.push_back(f);
  l.Filling.Bytes += bytes;
  l.Dates[{f.Dev, f.Ino}] = f.Time.tv_sec;
  if (l.Filling.Files.size() < l.MaxFiles && l.Filling.Bytes < l.MaxBytes) return false;
  return HandFilling(l);
}

void NoteChangedDirectory(Landing& l, dev_t dev, const std::string& dir, uint8_t drive) {
  switch (KindOf(l, dev, -1, dir.c_str())) {
    case SyncKind::Nothing:
      return;
    case SyncKind::WholeDisk:
      NoteDisk(l, dev, -1, dir.c_str(), drive);
      return;
    case SyncKind::EachFile:
      if (l.ChangedDirSet.insert(dir).second) l.ChangedDirs.emplace_back(dir, drive);
      return;
  }
}

std::vector<uint8_t> FinishLanding(Landing& l) {
  if (!l.On) return {};
  HandFilling(l);
  WaitForHanded(l);
  std::vector<uint8_t> failed;
  {
    std::lock_guard lock(l.Mutex);
    failed = std::move(l.FailedDrives);
    l.FailedDrives.clear();
  }
  // The dates of the last batches and the directories, wherever a later
  // sync of the whole file system would have put them.
  for (const Landing::Disk& d : l.Disks) {
    if (SyncFailed(syncfs(d.Fd))) AddDrive(failed, d.Drive);
    close(d.Fd);
  }
  l.Disks.clear();
  for (const auto& [dir, drive] : l.ChangedDirs) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;  // gone since: nothing of it is left to keep
    if (SyncFailed(fsync(fd))) AddDrive(failed, drive);
    close(fd);
  }
  l.ChangedDirs.clear();
  l.ChangedDirSet.clear();
  std::sort(failed.begin(), failed.end());
  return failed;
}

void StopLanding(Landing& l) {
  FinishLanding(l);
  if (!l.Worker.joinable()) return;
  {
    std::lock_guard lock(l.Mutex);
    l.Stop = true;
  }
  l.Cv.notify_all();
  l.Worker.join();
}

}  // namespace zeltra
