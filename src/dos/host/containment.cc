// Where the host services may change anything.
//
// A change (a file created, replaced, written or removed, a rename, a new
// directory, a date or an attribute set) is made only where its host path,
// with every symbolic link on the way resolved, lies inside the root of a
// writable drive and inside no read-only drive's root. Drives may overlap
// (D=/data;C=ro:/data/prot), and a link may lead anywhere: the real path is
// what counts. Into a read-only drive's tree the answer is 150, as on the
// read-only drive itself; outside every drive it is 5.
//
// A directory's real path is found once per directory, when a change in it
// is first asked for, through a descriptor of it (the one held for new
// files where that is the directory), and kept with its listing; each call
// then compares strings. Entries that are links are resolved at the call.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "dos/host/host_class.h"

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

// The path the kernel has for the directory open as Fd, or empty.
std::string PathOfDescriptor(int fd) {
  std::array<char, 40> proc{};
  snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", fd);
  std::string out(PATH_MAX, '\0');
  const ssize_t n = readlink(proc.data(), out.data(), out.size());
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) return {};
  out.resize(static_cast<size_t>(n));
  // A directory removed meanwhile; a descriptor outside this process's root.
  if (out[0] != '/' || out.ends_with(" (deleted)")) return {};
  return out;
}

}  // namespace

void HostDos::FindRealRoots() {
  for (HostDrive& d : drives_) {
    if (d.Mapped && !d.RealRootFound) d.RealRoot = ResolveAsFarAsItExists(d.Root, d.RealRootFound);
  }
}

int HostDos::ChangeCodeAt(std::string_view realDir, std::string_view name) {
  bool writable = false;
  for (const HostDrive& d : drives_) {
    if (!d.Mapped || d.RealRoot.empty() || !Inside(realDir, name, d.RealRoot)) continue;
    if (d.ReadOnly) return DosWriteProtected;
    writable = true;
  }
  return writable ? 0 : DosAccessDenied;
}

int HostDos::ChangeCodeAt(std::string_view realPath) {
  const size_t slash = realPath.find_last_of('/');
  if (slash == std::string_view::npos) return DosAccessDenied;
  return ChangeCodeAt(slash == 0 ? std::string_view("/") : realPath.substr(0, slash),
                      realPath.substr(slash + 1));
}

int HostDos::RealDirectory(DirListing& l) {
  if (l.RealPath.empty()) {
    // The roots that were not there at the last look may be there now.
    FindRealRoots();
    // The descriptor shows the directory the listing is of, wherever the
    // links on its path lead.
    const bool held = newFilesDir_.Shows(l.HostPath, l.Dev, l.Ino);
    const int fd =
        held ? newFilesDir_.Fd : open(l.HostPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return DosCodeForErrno(errno, false);
    struct stat st {};
    std::string path;
    if (held || (fstat(fd, &st) == 0 && st.st_dev == l.Dev && st.st_ino == l.Ino)) {
      path = PathOfDescriptor(fd);
      if (path.empty()) {
        // Without /proc: the path resolved, which must lead there too.
        bool found = false;
        path = ResolveAsFarAsItExists(l.HostPath, found);
        if (!found || stat(path.c_str(), &st) != 0 || st.st_dev != l.Dev || st.st_ino != l.Ino) {
          path.clear();
        }
      }
    }
    if (!held) close(fd);
    // The path leads to another directory than the one listed: the caller
    // looks again at its next call.
    if (path.empty()) return DosAccessDenied;
    l.RealPath = std::move(path);
  }
  return 0;
}

int HostDos::ChangeCodeIn(DirListing& l, const std::string& name, bool link) {
  if (const int code = RealDirectory(l); code != 0) return code;
  if (!link) return ChangeCodeAt(l.RealPath, name);
  // A link's target, resolved now: it may lead anywhere.
  char* target = realpath(JoinHost(l.RealPath, name).c_str(), nullptr);
  if (target == nullptr) return DosCodeForErrno(errno, true);
  const int code = ChangeCodeAt(std::string_view(target));
  free(target);
  return code;
}

int HostDos::MoveCodeIn(DirListing& l, const std::string& name) {
  if (const int code = ChangeCodeIn(l, name); code != 0) return code;
  const std::string moved = JoinHost(l.RealPath, name);
  for (const HostDrive& d : drives_) {
    if (d.Mapped && d.ReadOnly && !d.RealRoot.empty() && Inside(d.RealRoot, {}, moved)) {
      return DosWriteProtected;
    }
  }
  return 0;
}

int HostDos::ChangeCodeOfFile(int fd) {
  const std::string path = PathOfDescriptor(fd);
  if (path.empty()) return DosAccessDenied;
  FindRealRoots();
  return ChangeCodeAt(path);
}

bool HostDos::ReadOnlyEntry(const std::string& host) {
  // An entry that cannot be read is left to the host call that follows.
  struct stat st {};
  uint8_t attr = 0;
  if (!StatHostEntry(host, std::string(), st, attr)) return false;
  if (const ClearedAttributes* c = ClearedFor(host, st.st_dev, st.st_ino)) attr = c->Attr;
  return (attr & AttrReadOnly) != 0;
}

const HostDos::ClearedAttributes* HostDos::ClearedFor(const std::string& host, uint64_t dev,
                                                      uint64_t ino) const {
  for (const ClearedAttributes& c : cleared_) {
    if (c.Host == host && c.Dev == dev && c.Ino == ino) return &c;
  }
  return nullptr;
}

void HostDos::ForgetCleared(const std::string& host) {
  std::erase_if(cleared_, [&](const ClearedAttributes& c) { return c.Host == host; });
}

}  // namespace zeltra
