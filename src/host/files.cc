// Files and directory entries of the host DOS services: open, create, read,
// write, close, delete, rename, make directory.
//
// DOS's read-only rule holds for root as well: an entry with the read-only
// bit (no owner write permission, or the bit in its attribute store, where
// an SMB client's setmode +r leaves it) is never opened for writing, created
// over, deleted or renamed (5), although root's host calls would go straight
// through it. Files are
// opened non-blocking and checked to be regular, so an entry that turned
// into a FIFO after it was listed can never hang a call.
//
// A created file takes its name when it is closed (commit.h), so a copy
// lands whole or not at all: a failing or missing close leaves the name as
// it was. A file that replaces another keeps that file's owner, group,
// permission bits and extended attributes, but is readable by no one the
// source's bits keep out; a new one takes the permission bits of the file
// last opened under its DOS name (its source, for a copy), less the umask,
// and a new directory those of the directory last found under its name.
// Every change is made only where the services may write (write_guard.h).
// A create that the caller decided on what a search showed (DecideTarget)
// takes the name only while it still shows that, at the create and at the
// naming; so does every replacement for the file the create found.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/cp437.h"
#include "dos/rules/attrib.h"
#include "host/host_class.h"

namespace zeltra {
namespace {

// Opens a regular file without waiting on anything else; -1 with errno.
// The name is relative to the directory open as Dir (AT_FDCWD: a path).
int OpenRegular(int dir, const std::string& host, int flags, struct stat& st) {
  const int fd = openat(dir, host.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
    close(fd);
    errno = err;
    return -1;
  }
  // Of the status flags, the open asked for no others than O_NONBLOCK. A
  // regular file's reads never wait for a writer whatever the flag says, so
  // a file opened for reading keeps it; one opened for writing goes back to
  // the writes a program expects.
  if ((flags & O_ACCMODE) != O_RDONLY) fcntl(fd, F_SETFL, 0);
  return fd;
}

// A few are enough: a copy searches for its file right after writing it.
constexpr size_t MadeKept = 8;

// Where the file that a create over the symbolic link Host replaces lies:
// the directory it leads to (every link resolved) and the file's name
// there. 0 or an errno.
int LinkTarget(const std::string& host, std::string& dir, std::string& name) {
  char* real = realpath(host.c_str(), nullptr);
  if (real == nullptr) return errno;
  const std::string path = real;
  free(real);
  const size_t slash = path.find_last_of('/');
  dir = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
  return 0;
}

// The status of the file Name of the directory open as Dir that a create
// replaces: a regular file, never followed. 0 or an errno.
int ReplacedFile(int dir, const std::string& name, struct stat& st) {
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // A link that took the place of the file since the look: the tree
  // changed under the run.
  if (S_ISLNK(st.st_mode)) return EACCES;
  if (!S_ISREG(st.st_mode)) return ENOENT;
  return 0;
}

// What would stop writing the file Name of the directory open as Dir
// (status St) in place stops
// replacing it too (an immutable file, one that belongs to someone else); a
// running program does not, as no one writes into it. Cleared: its
// read-only attribute was cleared for this name alone, which leaves its
// owner's write permission off on the file. 0 or an errno.
int MayReplace(int dir, const std::string& name, const struct stat& st, bool cleared) {
  if (faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0) return 0;
  const int err = errno;
  if (err == ETXTBSY || (err == EACCES && cleared && st.st_uid == geteuid())) return 0;
  return err;
}

// Gives the new file open as Fd the attribute byte Attr, which a call set
// for the name it replaces: the permission bits as they are but for write
// permission, and the attribute store.
void GiveAttributes(int fd, uint8_t attr) {
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    const mode_t mode = st.st_mode & 07777;
    (void)fchmod(fd, (attr & AttrReadOnly) ? mode & ~0222 : mode | S_IWUSR);
  }
  const std::string value = FormatDosAttrib(attr);
  (void)fsetxattr(fd, DosAttribXattrName, value.data(), value.size(), 0);
}

// Whether the user Uid may read a file of status Src by its permission
// bits. Its groups are those its account gives it, not the group of a file
// it owns: a file made in a set-group-ID directory has that directory's
// group, whose members its owner need not be among.
bool CouldRead(uid_t uid, const struct stat& src) {
  if (uid == 0 || (src.st_mode & S_IROTH) != 0) return true;
  if (uid == src.st_uid) return (src.st_mode & S_IRUSR) != 0;
  if ((src.st_mode & S_IRGRP) == 0) return false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> text(4096);
  if (getpwuid_r(uid, &pw, text.data(), text.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  if (pw.pw_gid == src.st_gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), src.st_gid) != groups.end();
}

// The new file open as Fd, which has what the old file (status Old) had,
// shows its content (from the source of status Src) to no one who could not
// read the source: a source link may lead a run of root to a file that only
// root may read. An owner who could not read the source does not get the
// file (an owner may give itself any permission), and the group and others
// lose the read permission the source does not give them.
void NoMoreOpenThanTheSource(int fd, const struct stat& old, const struct stat& src) {
  mode_t mode = old.st_mode & 07777;
  if (!CouldRead(old.st_uid, src) && old.st_uid != geteuid()) {
    // Where the file cannot change hands, its owner does not read it.
    mode &= fchown(fd, geteuid(), static_cast<gid_t>(-1)) == 0 ? 0777 : 0377;
  }
  if ((src.st_mode & S_IROTH) == 0) mode &= ~S_IROTH;
  if ((src.st_mode & S_IROTH) == 0 && ((src.st_mode & S_IRGRP) == 0 || old.st_gid != src.st_gid)) {
    mode &= ~S_IRGRP;
  }
  if (mode != (old.st_mode & 07777)) (void)fchmod(fd, mode);
}

}  // namespace

int HostDos::PrepareLanding(HostFile& f, bool keepsFd, int& landingFd, struct timespec& time,
                            bool& stale) {
  stale = false;
  struct stat st {};
  if (!f.TimeSet) {
    if (fstat(f.Fd, &st) != 0) return DosCodeForErrno(errno, true);
    time = st.st_mtim;
  }
  // A descriptor of its own keeps the file for its date once its batch is
  // on the disk: the file's own where the naming leaves it open.
  const bool canShowStale = CanShowStale(time.tv_sec);
  if (canShowStale && !keepsFd) landingFd = fcntl(f.Fd, F_DUPFD_CLOEXEC, 0);
  if (canShowStale && (keepsFd || landingFd >= 0)) {
    stale = true;
    // The work ahead may have dated it so already.
    if (f.Untouched && f.Work->DateSet && f.Work->Date == StaleHostTime()) {
      KeepPendingDate(f.Fd, time);
      return 0;
    }
    f.Untouched = false;
    const struct timespec oldest[2] = {{0, UTIME_OMIT}, {StaleHostTime(), 0}};
    if (futimens(f.Fd, oldest) == 0) {
      KeepPendingDate(f.Fd, time);
      return 0;
    }
    const int err = errno;
    if (landingFd >= 0) close(landingFd);
    landingFd = -1;
    stale = false;
    return DosCodeForErrno(err, true);
  }
  // A file at the oldest date DOS shows looks up to date at any date it can
  // carry: it is on the disk before it takes its name.
  f.Untouched = false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  if (futimens(f.Fd, times) != 0 || fdatasync(f.Fd) != 0) return DosCodeForErrno(errno, true);
  return 0;
}

void HostDos::DecideTarget(std::string_view path, const DirSearchRecord* seen) {
  decided_ =
      Decision{UpperAscii(path), seen != nullptr, seen != nullptr ? *seen : DirSearchRecord{}};
}

std::optional<HostDos::Decision> HostDos::TakeDecision(std::string_view path) {
  Decision d = std::exchange(decided_, Decision{});
  if (d.Path.empty() || d.Path != UpperAscii(path)) return std::nullopt;
  return d;
}

std::string HostDos::ChangedSinceSeen(const struct stat& st, const std::string& dir,
                                      const std::string& name, const DirSearchRecord& seen) {
  DirSearchRecord now;
  FillIdentity(now, EntryStat::Of(st));
  if (!SameEntry(now, seen)) return "was replaced by another file";
  if (CapSize(st.st_size) != seen.Size) return "changed its size";
  if (HostTimeToPacked(ShownMtimeAt(EntryStat::Of(st), dir, name)) != seen.Time)
    return "changed its date";
  return {};
}

time_t HostDos::ShownMtimeAt(const EntryStat& st, const std::string& dir, const std::string& name) {
  const time_t shown = ShownMtime(st);
  // 1980-01-01 00:00 in any time zone lies within 14 hours of it in UTC:
  // every other date is told without a look at the time zone.
  constexpr int64_t OldestUtc = 315532800;
  constexpr int64_t Zones = int64_t{14} * 3600;
  if (shown != static_cast<time_t>(st.Mtime) || st.Mtime < OldestUtc - Zones ||
      st.Mtime > OldestUtc + Zones || st.Mtime != StaleHostTime())
    return shown;
  time_t real = 0;
  return PendingDateElsewhere(JoinHost(dir, name), st.Dev, st.Ino, real) ? real : shown;
}

std::vector<std::string> HostDos::TakeCopiesChangedBeforeLanding() {
  return TakeChangedBeforeLanding(landing_);
}

mode_t HostDos::NewFileMode(const std::string& dosName) const {
  // The owner may write until the copy's attributes are set: the DOS
  // read-only bit, which a source without owner write permission has, then
  // takes write permission away as the source has it.
  if (!lastOpened_.Dos.empty() && lastOpened_.Dos == dosName) {
    return (lastOpened_.Mode & 0777) | S_IWUSR;
  }
  return 0666;
}

mode_t HostDos::NewDirectoryMode(const std::string& dosName) const {
  // As cp makes a directory: the source directory's bits less the umask,
  // so a private source stays private. The owner keeps every permission,
  // or the copies into it could not be made (DOS has no read-only
  // directories to copy).
  const uint32_t mode = paths_.DirectoryMode(dosName);
  if (mode == HostSpellings::NoMode) return 0777;
  return (mode & 0777) | S_IRWXU;
}

void HostDos::NoteMade(const std::string& hostPath) {
  if (made_.size() >= MadeKept) made_.erase(made_.begin());
  made_.push_back(hostPath);
}

void HostDos::ForgetMade(const std::string& hostPath) { std::erase(made_, hostPath); }

bool HostDos::JustMade(const std::string& hostPath) const {
  return std::find(made_.begin(), made_.end(), hostPath) != made_.end();
}

void HostDos::HoldNewFilesDirectory(const DirListing& l, DirRef& d) {
  HeldDir& held = newFilesDir_;
  if (d.Lent) return;
  // The directory held now serves files still being written: this one is
  // the new file's own.
  const bool lentOut = std::any_of(files_.begin(), files_.end(), [](const HostFile& f) {
    return f.Fd >= 0 && f.Pending && f.Name.DirLent;
  });
  if (lentOut) return;
  if (held.Fd >= 0) close(held.Fd);
  held = HeldDir{l.HostPath, d.Fd, l.Dev, l.Ino};
  d.Lent = true;
}

FileHandle HostDos::Open(std::string_view path, uint8_t mode) {
  DirRef dir;
  ResolvedPath r;
  int code = Resolve(path, r);
  const int access = mode & 7;
  if (code == 0) {
    if (access > 2) {
      code = DosInvalidAccess;
    } else if (r.Upper.empty()) {
      code = DosPathNotFound;
    } else if (r.Entry == nullptr) {
      code = DosFileNotFound;
    } else if (r.Entry->Kind == EntryKind::Directory) {
      code = DosAccessDenied;
    } else if (access != 0 && ReadOnlyEntry(EntryHostPath(r))) {
      code = DosAccessDenied;
    } else if (access != 0 && DriveReadOnly(r.Drive)) {
      code = DosWriteProtected;
    } else if (access != 0) {
      // Opened through its checked directory, by its name alone; one that
      // a link leads to is checked where it lies.
      code = ChangeCodeIn(*r.Parent, r.Entry->Host, r.Entry->Link, dir);
    }
  }
  if (code != 0) {
    Fail(code);
    return NoFile;
  }
  const int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
  HostFile f;
  struct stat st {};
  // A copy made ahead has the source open already, unchanged since.
  std::shared_ptr<CopyAhead> ahead =
      access == 0 ? TakeSourceAhead(EntryHostPath(r), st) : std::shared_ptr<CopyAhead>();
  if (ahead) {
    f.Fd = ahead->SourceFd;
    ahead->SourceFd = -1;
    if (ahead->DataWhole) f.Work = ahead;
    f.ForTarget = ahead;
  } else if (access == 0) {
    f.Fd = OpenRegular(AT_FDCWD, EntryHostPath(r), flags, st);
    // A directory ahead may have made its copy.
    if (f.Fd >= 0 && !copies_.Directories.empty()) ReachDirectoryCopy(EntryHostPath(r), st, f);
  } else {
    f.Fd = OpenRegular(dir.Fd, r.Entry->Host, flags | (r.Entry->Link ? 0 : O_NOFOLLOW), st);
    if (f.Fd >= 0 && r.Entry->Link) {
      code = ChangeCodeOfFile(f.Fd);
      if (code != 0) {
        close(f.Fd);
        Fail(code);
        return NoFile;
      }
    }
  }
  if (f.Fd < 0) {
    if (f.ForTarget) GiveUp(copies_, *f.ForTarget);
    Fail(DosCodeForErrno(errno, true));
    return NoFile;
  }
  f.CanRead = access != 1;
  f.CanWrite = access != 0;
  f.Dev = st.st_dev;
  f.MayHaveHoles = MayHaveHoles(st);
  if (access != 0) f.ChangeCode = 0;
  const FileHandle h = AddFile(f);
  if (h == NoFile) {
    close(f.Fd);
    if (f.ForTarget) GiveUp(copies_, *f.ForTarget);
    Fail(DosTooManyOpenFiles);
    return NoFile;
  }
  Remember(r.Entry->Dos, r.Entry->Host);
  lastOpened_ = LastOpened{r.Entry->Dos, st.st_mode, EntryHostPath(r), st};
  return h;
}

FileHandle HostDos::Create(std::string_view path) {
  ++changes_;
  ResolvedPath r;
  int code = Resolve(path, r, false, true);
  // A listing taken as it stood over the namings of the work ahead may miss
  // a name made from outside since the services' last own change there,
  // which a listing without them would show: the new name itself is looked
  // at.
  if (code == 0 && r.Entry == nullptr && r.Parent != nullptr && r.Parent->PoolTimes &&
      !r.Name.empty()) {
    const std::string name = HostNameForNew(r);
    const struct timespec own = r.Parent->OwnCtime;
    struct stat st {};
    const int before = errno;
    if (!name.empty() && lstat(JoinHost(r.ParentHost, name).c_str(), &st) == 0 &&
        (st.st_ctim.tv_sec > own.tv_sec ||
         (st.st_ctim.tv_sec == own.tv_sec && st.st_ctim.tv_nsec > own.tv_nsec)) &&
        !copies_.Names.Holds(r.ParentHost, name, st)) {
      ForgetListing(cache_, r.ParentHost);
      code = Resolve(path, r, false, true);
    } else {
      errno = before;
    }
  }
  if (code == 0) {
    if (r.Name.empty()) {
      code = DosPathNotFound;
    } else if (r.Entry != nullptr && r.Entry->Kind == EntryKind::Directory) {
      code = DosAccessDenied;
    } else if (r.Entry != nullptr && ReadOnlyEntry(EntryHostPath(r))) {
      code = DosAccessDenied;
    } else if (DriveReadOnly(r.Drive)) {
      code = DosWriteProtected;
    }
  }
  if (code != 0) {
    Fail(code);
    return NoFile;
  }
  // A copy decided for a free name, or over a file that is gone since.
  const std::optional<Decision> decision = TakeDecision(path);
  if (decision && decision->Exists != (r.Entry != nullptr)) {
    const std::string name = r.Entry != nullptr ? r.Entry->Host : HostNameForNew(r);
    FailChanged(DosAccessDenied, JoinHost(r.ParentHost, name),
                r.Entry != nullptr
                    ? "it was made by someone else since the run found the name free; it is kept"
                    : "the file the run was to replace is gone");
    return NoFile;
  }
  HostFile f;
  f.CanRead = true;
  f.CanWrite = true;
  f.Drive = static_cast<uint8_t>(r.Drive + 1);
  f.Pending = true;
  f.Created = true;
  f.ChangeCode = 0;
  PendingName& p = f.Name;
  struct stat old {};
  const std::string host = r.Entry != nullptr ? EntryHostPath(r) : std::string();
  std::optional<uint8_t> cleared;
  if (r.Entry != nullptr) {
    p.Replaces = true;
    // A link's target is replaced where it lies: its directory is opened
    // and checked where the descriptor shows it.
    DirRef dir;
    int err = 0;
    if (r.Entry->Link) {
      err = LinkTarget(host, p.Dir, p.Name);
      code = err != 0 ? DosCodeForErrno(err, true) : PinHostDirectory(p.Dir, p.Name, dir);
    } else {
      p.Dir = r.ParentHost;
      p.Name = r.Entry->Host;
      code = PinForChange(*r.Parent, p.Name, dir);
    }
    if (code == 0) {
      err = ReplacedFile(dir.Fd, p.Name, old);
      if (err != 0) code = DosCodeForErrno(err, true);
    }
    if (code == 0) {
      if (const ClearedAttributes* c = ClearedFor(host, old.st_dev, old.st_ino)) cleared = c->Attr;
      err = MayReplace(dir.Fd, p.Name, old, cleared.has_value());
      if (err != 0) code = DosCodeForErrno(err, true);
    }
    if (code == 0 && decision) {
      std::string what = ChangedSinceSeen(old, p.Dir, p.Name, decision->Seen);
      if (!what.empty()) {
        FailChanged(DosAccessDenied, JoinHost(p.Dir, p.Name),
                    "it " + what + " since the run decided to replace it; it is kept");
        return NoFile;
      }
    }
    p.Dev = old.st_dev;
    p.Replaced = old;
    if (code == 0) {
      p.DirLent = dir.Lent;
      p.RealDir = dir.Real;
      p.DirFd = dir.Release();
    }
  } else {
    p.Name = HostNameForNew(r);
    p.Dir = r.ParentHost;
    p.DosName = r.Name;
    p.Dev = r.Parent->Dev;
    code = DosAccessDenied;
    if (!p.Name.empty()) {
      // The directory's descriptor, held for its new files, also shows
      // where it lies.
      DirRef dir;
      code = PinForChange(*r.Parent, p.Name, dir);
      if (code == 0) {
        HoldNewFilesDirectory(*r.Parent, dir);
        p.DirLent = dir.Lent;
        p.RealDir = dir.Real;
        p.DirFd = dir.Release();
      }
    }
  }
  if (!p.Name.empty()) callHost_ = JoinHost(p.Dir, p.Name);
  if (code != 0) {
    Fail(code);
    return NoFile;
  }
  // A directory that the run writes to loses the parts that runs before
  // left behind in it.
  if (!r.Parent->Parts.empty() && !r.Parent->PartsTidied) TidyParts(*r.Parent);
  // A copy made ahead stands in for the new file, its data in it already.
  if (p.Replaces) GiveUpHeldCopies();
  f.Fd = p.Replaces ? -1 : TakeCopyAhead(path, p, r.Name, *r.Parent, f.Ahead, f.Work);
  f.Untouched = f.Work != nullptr;
  if (f.Fd < 0) {
    f.Fd = OpenPending(p, p.Replaces ? S_IRUSR | S_IWUSR : NewFileMode(r.Name), quirks_);
    // An unnamed file made where the announced copies go: the work ahead
    // can make them too.
    if (f.Fd >= 0 && !p.Replaces && p.Part.empty() && p.Dir == plan_.DestHost) PlanCopies();
  }
  if (f.Fd < 0) {
    Fail(DosCodeForErrno(errno, true));
    return NoFile;
  }
  f.Dev = p.Dev;
  if (p.Replaces) {
    KeepWhatTheOldFileHas(f.Fd, p.DirFd, p.Name, old);
    // The source that a copy opened under this name.
    if (!lastOpened_.Dos.empty() && lastOpened_.Dos == r.Name) {
      NoMoreOpenThanTheSource(f.Fd, old, lastOpened_.St);
    }
    // What a call cleared for the name goes onto the new file, before it
    // takes the name; the old file, which other names share, keeps all it
    // had.
    if (cleared) {
      GiveAttributes(f.Fd, *cleared);
      ForgetCleared(host);
    }
  } else {
    NoteMade(JoinHost(p.Dir, p.Name));
  }
  // A part is a new entry of the directory, which the listing does not
  // show: the directory's times are recorded when the part takes its name
  // or is removed, and a look before that reads the directory again.
  const FileHandle h = AddFile(f);
  if (h == NoFile) {
    DiscardPending(f.Fd, f.Name);
    if (!f.Name.Part.empty()) NoteTouched(cache_, f.Name.Dir);
    Fail(DosTooManyOpenFiles);
  }
  return h;
}

uint16_t HostDos::Read(FileHandle file, uint8_t* buffer, uint16_t count) {
  HostFile* f = File(file);
  if (f == nullptr) {
    Fail(DosInvalidHandle);
    return 0;
  }
  if (!f->CanRead) {
    Fail(DosAccessDenied);
    return 0;
  }
  if (f->Work && !f->Created && f->Work->DataWhole) {
    // A source that the work ahead read whole, unchanged since.
    const std::vector<uint8_t>& data = f->Work->Data;
    const size_t n = f->Pos < data.size() ? std::min<size_t>(count, data.size() - f->Pos) : 0;
    if (n > 0) std::memcpy(buffer, data.data() + f->Pos, n);
    lastRead_ = LastRead{f->Fd, f->Dev, f->MayHaveHoles, f->Pos, n};
    f->Pos += n;
    if (n < count) f->EndAt = f->Pos;
    return static_cast<uint16_t>(n);
  }
  size_t done = 0;
  lastRead_ = LastRead{f->Fd, f->Dev, f->MayHaveHoles, f->Pos, 0};
  while (done < count) {
    const ssize_t n = pread(f->Fd, buffer + done, count - done, static_cast<off_t>(f->Pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(DosCodeForErrno(errno, true));
      break;
    }
    const bool shortRead = static_cast<size_t>(n) < count - done;
    done += static_cast<size_t>(n);
    f->Pos += static_cast<uint64_t>(n);
    // A regular file reads short only at its end: asking again would only
    // hear so.
    if (shortRead) {
      f->EndAt = f->Pos;
      break;
    }
  }
  lastRead_.Count = done;
  return static_cast<uint16_t>(done);
}

uint16_t HostDos::Write(FileHandle file, const uint8_t* buffer, uint16_t count) {
  ++changes_;
  HostFile* f = File(file);
  if (f == nullptr) {
    Fail(DosInvalidHandle);
    return 0;
  }
  if (!f->CanWrite) {
    Fail(DosAccessDenied);
    return 0;
  }
  if (f->TimeSet) f->WrittenAfterTime = true;
  if (count == 0 || f->Pos + count > f->Ahead) WriteBeyondTheWork(*f);
  if (count == 0) {
    // DOS truncates the file at the current position on a write of nothing.
    if (ftruncate(f->Fd, static_cast<off_t>(f->Pos)) != 0) {
      Fail(DosCodeForErrno(errno, true));
    } else {
      f->Size = f->Pos;
    }
    return 0;
  }
  size_t done = 0;
  // The source's data that the file made ahead holds already.
  if (f->Ahead > 0 && f->Pos + count <= f->Ahead) {
    done = count;
    f->Pos += count;
  }
  // A new file appended to with what a read took from a source just now
  // (From): where the source has holes and the data is nothing but zeros,
  // nothing is written, so the holes stay holes, as a transfer leaves them;
  // its data is shared with the file where the file system can.
  const int from = f->Created && f->Pos >= f->Size && f->Pos >= f->Ahead && lastRead_.Fd >= 0 &&
                           lastRead_.Fd != f->Fd && lastRead_.At == f->Pos &&
                           lastRead_.Count >= count
                       ? lastRead_.Fd
                       : -1;
  const bool share =
      from >= 0 && lastRead_.Dev == f->Dev && !f->NoClone && !noShareDevs_.Has(f->Dev);
  const bool holes = from >= 0 && lastRead_.MayHaveHoles;
  bool endsInHole = false;
  bool retried = false;
  while (done < count) {
    size_t piece = count - done;
    if (holes || share) {
      const uint64_t end = f->Pos + piece;
      uint64_t data = f->Pos;
      uint64_t dataEnd = end;
      if (holes && !NextData(from, f->Pos, end, data, dataEnd)) data = dataEnd = end;
      const size_t gap = static_cast<size_t>(data - f->Pos);
      if (gap > 0 && buffer[done] == 0 &&
          std::memcmp(buffer + done, buffer + done + 1, gap - 1) == 0) {
        done += gap;
        f->Pos += gap;
        endsInHole = true;
        continue;
      }
      piece = static_cast<size_t>((gap > 0 ? data : dataEnd) - f->Pos);
      // Data: shared with the source where the file system can, as a
      // transfer shares the rest, so a copy that takes no room for its data
      // takes none for its first bytes either.
      if (gap == 0 && share && !noShareDevs_.Has(f->Dev)) {
        struct file_clone_range range {};
        range.src_fd = from;
        range.src_offset = f->Pos;
        range.src_length = piece;
        range.dest_offset = f->Pos;
        if (ioctl(f->Fd, FICLONERANGE, &range) == 0) {
          done += piece;
          f->Pos += piece;
          endsInHole = false;
          continue;
        }
        if (errno == EOPNOTSUPP || errno == ENOTTY || errno == ENOSYS) noShareDevs_.Add(f->Dev);
      }
    }
    const ssize_t n = pwrite(f->Fd, buffer + done, piece, static_cast<off_t>(f->Pos));
    if (n < 0 && errno == EINTR) continue;
    // Copies made ahead of the run may hold the room this file needs.
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT) && !retried && GiveRoomBackAhead()) {
      retried = true;
      continue;
    }
    if (n < 0) {
      // A full disk is no error: the short count tells the caller.
      if (errno != ENOSPC && errno != EDQUOT) Fail(DosCodeForErrno(errno, true));
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    f->Pos += static_cast<uint64_t>(n);
    endsInHole = false;
  }
  // A hole at the end: the file's end moves over it.
  if (endsInHole && ftruncate(f->Fd, static_cast<off_t>(f->Pos)) != 0) {
    Fail(DosCodeForErrno(errno, true));
  }
  f->Size = std::max(f->Size, f->Pos);
  written_ += done;
  return static_cast<uint16_t>(done);
}

int HostDos::DateForClose(HostFile& f, ClosingLanding& landing) {
  landing.Sync =
      landing_.On() && f.Pending ? KindOf(landing_, f.Name.Dev, f.Fd, nullptr) : SyncKind::Nothing;
  landing.Time = f.Time;
  if (f.Untouched && f.Work->DateSet && !f.TimeSet) {
    // Dated ahead, but no date was asked for: a file is dated when written.
    const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)futimens(f.Fd, now);
    f.Untouched = false;
  }
  // A new name linked to an unnamed file keeps its descriptor for the
  // landing.
  landing.KeepsFd = f.Pending && f.Name.Part.empty() && !f.Name.Replaces;
  if (landing.Sync != SyncKind::Nothing)
    return PrepareLanding(f, landing.KeepsFd, landing.Fd, landing.Time, landing.Stale);
  if (!f.TimeSet || !(f.WrittenAfterTime || f.TimeDeferred)) return 0;
  // Writes after the date was set moved the host time on, or the date was
  // kept for the close where the file then needs no landing: set it.
  const struct timespec times[2] = {{0, UTIME_OMIT}, f.Time};
  const int code = futimens(f.Fd, times) != 0 ? DosCodeForErrno(errno, true) : 0;
  f.Untouched = false;
  return code;
}

