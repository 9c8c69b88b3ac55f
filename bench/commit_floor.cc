// The least a copy of many small files can cost on this machine, by the way
// each file takes its name: copies every regular file below SRC into DST
// (directories made as needed) with nothing but the calls that way needs.
//
//   commit_floor inplace|unnamed|unnamed-attr SRC DST
//
// inplace       creates the file under its name and writes it there, as cp
//               does: a copy killed halfway leaves half a file under it.
// unnamed       writes an unnamed file (O_TMPFILE) in the directory and
//               links it under its name when it is whole.
// unnamed-attr  the same, with the DOS attribute store written on the
//               unnamed file before the link, as a copy keeps attributes.
// stale         unnamed, dated 1980-01-01 and linked at once; each batch of
//               2,048 files or 128 MiB is made durable with one syncfs on
//               a thread of its own while the next is written, and only
//               then does each of its files get its real date.
// staged        unnamed and dated, and kept open unnamed until its batch
//               is made durable the same way; then the batch's files take
//               their names in order.
// ordered       unnamed-attr made on 4 threads, 64 files ahead at most,
//               and linked in the tree's order by the walking thread, as
//               copies made ahead land in a run's order: the least that a
//               run whose files take their names one after another costs.
//
// Both durable ways sync once more at the end, for the last dates or names
// and the directories. Neither starts each file's write-out as it is
// written (sync_file_range): on an ext4 virtual disk here that made the
// copy of 100,000 small files 1.7 times slower, thousands of small writes
// where the batch's sync writes them out together.
//
// Each way opens the source, reads it, writes it, sets its modification
// time and closes both, relative to open directories, without a check of
// anything: what remains of a program's time beside this is its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Way { InPlace, Unnamed, UnnamedWithAttributes, Stale, Staged, Ordered };

// A file of the batch: its descriptor, the directory it is named in and its
// name (staged), and its real date (stale).
struct Batched {
  int Fd = -1;
  int Dir = -1;
  std::string Name;
  struct timespec Time {};
};
std::vector<Batched> batch;
constexpr size_t BatchFiles = 2048;
constexpr off_t BatchBytes = off_t{128} << 20;
off_t batchBytes = 0;

std::vector<char> buffer(1 << 16);
// A process without the right to link a descriptor goes through /proc.
bool noEmptyPathLink = false;

bool LinkUnnamed(int fd, int dir, const char* name) {
  if (!noEmptyPathLink) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    noEmptyPathLink = true;
  }
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

bool LinkUnnamed(int fd, int dir, const char* name);

// The batch handed to the syncing thread, which makes it durable while the
// next batch is copied: one batch at most waits for it.
std::mutex handMutex;
std::condition_variable handCv;
std::vector<Batched> handed;
bool handedFull = false;
bool stopping = false;
bool syncFailed = false;

bool Finish(Way way, std::vector<Batched>& files) {
  bool ok = true;
  if (!files.empty() && syncfs(files.front().Fd) != 0) ok = false;
  for (Batched& b : files) {
    if (way == Way::Stale) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, b.Time};
      ok = futimens(b.Fd, times) == 0 && ok;
    } else {
      ok = LinkUnnamed(b.Fd, b.Dir, b.Name.c_str()) && ok;
      close(b.Dir);
    }
    close(b.Fd);
  }
  files.clear();
  return ok;
}

void SyncLoop(Way way) {
  std::unique_lock lock(handMutex);
  for (;;) {
    handCv.wait(lock, [] { return handedFull || stopping; });
    if (!handedFull) return;
    std::vector<Batched> files = std::move(handed);
    lock.unlock();
    const bool ok = Finish(way, files);
    lock.lock();
    if (!ok) syncFailed = true;
    handedFull = false;
    handCv.notify_all();
  }
}

bool FlushBatch(Way way) {
  std::unique_lock lock(handMutex);
  handCv.wait(lock, [] { return !handedFull; });
  handed = std::move(batch);
  batch.clear();
  batchBytes = 0;
  handedFull = true;
  handCv.notify_all();
  return !syncFailed;
}

