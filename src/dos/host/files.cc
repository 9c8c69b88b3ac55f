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
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dos/host/host_class.h"
#include "dos/host/unfinished.h"

namespace zeltra {
namespace {

// An entry that cannot be read is left to the host call that follows.
bool ReadOnlyEntry(const std::string& host) {
  struct stat st {};
  uint8_t attr = 0;
  return StatHostEntry(host, std::string(), st, attr) && (attr & AttrReadOnly) != 0;
}

// Opens a regular file without waiting on anything else; -1 with errno.
int OpenRegular(const std::string& host, int flags, mode_t mode = 0) {
  const int fd = open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
    close(fd);
    errno = err;
    return -1;
  }
  // The status flags that F_SETFL changes were all clear but this one.
  fcntl(fd, F_SETFL, 0);
  return fd;
}

// A few are enough: a copy searches for its file right after writing it.
constexpr size_t MadeKept = 8;

}  // namespace

void HostDos::NoteMade(const std::string& hostPath) {
  if (made_.size() >= MadeKept) made_.erase(made_.begin());
  made_.push_back(hostPath);
}

void HostDos::ForgetMade(const std::string& hostPath) { std::erase(made_, hostPath); }

bool HostDos::JustMade(const std::string& hostPath) const {
  return std::find(made_.begin(), made_.end(), hostPath) != made_.end();
}

FileHandle HostDos::Open(std::string_view path, uint8_t mode) {
  ResolvedPath r;
  int code = Resolve(path, r);
  const int access = mode & 7;
  if (code == 0) {
    if (access > 2) {
      code = DosInvalidAccessCode;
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
    }
  }
  if (code != 0) {
    Fail(code);
    return NoFile;
  }
  const int flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
  HostFile f;
  f.Fd = OpenRegular(EntryHostPath(r), flags);
  if (f.Fd < 0) {
    Fail(DosCodeForErrno(errno, true));
    return NoFile;
  }
  f.CanRead = access != 1;
  f.CanWrite = access != 0;
  f.ReadOnlyDrive = DriveReadOnly(r.Drive);
  const FileHandle h = AddFile(f);
  if (h == NoFile) {
    close(f.Fd);
    Fail(DosTooManyOpenFiles);
    return NoFile;
  }
  Remember(r.Entry->Dos, r.Entry->Host);
  return h;
}

