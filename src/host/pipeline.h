// Copies done ahead: how a copy moves from the scan to its name.
//
// The scan and the copy engine run one file after another and make every
// DOS call themselves. Below them, the scan's hint (ExpectCopies) tells the
// services that the files its search finds from there on, whose names the
// destination lacks, are copied there without a question. The host then
// plans those copies, in the search's order, within a window of files,
// bytes and descriptors; a small pool of threads does their kernel work
// ahead: it opens the source, makes an unnamed file in the destination
// directory, moves the data into it and gives it the source's permission
// bits, and the date and attribute store that the engine will most likely
// ask for. It keeps the source open, and a small source's data in memory. Such a file is nobody's:
// no name leads to it, and the kernel frees it when its descriptor closes (a kill, an Esc, a copy
// the engine never asks for).
//
// When the engine opens the source, the host takes the copy made ahead of
// it (TakeCopy) if a fresh look at the source shows what the work ahead
// saw (its device, inode, size, times and permission bits): the source
// open already serves the engine's open, and its data in memory the reads.
// When the engine then creates the target, the file made ahead stands in
// for the one Create would make if the target's directory is still the one
// the work saw (device and inode): its writes and transfers over the data
// already there are counted without moving it again, a date or attribute
// value asked for that it has already is not written again, and it takes
// its name at the engine's close, in the run's order, as every created file
// does.
// Anything else (another target, a source changed from outside, a file
// system without unnamed files) gives the work ahead up and the engine's
// calls are served as they always are.
//
// In a walk that asks no question (ExpectWalk), a copy of a new file also
// takes its name as soon as its work is done, where the name is free: the
// worker links the unnamed file under the name the engine's create will
// give it (landahead.h). The run does not see that name until the engine's
// close claims the copy; a copy the run passes or gives up, and every one
// it never reaches, loses its name again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dos/rules/names.h"
#include "host/landahead.h"

namespace zeltra {

struct PendingName;

// The directory that copies are planned into, as the engine's first create
// there opened and checked it (commit.h): the workers make their files
// through it alone, and only while the kernel shows it where it was
// checked (Real).
struct TargetDirectory {
  int Fd = -1;
  std::string Real;
  TargetDirectory(int fd, std::string real) : Fd(fd), Real(std::move(real)) {}
  TargetDirectory(const TargetDirectory&) = delete;
  TargetDirectory& operator=(const TargetDirectory&) = delete;
  ~TargetDirectory();
};

// A copy planned ahead, and what its work found.
struct CopyAhead {
  // Planned.
  std::string Source;     // host path of the source
  std::string TargetDir;  // host directory where its target will be made
  // Its descriptor, checked; where none is given (tests of the pool alone),
  // the worker opens TargetDir.
  std::shared_ptr<const TargetDirectory> Target;
  uint64_t Size = 0;  // the source's size when it was planned
  // What the engine's calls will most likely give the copy, which the work
  // ahead gives it already (so that those calls find it done): its date
  // (0 for none), and the value of its attribute store (empty for none).
  time_t Date = 0;
  std::string AttrValue;
  // Where the file system has no unnamed files: the name of the part
  // (commit.h) that the work makes instead, held locked until it is named.
  std::string Part;
  int PartDirFd = -1;  // its directory, through which it is removed if given up
  // The name the work gives the copy as soon as it is made (landahead.h),
  // a free one of TargetDir; empty where it takes its name at the engine's
  // close. RealDate: the date of a copy dated the oldest date until it is
  // on the disk, kept beside it for other runs (landing.h).
  std::string Name;
  time_t RealDate = 0;
  // Done by a worker (under the pipeline's lock once Done is set).
  bool Begun = false;  // of a directory ahead: its worker took it up
  bool Done = false;
  bool Ok = false;
  bool Given = false;  // given up: the worker closes what it made
  int Fd = -1;         // the unnamed file, holding the source's data
  // The source, still open, and its whole data where it is small: the
  // engine's open and reads of it are served from here.
  int SourceFd = -1;
  std::vector<uint8_t> Data;
  bool DataWhole = false;
  struct stat SourceSt {};
  struct stat DirSt {};
  struct stat Made {};  // the unnamed file as the work left it
  uint64_t Bytes = 0;   // the data moved into it, from its start
  uint64_t Room = 0;    // the room it takes on the disk
  bool DateSet = false;
  bool AttrSet = false;
  bool FullDisk = false;  // the work found no room for the file
  // Named by the work: the name leads to the file (Made is its status
  // after the naming), hidden from the run until the engine's close claims
  // it; until then it is taken back wherever the copy is given up.
  bool Landed = false;

