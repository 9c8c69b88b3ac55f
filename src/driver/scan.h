// The directory walk and the decision for each file.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/console_routing.h"
#include "dos/dos_types.h"
#include "driver/run_options.h"

namespace zeltra {

bool IsEarlier(const DateTimeRecord& a, const DateTimeRecord& b);

// What a walk could not do, for the run's exit status.
struct ScanTally {
  uint32_t Failures = 0;  // files that could not be copied
};

ScanTally ScanDirectory(Io& io, const RunOptions& options, std::string_view sourceDir,
                        std::string_view pattern, std::string_view destDir);

}  // namespace zeltra
