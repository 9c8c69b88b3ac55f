// The directory walk and the decision for each file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_routing.h"
#include "dos/dos_types.h"
#include "driver/run_options.h"

namespace zeltra {

bool IsEarlier(const DateTimeRecord& a, const DateTimeRecord& b);

// What a walk did, for the run's exit status and its closing summary.
struct ScanTally {
  uint32_t Copied = 0;       // files copied, or listed when the run only reports
  uint32_t Unchanged = 0;    // files that matched and were left as they were
  uint32_t Failures = 0;     // files that could not be copied
  std::string FirstFailure;  // the DOS path of the first of them (the Linux path of a copy
                             // that another program changed before it was on the disk)
  // Source directories that were not walked only because their host names
  // begin with a full stop, and symbolic links that lead nowhere: host
  // paths, each once, in the order the walk met them.
  std::vector<std::string> DotDirectories;
  std::vector<std::string> BrokenLinks;
};

ScanTally ScanDirectory(Io& io, const RunOptions& options, std::string_view sourceDir,
                        std::string_view pattern, std::string_view destDir);
// The same, counting into Tally as the walk goes, so that what was done is
// known also when the run ends inside the walk (Esc, a failed output).
void ScanDirectory(Io& io, const RunOptions& options, std::string_view sourceDir,
                   std::string_view pattern, std::string_view destDir, ScanTally& tally);

}  // namespace zeltra
