// Batches of named files made durable on a thread of their own, then dated.
#include "host/landing.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "dos/dos_types.h"
#include "dos/rules/attrib.h"
#include "host/commit.h"

namespace zeltra {
namespace {

// 1980-01-01 00:00:00, the oldest date DOS shows.
constexpr PackedDateTime OldestDosDate = ((0u << 9) | (1u << 5) | 1u) << 16;

// Descriptors kept for everything else the program opens; under a small
// limit, half of it.
constexpr rlim_t OtherDescriptors = 256;
// Descriptors that stay free below the ceiling at which a batch is handed on
// early, for the copy under way (its source, its file, their directories)
// and the threads that read directories meanwhile; a quarter of a smaller
// limit.
constexpr rlim_t SpareDescriptors = 32;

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

}  // namespace

// The landing's own work on its state: the batches, the syncing thread.
struct LandingWork {
  // Puts a batch on the disk and dates its files: one syncfs for each file
  // system that syncs whole, an fsync for each file elsewhere. A file whose
  // data did not reach the disk keeps the oldest date. The drives where
  // something failed are added to Failed.
  // Whether the landing file F, open as F.Fd, is still what the run landed;
  // false also where it has no name left (replaced or removed since), which
  // has no date to get. Changed tells someone else's write.
  static bool StillAsLanded(const LandingFile& f, const Landing& l, bool& changed) {
    changed = false;
    struct stat st {};
    if (fstat(f.Fd, &st) != 0) return false;
    // Replaced or removed since, by the run or not; a share may count no
    // links of an open file.
    if (st.st_nlink == 0 && f.Kind != SyncKind::EachFile) {
      changed = l.ownRemovals_.count({f.Dev, f.Ino}) == 0;
      return false;
    }
    struct timespec ctime = f.Ctime;
    if (const auto it = l.ownCtimes_.find({f.Dev, f.Ino}); it != l.ownCtimes_.end())
      ctime = it->second;
    changed = st.st_size != f.Size || st.st_mtim.tv_sec != l.stale_ || st.st_mtim.tv_nsec != 0 ||
              st.st_ctim.tv_sec != ctime.tv_sec || st.st_ctim.tv_nsec != ctime.tv_nsec;
    return !changed;
  }

