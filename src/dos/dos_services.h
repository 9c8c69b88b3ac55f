// The DOS file and disk services as one interface.
//
// The host implementation (host/host_dos.h) presents Linux directories as DOS
// drives; tests wrap it with testing/dos_faults.h to make chosen calls fail.
//
// Two error channels, as DOS has them:
// - the DOS error variable (DosError), overwritten by every directory search,
//   attribute and date-time service: 0 or the DOS error code;
// - the input/output result (IoResult), set by open, create, read, write,
//   close, delete, rename and make-directory when they fail, kept until read,
//   and cleared by reading it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_types.h"

namespace zeltra {

// What the caller of a search reads from its records, so that the services
// can leave out work whose result nobody reads. The records that a search
// for a narrower use gives are those of the full search, less the ones the
// use says may be left out.
enum class SearchUse : uint8_t {
  Everything,
  // Only subdirectories are kept: other entries may be left out.
  Subdirectories,
  // Only names, dates and sizes are read: the attribute bits that only the
  // attribute store holds (hidden, system, archive, and read-only as an SMB
  // client sets it) may be missing where the mask admits hidden and system
  // entries alike. The mask applies in full.
  NamesAndDates,
};

// What a transfer between two open files moved: the bytes it took from the
// source and, of those, the bytes that reached the target.
struct TransferCount {
  uint32_t Read = 0;
  uint32_t Written = 0;
  // The failure left in the input/output result is the source's, as a
  // read's would be; otherwise it is the target's, as a write's would be.
  bool SourceFailed = false;
};

// A drive whose file system could not keep attribute bits: a set attributes
// call there succeeds, and the hidden, system and archive bits it set or
// cleared are lost (the file system holds no extended attributes).
struct AttributeLoss {
  uint8_t Drive = 0;  // 1 = A
  uint8_t Lost = 0;   // the bits of the first call that lost any
};

// The host's own account of a failure, for a person to read: the DOS codes
// say what failed, not why.
struct HostFailure {
  int Code = 0;   // the DOS code of the latest failure of an input/output service
  int Errno = 0;  // the host error behind it; 0 when it had none (a DOS rule, a read-only drive)
  std::string HostPath;  // where the DOS path asked about leads on the host; empty when nowhere
  // The services' own words where a check of theirs refused the call (a
  // file that changed since the caller decided on it, a place outside the
  // writable drives or in a read-only drive's tree), in place of the
  // host's; HostPath then names the file the check concerned.
  std::string Reason;
};

// What the DOS view of a directory leaves out or hides for a reason of the
// host's, which a person should hear of: host paths.
struct LeftOutEntries {
  // Subdirectories hidden only because their host names begin with a full
  // stop (no attribute store says so), which a subdirectory search passes.
  std::vector<std::string> DotDirectories;
  // Symbolic links that lead nowhere.
  std::vector<std::string> BrokenLinks;
};

// What a walk of a source tree will do, said once before it starts: the
// services may do its copies' work ahead (ExpectWalk).
struct WalkPlan {
  std::string SourceDir;        // DOS path ending in a backslash
  std::string Pattern;          // the file pattern of every level
  std::string DestDir;          // DOS path ending in a backslash
  bool Subdirectories = false;  // every level below is walked too, in order
  // A file whose name the destination lacks is copied there without a
  // question, under its own name.
  bool CopiesNewFiles = false;
  // No question whether to replace an existing older file comes during
  // the walk: each is replaced, or each is passed. (A read-only target's
  // window may still come.)
  bool AsksNothing = false;
  // The copies keep their sources' attributes, without the archive bit.
  bool KeepsAttributes = false;
};

// An entry of a directory found by its host name.
struct HostNameMatch {
  std::string DosName;
  std::string HostName;  // in code page 437
};

class DosServices {
 public:
  virtual ~DosServices() = default;

  // --- error channels
  virtual int DosError() = 0;
  virtual void SetDosError(int code) = 0;
  // Returns the last failure of the input/output services and clears it.
  virtual int IoResult() = 0;
  virtual void SetIoResult(int code) = 0;
  // The latest failure of an input/output service (whether or not its
  // result was read since) and the host path that Path leads to. Changes
  // nothing.
  virtual HostFailure DescribeFailure(std::string_view path) {
    (void)path;
    return {};
  }

