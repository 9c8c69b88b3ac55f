// The directory walk and the decision for each file.
#pragma once

#include <string_view>

#include "console/console_routing.h"
#include "driver/run_options.h"
#include "dos/dos_types.h"

namespace zeltra {

bool IsEarlier(const DateTimeRecord& a, const DateTimeRecord& b);

void ScanDirectory(Io& io, const RunOptions& options, std::string_view sourceDir,
                   std::string_view pattern, std::string_view destDir);

}  // namespace zeltra