  static void LandBatch(Landing& l, LandingBatch& batch, std::vector<uint8_t>& failed) {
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
        // Looked at and dated while the run's own changes wait: between the
        // two, only another process's write can come.
        std::unique_lock lock(l.mutex_);
        bool changed = false;
        if (StillAsLanded(f, l, changed)) {
          const struct timespec times[2] = {{0, UTIME_OMIT}, f.Time};
          landed = futimens(f.Fd, times) == 0;
          if (landed) (void)fremovexattr(f.Fd, PendingDateXattrName);
        } else if (changed) {
          l.changedFiles_.push_back(f.Host);
        }
        lock.unlock();
        // The date itself, where nothing later syncs the file system whole.
        if (landed && f.Kind == SyncKind::EachFile) landed = !SyncFailed(fsync(f.Fd));
      }
      if (!landed) AddDrive(failed, f.Drive);
      close(f.Fd);
    }
    batch.Files.clear();
    batch.Bytes = 0;
  }

  static void WorkerLoop(Landing& l) {
    // Signals are the main thread's: its key wait returns early for them, and a
    // stop gives the terminal back from there.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(l.mutex_);
    for (;;) {
      l.cv_.wait(lock, [&] { return l.handedFull_ || l.stop_; });
      if (!l.handedFull_) return;
      LandingBatch batch = std::move(l.handed_);
      l.handed_ = LandingBatch{};
      lock.unlock();
      std::vector<uint8_t> failed;
      LandBatch(l, batch, failed);
      lock.lock();
      for (uint8_t d : failed) AddDrive(l.failedDrives_, d);
      l.handedFull_ = false;
      l.cv_.notify_all();
    }
  }

  // Waits until the thread has landed the batch handed to it, and forgets the
  // dates its files showed. True when there was one.
  static bool WaitForHanded(Landing& l) {
    {
      std::unique_lock lock(l.mutex_);
      l.cv_.wait(lock, [&] { return !l.handedFull_; });
    }
    if (l.inFlight_.empty()) return false;
    {
      std::lock_guard lock(l.mutex_);
      for (const Landing::Key& k : l.inFlight_) {
        l.ownCtimes_.erase(k);
        l.ownRemovals_.erase(k);
      }
    }
    for (const Landing::Key& k : l.inFlight_) l.dates_.erase(k);
    l.inFlight_.clear();
    return true;
  }

  // Hands the batch being filled to the thread, after the one before it has
  // landed. True when one had.
  static bool HandFilling(Landing& l) {
    const bool landed = WaitForHanded(l);
    if (l.filling_.Files.empty()) return landed;
    if (!l.worker_.joinable()) {
      try {
        l.worker_ = std::thread(WorkerLoop, std::ref(l));
      } catch (const std::system_error&) {
        // No thread for it (a limit on processes or on memory): the batch
        // lands here, before the run goes on.
        for (const LandingFile& f : l.filling_.Files) l.inFlight_.push_back({f.Dev, f.Ino});
        std::vector<uint8_t> failed;
        LandBatch(l, l.filling_, failed);
        {
          std::lock_guard lock(l.mutex_);
          for (uint8_t d : failed) AddDrive(l.failedDrives_, d);
        }
        WaitForHanded(l);
        return true;
      }
    }
    for (const LandingFile& f : l.filling_.Files) l.inFlight_.push_back({f.Dev, f.Ino});
    {
      std::lock_guard lock(l.mutex_);
      l.handed_ = std::move(l.filling_);
      l.handedFull_ = true;
    }
    l.filling_ = LandingBatch{};
    l.cv_.notify_all();
    return landed;
  }

  static void NoteDisk(Landing& l, dev_t dev, int fd, const char* path, uint8_t drive) {
    for (const Landing::Disk& d : l.disks_) {
      if (d.Dev == dev) return;
    }
    int own = -1;
    if (fd >= 0) {
      own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } else if (path != nullptr) {
      own = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    }
    if (own >= 0) l.disks_.push_back({dev, own, drive});
  }
};

time_t StaleHostTime() { return PackedToHostTime(OldestDosDate); }

void KeepPendingDate(int fd, const struct timespec& time) {
  const std::string value = std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
  // Without extended attributes another run sees the oldest date alone.
  (void)fsetxattr(fd, PendingDateXattrName, value.data(), value.size(), 0);
  // A part is locked already, by this same open file.
  (void)flock(fd, LOCK_EX | LOCK_NB);
}

bool PendingDateElsewhere(const std::string& path, uint64_t dev, uint64_t ino, time_t& real) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  struct stat st {};
  std::array<char, 48> value{};
  // A lock that cannot be shared: a live run holds the file.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino &&
      flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    const ssize_t n = fgetxattr(fd, PendingDateXattrName, value.data(), value.size() - 1);
    if (n > 0) {
      char* end = nullptr;
      const long long seconds = std::strtoll(value.data(), &end, 10);
      found = end != value.data() && (*end == '.' || *end == '\0');
      if (found) real = static_cast<time_t>(seconds);
    }
  }
  close(fd);
  return found;
}

int NoteOwnChange(Landing& l, dev_t dev, ino_t ino, const std::function<bool(struct stat&)>& look,
                  const std::function<int(bool& touched)>& change) {
  bool touched = false;
  if (!l.on_ || l.dates_.find({dev, ino}) == l.dates_.end()) return change(touched);
  std::lock_guard lock(l.mutex_);
  const int code = change(touched);
  struct stat st {};
  if (touched && look(st) && st.st_dev == dev && st.st_ino == ino)
    l.ownCtimes_[{dev, ino}] = st.st_ctim;
  return code;
}

void NoteOwnRemoval(Landing& l, dev_t dev, ino_t ino) {
  if (!l.on_ || l.dates_.find({dev, ino}) == l.dates_.end()) return;
  std::lock_guard lock(l.mutex_);
  l.ownRemovals_.insert({dev, ino});
}