namespace {

// The status of a created file as written; false where unknown.
bool WrittenStatus(const HostFile& done, struct stat& written) {
  if (!done.Untouched) return fstat(done.Fd, &written) == 0;
  // As the work ahead left it, which the naming gives its first link.
  written = done.Work->Made;
  written.st_nlink = 1;
  return true;
}

}  // namespace

int HostDos::NamePending(const HostFile& done, ClosingLanding& landing,
                         std::optional<struct stat>& dir, std::string& changed) {
  if (done.Name.Replaces)
    NoteOwnRemoval(landing_, done.Name.Replaced.st_dev, done.Name.Replaced.st_ino);
  bool kept = false;
  bool* const keep = landing.Stale && landing.KeepsFd ? &kept : nullptr;
  // A copy landed ahead has its name: the run claims it.
  const int err =
      done.Work && done.Work->Landed
          ? ClaimLanded(done.Fd, done.Name, done.Work->Made, copies_.Names, dir, keep, changed)
          : CommitPending(done.Fd, done.Name, quirks_, dir, keep, &changed);
  if (done.Work) done.Work->Landed = false;
  if (kept) landing.Fd = done.Fd;
  return err;
}

void HostDos::HandToLanding(const HostFile& done, ClosingLanding& landing,
                            const struct stat* written) {
  NoteDirectoryChanged(done.Name.Dev, done.Name.Dir, done.Drive - 1);
  // As the naming left it: a change by anyone else shows in it.
  struct stat named {};
  if (landing.Fd < 0 || written == nullptr || fstat(landing.Fd, &named) != 0) return;
  LandingFile landed;
  landed.Fd = landing.Fd;
  landed.Dev = written->st_dev;
  landed.Ino = written->st_ino;
  landed.Time = landing.Time;
  landed.Drive = done.Drive;
  landed.Kind = landing.Sync;
  landed.Size = named.st_size;
  landed.Ctime = named.st_ctim;
  landed.Host = JoinHost(done.Name.Dir, done.Name.Name);
  if (AddLanding(landing_, landed, done.Size)) ++changes_;
  landing.Fd = -1;  // the landing owns it now
}

