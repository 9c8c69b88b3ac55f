// Unnamed files, their parts where the file system has none, and how either
// takes its name.
#include "host/commit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "dos/rules/attrib.h"
#include "host/host_path.h"

namespace zeltra {
namespace {

constexpr size_t PartDigits = 16;
// New names tried when a temporary name is taken (by another process that
// drew the same digits, which is next to impossible).
constexpr int NameTries = 8;
// A part whose holder cannot be told (a file system without flock) counts
// as left behind once it has been still for this long.
constexpr time_t StillPartSeconds = 3600;

}  // namespace

std::string NewPartName() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    bits = (static_cast<uint64_t>(t.tv_nsec) << 20) ^ static_cast<uint64_t>(t.tv_sec) ^
           (static_cast<uint64_t>(getpid()) << 44);
  }
  std::string name(PartPrefix);
  constexpr std::string_view Hex = "0123456789abcdef";
  for (size_t i = 0; i < PartDigits; ++i) name.push_back(Hex[(bits >> (4 * i)) & 15]);
  return name;
}

namespace {

// The errors of an O_TMPFILE open that mean the file system (or the kernel)
// has no unnamed files, as opposed to a directory that cannot take a file.
bool NoUnnamedFiles(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// Links the unnamed file open as Fd under Path, relative to directory Dir
// (AT_FDCWD: as it stands). Linking the descriptor itself needs a
// capability that an ordinary user lacks; /proc's link to it needs none.
int LinkUnnamed(int fd, int dir, const char* path, CommitQuirks& quirks) {
  if (!quirks.NoEmptyPathLink) {
    if (linkat(fd, "", dir, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    quirks.NoEmptyPathLink = true;
  }
  std::array<char, 40> proc{};
  snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc.data(), dir, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Renames From to To, both in directory Dir, unless To exists. File
// systems without the kernel's no-replace rename (FUSE, network shares)
// mostly make hard links, which never replace either; the last resort
// looks before it renames.
int RenameNoReplace(int dir, const char* from, const char* to, dev_t dev, CommitQuirks& quirks) {
  if (!quirks.NoRenameNoReplace.Has(dev)) {
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    quirks.NoRenameNoReplace.Add(dev);
  }
  if (linkat(dir, from, dir, to, 0) == 0) {
    unlinkat(dir, from, 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st {};
  if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

// The status of the entry Name of Dir as the file system has it now, not
// as a share's cache remembers it: through the file itself, asked for anew.
bool LookAfresh(int dir, const char* name, struct stat& st) {
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A link or something that cannot be opened is seen as it stands.
    return errno != ENOENT && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  struct statx sx {};
  bool ok = statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) == 0;
  if (ok) {
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), sx.stx_mtime.tv_nsec};
  } else {
    ok = fstat(fd, &st) == 0;
  }
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Closes a directory descriptor unless it is lent.
void ReleaseDir(int fd, bool lent) {
  if (fd >= 0 && !lent) close(fd);
}

int CloseFd(int fd) {
  // Linux closes the descriptor even when close reports EINTR.
  return close(fd) != 0 && errno != EINTR ? errno : 0;
}

}  // namespace

bool LockNewPart(int fd, int dir, const std::string& name) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat own {};
  struct stat named {};
  return fstat(fd, &own) == 0 && fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

std::string ChangedSince(const struct stat& st, const struct stat& was) {
  if (!S_ISREG(st.st_mode)) return "is no longer a file";
  if (st.st_dev != was.st_dev || st.st_ino != was.st_ino) return "was replaced by another file";
  if (st.st_size != was.st_size) return "changed its size";
  if (!SameTime(st.st_mtim, was.st_mtim)) return "changed its date";
  return {};
}

int ReplaceIfStill(int dir, const std::string& from, const std::string& to, const struct stat& was,
                   std::string& changed) {
  const char* f = from.c_str();
  const char* t = to.c_str();
  struct stat out {};
  if (renameat2(dir, f, dir, t, RENAME_EXCHANGE) != 0) {
    int err = errno;
    if (err == ENOENT) {
      changed = "is gone";
    } else if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // No exchange here (FUSE, network shares): looked at right before the
      // rename, which leaves that moment open.
      if (!LookAfresh(dir, t, out)) {
        err = errno;
        if (err == ENOENT) changed = "is gone";
      } else if (changed = ChangedSince(out, was); !changed.empty()) {
        err = EEXIST;
      } else {
        err = renameat(dir, f, dir, t) == 0 ? 0 : errno;
      }
    }
    if (err != 0) unlinkat(dir, f, 0);
    return err;
  }
  // From names what stood at To until now.
  if (fstatat(dir, f, &out, AT_SYMLINK_NOFOLLOW) == 0) changed = ChangedSince(out, was);
  if (changed.empty()) {
    unlinkat(dir, f, 0);
    return 0;
  }
  if (renameat2(dir, f, dir, t, RENAME_EXCHANGE) == 0) {
    unlinkat(dir, f, 0);
  } else {
    // The other file stays where the exchange put it, under the temporary
    // name, and the copy in its place: neither is lost.
    changed += "; it was put aside as " + from;
  }
  return EEXIST;
}

bool DeviceSet::Has(dev_t dev) const {
  return std::find(Devs.begin(), Devs.end(), dev) != Devs.end();
}

bool IsPartName(std::string_view name) {
  if (name.size() != PartPrefix.size() + PartDigits || !name.starts_with(PartPrefix)) return false;
  for (char c : name.substr(PartPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int OpenPending(PendingName& p, mode_t mode, CommitQuirks& quirks) {
  p.Part.clear();
  const int given = p.DirFd;
  const bool lent = p.DirLent;
  p.DirFd = -1;
  p.DirLent = false;
  // Nothing is made but through the checked directory.
  if (given < 0) {
    errno = EBADF;
    return -1;
  }
  if (!quirks.NoUnnamed.Has(p.Dev)) {
    // Made through the directory's descriptor, which the file then keeps
    // for its naming.
    const int fd = openat(given, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      p.DirFd = given;
      p.DirLent = lent;
      return fd;
    }
    if (!NoUnnamedFiles(errno)) {
      const int err = errno;
      ReleaseDir(given, lent);
      errno = err;
      return -1;
    }
    quirks.NoUnnamed.Add(p.Dev);
  }
  // The part's directory is held from the part's creation to its naming:
  // on a share that caches nothing, a call that names a path asks the
  // server about every directory on the way.
  const int dir = given;
  const bool dirLent = lent;
  for (int i = 0; i < NameTries; ++i) {
    std::string part = NewPartName();
    const int pfd = openat(dir, part.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
    if (pfd >= 0) {
      // Held until it is closed, so that no listing takes it for left behind.
      if (LockNewPart(pfd, dir, part)) {
        p.Part = std::move(part);
        p.DirFd = dir;
        p.DirLent = dirLent;
        return pfd;
      }
      // Another process's tidying took it the moment it was made.
      close(pfd);
      continue;
    }
    if (errno != EEXIST) break;
  }
  const int err = errno;
  ReleaseDir(dir, dirLent);
  errno = err;
  return -1;
}

void KeepWhatTheOldFileHas(int fd, int dirFd, const std::string& name, const struct stat& st) {
  const bool owner = fchown(fd, st.st_uid, st.st_gid) == 0;
  // The group alone, where the process may give that one.
  if (!owner) (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  // Set-user-ID and set-group-ID stay only with the owner and group they
  // were given for, as cp -p keeps them.
  (void)fchmod(fd, st.st_mode & (owner ? 07777 : 0777));

  // The old file's attributes are read through a descriptor of its own,
  // whatever its permission bits, by /proc's link to it.
  const int old = openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (old < 0) return;
  std::array<char, 40> proc{};
  snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", old);
  const ssize_t size = listxattr(proc.data(), nullptr, 0);
  std::vector<char> names(size > 0 ? static_cast<size_t>(size) : 0);
  const ssize_t got = size > 0 ? listxattr(proc.data(), names.data(), names.size()) : -1;
  std::vector<char> value;
  for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
    const std::string attr(names.data() + at);
    at += attr.size() + 1;
    // The DOS attributes are set anew for the new contents. File
    // capabilities belong to the old program: writing to a file drops them
    // as well.
    // A copy landing elsewhere keeps its real date there.
    if (attr == DosAttribXattrName || attr == "security.capability" || attr == PendingDateXattrName)
      continue;
    const ssize_t n = getxattr(proc.data(), attr.c_str(), nullptr, 0);
    if (n < 0) continue;
    value.resize(static_cast<size_t>(n));
    const ssize_t m = getxattr(proc.data(), attr.c_str(), value.data(), value.size());
    if (m < 0) continue;
    (void)fsetxattr(fd, attr.c_str(), value.data(), static_cast<size_t>(m), 0);
  }
  close(old);
}

int CommitPending(int fd, const PendingName& p, CommitQuirks& quirks,
                  std::optional<struct stat>& dirNow, bool* kept, std::string* changed) {
  dirNow.reset();
  if (kept != nullptr) *kept = false;
  std::string what;
  const auto tell = [&](int err) {
    if (changed != nullptr)
      *changed = err == EEXIST && !p.Replaces ? "was made by someone else" : what;
    return err;
  };
  if (p.Part.empty() && !p.Replaces) {
    // A new name, linked through the directory's descriptor, which then
    // shows the directory as the naming left it.
    int err = LinkUnnamed(fd, p.DirFd, p.Name.c_str(), quirks);
    if (err == 0 && kept != nullptr) {
      *kept = true;
    } else {
      const int closed = CloseFd(fd);
      if (err == 0) err = closed;
    }
    struct stat dir {};
    if (err == 0 && fstat(p.DirFd, &dir) == 0) dirNow = dir;
    ReleaseDir(p.DirFd, p.DirLent);
    return tell(err);
  }
  if (p.Part.empty()) {
    int err = 0;
    std::string link;
    for (int i = 0; i < NameTries; ++i) {
      link = NewPartName();
      err = LinkUnnamed(fd, p.DirFd, link.c_str(), quirks);
      if (err != EEXIST) break;
    }
    // Closed before the rename, which costs ext4 twice as much over a file
    // still open.
    const int closed = CloseFd(fd);
    if (err != 0) {
      ReleaseDir(p.DirFd, p.DirLent);
      return err;
    }
    if (closed != 0) {
      unlinkat(p.DirFd, link.c_str(), 0);
      ReleaseDir(p.DirFd, p.DirLent);
      return closed;
    }
    err = ReplaceIfStill(p.DirFd, link, p.Name, p.Replaced, what);
    ReleaseDir(p.DirFd, p.DirLent);
    return tell(err);
  }
  // A file system without unnamed files may flush at the close and report
  // what failed only then (network shares do): the part is closed first,
  // and named only when that went well.
  // The part stays locked through its naming, by a descriptor of its own.
  const char* part = p.Part.c_str();
  const char* name = p.Name.c_str();
  const int holder = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  int err = CloseFd(fd);
  bool removed = false;
  if (err == 0) {
    if (p.Replaces) {
      err = ReplaceIfStill(p.DirFd, p.Part, p.Name, p.Replaced, what);
      removed = true;
    } else {
      err = RenameNoReplace(p.DirFd, part, name, p.Dev, quirks);
    }
  }
  if (err != 0 && !removed) unlinkat(p.DirFd, part, 0);
  if (holder >= 0) close(holder);
  struct stat dir {};
  if (err == 0 && fstat(p.DirFd, &dir) == 0) dirNow = dir;
  ReleaseDir(p.DirFd, p.DirLent);
  return tell(err);
}

void DiscardPending(int fd, const PendingName& p) {
  if (p.Part.empty()) {
    close(fd);
    ReleaseDir(p.DirFd, p.DirLent);
    return;
  }
  // Removed while still open, then closed: a FUSE daemon that sees the
  // removal and the release of one file at once can otherwise hide the
  // file under a name of its own and keep it for good. A share that will
  // not remove an open file gets the removal again after the close.
  const bool removed = unlinkat(p.DirFd, p.Part.c_str(), 0) == 0;
  close(fd);
  if (!removed) unlinkat(p.DirFd, p.Part.c_str(), 0);
  ReleaseDir(p.DirFd, p.DirLent);
}

void RemoveIfStale(int dirFd, const std::string& name) {
  const int fd =
      openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // A FIFO, a device or a directory of that name is no part of anyone's.
  bool stale = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      stale = true;
    } else if (errno != EWOULDBLOCK) {
      stale = time(nullptr) - st.st_ctime > StillPartSeconds;
    }
  }
  // Still the file looked at.
  struct stat now {};
  if (stale && fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    unlinkat(dirFd, name.c_str(), 0);
  }
  close(fd);
}

}  // namespace zeltra