std::vector<std::string> TakeChangedBeforeLanding(Landing& l) {
  std::lock_guard lock(l.mutex_);
  return std::exchange(l.changedFiles_, {});
}

bool CanShowStale(time_t hostTime) { return HostTimeToPacked(hostTime) > OldestDosDate; }

void StartLanding(Landing& l) {
  l.on_ = true;
  l.stop_ = false;
  l.stale_ = StaleHostTime();
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur =
        lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, 65536) : lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return;
  // Two batches are open at once: the one landing and the one filling.
  const rlim_t others = std::min(OtherDescriptors, lim.rlim_cur / 2);
  const rlim_t room = lim.rlim_cur - others;
  l.maxFiles_ = std::clamp<size_t>(static_cast<size_t>(room / 2), 1, l.maxFiles_);
  const rlim_t spare = std::min(SpareDescriptors, lim.rlim_cur / 4);
  l.fdCeiling_ = static_cast<int>(std::min<rlim_t>(lim.rlim_cur - spare, INT_MAX));
}

SyncKind KindOf(Landing& l, dev_t dev, int fd, const char* path) {
  for (const auto& [d, kind] : l.kinds_) {
    if (d == dev) return kind;
  }
  struct statfs fs {};
  const int rc = fd >= 0 ? fstatfs(fd, &fs) : statfs(path, &fs);
  const SyncKind kind = rc == 0 ? KindOfType(static_cast<long>(fs.f_type)) : SyncKind::EachFile;
  l.kinds_.emplace_back(dev, kind);
  return kind;
}

bool AddLanding(Landing& l, const LandingFile& f, uint64_t bytes) {
  if (f.Kind == SyncKind::WholeDisk) LandingWork::NoteDisk(l, f.Dev, f.Fd, nullptr, f.Drive);
  l.filling_.Files.push_back(f);
  l.filling_.Bytes += bytes;
  l.dates_[{f.Dev, f.Ino}] = f.Time.tv_sec;
  if (l.filling_.Files.size() < l.maxFiles_ && l.filling_.Bytes < l.maxBytes_ &&
      f.Fd < l.fdCeiling_)
    return false;
  return LandingWork::HandFilling(l);
}

void NoteChangedDirectory(Landing& l, dev_t dev, const std::string& dir, uint8_t drive) {
  switch (KindOf(l, dev, -1, dir.c_str())) {
    case SyncKind::Nothing:
      return;
    case SyncKind::WholeDisk:
      LandingWork::NoteDisk(l, dev, -1, dir.c_str(), drive);
      return;
    case SyncKind::EachFile:
      if (l.changedDirSet_.insert(dir).second) l.changedDirs_.emplace_back(dir, drive);
      return;
  }
}

std::vector<uint8_t> FinishLanding(Landing& l) {
  if (!l.on_) return {};
  LandingWork::HandFilling(l);
  LandingWork::WaitForHanded(l);
  std::vector<uint8_t> failed;
  {
    std::lock_guard lock(l.mutex_);
    failed = std::move(l.failedDrives_);
    l.failedDrives_.clear();
  }
  // The dates of the last batches and the directories, wherever a later
  // sync of the whole file system would have put them.
  for (const Landing::Disk& d : l.disks_) {
    if (SyncFailed(syncfs(d.Fd))) AddDrive(failed, d.Drive);
    close(d.Fd);
  }
  l.disks_.clear();
  for (const auto& [dir, drive] : l.changedDirs_) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;  // gone since: nothing of it is left to keep
    if (SyncFailed(fsync(fd))) AddDrive(failed, drive);
    close(fd);
  }
  l.changedDirs_.clear();
  l.changedDirSet_.clear();
  std::sort(failed.begin(), failed.end());
  return failed;
}

void StopLanding(Landing& l) {
  FinishLanding(l);
  if (!l.worker_.joinable()) {
    l.on_ = false;
    return;
  }
  {
    std::lock_guard lock(l.mutex_);
    l.stop_ = true;
  }
  l.cv_.notify_all();
  l.worker_.join();
  l.on_ = false;
}

}  // namespace zeltra
