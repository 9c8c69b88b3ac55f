// Files that the host services create take their names only when closed.
//
// A created file is written unnamed (O_TMPFILE) in the directory where its
// name will live and linked under that name when it is closed: straight to
// the name when it is free (a link never replaces anything), else through a
// link under a temporary name that is exchanged with the existing file, so
// that the replacement is one step, and exchanged back when what came out
// is not the file the create replaced (ReplaceIfStill).
// Until then the name shows what it showed before, and a process that dies
// leaves nothing behind: the kernel frees an unnamed file with its last
// descriptor.
//
// Where a file system has no unnamed files (FUSE, network shares), a file of
// a temporary name in the same directory stands in: the part. A part's name
// is this program's own (PartPrefix and 16 hex digits); listings never show
// such names, and a part that no live process holds (one left by a kill) is
// removed when a listing finds it. A live part is held with flock from its
// making until it has its name (or is removed), and another process
// removes a part only while it holds that lock itself: the maker of a part
// that someone else locked first gives it up for a new one.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltra {

inline constexpr std::string_view PartPrefix = ".zeltra-part-";

// Devices whose file systems were found not to do something, so that the
// next calls do not ask again: a round trip each on a network share.
struct DeviceSet {
  std::vector<dev_t> Devs;
  bool Has(dev_t dev) const;
  void Add(dev_t dev) { Devs.push_back(dev); }
};

// What the host's file systems were found not to do for created files.
struct CommitQuirks {
  // Linking a descriptor itself is refused (an ordinary user): links go
  // through /proc.
  bool NoEmptyPathLink = false;
  // Devices without unnamed files, and without the kernel's no-replace
  // rename.
  DeviceSet NoUnnamed;
  DeviceSet NoRenameNoReplace;
};

// A created file and the name it will take.
struct PendingName {
  std::string Dir;        // host directory of the name
  dev_t Dev = 0;          // its device
  std::string Name;       // host name
  bool Replaces = false;  // a file had the name when it was created
  std::string Part;       // the part's host name; empty for an unnamed file
  // The directory of the name (O_PATH), checked where it lay (RealDir),
  // until named: every step of the making and naming goes through it.
  int DirFd = -1;
  bool DirLent = false;  // DirFd is the caller's, which keeps it open
  std::string RealDir;
  std::string DosName;  // the DOS name a new file was created under
  // The file a replacement takes the place of, as it was when the copy was
  // created: the name is taken only from that file (ReplaceIfStill).
  struct stat Replaced {};
};

// The extended attribute that holds a landing copy's real date while the
// file carries the oldest date (landing.h): "seconds.nanoseconds".
inline constexpr const char* PendingDateXattrName = "user.zeltra.mtime";

// What sets the file St apart from the file Was (another file, another
// size, another date), in words for a person; empty when nothing does.
std::string ChangedSince(const struct stat& st, const struct stat& was);

// Puts the file named From in the place of To, both names of directory Dir
// (AT_FDCWD: paths as they stand), only while To is still the file Was:
// the two are exchanged, and exchanged back when what came out is another
// file. 0, or an errno with Changed saying what changed where it was that;
// From is gone in every case unless it then holds someone else's file (it
// says so). A file system that cannot exchange names is looked at just
// before the rename instead.
int ReplaceIfStill(int dir, const std::string& from, const std::string& to, const struct stat& was,
                   std::string& changed);

// The path the kernel gives for the open descriptor Fd, or empty (no
// /proc, a removed entry). ProcFds: /proc/self/fd held open, where the
// caller holds it (-1: looked up by its path).
std::string PathOfDescriptor(int fd, int procFds = -1);

// Whether a host name is that of a part.
bool IsPartName(std::string_view name);
// A new part name, at random.
std::string NewPartName();

// Locks the part just made as Fd, named Name in directory Dir: false when
// another process locked it first or took its name away (a removal of parts
// left behind that came between its making and the lock); its maker then
// gives it up. A file system without locks holds it by its recent change
// time (RemoveIfStale).
bool LockNewPart(int fd, int dir, const std::string& name);

// Opens the file that will take P's name: an unnamed one, or a part (P.Part
// and P.DirFd set) where the file system has none. Mode as for open(2), less
// the umask. -1 with errno when neither can be made. CommitPending or
// DiscardPending ends what it opened. P.DirFd (a descriptor of P.Dir,
// checked) serves the file's making and naming; unless it is lent
// (P.DirLent), the file owns it and closes it.
int OpenPending(PendingName& p, mode_t mode, CommitQuirks& quirks);

// Gives the file open as Fd what the replaced file Name of the directory
// open as DirFd (its status St) has: owner and group, permission bits and
// extended attributes other than the DOS attributes, as far as the process
// may.
void KeepWhatTheOldFileHas(int fd, int dirFd, const std::string& name, const struct stat& st);

// Closes Fd and gives the file P's name. 0, or the errno of the step that
// failed; then the name is as it was. DirNow receives the status of the
// directory right after the naming, taken through the descriptor held for
// it; it stays empty for an unnamed file that replaces another.
// With Kept given, a new name linked to an unnamed file keeps Fd open for
// the caller, and *Kept says so.
// A name that is no longer what the copy was decided on (a new name taken
// meanwhile, a replaced file changed) is left as it is: Changed, when
// given, then says what changed.
int CommitPending(int fd, const PendingName& p, CommitQuirks& quirks,
                  std::optional<struct stat>& dirNow, bool* kept = nullptr,
                  std::string* changed = nullptr);

// Closes Fd and removes what it was: the name stays as it was.
void DiscardPending(int fd, const PendingName& p);

// Removes the part Name of the directory open as DirFd unless a live
// process holds it; only a regular file is ever taken for a part.
void RemoveIfStale(int dirFd, const std::string& name);

}  // namespace zeltra
