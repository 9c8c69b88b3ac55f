// The facade of the host services: the DOS calls mapped onto the host's
// components (README.md beside this file names them), the open files, the
// copies ahead, what a failure is described by, and the heap budget. Only
// the facade's own sources include it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dos/rules/names.h"
#include "host/commit.h"
#include "host/dircache.h"
#include "host/drive_table.h"
#include "host/entry_attributes.h"
#include "host/host_dos.h"
#include "host/host_path.h"
#include "host/landing.h"
#include "host/path_resolution.h"
#include "host/pipeline.h"
#include "host/searches.h"
#include "host/spellings.h"
#include "host/write_guard.h"

namespace zeltra {

struct HostFile {
  int Fd = -1;
  bool CanRead = false;
  bool CanWrite = false;
  // What a change of the file (its date) answers: 0, or the code of the
  // place it lies in (150, 5); NotKnownYet for a file opened for reading,
  // whose place is looked up only when such a change is asked for.
  static constexpr int NotKnownYet = -1;
  int ChangeCode = NotKnownYet;
  bool TimeSet = false;
  bool WrittenAfterTime = false;
  // The date was kept for the close instead of set: the file lands
  // (landing.h) with the oldest date first.
  bool TimeDeferred = false;
  uint8_t Drive = 0;  // 1 = A; of a file that Create gave
  dev_t Dev = 0;      // the device it lies on
  // Opened with less room than its size: it may have holes.
  bool MayHaveHoles = false;
  struct timespec Time {};
  // The file's position, kept here: DOS has no other way to move it than
  // reading and writing, and the services read and write at it.
  uint64_t Pos = 0;
  // Where a read last found the file's end (a short read of a regular
  // file); NoEndSeen when none did. It answers while the position is there.
  static constexpr uint64_t NoEndSeen = UINT64_MAX;
  uint64_t EndAt = NoEndSeen;
  // Made by Create, and its size as far as this handle wrote it: a transfer
  // that appends to it may leave a hole where the source has one.
  bool Created = false;
  uint64_t Size = 0;
  // Transfers into the file found that the host cannot share data with it,
  // or cannot copy into it inside the kernel: they no longer try.
  bool NoClone = false;
  bool NoCopyRange = false;
  // Made ahead (pipeline.h): the first Ahead bytes of the source are in it
  // already, and writing them again at their place moves nothing.
  uint64_t Ahead = 0;
  // The copy done ahead that serves this handle: a source's reads from its
  // data kept in memory; for a file made ahead, what the work gave it (its
  // date, its attribute store, its status), as long as Untouched says that
  // nothing changed the file since.
  std::shared_ptr<CopyAhead> Work;
  bool Untouched = false;
  bool WorkLeft = false;  // written to beyond the work (WriteBeyondTheWork)
  // Of a source: the copy made ahead for the file it is copied to, which
  // the create of that target takes.
  std::shared_ptr<CopyAhead> ForTarget;
  // A file that Create gave: it takes its name when it is closed.
  bool Pending = false;
  PendingName Name;
};

class HostDos : public DosServices {
 public:
  HostDos(DriveTable drives, std::string commandTail, uint32_t heapTotal);
  ~HostDos() override;

