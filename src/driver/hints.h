// Lines on standard error that say how to get past a limit of the DOS view
// or a property of the host that the run ran into: each names what to do,
// with a command to paste where one does it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmdline/command_line.h"
#include "copy/copy_file.h"
#include "dos/dos_services.h"
#include "driver/run_options.h"

namespace zeltra {

// A host path (UTF-8) as the code page 437 text that standard error lines
// take, control characters shown; a character code page 437 lacks is "?".
std::string HostPathText(std::string_view host);

// How to make the destination Given that is not there at all: the mkdir
// command for the host directory it would be, spelled as given; empty for a
// destination that is there, or a name a shell could not be given as typed.
std::string MakeDestinationHint(DosServices& dos, const std::string& given);

// Why Path (a file or subdirectory of the source directory SourceDir, whose
// destination directory is DestDir) was skipped as too long, and a mapping
// of drives deeper down that reaches it, as a command for the run's options
// and Pattern.
std::string TooLongHint(DosServices& dos, const RunOptions& options, std::string_view sourceDir,
                        std::string_view pattern, std::string_view destDir, std::string_view path);

// What more a failed copy to Target says, where it tells of the host: a
// destination whose file system ignores letter case, or a replacement that
// found no room beside the old file (SourceSize bytes). Empty otherwise.
std::string CopyFailureHint(DosServices& dos, CopyResult result, std::string_view target,
                            bool targetExisted, uint32_t sourceSize);

}  // namespace zeltra
