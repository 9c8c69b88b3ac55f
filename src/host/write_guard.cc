// Where the host services may change anything, and the descriptors that
// every change goes through.
//
// A change (a file created, replaced, written or removed, a rename, a new
// directory, a date or an attribute set) is made only where its host path,
// with every symbolic link on the way resolved, lies inside the root of some
// drive and the deepest such drive (the longest root) is writable. Drives may
// overlap (D=/data;C=ro:/data/prot keeps /data/prot unchanged, C=ro:/ with
// D=/mnt/backup writes into /mnt/backup), and a link may lead anywhere: the
// real path is what counts. Into a read-only drive's tree the answer is 150,
// outside every drive 5.
//
// A tree reached under two paths (a bind mount, a file system mounted
// twice) is the same tree: every real path is also placed in its file
// system, by the mount table (the mount's device and the directory of that
// file system it shows), and a place inside a read-only drive's root there
// is also taken under that drive's own path, where the deepest drive
// decides again. So a writable drive whose root is a read-only drive's root,
// or lies inside it, under another path, is written only where the
// read-only drive's own paths are writable.
//
// A change never goes through a path: the directory it changes is opened
// (O_PATH) and checked by the path the kernel gives for that descriptor, and
// the change is made relative to the descriptor by the entry's own name.
// Before each change through a descriptor held since its check, that path
// is read again: a directory moved or exchanged meanwhile is checked again
// where it lies now.
#include "host/write_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "dos/dos_types.h"
#include "host/commit.h"
#include "host/host_path.h"

namespace zeltra {
namespace {

// Whether Dir/Name (Dir alone for an empty Name) is Root or lies below it.
// All three are real paths: absolute, without "." or ".." or doubled
// slashes.
bool Inside(std::string_view dir, std::string_view name, std::string_view root) {
  if (dir.size() >= root.size()) return IsBelow(dir, root);
  // A directory above the root: only its entry Name can be the root itself.
  if (name.empty()) return false;
  const size_t base = dir == "/" ? 0 : dir.size();
  return root.size() == base + 1 + name.size() && root.starts_with(dir.substr(0, base)) &&
         root[base] == '/' && root.substr(base + 1) == name;
}

// Path with every symbolic link resolved, as far as it exists: the part
// that does not (yet) is appended as written. Found: it all exists.
std::string ResolveAsFarAsItExists(const std::string& path, bool& found) {
  found = false;
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out(real);
    free(real);
    found = true;
    return out;
  }
  if (errno != ENOENT && errno != ENOTDIR) return path;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path == "/") return path;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  bool parentFound = false;
  std::string base = ResolveAsFarAsItExists(parent, parentFound);
  if (name.empty() || name == ".") return base;
  return JoinHost(base, name);
}

// The mount table's entries: the mount point, the directory of its file
// system that it shows, and the file system's device, as the kernel gives
// them (with \ooo for blanks and the like). Later entries stack over earlier
// ones on the same point.
std::string Unescaped(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

std::string PathOfDescriptor(int fd, int procFds) {
  std::array<char, 40> proc{};
  snprintf(proc.data(), proc.size(), procFds >= 0 ? "%d" : "/proc/self/fd/%d", fd);
  std::string out(PATH_MAX, '\0');
  const ssize_t n = procFds >= 0 ? readlinkat(procFds, proc.data(), out.data(), out.size())
                                 : readlink(proc.data(), out.data(), out.size());
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) return {};
  out.resize(static_cast<size_t>(n));
  // A directory removed meanwhile; a descriptor outside this process's root.
  if (out[0] != '/' || out.ends_with(" (deleted)")) return {};
  return out;
}

std::vector<MountPlace> ReadMountTable() {
  std::vector<MountPlace> out;
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return out;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    // id parent major:minor root point options ...
    std::string_view rest(line);
    std::array<std::string_view, 5> fields{};
    bool whole = true;
    for (std::string_view& field : fields) {
      const size_t blank = rest.find(' ');
      if (blank == std::string_view::npos) {
        whole = false;
        break;
      }
      field = rest.substr(0, blank);
      rest.remove_prefix(blank + 1);
    }
    if (!whole) continue;
    MountPlace m{Unescaped(fields[4]), Unescaped(fields[3]), std::string(fields[2])};
    if (m.Point.empty() || m.Point[0] != '/' || m.Root.empty() || m.Root[0] != '/') continue;
    out.push_back(std::move(m));
  }
  free(line);
  fclose(f);
  return out;
}

bool PlaceInFileSystem(const std::vector<MountPlace>& mounts, std::string_view real,
                       std::string& dev, std::string& path) {
  const MountPlace* best = nullptr;
  for (const MountPlace& m : mounts) {
    if (IsBelow(real, m.Point) && (best == nullptr || m.Point.size() >= best->Point.size())) {
      best = &m;
    }
  }
  if (best == nullptr) return false;
  dev = best->Dev;
  const std::string_view below = best->Point == "/"
                                     ? real.substr(1)
                                     : real.substr(std::min(real.size(), best->Point.size() + 1));
  path = best->Root;
  if (!below.empty()) {
    if (path != "/") path.push_back('/');
    path.append(below);
  }
  return true;
}

