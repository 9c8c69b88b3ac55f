// How a copy lands on the disk, and not only in the kernel's cache.
//
// A file that takes its name while its data may still be only in memory
// carries the oldest date DOS shows (1980-01-01 00:00) until its data is on
// the disk, so that a power cut can never leave a file whose date says it
// is up to date while its content is short or empty: a later run takes
// such a file for older than its source and copies it again. The named
// files gather in batches; a batch is made durable on a thread of its own
// while the next one is written (one syncfs per file system, or an fsync
// per file on a network share, whose sync is a request per file), and only
// then does each of its files get its real date. Until then the services
// show each file with the date it will have (ShownTime), so that the run
// sees what a later one will.
//
// A file system that keeps nothing over a power cut (tmpfs) lands files as
// they are; so does every file system when landing is off (ZELTRA_SYNC=0).
// FinishLanding puts the last batch, the dates and every directory made or
// changed on the disk and tells the drives where that failed.
//
// A file gets its real date only while it is still what the run landed:
// the same size, the oldest date and the change time the naming (or the
// run's own later change, NoteOwnChange) left. One that someone else wrote
// to, replaced or removed meanwhile keeps what they left, and the run is
// told (TakeChangedBeforeLanding).
// Until its date is set, a landing file holds its real date in an extended
// attribute (PendingDateXattrName) and a lock: another run that finds a
// file at the oldest date, locked, reads its real date there
// (PendingDateElsewhere) and never takes it for older than it is; a file
// left so by a run that is gone is older, as after a power cut.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zeltra {

// What a file system needs so that what was written to it survives a
// power cut.
enum class SyncKind : uint8_t {
  Nothing,    // it keeps nothing anyway (tmpfs, ramfs)
  WholeDisk,  // one syncfs puts all of it on the disk
  EachFile,   // every file and directory on its own (network shares, FUSE)
};

// A named file waiting for its batch to reach the disk.
struct LandingFile {
  int Fd = -1;  // its own descriptor, closed when it has landed
  dev_t Dev = 0;
  ino_t Ino = 0;
  struct timespec Time {};  // the date it gets then
  uint8_t Drive = 0;        // 1 = A
  SyncKind Kind = SyncKind::WholeDisk;
  // As the naming left it, and where.
  off_t Size = 0;
  struct timespec Ctime {};
  std::string Host;
};

struct LandingBatch {
  std::vector<LandingFile> Files;
  uint64_t Bytes = 0;
};

// The landing of one run's copies: the batch being filled, the one handed
// to the syncing thread, the dates the services show meanwhile. Its state
// is its own; the functions below are the only ones that touch it.
class Landing {
 public:
  Landing() = default;
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  // Whether copies land before they are dated (StartLanding).
  bool On() const { return on_; }
  // Whether some copy named by the run has not landed yet.
  bool Waiting() const { return !dates_.empty(); }

  friend int NoteOwnChange(Landing& l, dev_t dev, ino_t ino,
                           const std::function<bool(struct stat&)>& look,
                           const std::function<int(bool& touched)>& change);
  friend void NoteOwnRemoval(Landing& l, dev_t dev, ino_t ino);
  friend std::vector<std::string> TakeChangedBeforeLanding(Landing& l);
  friend void StartLanding(Landing& l);
  friend SyncKind KindOf(Landing& l, dev_t dev, int fd, const char* path);
  friend bool AddLanding(Landing& l, const LandingFile& f, uint64_t bytes);
  friend void NoteChangedDirectory(Landing& l, dev_t dev, const std::string& dir, uint8_t drive);
  friend std::vector<uint8_t> FinishLanding(Landing& l);
  friend time_t ShownTime(const Landing& l, uint64_t dev, uint64_t ino, time_t mtime);
  friend void StopLanding(Landing& l);

 private:
  // What landing.cc does with the state beside the functions above.
  friend struct LandingWork;

