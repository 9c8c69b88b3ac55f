// The drive table: the drives that ZELTRA_DRIVES maps to host directories,
// which of them are read-only, the current drive and each drive's current
// directory; and the parsing of ZELTRA_DRIVES itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeltra {

struct DriveMapping {
  char Letter = 'C';  // upper case
  std::string Root;   // absolute host directory, no trailing slash (except "/")
  bool ReadOnly = false;
};

// Entries "L=/dir" or "L=ro:/dir" separated by ";" (empty entries are
// skipped). False with one line in Error naming the bad entry.
bool ParseDrivesSpec(std::string_view spec, std::vector<DriveMapping>& drives, std::string& error);

// Whether the host directory Dir is Root or lies below it; both absolute,
// without "." or ".." parts or doubled slashes.
bool IsBelow(std::string_view dir, std::string_view root);

// The 26 drives, 0 = A, as the mappings give them. Drive numbers that the
// services take (0 = A) are checked by Mapped first.
class DriveTable {
 public:
  static constexpr int Count = 26;
  DriveTable() = default;
  // Current: 1 = A.
  DriveTable(const std::vector<DriveMapping>& mappings, uint8_t current);
  // The current drive, 1 = A.
  uint8_t Current() const { return current_; }
  // Whether Drive is a letter that names a host directory.
  bool Mapped(int drive) const;
  bool ReadOnly(int drive) const { return drives_[static_cast<size_t>(drive)].ReadOnly; }
  const std::string& Root(int drive) const { return drives_[static_cast<size_t>(drive)].Root; }
  // DOS names, no drive, no leading backslash.
  const std::string& CurrentDir(int drive) const {
    return drives_[static_cast<size_t>(drive)].CurrentDir;
  }
  void SetCurrentDir(int drive, std::string dir);

 private:
  struct Drive {
    bool Mapped = false;
    bool ReadOnly = false;
    std::string Root;
    std::string CurrentDir;
  };
  std::array<Drive, Count> drives_{};
  uint8_t current_ = 3;
};

}  // namespace zeltra
