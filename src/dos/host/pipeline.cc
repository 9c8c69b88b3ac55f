// The pool that does copies' kernel work ahead of the engine, and its window.
#include "dos/host/pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "dos/host/statpool.h"

namespace zeltra {
namespace {

constexpr unsigned MostThreads = 2;

// Moves the whole source into the file: shared where the file system can,
// else in the kernel, else through a buffer. The bytes moved, or -1.
int64_t MoveAll(int from, int to, uint64_t size) {
  if (size == 0) return 0;
  if (ioctl(to, FICLONE, from) == 0) return static_cast<int64_t>(size);
  uint64_t done = 0;
  bool kernel = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel) {
      const ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
      if (n > 0) {
        done += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return static_cast<int64_t>(done);
      if (errno == EINTR) continue;
      kernel = false;
      buffer.resize(size_t{64} << 10);
    }
    const ssize_t got = pread(from, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return static_cast<int64_t>(done);
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = pwrite(to, buffer.data() + put, static_cast<size_t>(got - put),
                               static_cast<off_t>(done) + put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      put += n;
    }
    done += static_cast<uint64_t>(got);
  }
}

void Work(CopyPipeline& p) {
  // Signals are the main thread's: its key wait returns early for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(p.Mutex);
  for (;;) {
    p.WorkCv.wait(lock, [&] { return p.Stop || p.NextToStart < p.Planned.size(); });
    if (p.Stop) return;
    const std::shared_ptr<CopyAhead> c = p.Planned[p.NextToStart++];
    lock.unlock();
    DoCopyAhead(*c);
    lock.lock();
    c->Done = true;
    if (c->Given) {
      if (c->Fd >= 0) close(c->Fd);
      c->Fd = -1;
    } else if (c->Ok) {
      p.BytesAhead += c->Bytes;
    }
    p.DoneCv.notify_all();
  }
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
  if (c.Fd >= 0) {
    close(c.Fd);
    c.Fd = -1;
    if (c.Ok) p.BytesAhead -= std::min(p.BytesAhead, c.Bytes);
  }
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
    // Each copy done ahead holds one descriptor, and two more while its
    // worker has the source and the directory open; a sixteenth of the
    // limit, which the landing's batches leave to the rest of the program.
    const rlim_t share = lim.rlim_cur / 16;
    const rlim_t busy = 2 * static_cast<rlim_t>(threads);
    p.MaxFiles = std::min<size_t>(p.MaxFiles, share > busy ? static_cast<size_t>(share - busy) : 0);
  }
  if (p.MaxFiles == 0) return;
  for (int i = 0; i < threads; ++i) p.Workers.emplace_back([&p] { Work(p); });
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

bool PlanCopy(CopyPipeline& p, const std::string& source, const std::string& targetDir,
              uint64_t size) {
  if (p.Workers.empty() || size > p.MaxFileBytes) return true;  // not for the pool
  {
    std::lock_guard<std::mutex> lock(p.Mutex);
    if (p.Planned.size() >= p.MaxFiles) return false;
    if (!p.Planned.empty() && p.PlannedBytes + size > p.MaxBytes) return false;
    auto c = std::make_shared<CopyAhead>();
    c->Source = source;
    c->TargetDir = targetDir;
    c->Size = size;
    p.Planned.push_back(std::move(c));
    p.PlannedBytes += size;
  }
  p.WorkCv.notify_one();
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
  const std::shared_ptr<CopyAhead> c = p.Planned.front();
  const bool started = p.NextToStart > 0;
  DropFront(p);
  if (!started) return nullptr;  // the engine does it as soon as a worker would
  p.DoneCv.wait(lock, [&] { return c->Done; });
  // From here on the engine's own writes would have used the room.
  if (c->Ok) p.BytesAhead -= std::min(p.BytesAhead, c->Bytes);
  return c;
}

void GiveUp(CopyPipeline& p, CopyAhead& c) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  if (c.Fd >= 0) close(c.Fd);
  c.Fd = -1;
}

void GiveUpAll(CopyPipeline& p) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  while (!p.Planned.empty()) {
    GiveUpLocked(p, *p.Planned.front());
    DropFront(p);
  }
}

void WaitForWork(CopyPipeline& p) {
  std::unique_lock<std::mutex> lock(p.Mutex);
  p.DoneCv.wait(lock, [&] {
    return p.Workers.empty() ||
           std::all_of(p.Planned.begin(), p.Planned.end(), [](const auto& c) { return c->Done; });
  });
}

CopyPipeline::~CopyPipeline() { StopPipeline(*this); }

uint64_t BytesAhead(CopyPipeline& p) {
  std::lock_guard<std::mutex> lock(p.Mutex);
  return p.BytesAhead;
}

void DoCopyAhead(CopyAhead& c) {
  c.Ok = false;
  const int src = open(c.Source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (src < 0) return;
  struct stat after {};
  if (fstat(src, &c.SourceSt) != 0 || !S_ISREG(c.SourceSt.st_mode)) {
    close(src);
    return;
  }
  const int dir = open(c.TargetDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0 && fstat(dir, &c.DirSt) == 0) {
    // The owner may write until the copy's attributes are set, as for every
    // new file that a copy makes.
    const mode_t mode = (c.SourceSt.st_mode & 0777) | S_IWUSR;
    c.Fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  }
  if (dir >= 0) close(dir);
  if (c.Fd >= 0) {
    const int64_t moved = MoveAll(src, c.Fd, static_cast<uint64_t>(c.SourceSt.st_size));
    // A source that changed while it was read is left to the engine.
    c.Ok = moved == c.SourceSt.st_size && fstat(src, &after) == 0 &&
           SameSourceStatus(after, c.SourceSt);
    c.Bytes = moved > 0 ? static_cast<uint64_t>(moved) : 0;
    if (!c.Ok) {
      close(c.Fd);
      c.Fd = -1;
    }
  }
  close(src);
}

bool SameSourceStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace zeltra