  int DosError() override { return dosError_; }
  void SetDosError(int code) override { dosError_ = code; }
  int IoResult() override;
  void SetIoResult(int code) override { ioResult_ = code; }
  HostFailure DescribeFailure(std::string_view path) override;
  void FindFirst(std::string_view pattern, uint8_t attrMask, DirSearchRecord& rec) override;
  void FindNext(DirSearchRecord& rec) override;
  bool DirectoryIdentity(std::string_view dir, SearchIdentity& id) override;
  void FindFirstFor(SearchUse use, std::string_view pattern, uint8_t attrMask,
                    DirSearchRecord& rec) override;
  void ExpectSearches(const std::vector<std::string>& dirs) override;
  void ExpectCopies(const DirSearchRecord& search, std::string_view destDir) override;
  void ExpectWalk(const WalkPlan& plan) override;
  void FindByHostName(std::string_view dir, std::string_view name,
                      std::vector<HostNameMatch>& found) override;
  void DirectoriesHolding(std::string_view dir, std::vector<SearchIdentity>& found) override;
  uint32_t RoomNeeded(std::string_view source, std::string_view target, uint32_t size) override;
  void FindLeftOut(std::string_view dir, LeftOutEntries& out) override;
  void SetAttributes(std::string_view path, uint8_t attr) override;
  bool TakeAttributeLoss(AttributeLoss& loss) override;
  void SetFileDateTime(FileHandle file, PackedDateTime time) override;
  int32_t FreeSpace(uint8_t drive) override;
  void MakeDirectory(std::string_view path) override;
  void Delete(std::string_view path) override;
  void Rename(std::string_view from, std::string_view to) override;
  FileHandle Open(std::string_view path, uint8_t mode) override;
  FileHandle Create(std::string_view path) override;
  uint16_t Read(FileHandle file, uint8_t* buffer, uint16_t count) override;
  uint16_t Write(FileHandle file, const uint8_t* buffer, uint16_t count) override;
  void Close(FileHandle file) override;
  TransferCount Transfer(FileHandle from, FileHandle to, uint32_t count, uint8_t* buffer,
                         uint16_t bufferSize) override;
  void Abandon(FileHandle file) override;
  int DeviceInformation(int handle) override;
  void SetCtrlBreakChecking(bool) override {}
  uint8_t CurrentDrive() override { return drives_.Current(); }
  bool CurrentDirectory(uint8_t drive, std::string& dir) override;
  std::string CommandTail() override { return commandTail_; }
  uint32_t HeapFree() override { return heapTotal_ - heapUsed_; }
  uint8_t* HeapAllocate(uint32_t size) override;
  void HeapRelease(uint8_t* block, uint32_t size) override;
  std::vector<uint8_t> FinishWrites() override;
  void DecideTarget(std::string_view path, const DirSearchRecord* seen) override;
  std::vector<std::string> TakeCopiesChangedBeforeLanding() override;

  DirCache& Cache() { return cache_; }
  // -1: by the processors.
  void SetReadAheadThreads(int threads) { searches_.SetReadAheadThreads(threads); }
  // For tests: returns when the read-ahead threads have nothing left to read.
  void WaitForReadAhead();
  // For tests: the looks of a source that a store read ahead answered, and
  // a wait until the stores planned are read.
  uint64_t StoresTakenAhead() const { return storesTakenAhead_; }
  void WaitForStoresAhead() { searches_.FinishPool(); }
  void SetCurrentDirectory(int drive, const std::string& dir);
  // Whether copies are put on the disk before their dates say they are up
  // to date (landing.h); off unless turned on.
  void SetDurable(bool on);
  // Threads that copy ahead (pipeline.h): -1 by the processors, 0 none.
  void SetCopyThreads(int threads);
  // For tests: returns once every copy planned ahead is done (and named,
  // where it lands ahead).
  void WaitForCopiesAhead() { WaitForWork(copies_); }
  // Whether names beginning with a full stop are hidden where their
  // attribute store holds nothing; on unless turned off.
  void SetHideDotFiles(bool on) { hideDotFiles_ = on; }