void HostDos::NoteNamed(const HostFile& done, const std::optional<struct stat>& dir,
                        const struct stat* written) {
  NoteAdded(cache_, done.Name.Dir, done.Name.Name, EntryKind::File, done.Name.DosName,
            dir ? &*dir : nullptr);
  const std::string named = JoinHost(done.Name.Dir, done.Name.Name);
  if (written != nullptr) KeepStat(named, *written);
  if (done.Untouched && done.Work->AttrSet) {
    givenStore_ = GivenStore{named, done.Work->Made.st_dev, done.Work->Made.st_ino,
                             done.Work->AttrValue, cache_.Time->SteadyNanos()};
  }
  // The window has room for one more copy ahead.
  PlanCopies();
}

void HostDos::DropPending(const HostFile& done, ClosingLanding& landing) {
  if (landing.Fd >= 0) close(landing.Fd);
  landing.Fd = -1;
  if (done.Work && done.Work->Landed) {
    copies_.Names.TakeBack(done.Name.Dir, done.Name.Name);
    done.Work->Landed = false;
  }
  DiscardPending(done.Fd, done.Name);
}

void HostDos::FailPending(const HostFile& done, int code) {
  if (!done.Name.Part.empty()) NoteTouched(cache_, done.Name.Dir);
  Fail(code);
}

