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
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltra {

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
  // Done by a worker (under the pipeline's lock once Done is set).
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

  CopyAhead() = default;
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;
  // Closes what is still open.
  ~CopyAhead();
};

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
              std::shared_ptr<const TargetDirectory> target = {});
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
// Gives a copy that was taken back up: its files are closed.
void GiveUp(CopyPipeline& p, CopyAhead& c);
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
// For tests: returns once every planned copy is done.
void WaitForWork(CopyPipeline& p);

// Whether two statuses of a source show the same file, unchanged.
bool SameSourceStatus(const struct stat& a, const struct stat& b);

// Whether a file of status St takes less room than its size: it may have
// holes, which a copy of it keeps.
bool MayHaveHoles(const struct stat& st);
// The next stretch of data [Data, DataEnd) of the open file Fd at or after
// At, below End: false when only a hole follows. A file system that cannot
// tell its holes shows data to the end.
bool NextData(int fd, uint64_t at, uint64_t end, uint64_t& data, uint64_t& dataEnd);

}  // namespace zeltra
