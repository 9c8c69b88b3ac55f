// Snapshots of host trees, read with the host's own calls so that no link is
// followed and a read-only entry reads as any other.
#include "support/tree_snapshot.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace zeltra::testing {
namespace {

// Turns a directory tree into a map that tests can compare with ==. SnapshotTree records kind,
// mode, data and attribute through EntryOf, while DatedTreeOf builds its own tuples and adds the
// modification time of regular files. Both use lstat and lgetxattr, which describe a link itself.
// The stream operator prints an entry for failure messages.
TreeEntry EntryOf(const std::filesystem::path& path) {
  TreeEntry e;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return e;
  // Drops the file type bits but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  e.Mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    e.Kind = 'l';
    std::error_code ec;
    e.Data = std::filesystem::read_symlink(path, ec).string();
  } else if (S_ISDIR(st.st_mode)) {
    e.Kind = 'd';
  } else if (S_ISREG(st.st_mode)) {
    e.Kind = 'f';
    std::ifstream in(path, std::ios::binary);
    e.Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  char buf[256];
  const ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf);
  // An attribute stored with no bytes gives "", distinct from "(none)".
  e.DosAttrib = n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
  return e;
}

}  // namespace

TreeSnapshot SnapshotTree(const std::filesystem::path& dir) {
  TreeSnapshot out;
  std::error_code ec;
  // symlink_status does not follow dir, so a dangling link still counts as existing and gets its
  // "." entry.
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return out;
  out["."] = EntryOf(dir);
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out[std::filesystem::relative(it->path(), dir).string()] = EntryOf(it->path());
  }
  return out;
}

DatedTree DatedTreeOf(const std::filesystem::path& dir) {
  DatedTree tree;
  // No error code is passed, so a missing dir throws here, where SnapshotTree returns an empty
  // map.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    const bool file = S_ISREG(st.st_mode);
    std::string data;
    if (file) {
      std::ifstream in(e.path(), std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    char attr[64] = {};
    const ssize_t n = lgetxattr(e.path().c_str(), "user.DOSATTRIB", attr, sizeof attr);
    // Links and other non-regular entries get empty data and date 0, as directories do. An empty
    // attribute and an absent one both give "".
    tree[std::filesystem::relative(e.path(), dir).string()] = {
        std::move(data), file ? st.st_mtime : 0, static_cast<unsigned>(st.st_mode & 07777),
        n > 0 ? std::string(attr, static_cast<size_t>(n)) : std::string()};
  }
  return tree;
}

std::ostream& operator<<(std::ostream& out, const TreeEntry& e) {
  // Mode 0644 prints as 644; std::dec then restores decimal for whatever the caller prints next.
  return out << e.Kind << ' ' << std::oct << e.Mode << std::dec << " \"" << e.Data << "\" "
             << e.DosAttrib;
}

}  // namespace zeltra::testing