void HostDos::FailNaming(const HostFile& done, int err, const std::string& changed) {
  const int code = err == EEXIST ? DosAccessDenied : DosCodeForErrno(err, true);
  if (changed.empty()) {
    FailPending(done, code);
    return;
  }
  NoteTouched(cache_, done.Name.Dir);
  FailChanged(code, JoinHost(done.Name.Dir, done.Name.Name),
              "it " + changed + " since the run " +
                  (done.Name.Replaces ? "decided to replace it" : "found the name free") +
                  (changed == "is gone" ? "" : "; it is kept"));
}

void HostDos::ClosePending(const HostFile& done, ClosingLanding& landing, int code) {
  // The directory may have moved since the file was made in it: where it
  // lies now decides. A file whose date cannot be made right does not
  // take the name either.
  std::string realDir = done.Name.RealDir;
  if (code == 0) code = RecheckDirectory(done.Name.DirFd, realDir, done.Name.Name);
  if (code != 0) {
    DropPending(done, landing);
    FailPending(done, code);
    return;
  }
  // Its status as written answers the calls that follow in the same step
  // (setting its attributes) instead of a look by name.
  struct stat written {};
  const bool known = WrittenStatus(done, written);
  std::optional<struct stat> dir;
  std::string changed;
  const int err = NamePending(done, landing, dir, changed);
  if (err == 0 && landing.Sync != SyncKind::Nothing)
    HandToLanding(done, landing, known ? &written : nullptr);
  if (landing.Fd >= 0) close(landing.Fd);
  if (err == 0)
    NoteNamed(done, dir, known ? &written : nullptr);
  else
    FailNaming(done, err, changed);
}