WriteGuard::WriteGuard(const DriveTable& drives) : drives_(drives) { FindRealRoots(); }

WriteGuard::~WriteGuard() {
  if (procFds_ >= 0) close(procFds_);
}

void WriteGuard::FindRealRoots() {
  bool fresh = false;
  for (int i = 0; i < DriveTable::Count; ++i) {
    DrivePlace& d = places_[static_cast<size_t>(i)];
    if (drives_.Mapped(i) && !d.RealRootFound) {
      d.RealRoot = ResolveAsFarAsItExists(drives_.Root(i), d.RealRootFound);
      fresh = fresh || d.RealRootFound;
    }
  }
  if (!mountsRead_ || fresh) {
    if (!mountsRead_) procFds_ = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    mountsRead_ = true;
    placeKnown_ = PlaceVerdict{};
    mounts_ = ReadMountTable();
    for (int i = 0; i < DriveTable::Count; ++i) {
      DrivePlace& d = places_[static_cast<size_t>(i)];
      d.FsDev.clear();
      d.FsRoot.clear();
      if (drives_.Mapped(i) && d.RealRootFound)
        PlaceInFileSystem(mounts_, d.RealRoot, d.FsDev, d.FsRoot);
    }
  }
}

int WriteGuard::DeepestDriveCode(std::string_view realDir, std::string_view name) const {
  int deepest = -1;
  for (int i = 0; i < DriveTable::Count; ++i) {
    const DrivePlace& d = places_[static_cast<size_t>(i)];
    if (!drives_.Mapped(i) || d.RealRoot.empty() || !Inside(realDir, name, d.RealRoot)) continue;
    // Of two drives with the same root, the read-only one decides.
    const size_t depth = deepest < 0 ? 0 : places_[static_cast<size_t>(deepest)].RealRoot.size();
    if (deepest < 0 || d.RealRoot.size() > depth ||
        (d.RealRoot.size() == depth && drives_.ReadOnly(i))) {
      deepest = i;
    }
  }
  if (deepest < 0) return DosAccessDenied;
  return drives_.ReadOnly(deepest) ? DosWriteProtected : 0;
}

int WriteGuard::ChangeCodeAt(std::string_view realDir, std::string_view name) {
  const int code = PlaceCode(realDir, name);
  if (code != 0) refused_ = code;
  return code;
}

int WriteGuard::PlaceCode(std::string_view realDir, std::string_view name) {
  // The verdict for the directory of the last call serves every entry of
  // it, unless a drive's root lies below it, where the entry's name counts.
  if (placeKnown_.Known && placeKnown_.Dir == realDir) return placeKnown_.Code;
  const int code = PlaceCodeOf(realDir, name);
  bool rootBelow = false;
  for (int i = 0; i < DriveTable::Count; ++i) {
    const DrivePlace& d = places_[static_cast<size_t>(i)];
    if (drives_.Mapped(i) && !d.RealRoot.empty() && d.RealRoot.size() > realDir.size() &&
        IsBelow(d.RealRoot, realDir)) {
      rootBelow = true;
    }
  }
  // The same below the directory's place in its file system.
  std::string dev;
  std::string place;
  if (!rootBelow && !mounts_.empty() && PlaceInFileSystem(mounts_, realDir, dev, place)) {
    for (int i = 0; i < DriveTable::Count; ++i) {
      const DrivePlace& d = places_[static_cast<size_t>(i)];
      if (drives_.Mapped(i) && d.FsDev == dev && d.FsRoot.size() > place.size() &&
          IsBelow(d.FsRoot, place)) {
        rootBelow = true;
      }
    }
  }
  if (!rootBelow) placeKnown_ = PlaceVerdict{true, std::string(realDir), code};
  return code;
}

int WriteGuard::PlaceCodeOf(std::string_view realDir, std::string_view name) {
  int code = DeepestDriveCode(realDir, name);
  if (code == DosWriteProtected || mounts_.empty()) return code;
  // The same place in its file system, and under a read-only drive's own
  // path where it lies inside that drive's root there.
  std::string dev;
  std::string place;
  std::string full(realDir);
  if (!name.empty()) full = JoinHost(full, std::string(name));
  if (!PlaceInFileSystem(mounts_, full, dev, place)) return code;
  for (int i = 0; i < DriveTable::Count; ++i) {
    const DrivePlace& d = places_[static_cast<size_t>(i)];
    if (!drives_.Mapped(i) || !drives_.ReadOnly(i) || d.FsRoot.empty() || d.FsDev != dev ||
        !IsBelow(place, d.FsRoot))
      continue;
    const std::string_view below =
        d.FsRoot == "/"
            ? std::string_view(place).substr(1)
            : std::string_view(place).substr(std::min(place.size(), d.FsRoot.size() + 1));
    const std::string own = below.empty() ? d.RealRoot : JoinHost(d.RealRoot, std::string(below));
    if (own == full) continue;
    if (DeepestDriveCode(own, {}) == DosWriteProtected) return DosWriteProtected;
  }
  return code;
}

