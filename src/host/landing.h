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

struct Landing {
  bool On = false;
  // StaleHostTime, found on the run's thread: the time zone is its own.
  time_t Stale = 0;
  size_t MaxFiles = 2048;
  // A named file whose descriptor is this number or higher hands its batch
  // on at once: the kernel gives the lowest free number, so a high one says
  // that the process runs short of descriptors, and the batches hold most.
  int FdCeiling = INT_MAX;
  uint64_t MaxBytes = uint64_t{128} << 20;
  std::vector<std::pair<dev_t, SyncKind>> Kinds;
  // A descriptor on each file system to be synced whole at the end, with
  // the drive it is reported under.
  struct Disk {
    dev_t Dev = 0;
    int Fd = -1;
    uint8_t Drive = 0;
  };
  std::vector<Disk> Disks;
  // Directories made or changed on file systems synced file by file.
  std::vector<std::pair<std::string, uint8_t>> ChangedDirs;
  std::unordered_set<std::string> ChangedDirSet;
  LandingBatch Filling;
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
  std::unordered_map<Key, time_t, KeyHash> Dates;
  std::vector<Key> InFlight;  // the keys of the batch handed to the thread

  // The syncing thread and what it shares with the caller.
  std::thread Worker;
  std::mutex Mutex;
  std::condition_variable Cv;
  LandingBatch Handed;
  bool HandedFull = false;
  bool Stop = false;
  std::vector<uint8_t> FailedDrives;
  // The change times of landing files that the run itself changed after
  // their naming; and the host paths of those that someone else changed.
  std::unordered_map<Key, struct timespec, KeyHash> OwnCtimes;
  // Landing files that the run itself replaces or removes: their names go
  // to the run's later copies, or nowhere, as the run decided.
  std::unordered_set<Key, KeyHash> OwnRemovals;
  std::vector<std::string> ChangedFiles;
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
  if (l.Dates.empty()) return mtime;
  const auto it = l.Dates.find({static_cast<dev_t>(dev), static_cast<ino_t>(ino)});
  return it == l.Dates.end() ? mtime : it->second;
}
// Ends the thread after landing what is left.
void StopLanding(Landing& l);

}  // namespace zeltra