void HostDos::Close(FileHandle file) {
  HostFile* f = File(file);
  if (f == nullptr) {
    Fail(DosInvalidHandle);
    return;
  }
  // Closing a file open for reading changes nothing.
  if (f->CanWrite || f->Pending) ++changes_;
  ClosingLanding landing;
  int code = DateForClose(*f, landing);
  const HostFile done = std::move(*f);
  *f = HostFile{};
  if (done.Pending) {
    ClosePending(done, landing, code);
    return;
  }
  // A copy made ahead that no create took: the run decided otherwise.
  if (done.ForTarget) GiveUp(copies_, *done.ForTarget);
  // Linux closes the descriptor even when close reports EINTR.
  if (close(done.Fd) != 0 && errno != EINTR && code == 0) code = DosCodeForErrno(errno, true);
  if (code != 0) Fail(code);
}

void HostDos::Abandon(FileHandle file) {
  HostFile* f = File(file);
  if (f == nullptr) {
    Fail(DosInvalidHandle);
    return;
  }
  if (!f->Pending) {
    Close(file);
    return;
  }
  ++changes_;
  const HostFile done = std::move(*f);
  *f = HostFile{};
  // A copy landed ahead loses the name it took.
  if (done.Work && done.Work->Landed) {
    copies_.Names.TakeBack(done.Name.Dir, done.Name.Name);
    done.Work->Landed = false;
  }
  DiscardPending(done.Fd, done.Name);
  if (!done.Name.Part.empty()) NoteTouched(cache_, done.Name.Dir);
}

