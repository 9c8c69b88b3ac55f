// What a host tree holds, for tests that check that a run or a call left it
// alone: every entry below a directory, links not followed, with its kind,
// permission bits, contents (a link's target) and DOS attribute store.
#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

namespace zeltra::testing {

struct TreeEntry {
  char Kind = '?';  // 'f' file, 'd' directory, 'l' symbolic link
  unsigned Mode = 0;
  std::string Data;       // a file's contents, a link's target
  std::string DosAttrib;  // user.DOSATTRIB as stored, "(none)" without it
  bool operator==(const TreeEntry&) const = default;
};

// Entries by their path below the directory; the directory itself is "."
// and a directory that does not exist gives nothing at all.
using TreeSnapshot = std::map<std::string, TreeEntry>;
TreeSnapshot SnapshotTree(const std::filesystem::path& dir);

std::ostream& operator<<(std::ostream& out, const TreeEntry& e);

// What a copy leaves, for tests that compare two runs' destinations: per path
// below the directory, the content, the date (0 for a directory, whose date
// changes with every entry made in it), the permission bits and the DOS
// attribute store ("" without it).
using DatedTree = std::map<std::string, std::tuple<std::string, time_t, unsigned, std::string>>;
DatedTree DatedTreeOf(const std::filesystem::path& dir);

}  // namespace zeltra::testing
