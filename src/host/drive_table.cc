// The drive table: the drives that ZELTRA_DRIVES maps to host directories,
// which of them are read-only, the current drive and each drive's current
// directory.
#include "host/drive_table.h"

#include <utility>

#include "base/cp437.h"

namespace zeltra {

bool ParseDrivesSpec(std::string_view spec, std::vector<DriveMapping>& drives, std::string& error) {
  drives.clear();
  size_t start = 0;
  while (start <= spec.size()) {
    size_t end = spec.find(';', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view entry = spec.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::string bad = "zeltra: bad ZELTRA_DRIVES entry \"" + ShowGiven(entry) + "\": ";
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (entry.size() < 2 || letter < 'A' || letter > 'Z' || entry[1] != '=') {
      error = bad + "expected a drive letter, \"=\" and an absolute directory";
      return false;
    }
    DriveMapping d;
    d.Letter = letter;
    std::string_view dir = entry.substr(2);
    if (dir.substr(0, 3) == "ro:") {
      d.ReadOnly = true;
      dir.remove_prefix(3);
    }
    if (dir.empty() || dir[0] != '/') {
      error = bad + "the directory must be an absolute path";
      return false;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    d.Root = std::string(dir);
    for (const DriveMapping& other : drives) {
      if (other.Letter == letter) {
        error = bad + "drive " + std::string(1, letter) + ": is given twice";
        return false;
      }
    }
    drives.push_back(std::move(d));
  }
  return true;
}

bool IsBelow(std::string_view dir, std::string_view root) {
  if (root == "/") return true;
  return dir.starts_with(root) && (dir.size() == root.size() || dir[root.size()] == '/');
}

DriveTable::DriveTable(const std::vector<DriveMapping>& mappings, uint8_t current)
    : current_(current) {
  for (const DriveMapping& m : mappings) {
    Drive& d = drives_[static_cast<size_t>(m.Letter - 'A')];
    d.Mapped = true;
    d.ReadOnly = m.ReadOnly;
    d.Root = m.Root;
  }
}

bool DriveTable::Mapped(int drive) const {
  return drive >= 0 && drive < Count && drives_[static_cast<size_t>(drive)].Mapped;
}

void DriveTable::SetCurrentDir(int drive, std::string dir) {
  drives_[static_cast<size_t>(drive)].CurrentDir = std::move(dir);
}

}  // namespace zeltra