void HostDos::Delete(std::string_view path) {
  ++changes_;
  DirRef dir;
  ResolvedPath r;
  int code = Resolve(path, r, false, true);
  if (code == 0) {
    if (r.Upper.empty()) {
      code = DosPathNotFound;
    } else if (r.Entry == nullptr) {
      code = DosFileNotFound;
    } else if (r.Entry->Kind == EntryKind::Directory) {
      code = DosAccessDenied;
    } else if (ReadOnlyEntry(EntryHostPath(r))) {
      code = DosAccessDenied;
    } else if (DriveReadOnly(r.Drive)) {
      code = DosWriteProtected;
    } else {
      // A link is removed, not what it leads to.
      code = PinForChange(*r.Parent, r.Entry->Host, dir);
    }
  }
  if (code != 0) {
    Fail(code);
    return;
  }
  const std::string hostName = r.Entry->Host;
  if (landing_.Waiting()) {
    struct stat gone {};
    if (fstatat(dir.Fd, hostName.c_str(), &gone, AT_SYMLINK_NOFOLLOW) == 0)
      NoteOwnRemoval(landing_, gone.st_dev, gone.st_ino);
  }
  StopBeforeChange(hostName);
  if (unlinkat(dir.Fd, hostName.c_str(), 0) != 0) {
    Fail(DosCodeForErrno(errno, true));
    return;
  }
  NoteDirectoryChanged(r.Parent->Dev, r.ParentHost, r.Drive);
  NoteRemoved(cache_, r.ParentHost, hostName);
  ForgetMade(JoinHost(r.ParentHost, hostName));
  ForgetCleared(JoinHost(r.ParentHost, hostName));
}