 private:
  bool DriveReadOnly(int drive) const { return drives_.ReadOnly(drive); }
  // The write guard's checks (write_guard.h), the directory held for new
  // files lent where it shows the directory pinned.
  int ChangeCodeAt(std::string_view realDir, std::string_view name) {
    return guard_.ChangeCodeAt(realDir, name);
  }
  int ChangeCodeIn(DirListing& l, const std::string& name = {}, bool link = false) {
    DirRef d;
    return ChangeCodeIn(l, name, link, d);
  }
  int ChangeCodeIn(DirListing& l, const std::string& name, bool link, DirRef& d) {
    return guard_.ChangeCodeIn(l, name, link, d, HeldFdFor(l));
  }
  int MoveCodeAt(const std::string& realDir, const std::string& name) {
    return guard_.MoveCodeAt(realDir, name);
  }
  int ChangeCodeOfFile(int fd) { return guard_.ChangeCodeOfFile(fd); }
  int PinDirectory(DirListing& l, DirRef& d) { return guard_.PinDirectory(l, d, HeldFdFor(l)); }
  int RecheckDirectory(int fd, std::string& real, std::string_view name) {
    return guard_.RecheckDirectory(fd, real, name);
  }
  int PinForChange(DirListing& l, const std::string& name, DirRef& d) {
    return guard_.PinForChange(l, name, d, HeldFdFor(l));
  }
  int PinHostDirectory(const std::string& dir, const std::string& name, DirRef& d) {
    return guard_.PinHostDirectory(dir, name, d);
  }
  static void StopBeforeChange(std::string_view name) { WriteGuard::StopBeforeChange(name); }
  // The descriptor of the directory held for new files where it shows the
  // directory of L, else -1.
  int HeldFdFor(const DirListing& l) const {
    return newFilesDir_.Shows(l.HostPath, l.Dev, l.Ino) ? newFilesDir_.Fd : -1;
  }
  // Whether a call that sets Attr on the file Host would change nothing:
  // the copy made ahead that took that name just now has the value in its
  // store and the mode, as the status read a moment ago shows.
  bool AttributesThere(const std::string& host, uint8_t attr);
  // Opens the entry Name of the directory open as DirFd, whose status St
  // was just taken, for a change of its mode or attribute store: 0, or the
  // DOS code of the failure (a link's target outside the writable drives
  // included).
  int OpenEntryForChange(int dirFd, const std::string& name, bool link, const struct stat& st,
                         EntryForChange& e);
  // Path resolution (path_resolution.h), with what the call's failure is
  // described by kept on the way.
  int Resolve(std::string_view path, ResolvedPath& out, bool listing = false,
              bool checkNow = false);
  static std::string EntryHostPath(const ResolvedPath& r) { return PathResolver::EntryHostPath(r); }
  std::string HostNameForNew(const ResolvedPath& r) { return paths_.HostNameForNew(r); }
  void Remember(const std::string& dosName, const std::string& hostName,
                uint32_t dirMode = HostSpellings::NoMode) {
    paths_.Remember(dosName, hostName, dirMode);
  }
  // Called right after the host call that failed, while errno still holds
  // its error; a code that errno does not explain had no host error.
  void Fail(int code);
  // The same for a service that reports through the DOS error variable:
  // the failure is kept for DescribeFailure, the input/output result stays.
  void NoteFailure(int code);
  // A failure of a check of the services' own: Reason says what changed at
  // the host path Host.
  void FailChanged(int code, const std::string& host, std::string reason);
  // The decision DecideTarget gave for the create of Path, taken: none
  // when it was for another path.
  struct Decision {
    std::string Path;  // upper case; empty: none
    bool Exists = false;
    DirSearchRecord Seen;
  };
  std::optional<Decision> TakeDecision(std::string_view path);
  // What sets the file St (at Dir/Name) apart from the entry a search
  // showed as Seen, in words; empty when nothing does.
  std::string ChangedSinceSeen(const struct stat& st, const std::string& dir,
                               const std::string& name, const DirSearchRecord& seen);
  // The date a search shows for the entry Name of Dir, whose details are
  // St: a copy of this run's that has not landed shows its real date, and
  // so does another live run's (landing.h).
  time_t ShownMtimeAt(const EntryStat& st, const std::string& dir, const std::string& name);
  // Finds the next entry of S. Find first revalidates the listing against
  // the host; find next goes on in the listing as it is (the services' own
  // changes are applied to it), so that a step costs no system call.
  bool Advance(HostSearch& s, DirSearchRecord& rec, bool revalidate);
  HostFile* File(FileHandle h);
  // The live search whose slot the record Rec names, or nullptr when the
  // record names none or the slot went on to another search.
  HostSearch* LiveSearch(const DirSearchRecord& rec) { return searches_.Live(rec); }
  // Plans the copies that the hint of ExpectCopies announced, as far as the
  // search and the window go.
  void PlanCopies();
  // The copy made ahead for the new file P (its DOS name DosName, created
  // as Path) of the directory whose listing is Dir, when the source the
  // engine opened last and the directory are still what the work ahead saw:
  // its descriptor, the bytes in it and the work (Work), and P.Part where it
  // is a part; -1 when there is none.
  int TakeCopyAhead(std::string_view path, PendingName& p, const std::string& dosName,
                    const DirListing& dir, uint64_t& bytes, std::shared_ptr<CopyAhead>& work);
  // The copy made ahead of the source at host path Host, when a fresh look
  // (St) shows the source the work saw: held by the source's open file for
  // the create of its target. Null when there is none.
  std::shared_ptr<CopyAhead> TakeSourceAhead(const std::string& host, struct stat& st);
  // A write found the disk full: the copies made ahead give their room
  // back, and no more are made. Whether they held any.
  bool GiveRoomBackAhead();
  // Before the engine writes into a file made ahead otherwise than its work
  // did (more data, other data, a shorter end): what the work guessed for
  // it goes, and a copy landed ahead leaves its name for a part's until its
  // close (SetAsideLanded).
  void WriteBeyondTheWork(HostFile& f);
  void SetAsideLanded(HostFile& f);
  // Gives every copy made ahead up, and takes back every name that copies
  // landed ahead took and the run did not claim (landahead.h).
  void TakeBackAhead();
  // Before the run moves Bytes into File itself: copies made ahead give
  // their room back where the disk has less than that left.
  void MakeRoomFor(const HostFile& file, uint64_t bytes);
  // Dates a created file that is about to take its name for its landing:
  // the oldest date, with a descriptor of its own in LandingFd and its
  // real date in Time for when its batch is on the disk; or, where the
  // oldest date cannot be told from its own, its date, and on the disk at
  // once. 0 or the DOS code of the failure.
  // KeepsFd: the file's own descriptor serves the landing (the naming
  // leaves it open), else a copy of it in LandingFd. Stale tells whether
  // the file was dated at the oldest date.
  int PrepareLanding(HostFile& f, bool keepsFd, int& landingFd, struct timespec& time, bool& stale);
  // What the close of a file carries from its dating to its naming: how
  // its landing syncs it (Nothing: it has none), the descriptor that keeps
  // it for the landing, its real date, whether its own descriptor serves
  // the landing and whether it was dated at the oldest date.
  struct ClosingLanding {
    SyncKind Sync = SyncKind::Nothing;
    int Fd = -1;
    struct timespec Time {};
    bool KeepsFd = false;
    bool Stale = false;
  };
  // The steps of Close. Dates the file as it is closed, for its landing
  // where it has one. 0 or the DOS code of the failure.
  int DateForClose(HostFile& f, ClosingLanding& landing);
  // Gives a created file its name, or takes it away where Code (its
  // dating) or the directory it lies in now fails.
  void ClosePending(const HostFile& done, ClosingLanding& landing, int code);
  // Links or claims the name of a created file; 0 or the errno. Changed
  // tells what happened to the name meanwhile where that failed it.
  int NamePending(const HostFile& done, ClosingLanding& landing, std::optional<struct stat>& dir,
                  std::string& changed);
  // Hands a named file's descriptor to the landing, which then owns it.
  // Written: its status as written, null where unknown.
  void HandToLanding(const HostFile& done, ClosingLanding& landing, const struct stat* written);
  // Notes a named file in the cache and plans the next copy ahead.
  void NoteNamed(const HostFile& done, const std::optional<struct stat>& dir,
                 const struct stat* written);
  // Takes away a created file that does not take its name.
  void DropPending(const HostFile& done, ClosingLanding& landing);
  // Fails the close of a created file with Code.
  void FailPending(const HostFile& done, int code);
  // Fails the close of a created file whose naming failed with Err.
  void FailNaming(const HostFile& done, int err, const std::string& changed);
  FileHandle AddFile(const HostFile& f);
  // The permission bits of a new file named DosName.
  mode_t NewFileMode(const std::string& dosName) const;
  // Those of a new directory named DosName: the directory last found under
  // that name (its source, for a walk), 0777 when none was; both less the
  // umask.
  mode_t NewDirectoryMode(const std::string& dosName) const;
  // Removes the parts that the reading of a directory that a file is being
  // made in found, unless this process is writing them; once per reading.
  // Only where the run may write.
  void TidyParts(DirListing& listing);
  // An entry with the read-only bit, as the services show it.
  bool ReadOnlyEntry(const std::string& host);