int WriteGuard::ChangeCodeAt(std::string_view realPath) {
  const size_t slash = realPath.find_last_of('/');
  if (slash == std::string_view::npos) return DosAccessDenied;
  return ChangeCodeAt(slash == 0 ? std::string_view("/") : realPath.substr(0, slash),
                      realPath.substr(slash + 1));
}

int WriteGuard::PinDirectory(DirListing& l, DirRef& d, int heldFd) {
  d.Reset();
  // The roots that were not there at the last look may be there now.
  FindRealRoots();
  // The descriptor shows the directory the listing is of, wherever the
  // links on its path lead; the one held for new files serves while it
  // shows that directory.
  if (heldFd >= 0) {
    d.Fd = heldFd;
    d.Lent = true;
  } else {
    d.Fd = open(l.HostPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d.Fd < 0) return DosCodeForErrno(errno, false);
    struct stat st {};
    // The path leads to another directory than the one listed: the caller
    // looks again at its next call.
    if (fstat(d.Fd, &st) != 0 || st.st_dev != l.Dev || st.st_ino != l.Ino) {
      d.Reset();
      return DosAccessDenied;
    }
  }
  d.Real = PathOfDescriptor(d.Fd, procFds_);
  if (d.Real.empty()) {
    // Without /proc: the path resolved, which must lead there too.
    bool found = false;
    struct stat st {};
    d.Real = ResolveAsFarAsItExists(l.HostPath, found);
    if (!found || stat(d.Real.c_str(), &st) != 0 || st.st_dev != l.Dev || st.st_ino != l.Ino) {
      d.Reset();
      return DosAccessDenied;
    }
  }
  return 0;
}

int WriteGuard::PinForChange(DirListing& l, const std::string& name, DirRef& d, int heldFd) {
  int code = PinDirectory(l, d, heldFd);
  if (code == 0) code = ChangeCodeAt(d.Real, name);
  if (code != 0) d.Reset();
  return code;
}

int WriteGuard::PinHostDirectory(const std::string& dir, const std::string& name, DirRef& d) {
  d.Reset();
  FindRealRoots();
  d.Fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d.Fd < 0) return DosCodeForErrno(errno, false);
  d.Real = PathOfDescriptor(d.Fd, procFds_);
  if (d.Real.empty()) {
    bool found = false;
    d.Real = ResolveAsFarAsItExists(dir, found);
  }
  const int code = ChangeCodeAt(d.Real, name);
  if (code != 0) d.Reset();
  return code;
}

int WriteGuard::RecheckDirectory(int fd, std::string& real, std::string_view name) {
  const std::string now = PathOfDescriptor(fd, procFds_);
  // Without /proc the check made when the descriptor was opened stands.
  int code = 0;
  if (!now.empty() && now != real) {
    real = now;
    FindRealRoots();
    code = ChangeCodeAt(real, name);
  }
  if (code == 0) StopBeforeChange(name);
  return code;
}

void WriteGuard::StopBeforeChange(std::string_view name) {
#ifdef ZELTRA_TEST_HOOKS
  // Tests hold the run here, right before a change of the entry named so,
  // to change the tree under it.
  const char* stopAt = getenv("ZELTRA_TEST_STOP_BEFORE");
  if (stopAt != nullptr && name == stopAt) raise(SIGSTOP);
#else
  (void)name;
#endif
}

int WriteGuard::ChangeCodeIn(DirListing& l, const std::string& name, bool link, DirRef& d,
                             int heldFd) {
  if (const int code = PinDirectory(l, d, heldFd); code != 0) return code;
  if (!link) return ChangeCodeAt(d.Real, name);
  // A link's target, resolved now: it may lead anywhere.
  char* target = realpath(JoinHost(d.Real, name).c_str(), nullptr);
  if (target == nullptr) return DosCodeForErrno(errno, true);
  const int code = ChangeCodeAt(std::string_view(target));
  free(target);
  return code;
}

int WriteGuard::MoveCodeAt(const std::string& realDir, const std::string& name) {
  if (const int code = ChangeCodeAt(realDir, name); code != 0) return code;
  const std::string moved = JoinHost(realDir, name);
  std::string dev;
  std::string place;
  const bool placed = !mounts_.empty() && PlaceInFileSystem(mounts_, moved, dev, place);
  for (int i = 0; i < DriveTable::Count; ++i) {
    const DrivePlace& d = places_[static_cast<size_t>(i)];
    if (!drives_.Mapped(i) || !drives_.ReadOnly(i) || d.RealRoot.empty()) continue;
    if (Inside(d.RealRoot, {}, moved)) return DosWriteProtected;
    if (placed && d.FsDev == dev && !d.FsRoot.empty() && IsBelow(d.FsRoot, place)) {
      return DosWriteProtected;
    }
  }
  return 0;
}

int WriteGuard::ChangeCodeOfFile(int fd) {
  const std::string path = PathOfDescriptor(fd, procFds_);
  if (path.empty()) return DosAccessDenied;
  FindRealRoots();
  return ChangeCodeAt(path);
}

}  // namespace zeltra