void HostDos::Rename(std::string_view from, std::string_view to) {
  ++changes_;
  DirRef fromDir;
  ResolvedPath rf;
  int code = Resolve(from, rf, false, true);
  if (code == 0) {
    if (rf.Upper.empty()) {
      code = DosPathNotFound;
    } else if (rf.Entry == nullptr) {
      code = DosFileNotFound;
    } else if (ReadOnlyEntry(EntryHostPath(rf))) {
      code = DosAccessDenied;
    } else if (!DriveReadOnly(rf.Drive)) {
      code = PinDirectory(*rf.Parent, fromDir);
      if (code == 0) {
        code = rf.Entry->Kind == EntryKind::Directory && !rf.Entry->Link
                   ? MoveCodeAt(fromDir.Real, rf.Entry->Host)
                   : ChangeCodeAt(fromDir.Real, rf.Entry->Host);
      }
    }
  }
  if (code != 0) {
    Fail(code);
    return;
  }
  const std::string fromHost = rf.ParentHost;
  const std::string fromName = rf.Entry->Host;
  const EntryKind kind = rf.Entry->Kind;
  const bool link = rf.Entry->Link;
  ResolvedPath rt;
  code = Resolve(to, rt, false, true);
  if (code == 0) {
    if (rt.Drive != rf.Drive) {
      code = DosNotSameDevice;
    } else if (rt.Name.empty()) {
      code = DosPathNotFound;
    } else if (rt.Entry != nullptr) {
      code = DosAccessDenied;
    } else if (DriveReadOnly(rf.Drive)) {
      code = DosWriteProtected;
    }
  }
  if (code != 0) {
    Fail(code);
    return;
  }
  const std::string toName = HostNameForNew(rt);
  DirRef toDir;
  code = toName.empty() ? DosAccessDenied : PinForChange(*rt.Parent, toName, toDir);
  // The directory the entry leaves, where it lies now.
  if (code == 0) code = RecheckDirectory(fromDir.Fd, fromDir.Real, fromName);
  if (code != 0) {
    Fail(code);
    return;
  }
  const std::string oldPath = JoinHost(fromHost, fromName);
  const std::string newPath = JoinHost(rt.ParentHost, toName);
  // Never replace an entry the listing did not know of.
  int rc = renameat2(fromDir.Fd, fromName.c_str(), toDir.Fd, toName.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    struct stat st {};
    if (fstatat(toDir.Fd, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      rc = renameat(fromDir.Fd, fromName.c_str(), toDir.Fd, toName.c_str());
    }
  }
  if (rc != 0) {
    Fail(errno == EXDEV    ? DosNotSameDevice
         : errno == EINVAL ? DosAccessDenied
                           : DosCodeForErrno(errno, true));
    return;
  }
  const std::string& fromDirHost = fromHost;
  NoteDirectoryChanged(rt.Parent->Dev, fromDirHost, rt.Drive);
  NoteDirectoryChanged(rt.Parent->Dev, rt.ParentHost, rt.Drive);
  NoteRemoved(cache_, fromDirHost, fromName);
  NoteAdded(cache_, rt.ParentHost, toName, kind, rt.Name);
  if (link) NoteLink(cache_, rt.ParentHost, toName);
  ForgetMade(oldPath);
  cleared_.Renamed(oldPath, newPath);
}

void HostDos::MakeDirectory(std::string_view path) {
  ResolvedPath r;
  int code = Resolve(path, r, false, true);
  if (code == 0) {
    if (r.Upper.empty() || r.Entry != nullptr) {
      code = DosAccessDenied;
    } else if (r.Name.empty()) {
      code = DosPathNotFound;
    } else if (DriveReadOnly(r.Drive)) {
      code = DosWriteProtected;
    }
  }
  if (code != 0) {
    Fail(code);
    return;
  }
  const std::string hostName = HostNameForNew(r);
  if (!hostName.empty()) callHost_ = JoinHost(r.ParentHost, hostName);
  DirRef dir;
  code = hostName.empty() ? DosAccessDenied : PinForChange(*r.Parent, hostName, dir);
  if (code != 0) {
    Fail(code);
    return;
  }
  StopBeforeChange(hostName);
  // A directory made ahead for the walk is the run's now, as if made here.
  // What errno holds stays as the making would leave it.
  const int before = errno;
  if (!copies_.Directories.empty()) ReachDirectory(copies_, r.ParentHost, hostName);
  if (copies_.Names.Any() && copies_.Names.Claim(r.ParentHost, hostName, dir.Fd)) {
    errno = before;
    ++changes_;
    NoteDirectoryChanged(r.Parent->Dev, r.ParentHost, r.Drive);
    NoteAdded(cache_, r.ParentHost, hostName, EntryKind::Directory, r.Name);
    return;
  }
  if (mkdirat(dir.Fd, hostName.c_str(), NewDirectoryMode(r.Name)) != 0) {
    const int err = errno;
    // Another process made the name since the listing was read: the next
    // look reads the directory again, and finds what it made.
    if (err == EEXIST) ForgetListing(cache_, r.ParentHost);
    Fail(DosCodeForErrno(err, true));
    return;
  }
  ++changes_;
  NoteDirectoryChanged(r.Parent->Dev, r.ParentHost, r.Drive);
  NoteAdded(cache_, r.ParentHost, hostName, EntryKind::Directory, r.Name);
}

}  // namespace zeltra