  // The attributes kept for names (entry_attributes.h).
  using ClearedAttributes = ClearedNames::Entry;
  const ClearedAttributes* ClearedFor(const std::string& host, uint64_t dev, uint64_t ino) const {
    return cleared_.For(host, dev, ino);
  }
  void ForgetCleared(const std::string& host) { cleared_.Forget(host); }
  // The attribute byte a search shows for Entry of HostDir, whose details
  // (St) give Attr.
  uint8_t ShownAttributes(const std::string& hostDir, const DirEntry& entry, const EntryStat& st,
                          uint8_t attr) const;

  DriveTable drives_;
  WriteGuard guard_{drives_};
  std::string commandTail_;
  int dosError_ = 0;
  int ioResult_ = 0;
  int failedCode_ = 0;
  int failedErrno_ = 0;
  std::string failedReason_;
  // The host path that the failing call used, and the DOS path it was
  // given: DescribeFailure names that host path for the DOS path or a
  // directory on its way. The call being made keeps them in CallDos and
  // CallHost; WayFailedAt is the directory on its way that could not be
  // read, and WayErr the host's error for it.
  std::string failedHost_;
  std::string failedDos_;
  std::string callDos_;
  std::string callHost_;
  std::string wayFailedAt_;
  int wayErr_ = 0;
  Decision decided_;
  DirCache cache_;
  PathResolver paths_{drives_, cache_, *this, newFilesDir_};
  std::vector<HostFile> files_;
  // The file last opened, which a file created under its DOS name copies:
  // the new file takes its permission bits (Mode), and a copy made ahead of
  // it must match its host path and status.
  struct LastOpened {
    std::string Dos;
    mode_t Mode = 0;
    std::string Host;
    struct stat St {};
  };
  LastOpened lastOpened_;
  // Where a read took data from last (the descriptor, the position, the
  // bytes): a write of them into a new file leaves the source's holes.
  struct LastRead {
    int Fd = -1;
    dev_t Dev = 0;
    bool MayHaveHoles = false;
    uint64_t At = 0;
    uint64_t Count = 0;
  };
  LastRead lastRead_;
  // Devices whose file systems refused to share a source's data with a new
  // file that such a write went to: no write tries again there.
  DeviceSet noShareDevs_;
  // The copies announced last: the search that finds their sources, the
  // destination as the hint named it and, once a copy was created there,
  // its host directory; the sorted position planned up to, for the listing
  // version Version.
  struct CopyPlan {
    uint64_t SearchId = 0;
    std::string DestDos;
    std::string DestHost;
    // Its descriptor, checked, through which the work ahead makes files.
    std::shared_ptr<const TargetDirectory> DestDir;
    size_t Next = 0;
    uint64_t Version = 0;
    // Copies are made ahead only on a disk with ample room, looked at again
    // after every RoomLookBytes planned.
    bool RoomLooked = false;
    bool RoomLow = false;
    uint64_t PlannedSinceLook = 0;
  };
  CopyPlan plan_;
  // The walk said last: with it, copies of new files take their names
  // ahead of the run (landahead.h).
  WalkPlan walk_;
  CopyPipeline copies_;
  // The walk's source directory on the host, where directories ahead are
  // made for it (empty: none), and its pattern.
  std::string walkSource_;
  PaddedName walkPattern_{};
  // Plans the directories of the walk's next steps that ExpectSearches
  // names, in pairs (a source subdirectory, its destination), ahead.
  void PlanDirectoriesAhead(const std::vector<std::string>& dirs);
  // After the engine opened the source at host path Host (status St) into
  // F: the copy that a directory ahead made of it, held in F for the
  // create of its target.
  void ReachDirectoryCopy(const std::string& host, const struct stat& st, HostFile& f);
  // Gives up the copies that open sources hold for their targets; takes
  // the one held, out of its source's file.
  void GiveUpHeldCopies();
  std::shared_ptr<CopyAhead> TakeHeldCopy();
  // The attribute store value that the work ahead gave a file that took
  // its name just now: a call that asks for the same value finds it there.
  struct GivenStore {
    std::string Path;
    dev_t Dev = 0;
    ino_t Ino = 0;
    std::string Value;
    int64_t At = 0;
  };
  GivenStore givenStore_;
  // What the host's file systems were found not to do for created files.
  CommitQuirks quirks_;
  Landing landing_;
  // The date a search shows for an entry whose host details are St.
  time_t ShownMtime(const EntryStat& st) const {
    return ShownTime(landing_, st.Dev, st.Ino, static_cast<time_t>(st.Mtime));
  }
  // Notes that a directory on Dev changed, for the sync at the end.
  void NoteDirectoryChanged(dev_t dev, const std::string& dir, int drive) {
    if (landing_.On()) NoteChangedDirectory(landing_, dev, dir, static_cast<uint8_t>(drive + 1));
  }
  // The directory where new files were made last, held open (O_PATH) while
  // the path leads to it: each file made there is made and named through
  // it, by its own name alone.
  using HeldDir = HeldDirectory;
  HeldDir newFilesDir_;
  // Keeps D, just opened for a new file of L's directory, as the one held
  // for new files (D then lent), unless files still being written borrow
  // the one held for another directory.
  void HoldNewFilesDirectory(const DirListing& l, DirRef& d);
  uint32_t heapTotal_ = 0;
  uint32_t heapUsed_ = 0;
  std::unordered_map<uint8_t*, uint32_t> blocks_;
  // The block given back last, kept for the next request of its size.
  std::unique_ptr<uint8_t[]> spareBlock_;
  uint32_t spareSize_ = 0;
  // The room each drive had when last asked, and the bytes the services
  // had written by then; Written counts every byte written since start.
  struct KnownRoom {
    uint64_t Bytes = 0;
    int64_t At = 0;  // steady clock, nanoseconds; 0: never asked
    uint64_t Written = 0;
  };
  std::array<KnownRoom, 26> room_{};
  uint64_t written_ = 0;
  AttributeLosses losses_;
  bool hideDotFiles_ = true;
  // The stores of the files that the search of SearchId will have copied
  // into DestDos, read ahead (entry_attributes.h) from the first copy's look at
  // its source on (DestHost then set); TakenAhead counts the looks they
  // answered, for tests.
  std::shared_ptr<StoreAhead> storeAhead_;
  uint64_t storeSearchId_ = 0;
  std::string storeDestDos_;
  std::string storeDestHost_;
  uint64_t storesTakenAhead_ = 0;
  void ExpectStoresRead(const DirSearchRecord& search, std::string_view destDir);
  // After a look at the entry of HostDir: starts the reading when it is
  // the first copy's source.
  void StartStoresAhead(const std::string& hostDir);
  // Room in the destination's name table for the copies about to land.
  void RoomForCopies(const HostSearch& s, const DirListing& source, DirListing& dest);
  // Reads ahead the stores of the entries of S's batch of details, from
  // its position on, that its copies will need.
  void ReadStoresAhead(const HostSearch& s, DirListing& source);
  // The store read ahead for the entry E of L, or nullptr.
  const StoreAhead::Slot* StoreReadAhead(const DirListing& l, const DirEntry& e) const;
  // Live searches and the threads that read ahead for them.
  Searches searches_{hideDotFiles_};
  // Counts the calls that may change an entry's details (writes, dates,
  // attributes, creation, removal); details that searches read are reused by
  // the next searches only while it stands still, and only briefly.
  uint64_t changes_ = 0;
  // Host paths of the files most recently made by Create, as long as
  // nothing was stored in their attribute store: a search for one of them
  // need not read the store, which a new file does not have.
  std::vector<std::string> made_;
  ClearedNames cleared_;
  // How long the status of a file that a call just read answers the next
  // calls of the same step, while the services change nothing.
  static constexpr int64_t RecentStatNanos = 20'000'000;
  // The status of the file that a call read last, with the change count and
  // the time then: the calls of one step ask for it again and again.
  struct KnownStat {
    std::string Path;
    struct stat St {};
    uint64_t Changes = 0;
    int64_t At = 0;
  };
  KnownStat lastStat_;
  bool RecentStat(const std::string& hostPath, struct stat& st) const;
  void KeepStat(const std::string& hostPath, const struct stat& st);
  // The status and attribute byte of the entry HostName of HostDir, as a
  // search for it reports them. Ahead: its store read ahead, if any.
  bool StatNamed(const std::string& hostDir, const std::string& hostName, struct stat& st,
                 uint8_t& attr, bool withStore, const StoreAhead::Slot* ahead = nullptr);
  void NoteMade(const std::string& hostPath);
  void ForgetMade(const std::string& hostPath);
  bool JustMade(const std::string& hostPath) const;
};

}  // namespace zeltra