bool CopyOne(Way way, int srcDir, int dstDir, const char* name) {
  const int in = openat(srcDir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0) {
    close(in);
    return false;
  }
  const int out = way == Way::InPlace
                      ? openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                      : openat(dstDir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  for (off_t at = 0; ok && at < st.st_size;) {
    const ssize_t n = pread(in, buffer.data(), buffer.size(), at);
    if (n <= 0) break;
    ok = pwrite(out, buffer.data(), static_cast<size_t>(n), at) == n;
    at += n;
  }
  if (way == Way::Stale || way == Way::Staged) {
    // 1980-01-01 00:00 local, near enough for a floor.
    const struct timespec stale[2] = {{0, UTIME_OMIT}, {315532800, 0}};
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ok = ok && futimens(out, way == Way::Stale ? stale : times) == 0;
    if (ok && way == Way::Stale) ok = LinkUnnamed(out, dstDir, name);
    if (!ok) {
      if (out >= 0) close(out);
      close(in);
      return false;
    }
    batch.push_back({out, way == Way::Staged ? dup(dstDir) : -1, name, st.st_mtim});
    batchBytes += st.st_size;
    close(in);
    if (batch.size() >= BatchFiles || batchBytes >= BatchBytes) return FlushBatch(way);
    return true;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ok = ok && futimens(out, times) == 0;
  if (ok && way == Way::UnnamedWithAttributes) {
    ok = fsetxattr(out, "user.DOSATTRIB", "0x20", 4, 0) == 0;
  }
  if (ok && way != Way::InPlace) ok = LinkUnnamed(out, dstDir, name);
  if (out >= 0) close(out);
  close(in);
  return ok;
}

// A copy made on a thread of its own, named by the walk in its turn.
struct Ahead {
  int SrcDir = -1;
  int DstDir = -1;
  std::string Name;
  int Fd = -1;
  bool Done = false;
  bool Ok = false;
};
constexpr size_t AheadFiles = 64;
constexpr int AheadThreads = 4;
std::mutex aheadMutex;
std::condition_variable aheadCv;
std::vector<Ahead*> aheadQueue;  // in the walk's order
size_t aheadNext = 0;            // the first not yet started
bool aheadStop = false;

void MakeAhead(Ahead& a, std::vector<char>& buf) {
  const int in = openat(a.SrcDir, a.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  a.Fd = openat(a.DstDir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
  bool ok = in >= 0 && a.Fd >= 0 && fstat(in, &st) == 0;
  for (off_t at = 0; ok && at < st.st_size;) {
    const ssize_t n = pread(in, buf.data(), buf.size(), at);
    if (n <= 0) break;
    ok = pwrite(a.Fd, buf.data(), static_cast<size_t>(n), at) == n;
    at += n;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ok = ok && futimens(a.Fd, times) == 0 && fsetxattr(a.Fd, "user.DOSATTRIB", "0x20", 4, 0) == 0;
  if (in >= 0) close(in);
  a.Ok = ok;
}

void AheadLoop() {
  std::vector<char> buf(1 << 16);
  std::unique_lock lock(aheadMutex);
  for (;;) {
    aheadCv.wait(lock, [] { return aheadStop || aheadNext < aheadQueue.size(); });
    if (aheadNext >= aheadQueue.size()) return;
    Ahead* a = aheadQueue[aheadNext++];
    lock.unlock();
    MakeAhead(*a, buf);
    lock.lock();
    a->Done = true;
    aheadCv.notify_all();
  }
}

// Names the oldest copy made ahead once it is done.
bool NameOldest() {
  Ahead* a = nullptr;
  {
    std::unique_lock lock(aheadMutex);
    aheadCv.wait(lock, [] { return aheadQueue.front()->Done; });
    a = aheadQueue.front();
    aheadQueue.erase(aheadQueue.begin());
    --aheadNext;
  }
  const bool ok = a->Ok && LinkUnnamed(a->Fd, a->DstDir, a->Name.c_str());
  if (a->Fd >= 0) close(a->Fd);
  close(a->SrcDir);
  close(a->DstDir);
  delete a;
  return ok;
}

bool CopyAheadInOrder(int srcDir, int dstDir, const char* name) {
  bool ok = true;
  if (aheadQueue.size() >= AheadFiles) ok = NameOldest();
  std::lock_guard lock(aheadMutex);
  aheadQueue.push_back(new Ahead{dup(srcDir), dup(dstDir), name});
  aheadCv.notify_one();
  return ok;
}

bool CopyTree(Way way, const std::string& src, const std::string& dst) {
  if (mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const int srcDir = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int dstDir = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = srcDir >= 0 ? fdopendir(dup(srcDir)) : nullptr;
  bool ok = dir != nullptr && dstDir >= 0;
  while (ok) {
    const dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (e->d_type == DT_DIR) {
      ok = CopyTree(way, src + "/" + e->d_name, dst + "/" + e->d_name);
    } else if (e->d_type == DT_REG) {
      ok = way == Way::Ordered ? CopyAheadInOrder(srcDir, dstDir, e->d_name)
                               : CopyOne(way, srcDir, dstDir, e->d_name);
      if (!ok) std::perror(e->d_name);
    }
  }
  if (dir != nullptr) closedir(dir);
  if (srcDir >= 0) close(srcDir);
  if (dstDir >= 0) close(dstDir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: commit_floor inplace|unnamed|unnamed-attr|stale|staged|ordered SRC DST\n");
    return 2;
  }
  const std::string mode = argv[1];
  Way way;
  if (mode == "inplace") {
    way = Way::InPlace;
  } else if (mode == "unnamed") {
    way = Way::Unnamed;
  } else if (mode == "unnamed-attr") {
    way = Way::UnnamedWithAttributes;
  } else if (mode == "stale") {
    way = Way::Stale;
  } else if (mode == "staged") {
    way = Way::Staged;
  } else if (mode == "ordered") {
    way = Way::Ordered;
  } else {
    std::fprintf(stderr, "commit_floor: no way called %s\n", argv[1]);
    return 2;
  }
  // Two batches of descriptors are open at once.
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::thread syncer;
  if (way == Way::Stale || way == Way::Staged) syncer = std::thread(SyncLoop, way);
  std::vector<std::thread> makers;
  if (way == Way::Ordered) {
    for (int i = 0; i < AheadThreads; ++i) makers.emplace_back(AheadLoop);
  }
  bool ok = CopyTree(way, argv[2], argv[3]);
  if (way == Way::Ordered) {
    while (!aheadQueue.empty()) ok = NameOldest() && ok;
    {
      std::lock_guard lock(aheadMutex);
      aheadStop = true;
      aheadCv.notify_all();
    }
    for (std::thread& t : makers) t.join();
  }
  if (way == Way::Stale || way == Way::Staged) {
    const int dst = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = FlushBatch(way) && ok;
    {
      std::lock_guard lock(handMutex);
      stopping = true;
      handCv.notify_all();
    }
    syncer.join();
    ok = !syncFailed && ok;
    ok = dst >= 0 && syncfs(dst) == 0 && ok;
    if (dst >= 0) close(dst);
  }
  return ok ? 0 : 1;
}
