// The run sequence: options, banner, help, destination, sources.
#pragma once

#include <cstdint>
#include <string_view>

#include "cmdline/command_line.h"
#include "console/console_routing.h"

namespace zeltra {

inline constexpr std::string_view Title = "ZELTRA v2.03";

[[noreturn]] void FatalError(Io& io, std::string_view message, uint8_t code);
void WriteBanner(Io& io, std::string_view title);  // to the ScreenChannel

// Start-up from the kit onwards and the whole run; always ends by throwing
// ProgramExit.
[[noreturn]] void RunProgram(Io& io, CommandLine& line);

}  // namespace zeltra