  // --- directory search (DOS error variable)
  // Pattern is a DOS path with wildcards in its last part, cut to 79
  // characters. On success Rec is filled and the error is 0; on failure Rec is
  // left as it was and the error is 2, 3, 18 or a critical error.
  virtual void FindFirst(std::string_view pattern, uint8_t attrMask, DirSearchRecord& rec) = 0;
  virtual void FindNext(DirSearchRecord& rec) = 0;
  // The identity (IdentityOf) that a search finding the directory Dir (a
  // path ending with a backslash) would show: also for a drive's root,
  // which no search finds. False where the services cannot tell.
  virtual bool DirectoryIdentity(std::string_view dir, SearchIdentity& id) {
    (void)dir;
    (void)id;
    return false;
  }
  // A hint: the caller will soon search these directories (DOS paths without
  // a final backslash), in this order. The services may read them ahead;
  // the searches give the same records either way.
  virtual void ExpectSearches(const std::vector<std::string>& dirs) { (void)dirs; }
  // A hint: the files that the search of Search (a record that find first
  // filled) finds from here on, whose names the directory DestDir (a DOS
  // path ending in a backslash) lacks, will each be copied there under its
  // own name without a question, one after another in the search's order,
  // with the copy engine's calls. The services may do the copies' work
  // ahead; every call gives the same result either way.
  virtual void ExpectCopies(const DirSearchRecord& search, std::string_view destDir) {
    (void)search;
    (void)destDir;
  }
  // A hint: the walk Plan starts now, and the hints of an earlier walk no
  // longer hold. The services may make its copies of new files ahead and
  // in any order, each unseen by the calls until the walk reaches it: every
  // call gives the same result either way, and what the walk does not
  // reach is undone when it ends or another starts.
  virtual void ExpectWalk(const WalkPlan& plan) { (void)plan; }
  // The copy that the next create of Path (a full DOS path) makes was
  // decided on what a search showed at Path: the entry Seen, or none
  // (nullptr). The copy then takes the name only while it still shows
  // that: a name found free must still be free, a file to be replaced must
  // still be that file (the same entry, size and date). Otherwise the
  // create or the close fails (access denied) and the name keeps what it
  // holds; DescribeFailure says what changed. Files the services made
  // themselves before count as what a search of theirs showed.
  virtual void DecideTarget(std::string_view path, const DirSearchRecord* seen) {
    (void)path;
    (void)seen;
  }
  // Find first for a narrower use; find next goes on with the same use.
  virtual void FindFirstFor(SearchUse use, std::string_view pattern, uint8_t attrMask,
                            DirSearchRecord& rec) {
    (void)use;
    FindFirst(pattern, attrMask, rec);
  }

  // --- long host names
  // The entries of the directory Dir (a full DOS path: "C:\" or
  // "C:\DATA") whose host name, in code page 437, equals Name without regard
  // to case; none where Dir cannot be read. Path expansion asks it for a
  // component that is no valid DOS name. Leaves the error channels alone.
  virtual void FindByHostName(std::string_view dir, std::string_view name,
                              std::vector<HostNameMatch>& found) {
    (void)dir;
    (void)name;
    found.clear();
  }

  // --- where a walk may go
  // The identities (as search records give them) of the directory Dir (a
  // DOS path ending in a backslash) and of every directory that holds it on
  // the host, up to the host's root, also above its drive's root: a walk
  // that reaches one of them through a link would walk itself again. None
  // where Dir cannot be found. Leaves the error channels alone.
  virtual void DirectoriesHolding(std::string_view dir, std::vector<SearchIdentity>& found) {
    (void)dir;
    found.clear();
  }

  // What the view of the directory Dir (a DOS path ending in a backslash or
  // a colon) leaves out, as of its latest search. Leaves the error
  // channels alone.
  virtual void FindLeftOut(std::string_view dir, LeftOutEntries& out) {
    (void)dir;
    out = {};
  }

  // --- attributes and dates (DOS error variable)
  virtual void SetAttributes(std::string_view path, uint8_t attr) = 0;
  // True, with the drive and the bits, the first time in a run that a drive
  // lost attribute bits; each drive is told once.
  virtual bool TakeAttributeLoss(AttributeLoss& loss) {
    (void)loss;
    return false;
  }
  virtual void SetFileDateTime(FileHandle file, PackedDateTime time) = 0;

  // --- disks
  // Drive 1 is A. Bytes free as a signed 32-bit number; -1 for a drive that is
  // not valid or not ready.
  virtual int32_t FreeSpace(uint8_t drive) = 0;
  // The room on the drive of Target that a copy of the file Source of Size
  // bytes will take there: Size, or less where the host shares the data
  // between the two files or the source has holes, which the copy keeps.
  // Leaves the error channels alone.
  virtual uint32_t RoomNeeded(std::string_view source, std::string_view target, uint32_t size) {
    (void)source;
    (void)target;
    return size;
  }