  CopyAhead() = default;
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;
  // Closes what is still open.
  ~CopyAhead();
};

// A directory of the walk ahead of the run (ExpectWalk, ExpectSearches):
// one worker makes its destination where the run will make it, and copies
// and names every new file of it, one after another in the walk's order.
// Its copies keep no descriptor once named: the run opens the source and
// the named file again when it reaches each.
struct DirectoryAhead {
  // Planned on the run's thread.
  std::vector<uint32_t> Key;                      // its place in the walk (FilesBefore)
  std::string Source;                             // host directory
  std::string DestParent;                         // host directory that holds the destination
  std::string DestName;                           // the destination's host name there
  std::shared_ptr<const TargetDirectory> Parent;  // DestParent, checked
  bool DestExists = false;                        // else made ahead, with Mode less the umask
  mode_t Mode = 0777;
  // The lengths of its DOS paths, without the final backslash: a path
  // beyond the limit is skipped by the walk.
  size_t SourceDosLength = 0;
  size_t DestDosLength = 0;
  PaddedName Pattern{};
  time_t Stale = 0;   // the oldest date, where copies land dated so first
  bool Store = true;  // copies get an attribute store
  bool KeepsAttributes = false;
  // Its worker's, under the pipeline's lock once published.
  bool Started = false;
  bool Listed = false;  // Copies and ByName are there
  // Passed by the run: no more copies are made, and those made lose their
  // names.
  bool Given = false;
  std::string DestHost;  // DestParent/DestName
  std::shared_ptr<const TargetDirectory> Dest;
  std::vector<std::shared_ptr<CopyAhead>> Copies;  // in the walk's order
  std::unordered_map<std::string, size_t> ByName;  // by the source's host name
  // The run has reached the copies below RunAt: none of them is made any
  // more. Those below Cursor are passed or claimed.
  size_t RunAt = 0;
  size_t Cursor = 0;
};

// Whether the walk reaches the files of the directory at place A before
// those of B: a directory's own files come after its subdirectories'.
bool FilesBefore(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

struct CopyPipeline {
  // The window.
  size_t MaxFiles = 64;
  uint64_t MaxBytes = uint64_t{64} << 20;
  // A file larger than this is copied by the engine alone.
  uint64_t MaxFileBytes = uint64_t{8} << 20;
  // A source up to this size is kept in memory whole as it is copied.
  static constexpr uint64_t KeptData = 64 << 10;

  std::mutex Mutex;
  std::condition_variable WorkCv;                  // workers wait for planned copies
  std::condition_variable DoneCv;                  // the engine waits for a copy to be done
  std::deque<std::shared_ptr<CopyAhead>> Planned;  // in the run's order
  size_t NextToStart = 0;                          // index into Planned
  uint64_t PlannedBytes = 0;
  // The room on the disk that copies made ahead take and the engine has not
  // reached yet: the free room the disk shows is that much smaller than the
  // engine's run would find.
  uint64_t BytesAhead = 0;
  // A copy ahead found the disk full: no more are made, since one made out
  // of turn could take the room that the engine's run gives an earlier file.
  bool NoRoom = false;
  bool Stop = false;
  // Who waits, so that a wake-up is asked for only where someone sleeps.
  int IdleWorkers = 0;
  bool EngineWaits = false;
  // The pool's size, and whether it was started with it (at the first
  // announced copies: a run that copies nothing starts no thread).
  int Threads = 0;
  bool Started = false;
  std::vector<std::thread> Workers;
  // The names that copies landed ahead hold, hidden from the run.
  NamesAhead Names;
  // Directories ahead, in the walk's order, and by source; the window of
  // their copies named and not reached yet.
  std::deque<std::shared_ptr<DirectoryAhead>> Directories;
  std::unordered_map<std::string, std::shared_ptr<DirectoryAhead>> DirectoryOf;
  size_t MaxDirectories = 512;
  size_t MaxLanded = 4096;
  uint64_t MaxLandedBytes = uint64_t{256} << 20;
  size_t Landed = 0;
  uint64_t LandedBytes = 0;
  int WaitingForRoom = 0;

  CopyPipeline() = default;
  CopyPipeline(const CopyPipeline&) = delete;
  CopyPipeline& operator=(const CopyPipeline&) = delete;
  // Stops the workers and gives up what they made.
  ~CopyPipeline();
};

// The pool's size for Asked threads: -1 for one chosen from the processors
// (none on a single one).
int CopyThreadsFor(int asked);
// Starts Threads workers (none for 0) and sizes the window by the process's
// limit of open descriptors.
void StartPipeline(CopyPipeline& p, int threads);
// The same with P.Threads, once: later calls change nothing.
void StartPipelineOnce(CopyPipeline& p);
// Gives the work ahead up and ends the workers.
void StopPipeline(CopyPipeline& p);
// Plans a copy of Source into TargetDir, dated Date (0: left as made) with
// the attribute store AttrValue (empty: none); false when the window is full.
bool PlanCopy(CopyPipeline& p, const std::string& source, const std::string& targetDir,
              uint64_t size, time_t date = 0, std::string attrValue = {}, std::string part = {},
              std::shared_ptr<const TargetDirectory> target = {}, std::string name = {},
              time_t realDate = 0);
// Whether the part Name of host directory Dir is one that a copy planned
// ahead makes.
bool IsPartAhead(CopyPipeline& p, const std::string& dir, const std::string& name);
// Whether Source into TargetDir is planned.
bool IsPlanned(CopyPipeline& p, const std::string& source, const std::string& targetDir);
// The copy of Source into TargetDir done ahead, once its work is finished;
// the copies planned before it are given up. Null when it was not planned.
// The caller owns the descriptor of one that is Ok, and the bytes ahead
// count its Bytes until the caller says they are reached (Reached).
std::shared_ptr<CopyAhead> TakeCopy(CopyPipeline& p, const std::string& source,
                                    const std::string& targetDir);
// Gives a copy that was taken back up: its files are closed, and a name it
// took ahead is taken back.
void GiveUp(CopyPipeline& p, CopyAhead& c);
// Whether the copy landed ahead is still as the work left it: its name
// leads to its file, which nobody changed since.
bool LandedAsMade(const CopyAhead& c);
// Claims for the run the copy landed ahead whose file the engine created
// as Fd (status Made as the work left it), named as P says: closes Fd (unless Kept is given; *Kept
// then says that it stays open for the caller), and gives the status of the directory in DirNow. 0,
// or an errno with Changed saying what happened to the name (someone else replaced or removed it);
// the copy then failed.
int ClaimLanded(int fd, const PendingName& p, const struct stat& made, NamesAhead& names,
                std::optional<struct stat>& dirNow, bool* kept, std::string& changed);
// The engine reached Bytes of the data written ahead.
void Reached(CopyPipeline& p, uint64_t bytes);
// Gives every planned copy up.
void GiveUpAll(CopyPipeline& p);
// A write found the disk full: every copy ahead is given up, and no more
// are made. Whether that gave room back.
bool GiveRoomBack(CopyPipeline& p);
uint64_t BytesAhead(CopyPipeline& p);
// The sizes of the copies planned, done or not.
uint64_t PlannedBytes(CopyPipeline& p);
// For tests: returns once every planned copy is done, and every directory
// ahead is done or waits for room.
void WaitForWork(CopyPipeline& p);

// Plans the directory ahead D, whose place in the walk follows those planned
// before it; false when the window of directories is full.
bool PlanDirectory(CopyPipeline& p, std::shared_ptr<DirectoryAhead> d);
// The directory ahead whose source is the host directory Source, or null.
std::shared_ptr<DirectoryAhead> DirectoryFor(CopyPipeline& p, const std::string& source);
// The run reaches the source Name of the directory ahead of Source: its
// copy once its worker is done with it, where it landed; those before it
// that landed are taken back. Null where there is none: not planned, or
// the run got there before the worker (which then makes it no more).
std::shared_ptr<CopyAhead> ReachCopy(CopyPipeline& p, const std::string& source,
                                     const std::string& name);
// The walk is at the files of the directory at place Key: every directory
// ahead whose files come before is passed.
void PassDirectoriesBefore(CopyPipeline& p, const std::vector<uint32_t>& key);
// Every directory ahead is passed.
void GiveUpDirectories(CopyPipeline& p);
// The run makes the directory Name of host directory Parent: a directory
// ahead whose worker has not made it yet is passed.
void ReachDirectory(CopyPipeline& p, const std::string& parent, const std::string& name);
// Whether the copy landed ahead of a directory is still as its worker left
// it: its name leads to the file, which nobody changed since.
bool LandedNameAsMade(const CopyAhead& c);

// Whether two statuses show the same file, unchanged: its device, inode,
// size, data time and change time.
bool SameFileStatus(const struct stat& a, const struct stat& b);

// Whether a file of status St takes less room than its size: it may have
// holes, which a copy of it keeps.
bool MayHaveHoles(const struct stat& st);
// The next stretch of data [Data, DataEnd) of the open file Fd at or after
// At, below End: false when only a hole follows. A file system that cannot
// tell its holes shows data to the end.
bool NextData(int fd, uint64_t at, uint64_t end, uint64_t& data, uint64_t& dataEnd);

}  // namespace zeltra
