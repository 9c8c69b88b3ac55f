// The inputs the DOS view takes at start: the drive table from
// ZELTRA_DRIVES and the command tail from the program's arguments.
#pragma once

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

}  // namespace zeltra
