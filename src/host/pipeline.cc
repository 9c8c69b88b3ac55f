// The pool that does copies' kernel work ahead of the engine, and its window.
#include "host/pipeline.h"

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
#include <new>
#include <system_error>

#include "dos/rules/attrib.h"
#include "host/commit.h"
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

constexpr unsigned MostThreads = 2;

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

// The work of one copy, through the directory the worker holds: Fd and the
// rest of C are set.
void DoCopyAhead(CopyAhead& c, HeldTarget& dir);

void Work(CopyPipeline& p) {
  // Signals are the main thread's: its key wait returns early for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  HeldTarget dir;
  std::unique_lock<std::mutex> lock(p.Mutex);
  for (;;) {
    ++p.IdleWorkers;
    p.WorkCv.wait(lock, [&] { return p.Stop || p.NextToStart < p.Planned.size(); });
    --p.IdleWorkers;
    if (p.Stop) break;
    const std::shared_ptr<CopyAhead> c = p.Planned[p.NextToStart++];
    lock.unlock();
    try {
      DoCopyAhead(*c, dir);
    } catch (const std::bad_alloc&) {
      // Memory ran out: the copy is not made ahead, the engine makes it and
      // meets the trouble there.
      CloseAll(*c);
      c->Data.clear();
      c->Ok = false;
    }
    lock.lock();
    c->Done = true;
    if (c->Given) {
      CloseAll(*c);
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
  CloseAll(c);
}

}  // namespace

int CopyThreadsFor(int asked) {
  if (asked >= 0) return std::min(asked, 64);
  // On ext4 a new unnamed file and its naming both change the file
  // system's list of files without a name, where the threads and the run
  // take turns: measured, one or two threads copy a tree of small files a
  // fifth to two fifths faster than none, four or more no faster, at far
  // more processor time.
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
}

TargetDirectory::~TargetDirectory() {
  if (Fd >= 0) close(Fd);
}

bool PlanCopy(CopyPipeline& p, const std::string& source, const std::string& targetDir,
              uint64_t size, time_t date, std::string attrValue, std::string part,
              std::shared_ptr<const TargetDirectory> target) {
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
  CloseAll(c);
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
  p.DoneCv.wait(lock, [&] {
    return p.Workers.empty() ||
           std::all_of(p.Planned.begin(), p.Planned.end(), [](const auto& c) { return c->Done; });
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

void DoCopyAhead(CopyAhead& c, HeldTarget& dir) {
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
      moved == c.SourceSt.st_size && fstat(src, &after) == 0 && SameSourceStatus(after, c.SourceSt);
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
}

}  // namespace

bool SameSourceStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace zeltra