  bool on_ = false;
  // StaleHostTime, found on the run's thread: the time zone is its own.
  time_t stale_ = 0;
  size_t maxFiles_ = 2048;
  // A named file whose descriptor is this number or higher hands its batch
  // on at once: the kernel gives the lowest free number, so a high one says
  // that the process runs short of descriptors, and the batches hold most.
  int fdCeiling_ = INT_MAX;
  uint64_t maxBytes_ = uint64_t{128} << 20;
  std::vector<std::pair<dev_t, SyncKind>> kinds_;
  // A descriptor on each file system to be synced whole at the end, with
  // the drive it is reported under.
  struct Disk {
    dev_t Dev = 0;
    int Fd = -1;
    uint8_t Drive = 0;
  };
  std::vector<Disk> disks_;
  // Directories made or changed on file systems synced file by file.
  std::vector<std::pair<std::string, uint8_t>> changedDirs_;
  std::unordered_set<std::string> changedDirSet_;
  LandingBatch filling_;
  // The dates that the files of the batches not yet landed will have, by
  // device and inode.
  struct Key {
    dev_t Dev = 0;
    ino_t Ino = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.Ino) * 1000003u ^
                                   static_cast<uint64_t>(k.Dev));
    }
  };
  std::unordered_map<Key, time_t, KeyHash> dates_;
  std::vector<Key> inFlight_;  // the keys of the batch handed to the thread

  // The syncing thread and what it shares with the caller.
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  LandingBatch handed_;
  bool handedFull_ = false;
  bool stop_ = false;
  std::vector<uint8_t> failedDrives_;
  // The change times of landing files that the run itself changed after
  // their naming; and the host paths of those that someone else changed.
  std::unordered_map<Key, struct timespec, KeyHash> ownCtimes_;
  // Landing files that the run itself replaces or removes: their names go
  // to the run's later copies, or nowhere, as the run decided.
  std::unordered_set<Key, KeyHash> ownRemovals_;
  std::vector<std::string> changedFiles_;
};

// Gives the created file open as Fd, about to take its name at the oldest
// date, its real date Time beside it and the lock that shows its run alive.
void KeepPendingDate(int fd, const struct timespec& time);
// The real date of the file at host path Path (Dev, Ino) that another live
// run is landing; false where it is none.
bool PendingDateElsewhere(const std::string& path, uint64_t dev, uint64_t ino, time_t& real);
// Makes Change (0 or an error; Touched set where it changed anything) to
// the file Dev, Ino, which may be landing: its new change time, as Look
// then finds the file (through a descriptor: its path may be too long for
// the host), is what its landing expects.
int NoteOwnChange(Landing& l, dev_t dev, ino_t ino, const std::function<bool(struct stat&)>& look,
                  const std::function<int(bool& touched)>& change);
// Notes, before the run replaces or removes the file Dev, Ino, that it is
// the run's doing where the file is landing.
void NoteOwnRemoval(Landing& l, dev_t dev, ino_t ino);
// The host paths of landing files that someone else changed, replaced or
// removed, each once.
std::vector<std::string> TakeChangedBeforeLanding(Landing& l);

// The date the oldest DOS date stands for on the host, in local time.
time_t StaleHostTime();
// Whether a file of this date can be told from one that has not landed:
// not when the source is itself at the oldest date DOS shows.
bool CanShowStale(time_t hostTime);

// Turns landing on: the thread starts with the first batch. Raises the
// limit of open descriptors as far as it goes and sizes the batches by it,
// leaving the rest of the program its share even under a small limit.
void StartLanding(Landing& l);
// What the file system of Dev, which Fd or Path is on, needs.
SyncKind KindOf(Landing& l, dev_t dev, int fd, const char* path);
// Adds a named file (its own descriptor Fd) to the batch being filled. True
// when an earlier batch landed meanwhile: the files it held now show their
// real dates on the host.
bool AddLanding(Landing& l, const LandingFile& f, uint64_t bytes);
// Notes a directory made or changed on Dev (host path Dir).
void NoteChangedDirectory(Landing& l, dev_t dev, const std::string& dir, uint8_t drive);
// Lands everything and syncs every file system and directory written; the
// drives where something failed, each once. Landing stays on for more.
std::vector<uint8_t> FinishLanding(Landing& l);
// The date a search shows for the entry Dev, Ino whose host date is Mtime.
inline time_t ShownTime(const Landing& l, uint64_t dev, uint64_t ino, time_t mtime) {
  if (l.dates_.empty()) return mtime;
  const auto it = l.dates_.find({static_cast<dev_t>(dev), static_cast<ino_t>(ino)});
  return it == l.dates_.end() ? mtime : it->second;
}
// Ends the thread after landing what is left, and turns landing off.
void StopLanding(Landing& l);

}  // namespace zeltra