FileHandle HostDos::Create(std::string_view path) {
  ++changes_;
  ResolvedPath r;
  int code = Resolve(path, r, false, true);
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
  UnfinishedCreation held;
  HostFile f;
  f.CanRead = true;
  f.CanWrite = true;
  f.Created = true;
  std::string hostPath;
  if (r.Entry != nullptr) {
    hostPath = EntryHostPath(r);
    f.Fd = OpenRegular(hostPath, O_RDWR | O_TRUNC);
  } else {
    const std::string hostName = HostNameForNew(r);
    if (hostName.empty()) {
      Fail(DosAccessDenied);
      return NoFile;
    }
    hostPath = JoinHost(r.ParentHost, hostName);
    f.Fd = OpenRegular(hostPath, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (f.Fd >= 0) {
      NoteAdded(cache_, r.ParentHost, hostName, EntryKind::File, r.Name);
      NoteMade(hostPath);
    }
  }
  if (f.Fd < 0) {
    Fail(DosCodeForErrno(errno, true));
    return NoFile;
  }
  const FileHandle h = AddFile(f);
  if (h == NoFile) {
    close(f.Fd);
    Fail(DosTooManyOpenFiles);
    return h;
  }
  // Until it is closed the file is incomplete; a signal that ends the
  // program now removes it rather than leave it looking newer than its source.
  MarkUnfinished(f.Fd, hostPath);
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
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(f->Fd, buffer + done, count - done, static_cast<off_t>(f->Pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(DosCodeForErrno(errno, true));
      break;
    }
    if (n == 0) break;
    const bool shortRead = static_cast<size_t>(n) < count - done;
    done += static_cast<size_t>(n);
    f->Pos += static_cast<uint64_t>(n);
    // A regular file reads short only at its end: asking again would only
    // hear so.
    if (shortRead) break;
  }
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
  while (done < count) {
    const ssize_t n = pwrite(f->Fd, buffer + done, count - done, static_cast<off_t>(f->Pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A full disk is no error: the short count tells the caller.
      if (errno != ENOSPC && errno != EDQUOT) Fail(DosCodeForErrno(errno, true));
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    f->Pos += static_cast<uint64_t>(n);
  }
  f->Size = std::max(f->Size, f->Pos);
  return static_cast<uint16_t>(done);
}

void HostDos::Close(FileHandle file) {
  ++changes_;
  HostFile* f = File(file);
  if (f == nullptr) {
    Fail(DosInvalidHandle);
    return;
  }
  int code = 0;
  if (f->TimeSet && f->WrittenAfterTime) {
    // Writes after the date was set moved the host time on; set it again.
    const struct timespec times[2] = {{0, UTIME_OMIT}, f->Time};
    if (futimens(f->Fd, times) != 0) code = DosCodeForErrno(errno, true);
  }
  const int fd = f->Fd;
  *f = HostFile{};
  MarkFinished(fd);
  // Linux closes the descriptor even when close reports EINTR.
  if (close(fd) != 0 && errno != EINTR && code == 0) code = DosCodeForErrno(errno, true);
  if (code != 0) Fail(code);
}

void HostDos::Delete(std::string_view path) {
  ++changes_;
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
    }
  }
  if (code != 0) {
    Fail(code);
    return;
  }
  const std::string hostName = r.Entry->Host;
  if (unlink(JoinHost(r.ParentHost, hostName).c_str()) != 0) {
    Fail(DosCodeForErrno(errno, true));
    return;
  }
  NoteRemoved(cache_, r.ParentHost, hostName);
  ForgetMade(JoinHost(r.ParentHost, hostName));
}

void HostDos::Rename(std::string_view from, std::string_view to) {
  ++changes_;
  ResolvedPath rf;
  int code = Resolve(from, rf, false, true);
  if (code == 0) {
    if (rf.Upper.empty()) {
      code = DosPathNotFound;
    } else if (rf.Entry == nullptr) {
      code = DosFileNotFound;
    } else if (ReadOnlyEntry(EntryHostPath(rf))) {
      code = DosAccessDenied;
    }
  }
  if (code != 0) {
    Fail(code);
    return;
  }
  const std::string fromDir = rf.ParentHost;
  const std::string fromName = rf.Entry->Host;
  const EntryKind kind = rf.Entry->Kind;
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
  if (toName.empty()) {
    Fail(DosAccessDenied);
    return;
  }
  const std::string oldPath = JoinHost(fromDir, fromName);
  const std::string newPath = JoinHost(rt.ParentHost, toName);
  // Never replace an entry the listing did not know of.
  int rc = renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    struct stat st {};
    if (lstat(newPath.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      rc = rename(oldPath.c_str(), newPath.c_str());
    }
  }
  if (rc != 0) {
    Fail(errno == EXDEV    ? DosNotSameDevice
         : errno == EINVAL ? DosAccessDenied
                           : DosCodeForErrno(errno, true));
    return;
  }
  NoteRemoved(cache_, fromDir, fromName);
  NoteAdded(cache_, rt.ParentHost, toName, kind, rt.Name);
  ForgetMade(oldPath);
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
  if (hostName.empty()) {
    Fail(DosAccessDenied);
    return;
  }
  if (mkdir(JoinHost(r.ParentHost, hostName).c_str(), 0777) != 0) {
    Fail(DosCodeForErrno(errno, true));
    return;
  }
  ++changes_;
  NoteAdded(cache_, r.ParentHost, hostName, EntryKind::Directory, r.Name);
}

}  // namespace zeltra