  // --- names (input/output result)
  virtual void MakeDirectory(std::string_view path) = 0;
  virtual void Delete(std::string_view path) = 0;
  virtual void Rename(std::string_view from, std::string_view to) = 0;

  // --- files (input/output result)
  // Mode is OpenRead, OpenReadWrite or OpenReadDenyWrite. NoFile on failure.
  virtual FileHandle Open(std::string_view path, uint8_t mode) = 0;
  // Creates the file, or replaces an existing one. The file takes its name
  // when it is closed: until then the name shows what it showed before the
  // call, and a failing close leaves it so. NoFile on failure.
  virtual FileHandle Create(std::string_view path) = 0;
  // Both return the bytes moved; a write that stores fewer bytes than asked
  // without an error means the disk is full.
  virtual uint16_t Read(FileHandle file, uint8_t* buffer, uint16_t count) = 0;
  virtual uint16_t Write(FileHandle file, const uint8_t* buffer, uint16_t count) = 0;
  virtual void Close(FileHandle file) = 0;
  // Moves up to Count bytes from the position of From to the position of To
  // and moves both on, as reading them from From and writing what was read
  // to To would: the same bytes arrive, the same failures are reported, and
  // fewer written than read without an error means the disk is full. Read 0
  // without an error: From is at its end. The services may use Buffer
  // (BufferSize bytes) on the way, and move the data inside the host where
  // they can: sharing it where the file system allows, leaving the source's
  // holes as holes in a file they created.
  virtual TransferCount Transfer(FileHandle from, FileHandle to, uint32_t count, uint8_t* buffer,
                                 uint16_t bufferSize) = 0;
  // Closes a file that Create gave without giving it its name: the name keeps
  // what it held before the create. A file that Open gave is closed as by
  // Close.
  virtual void Abandon(FileHandle file) = 0;

  // --- devices and the process
  // Device information word of a standard handle (0 to 2): bit 7 character
  // device, bit 0 console input, bit 1 console output. -1 when it fails.
  virtual int DeviceInformation(int handle) = 0;
  virtual void SetCtrlBreakChecking(bool on) = 0;
  // Current drive, 1 = A.
  virtual uint8_t CurrentDrive() = 0;
  // Current directory of a drive (1 = A) without drive and leading backslash,
  // upper case DOS names; empty at the root. False for an invalid drive.
  virtual bool CurrentDirectory(uint8_t drive, std::string& dir) = 0;
  // The command tail, at most 127 characters of code page 437.
  virtual std::string CommandTail() = 0;

  // --- heap: a budget of bytes; blocks are returned with their size.
  virtual uint32_t HeapFree() = 0;
  // nullptr when the budget does not hold Size more bytes.
  virtual uint8_t* HeapAllocate(uint32_t size) = 0;
  virtual void HeapRelease(uint8_t* block, uint32_t size) = 0;

  // --- the end of a run
  // Puts what the services wrote on the disk: every file that took its
  // name and every directory made or changed, so that a power cut loses
  // none of them. Returns the drives (1 = A) where that failed, each once,
  // in order; the copies there may be lost.
  virtual std::vector<uint8_t> FinishWrites() { return {}; }
  // The host paths of copies that someone else wrote to, replaced or
  // removed after they took their names and before they were on the disk:
  // each keeps what that writer left, its date included, and the copy is
  // lost. Each is told
  // once; the list is complete once FinishWrites has returned.
  virtual std::vector<std::string> TakeCopiesChangedBeforeLanding() { return {}; }
};

// A path component that the host names of several entries of its directory
// match: expansion leaves it as it stands, naming nothing.
struct HostNameClash {
  std::string Path;  // the expanded path up to and including the component
  std::string Dir;   // the directory it stands in ("C:\" or "C:\DATA")
  std::vector<HostNameMatch> Candidates;
};

// Expansion of a DOS path to a full path with drive, directory and name, upper
// case, "." and ".." resolved (never above the root). A component that is no
// valid DOS name (and, as the last one, no pattern) but the host name of one
// entry of the directory it stands in, compared without regard to case,
// becomes that entry's DOS name. Uses CurrentDrive, CurrentDirectory and
// FindByHostName. Clash, when given, tells of a component that several
// entries match; it is left empty otherwise.
std::string ExpandFullPath(DosServices& dos, std::string_view path, HostNameClash* clash = nullptr);

}  // namespace zeltra
