// The pool that does copies' kernel work ahead of the engine, and its window.
#include "host/pipeline.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <optional>
#include <system_error>

#include "dos/dos_types.h"
#include "dos/rules/attrib.h"
#include "dos/rules/names.h"
#include "host/commit.h"
#include "host/landing.h"
#include "host/statpool.h"

namespace zeltra {

bool MayHaveHoles(const struct stat& st) {
  return static_cast<uint64_t>(std::max<blkcnt_t>(st.st_blocks, 0)) * 512 <
         static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
}

bool NextData(int fd, uint64_t at, uint64_t end, uint64_t& data, uint64_t& dataEnd) {
  const off_t d = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  if (d < 0 && errno == ENXIO) return false;
  data = d < 0 ? at : static_cast<uint64_t>(d);
  if (data >= end) return false;
  const off_t h = lseek(fd, static_cast<off_t>(data), SEEK_HOLE);
  dataEnd = h > static_cast<off_t>(data) ? std::min<uint64_t>(end, static_cast<uint64_t>(h)) : end;
  return true;
}

namespace {

constexpr unsigned MostThreads = 4;

// Moves Length bytes at At from one file to the same place in the other, in
// the kernel while it can (Kernel then stays true), else through Buffer.
// The bytes moved, short where the source ended early; -1 on a failure.
int64_t MoveRange(int from, int to, uint64_t at, uint64_t length, bool& kernel,
                  std::vector<char>& buffer) {
  uint64_t done = 0;
  while (done < length) {
    if (kernel) {
      loff_t in = static_cast<loff_t>(at + done);
      loff_t out = in;
      const ssize_t n = copy_file_range(
          from, &in, to, &out,
          static_cast<size_t>(std::min<uint64_t>(length - done, size_t{1} << 30)), 0);
      if (n > 0) {
        done += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return static_cast<int64_t>(done);
      if (errno == EINTR) continue;
      kernel = false;
      buffer.resize(size_t{64} << 10);
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
    const ssize_t got = pread(from, buffer.data(), piece, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return static_cast<int64_t>(done);
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = pwrite(to, buffer.data() + put, static_cast<size_t>(got - put),
                               static_cast<off_t>(at + done) + put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      put += n;
    }
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

// Moves the whole source into the file: shared where the file system can,
// else its data in the kernel, else through a buffer; the holes of a source
// that has some (Holes) left as holes, as the run's own copies leave them.
// The bytes moved, or -1.
int64_t MoveAll(int from, int to, uint64_t size, bool holes) {
  if (size == 0) return 0;
  if (ioctl(to, FICLONE, from) == 0) return static_cast<int64_t>(size);
  bool kernel = true;
  std::vector<char> buffer;
  if (!holes) return MoveRange(from, to, 0, size, kernel, buffer);
  uint64_t data = 0;
  uint64_t dataEnd = 0;
  for (uint64_t at = 0; NextData(from, at, size, data, dataEnd); at = dataEnd) {
    const int64_t n = MoveRange(from, to, data, dataEnd - data, kernel, buffer);
    if (n < 0) return -1;
    // The source ended early: it shrank.
    if (static_cast<uint64_t>(n) < dataEnd - data) return static_cast<int64_t>(data) + n;
  }
  // A hole at the end.
  if (ftruncate(to, static_cast<off_t>(size)) != 0) return -1;
  return static_cast<int64_t>(size);
}

// The directory a worker makes its files in, kept open for the next one
// there: the files made through it lie in the directory it shows.
struct HeldTarget {
  std::string Path;
  std::shared_ptr<const TargetDirectory> Target;
  int Fd = -1;
  struct stat St {};
};

void CloseAll(CopyAhead& c) {
  if (c.Fd >= 0 && c.PartDirFd >= 0) unlinkat(c.PartDirFd, c.Part.c_str(), 0);
  if (c.PartDirFd >= 0) close(c.PartDirFd);
  c.PartDirFd = -1;
  if (c.Fd >= 0) close(c.Fd);
  if (c.SourceFd >= 0) close(c.SourceFd);
  c.Fd = -1;
  c.SourceFd = -1;
}

// Closes what C holds, and takes back the name it took ahead.
void Drop(CopyPipeline& p, CopyAhead& c) {
  if (c.Landed) p.Names.TakeBack(c.TargetDir, c.Name);
  c.Landed = false;
  CloseAll(c);
}

// The work of one copy, through the directory the worker holds: Fd and the
// rest of C are set, and the copy is named where it is to be.
void DoCopyAhead(CopyAhead& c, HeldTarget& dir, NamesAhead& names);

// The next directory ahead for a worker, in the walk's order; null for none.
std::shared_ptr<DirectoryAhead> NextDirectory(CopyPipeline& p) {
  for (const std::shared_ptr<DirectoryAhead>& d : p.Directories) {
    if (!d->Started && !d->Given) return d;
  }
  return nullptr;
}

// The first directory ahead that the run has not passed.
const DirectoryAhead* FirstAhead(const CopyPipeline& p) {
  for (const std::shared_ptr<DirectoryAhead>& d : p.Directories) {
    if (!d->Given) return d.get();
  }
  return nullptr;
}

// A copy of a directory ahead leaves the window: claimed, or taken back.
void LeaveWindow(CopyPipeline& p, CopyAhead& c) {
  p.Landed -= std::min<size_t>(p.Landed, 1);
  p.LandedBytes -= std::min(p.LandedBytes, c.Room);
  p.BytesAhead -= std::min(p.BytesAhead, c.Room);
  // The workers held back go on once there is room for a batch again, not
  // at every copy the run claims.
  if (p.WaitingForRoom > 0 && p.Landed + p.MaxLanded / 8 <= p.MaxLanded &&
      p.LandedBytes + p.MaxLandedBytes / 8 <= p.MaxLandedBytes)
    p.WorkCv.notify_all();
}

// Under the lock: a copy of a directory ahead that the run passed loses
// its name.
void TakeBackPassed(CopyPipeline& p, CopyAhead& c) {
  if (!c.Done || !c.Landed) return;
  LeaveWindow(p, c);
  Drop(p, c);
}

void RunDirectory(CopyPipeline& p, const std::shared_ptr<DirectoryAhead>& d, HeldTarget& dir,
                  std::unique_lock<std::mutex>& lock);

void Work(CopyPipeline& p) {
  // Signals are the main thread's: its key wait returns early for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  HeldTarget dir;
  std::unique_lock<std::mutex> lock(p.Mutex);
  for (;;) {
    ++p.IdleWorkers;
    p.WorkCv.wait(lock, [&] {
      return p.Stop || p.NextToStart < p.Planned.size() || NextDirectory(p) != nullptr;
    });
    --p.IdleWorkers;
    if (p.Stop) break;
    // The copies of the directory the run is in come first: it waits for
    // them.
    if (p.NextToStart >= p.Planned.size()) {
      RunDirectory(p, NextDirectory(p), dir, lock);
      continue;
    }
    const std::shared_ptr<CopyAhead> c = p.Planned[p.NextToStart++];
    lock.unlock();
    try {
      DoCopyAhead(*c, dir, p.Names);
    } catch (const std::bad_alloc&) {
      // Memory ran out: the copy is not made ahead, the engine makes it and
      // meets the trouble there.
      Drop(p, *c);
      c->Data.clear();
      c->Ok = false;
    }
    lock.lock();
    c->Done = true;
    if (c->Given) {
      Drop(p, *c);
    } else if (c->Ok) {
      p.BytesAhead += c->Room;
    } else if (c->FullDisk) {
      p.NoRoom = true;
    }
    if (p.EngineWaits) p.DoneCv.notify_all();
  }
  lock.unlock();
  if (dir.Fd >= 0) close(dir.Fd);
}

// Drops the first planned copy, under the lock.
void DropFront(CopyPipeline& p) {
  const std::shared_ptr<CopyAhead> c = p.Planned.front();
  p.Planned.pop_front();
  p.PlannedBytes -= std::min(p.PlannedBytes, c->Size);
  if (p.NextToStart > 0) --p.NextToStart;
}

void GiveUpLocked(CopyPipeline& p, CopyAhead& c) {
  c.Given = true;
  if (!c.Done) return;  // its worker closes what it makes
  if (c.Fd >= 0 && c.Ok) p.BytesAhead -= std::min(p.BytesAhead, c.Room);
  Drop(p, c);
}

}  // namespace

int CopyThreadsFor(int asked) {
  if (asked >= 0) return std::min(asked, 64);
  // The threads make whole directories ahead, each its own: measured on a
  // tree of 100,000 small files in 100 directories, two threads copied it
  // in about 1.8 times the time of four, eight no faster than four; the
  // run's own thread then sets the pace.
  const unsigned cores = UsableCores();
  return cores <= 1 ? 0 : static_cast<int>(std::min(cores - 1, MostThreads));
}

void StartPipeline(CopyPipeline& p, int threads) {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // Each copy done ahead holds up to three descriptors (its file, its
    // source and, for a part, its directory), and each worker one more for
    // its directory; a sixteenth of the limit, which the landing's batches
    // leave to the rest of the program.
    const rlim_t share = lim.rlim_cur / 16;
    const rlim_t busy = static_cast<rlim_t>(threads);
    p.MaxFiles =
        std::min<size_t>(p.MaxFiles, share > busy ? static_cast<size_t>((share - busy) / 3) : 0);
  }
  if (p.MaxFiles == 0) return;
  // A thread that cannot be started leaves the pool smaller, down to none:
  // the engine then makes every copy itself.
  for (int i = 0; i < threads; ++i) {
    try {
      p.Workers.emplace_back([&p] { Work(p); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void StartPipelineOnce(CopyPipeline& p) {
  if (p.Started) return;
  p.Started = true;
  StartPipeline(p, p.Threads);
}

void StopPipeline(CopyPipeline& p) {
  {
    std::lock_guard<std::mutex> lock(p.Mutex);
    p.Stop = true;
  }
  p.WorkCv.notify_all();
  for (std::thread& t : p.Workers) t.join();
  p.Workers.clear();
  GiveUpAll(p);
  GiveUpDirectories(p);
}

TargetDirectory::~TargetDirectory() {
  if (Fd >= 0) close(Fd);
}

bool PlanCopy(CopyPipeline& p, const std::string& source, const std::string& targetDir,
              uint64_t size, time_t date, std::string attrValue, std::string part,
              std::shared_ptr<const TargetDirectory> target, std::string name, time_t realDate) {
  if (p.Workers.empty() || size > p.MaxFileBytes) return true;  // not for the pool
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(p.Mutex);
    if (p.NoRoom || p.Planned.size() >= p.MaxFiles) return false;
    if (!p.Planned.empty() && p.PlannedBytes + size > p.MaxBytes) return false;
    auto c = std::make_shared<CopyAhead>();
    c->Source = source;
    c->TargetDir = targetDir;
    c->Size = size;
    c->Date = date;
    c->AttrValue = std::move(attrValue);
    c->Part = std::move(part);
    c->Target = std::move(target);
    c->Name = std::move(name);
    c->RealDate = realDate;
    p.Planned.push_back(std::move(c));
    p.PlannedBytes += size;
    // A busy worker takes the next copy when it is done: another is woken
    // when more wait than the busy ones have at hand.
    const size_t waiting = p.Planned.size() - p.NextToStart;
    const size_t idle = static_cast<size_t>(p.IdleWorkers);
    const size_t busy = p.Workers.size() - std::min(p.Workers.size(), idle);
    wake = p.IdleWorkers > 0 && waiting > 2 * busy;
  }
  if (wake) p.WorkCv.notify_one();
  return true;
}

bool IsPlanned(CopyPipeline& p, const std::string& source, const std::string& targetDir) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  return std::any_of(p.Planned.begin(), p.Planned.end(), [&](const auto& c) {
    return c->Source == source && c->TargetDir == targetDir;
  });
}

std::shared_ptr<CopyAhead> TakeCopy(CopyPipeline& p, const std::string& source,
                                    const std::string& targetDir) {
  std::unique_lock<std::mutex> lock(p.Mutex);
  const auto it = std::find_if(p.Planned.begin(), p.Planned.end(), [&](const auto& c) {
    return c->Source == source && c->TargetDir == targetDir;
  });
  if (it == p.Planned.end()) return nullptr;
  // The engine went past the copies planned before this one.
  const size_t before = static_cast<size_t>(it - p.Planned.begin());
  for (size_t i = 0; i < before; ++i) {
    GiveUpLocked(p, *p.Planned.front());
    DropFront(p);
  }
  std::shared_ptr<CopyAhead> c = p.Planned.front();
  const bool started = p.NextToStart > 0;
  DropFront(p);
  if (!started) return nullptr;  // the engine does it as soon as a worker would
  p.EngineWaits = true;
  p.DoneCv.wait(lock, [&] { return c->Done; });
  p.EngineWaits = false;
  // From here on the engine's own writes would have used the room.
  if (c->Ok) p.BytesAhead -= std::min(p.BytesAhead, c->Room);
  return c;
}

void GiveUp(CopyPipeline& p, CopyAhead& c) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  Drop(p, c);
}

bool LandedAsMade(const CopyAhead& c) {
  if (!c.Landed || !c.Target || c.Fd < 0) return false;
  struct stat own {};
  struct stat named {};
  return fstat(c.Fd, &own) == 0 && SameFileStatus(own, c.Made) &&
         fstatat(c.Target->Fd, c.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

int ClaimLanded(int fd, const PendingName& p, const struct stat& made, NamesAhead& names,
                std::optional<struct stat>& dirNow, bool* kept, std::string& changed) {
  dirNow.reset();
  if (kept != nullptr) *kept = false;
  const struct stat& own = made;
  struct stat named {};
  int err = 0;
  if (fstatat(p.DirFd, p.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    if (err == ENOENT) changed = "is gone";
  } else if (named.st_dev != own.st_dev || named.st_ino != own.st_ino) {
    // Someone else put another file in its place since the run reached it.
    err = EEXIST;
    changed = "was made by someone else";
  }
  // From here on the name is the run's, shown as any it made; or not ours.
  names.Forget(p.Dir, p.Name);
  if (err == 0 && kept != nullptr) {
    *kept = true;
  } else if (close(fd) != 0 && errno != EINTR && err == 0) {
    err = errno;
  }
  struct stat dir {};
  if (err == 0 && fstat(p.DirFd, &dir) == 0) dirNow = dir;
  if (p.DirFd >= 0 && !p.DirLent) close(p.DirFd);
  return err;
}

void GiveUpAll(CopyPipeline& p) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  while (!p.Planned.empty()) {
    GiveUpLocked(p, *p.Planned.front());
    DropFront(p);
  }
}

bool IsPartAhead(CopyPipeline& p, const std::string& dir, const std::string& name) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  return std::any_of(p.Planned.begin(), p.Planned.end(),
                     [&](const auto& c) { return c->Part == name && c->TargetDir == dir; });
}

bool GiveRoomBack(CopyPipeline& p) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  p.NoRoom = true;
  const bool held = p.BytesAhead > 0;
  while (!p.Planned.empty()) {
    GiveUpLocked(p, *p.Planned.front());
    DropFront(p);
  }
  return held;
}

void WaitForWork(CopyPipeline& p) {
  std::unique_lock<std::mutex> lock(p.Mutex);
  p.EngineWaits = true;
  const auto finished = [&](const std::shared_ptr<DirectoryAhead>& d) {
    if (d->Given) return true;
    if (!d->Listed) return false;
    for (size_t i = d->RunAt; i < d->Copies.size(); ++i) {
      if (d->Copies[i] && !d->Copies[i]->Done) return false;
    }
    return true;
  };
  p.DoneCv.wait(lock, [&] {
    return p.Workers.empty() ||
           (std::all_of(p.Planned.begin(), p.Planned.end(),
                        [](const auto& c) { return c->Done; }) &&
            (p.Landed >= p.MaxLanded || p.LandedBytes >= p.MaxLandedBytes ||
             std::all_of(p.Directories.begin(), p.Directories.end(), finished)));
  });
  p.EngineWaits = false;
}

CopyPipeline::~CopyPipeline() { StopPipeline(*this); }

CopyAhead::~CopyAhead() { CloseAll(*this); }

uint64_t PlannedBytes(CopyPipeline& p) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  return p.PlannedBytes;
}

uint64_t BytesAhead(CopyPipeline& p) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  return p.BytesAhead;
}

namespace {

// Reads the whole small source into C.Data and writes it into the file:
// the bytes moved, or -1.
int64_t MoveKept(CopyAhead& c, int src, uint64_t size) {
  c.Data.resize(size);
  uint64_t got = 0;
  while (got < size) {
    const ssize_t n = pread(src, c.Data.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  c.Data.resize(got);
  // Only the source's data is written: its holes, if it has any, stay holes.
  uint64_t data = 0;
  uint64_t dataEnd = got;
  const bool holes = MayHaveHoles(c.SourceSt);
  for (uint64_t at = 0; holes ? NextData(src, at, got, data, dataEnd) : at < got; at = dataEnd) {
    for (uint64_t put = data; put < dataEnd;) {
      const ssize_t n = pwrite(c.Fd, c.Data.data() + put, dataEnd - put, static_cast<off_t>(put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      put += static_cast<uint64_t>(n);
    }
  }
  if (holes && ftruncate(c.Fd, static_cast<off_t>(got)) != 0) return -1;
  return static_cast<int64_t>(got);
}

// Links the unnamed file open as Fd under Name of the directory open as
// Dir; through /proc where the process may not link a descriptor itself.
int LinkAhead(int fd, int dir, const char* name) {
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  std::array<char, 40> proc{};
  snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc.data(), dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Gives the copy just made its name ahead of the run, hidden from it
// (landahead.h); a name taken meanwhile leaves the copy to be named at the
// engine's close, as without the name.
void LandAhead(CopyAhead& c, HeldTarget& dir, NamesAhead& names) {
  std::shared_ptr<const TargetDirectory> target = c.Target;
  if (!target) {
    const int fd = fcntl(dir.Fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    target = std::make_shared<const TargetDirectory>(fd, std::string());
  }
  // Another run that finds the copy at the oldest date reads its real one.
  if (c.RealDate != 0) KeepPendingDate(c.Fd, {c.RealDate, 0});
  names.Hide(c.TargetDir, c.Name, target);
  const int err = LinkAhead(c.Fd, dir.Fd, c.Name.c_str());
  struct stat made {};
  if (err != 0 || fstat(c.Fd, &made) != 0) {
    if (err == 0) (void)unlinkat(dir.Fd, c.Name.c_str(), 0);
    names.Forget(c.TargetDir, c.Name);
    return;
  }
  names.Made(c.TargetDir, c.Name, made);
  c.Made = made;
  c.Landed = true;
  c.Target = std::move(target);
  struct stat after {};
  if (fstat(dir.Fd, &after) == 0) names.NoteTimes(after);
}

void DoCopyAhead(CopyAhead& c, HeldTarget& dir, NamesAhead& names) {
  c.Ok = false;
  const int src = open(c.Source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (src < 0) return;
  struct stat after {};
  if (fstat(src, &c.SourceSt) != 0 || !S_ISREG(c.SourceSt.st_mode)) {
    close(src);
    return;
  }
  if (dir.Fd < 0 || dir.Path != c.TargetDir || dir.Target != c.Target) {
    if (dir.Fd >= 0) close(dir.Fd);
    dir.Path = c.TargetDir;
    dir.Target = c.Target;
    // Through the engine's checked descriptor where it gave one.
    dir.Fd = c.Target ? fcntl(c.Target->Fd, F_DUPFD_CLOEXEC, 0)
                      : open(c.TargetDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.Fd >= 0 && fstat(dir.Fd, &dir.St) != 0) {
      close(dir.Fd);
      dir.Fd = -1;
    }
  }
  // A directory moved since its check is left to the engine, which checks
  // it again.
  const bool inPlace = !c.Target || PathOfDescriptor(dir.Fd) == c.Target->Real;
  if (dir.Fd >= 0 && inPlace) {
    c.DirSt = dir.St;
    // The owner may write until the copy's attributes are set, as for every
    // new file that a copy makes.
    const mode_t mode = (c.SourceSt.st_mode & 0777) | S_IWUSR;
    if (c.Part.empty()) {
      c.Fd = openat(dir.Fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } else {
      c.Fd = openat(dir.Fd, c.Part.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
      // Held until it is named, so that no listing takes it for left behind.
      if (c.Fd >= 0 && !LockNewPart(c.Fd, dir.Fd, c.Part)) {
        close(c.Fd);
        c.Fd = -1;
      }
      if (c.Fd >= 0) c.PartDirFd = fcntl(dir.Fd, F_DUPFD_CLOEXEC, 0);
    }
    c.FullDisk = c.Fd < 0 && (errno == ENOSPC || errno == EDQUOT);
  }
  if (c.Fd < 0) {
    close(src);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(c.SourceSt.st_size);
  const bool kept = size <= CopyPipeline::KeptData;
  const int64_t moved =
      kept ? MoveKept(c, src, size) : MoveAll(src, c.Fd, size, MayHaveHoles(c.SourceSt));
  c.FullDisk = moved < 0 && (errno == ENOSPC || errno == EDQUOT);
  // A source that changed while it was read is left to the engine.
  c.Ok =
      moved == c.SourceSt.st_size && fstat(src, &after) == 0 && SameFileStatus(after, c.SourceSt);
  c.Bytes = moved > 0 ? static_cast<uint64_t>(moved) : 0;
  c.DataWhole = c.Ok && kept;
  if (!c.DataWhole) std::vector<uint8_t>().swap(c.Data);
  if (c.Ok && c.Date != 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {c.Date, 0}};
    c.DateSet = futimens(c.Fd, times) == 0;
  }
  if (c.Ok && !c.AttrValue.empty()) {
    c.AttrSet = fsetxattr(c.Fd, DosAttribXattrName, c.AttrValue.data(), c.AttrValue.size(), 0) == 0;
  }
  if (c.Ok) c.Ok = fstat(c.Fd, &c.Made) == 0;
  c.Room = std::max<uint64_t>(c.Bytes,
                              static_cast<uint64_t>(std::max<blkcnt_t>(c.Made.st_blocks, 0)) * 512);
  if (!c.Ok) {
    CloseAll(c);
    close(src);
    return;
  }
  c.SourceFd = src;
  if (!c.Name.empty() && c.Part.empty()) LandAhead(c, dir, names);
}

}  // namespace

namespace {

bool Ascii(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A source file of a directory ahead that the walk will copy.
struct Candidate {
  std::string Host;
  std::string Dos;
  struct stat St {};
};

// The natural DOS names of the entries of the directory open as Fd (any
// kind, also those out of view), into Names; false where it cannot be
// read.
bool NamesIn(int fd, std::vector<std::string>& names) {
  const int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return false;
  }
  while (struct dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string dos = NaturalDosName(name);
    if (!dos.empty()) names.push_back(std::move(dos));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// The files of D's source that the walk will copy into a destination
// open as Dest whose names Taken holds (sorted): regular files of plain
// 8.3 names, which no other entry's name shows as, that match the pattern
// and fit the path limit; in the order of their DOS names, the walk's.
// Whatever the walk might see otherwise (links, long names and their
// aliases, names of two entries) is left to the run.
bool ListSources(const DirectoryAhead& d, const std::vector<std::string>& taken,
                 std::vector<Candidate>& out) {
  const int fd = open(d.Source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  std::vector<std::string> every;
  while (struct dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string dos = NaturalDosName(name);
    if (dos.empty()) continue;
    every.push_back(dos);
    if ((e->d_type != DT_REG && e->d_type != DT_UNKNOWN) || !Ascii(name) ||
        dos.find('~') != std::string::npos || d.SourceDosLength + 1 + dos.size() > DosPathLimit ||
        d.DestDosLength + 1 + dos.size() > DosPathLimit ||
        !MatchPadded(d.Pattern, PadDosName(dos)) ||
        std::binary_search(taken.begin(), taken.end(), dos))
      continue;
    Candidate c{std::string(name), std::move(dos), {}};
    if (fstatat(fd, e->d_name, &c.St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(c.St.st_mode) ||
        c.St.st_nlink != 1)
      continue;
    out.push_back(std::move(c));
  }
  closedir(dir);
  std::sort(every.begin(), every.end());
  std::erase_if(out, [&](const Candidate& c) {
    const auto [first, last] = std::equal_range(every.begin(), every.end(), c.Dos);
    return last - first != 1;
  });
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.Dos < b.Dos; });
  return true;
}

// The attribute store value that the run's copy of a source of status St
// open as Fd gets.
std::string StoreFor(int fd, const struct stat& st, bool keeps) {
  uint8_t attr = (st.st_mode & S_IWUSR) != 0 ? 0 : AttrReadOnly;
  std::array<char, 64> value{};
  const ssize_t n = fgetxattr(fd, DosAttribXattrName, value.data(), value.size() - 1);
  if (n > 0) {
    if (const std::optional<uint32_t> parsed =
            ParseDosAttrib(std::string_view(value.data(), static_cast<size_t>(n))))
      attr = static_cast<uint8_t>((*parsed & 0x27) | (attr & AttrReadOnly));
  }
  return FormatDosAttrib(keeps ? attr : static_cast<uint8_t>(attr | AttrArchive));
}

// The date a search shows for a file of date T: T in the two-second grain
// of DOS dates, in local time. Worked out without mktime, which sets up the
// time zone again at every call and may not run on several threads at
// once; a date that the engine then asks for otherwise is set as asked.
time_t DosGrained(time_t t) {
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) return t;
  return t - local.tm_sec % 2;
}

// Makes or opens D's destination: its descriptor, or -1.
int OpenDestination(CopyPipeline& p, DirectoryAhead& d) {
  const int parent = d.Parent->Fd;
  // Written only where the parent lies as it was checked.
  if (!d.Parent->Real.empty() && PathOfDescriptor(parent) != d.Parent->Real) {
    if (!d.DestExists) p.Names.Forget(d.DestParent, d.DestName);
    return -1;
  }
  bool made = false;
  struct stat st {};
  // Entered as hidden already, under the pipeline's lock.
  if (!d.DestExists) {
    if (mkdirat(parent, d.DestName.c_str(), d.Mode) == 0 &&
        fstatat(parent, d.DestName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      made = true;
      p.Names.Made(d.DestParent, d.DestName, st);
      struct stat after {};
      if (fstat(parent, &after) == 0) p.Names.NoteTimes(after);
    } else {
      // Someone else made it meanwhile: the run finds it as theirs.
      p.Names.Forget(d.DestParent, d.DestName);
      d.DestExists = true;
    }
  }
  const int fd = openat(parent, d.DestName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat now {};
  if (fd >= 0 && made &&
      (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

void RunDirectory(CopyPipeline& p, const std::shared_ptr<DirectoryAhead>& dp, HeldTarget& dir,
                  std::unique_lock<std::mutex>& lock) {
  DirectoryAhead& d = *dp;
  d.Started = true;
  // Its destination's name is hidden before it is made, while the run
  // cannot be making it itself (ReachDirectory).
  bool hidden = false;
  try {
    if (!d.DestExists) p.Names.Hide(d.DestParent, d.DestName, d.Parent, true);
    hidden = true;
  } catch (const std::bad_alloc&) {
  }
  lock.unlock();
  if (!hidden) {
    lock.lock();
    d.Listed = true;
    if (p.EngineWaits) p.DoneCv.notify_all();
    return;
  }
  std::vector<Candidate> sources;
  std::vector<std::shared_ptr<CopyAhead>> copies;
  std::shared_ptr<const TargetDirectory> dest;
  try {
    const int fd = OpenDestination(p, d);
    if (fd >= 0) {
      dest = std::make_shared<const TargetDirectory>(
          fd, d.Parent->Real.empty() ? std::string() : d.Parent->Real + "/" + d.DestName);
      std::vector<std::string> taken;
      if (!d.DestExists || NamesIn(fd, taken)) ListSources(d, taken, sources);
    }
    const std::string destHost =
        d.DestParent == "/" ? "/" + d.DestName : d.DestParent + "/" + d.DestName;
    // A large file is the run's to copy.
    std::erase_if(sources, [&](const Candidate& c) {
      return static_cast<uint64_t>(c.St.st_size) > p.MaxFileBytes;
    });
    for (Candidate& c : sources) {
      auto copy = std::make_shared<CopyAhead>();
      copy->Source = d.Source == "/" ? "/" + c.Host : d.Source + "/" + c.Host;
      copy->TargetDir = destHost;
      copy->Target = dest;
      copy->Size = static_cast<uint64_t>(c.St.st_size);
      copy->Name = c.Host;
      copies.push_back(std::move(copy));
    }
    lock.lock();
    d.DestHost = destHost;
    d.Dest = dest;
    for (size_t i = 0; i < copies.size(); ++i) d.ByName.emplace(copies[i]->Name, i);
    d.Copies = std::move(copies);
  } catch (const std::bad_alloc&) {
    if (!lock.owns_lock()) lock.lock();
    d.Copies.clear();
    d.ByName.clear();
  }
  d.Listed = true;
  if (p.EngineWaits) p.DoneCv.notify_all();
  for (size_t i = 0; i < d.Copies.size(); ++i) {
    // The window holds back the directories beyond the first the run has
    // not passed: that one it waits for.
    while (!p.Stop && !d.Given && (p.Landed >= p.MaxLanded || p.LandedBytes >= p.MaxLandedBytes) &&
           FirstAhead(p) != &d) {
      ++p.WaitingForRoom;
      p.WorkCv.wait(lock);
      --p.WaitingForRoom;
    }
    if (p.Stop || d.Given) break;
    const std::shared_ptr<CopyAhead> c = d.Copies[i];
    if (i < d.RunAt || !c) continue;
    c->Begun = true;
    lock.unlock();
    try {
      // Its date and store, as the engine's calls will ask: the date the
      // search shows, the source's attributes with the archive bit.
      const time_t real = DosGrained(sources[i].St.st_mtime);
      c->Date = real;
      if (d.Stale != 0) {
        c->Date = CanShowStale(real) ? d.Stale : 0;
        c->RealDate = real;
      }
      // Dated at once where its date cannot be told from the oldest: the
      // run makes it itself.
      if (c->Date == 0) c->Name.clear();
      if (d.Store) {
        const int src = open(c->Source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (src >= 0) {
          c->AttrValue = StoreFor(src, sources[i].St, d.KeepsAttributes);
          close(src);
        }
      }
      if (!c->Name.empty()) DoCopyAhead(*c, dir, p.Names);
    } catch (const std::bad_alloc&) {
      Drop(p, *c);
      c->Ok = false;
    }
    // Its descriptors and data are the run's to open again.
    CloseAll(*c);
    std::vector<uint8_t>().swap(c->Data);
    c->DataWhole = false;
    lock.lock();
    c->Done = true;
    if (c->Landed && (d.Given || i < d.RunAt)) {
      Drop(p, *c);
    } else if (c->Landed) {
      ++p.Landed;
      p.LandedBytes += c->Room;
      p.BytesAhead += c->Room;
    } else if (c->FullDisk) {
      p.NoRoom = true;
      d.Given = true;
    }
    if (p.EngineWaits) p.DoneCv.notify_all();
  }
}

}  // namespace

bool FilesBefore(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  // One holds the other: the one below comes first.
  return a.size() > b.size();
}

bool PlanDirectory(CopyPipeline& p, std::shared_ptr<DirectoryAhead> d) {
  if (p.Workers.empty()) return false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(p.Mutex);
    if (p.NoRoom || p.Directories.size() >= p.MaxDirectories || p.DirectoryOf.count(d->Source) != 0)
      return false;
    p.DirectoryOf.emplace(d->Source, d);
    p.Directories.push_back(std::move(d));
    wake = p.IdleWorkers > 0;
  }
  if (wake) p.WorkCv.notify_one();
  return true;
}

std::shared_ptr<DirectoryAhead> DirectoryFor(CopyPipeline& p, const std::string& source) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  auto it = p.DirectoryOf.find(source);
  return it == p.DirectoryOf.end() ? nullptr : it->second;
}

std::shared_ptr<CopyAhead> ReachCopy(CopyPipeline& p, const std::string& source,
                                     const std::string& name) {
  std::unique_lock<std::mutex> lock(p.Mutex);
  auto it = p.DirectoryOf.find(source);
  if (it == p.DirectoryOf.end()) return nullptr;
  const std::shared_ptr<DirectoryAhead> d = it->second;
  if (d->Given) return nullptr;
  // Its worker is listing it: the listing is quick.
  if (d->Started && !d->Listed) {
    p.EngineWaits = true;
    p.DoneCv.wait(lock, [&] { return d->Listed || d->Given; });
    p.EngineWaits = false;
  }
  if (!d->Started) {
    // The run is there before any worker: it copies the directory itself.
    d->Given = true;
    return nullptr;
  }
  const auto at = d->ByName.find(name);
  if (at == d->ByName.end()) return nullptr;
  const size_t index = at->second;
  if (index < d->Cursor) return nullptr;
  for (size_t i = d->Cursor; i < index; ++i) {
    if (d->Copies[i]) TakeBackPassed(p, *d->Copies[i]);
    d->Copies[i].reset();
  }
  d->Cursor = index + 1;
  std::shared_ptr<CopyAhead> c = std::move(d->Copies[index]);
  if (!c->Begun) {
    d->RunAt = std::max(d->RunAt, index + 1);
    return nullptr;
  }
  p.EngineWaits = true;
  p.DoneCv.wait(lock, [&] { return c->Done; });
  p.EngineWaits = false;
  if (!c->Landed) return nullptr;
  // From here on the run's own writes would have used the room.
  LeaveWindow(p, *c);
  return c;
}

namespace {

// Under the lock: the directory ahead D is passed.
void PassDirectory(CopyPipeline& p, DirectoryAhead& d) {
  d.Given = true;
  for (std::shared_ptr<CopyAhead>& c : d.Copies) {
    if (c) TakeBackPassed(p, *c);
    c.reset();
  }
  // What the run did not make stays unmade, where nothing else went in.
  if (!d.DestExists) p.Names.TakeBack(d.DestParent, d.DestName);
  p.DirectoryOf.erase(d.Source);
}

}  // namespace

void PassDirectoriesBefore(CopyPipeline& p, const std::vector<uint32_t>& key) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  std::erase_if(p.Directories, [&](const std::shared_ptr<DirectoryAhead>& d) {
    if (!FilesBefore(d->Key, key)) return false;
    PassDirectory(p, *d);
    return true;
  });
  // Another directory may be the first now, which waits for no room.
  if (p.WaitingForRoom > 0) p.WorkCv.notify_all();
}

void GiveUpDirectories(CopyPipeline& p) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  for (const std::shared_ptr<DirectoryAhead>& d : p.Directories) PassDirectory(p, *d);
  p.Directories.clear();
  p.DirectoryOf.clear();
}

void ReachDirectory(CopyPipeline& p, const std::string& parent, const std::string& name) {
  std::unique_lock<std::mutex> lock(p.Mutex);
  for (const std::shared_ptr<DirectoryAhead>& d : p.Directories) {
    if (d->DestParent != parent || d->DestName != name) continue;
    if (!d->Started) {
      d->Given = true;
    } else if (!d->Listed) {
      // Its worker is making it: the run takes it as made, once it is.
      p.EngineWaits = true;
      p.DoneCv.wait(lock, [&] { return d->Listed; });
      p.EngineWaits = false;
    }
  }
}

bool LandedNameAsMade(const CopyAhead& c) {
  if (!c.Landed || !c.Target) return false;
  struct stat named {};
  return fstatat(c.Target->Fd, c.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFileStatus(named, c.Made);
}

bool SameFileStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace zeltra
