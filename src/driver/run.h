// The run sequence: options, banner, help, destination, sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmdline/command_line.h"
#include "console/console_routing.h"
#include "driver/run_options.h"

namespace zeltra {

inline constexpr std::string_view Title = "ZELTRA v2.03";
inline constexpr std::string_view VersionNumber = "2.03";
static_assert(Title.ends_with(VersionNumber));
// Follows the title on the banner's first line: 42 characters, a leading blank.
inline constexpr std::string_view MakerNotice = " Copyright (C) 2026, The ZELTRA developers";

[[noreturn]] void FatalError(Io& io, std::string_view message, uint8_t code);
// To the ScreenChannel; gives the screen rows it took.
int WriteBanner(Io& io, std::string_view title);

// Reads the seven option switches (marking them as asked for) and whether the
// help is wanted.
RunOptions ReadRunOptions(CommandLine& line);

// A validated source specification split into its directory (up to and
// including the last backslash or colon, which the run takes only when it
// fits in 67 characters) and its pattern (name part cut to 8, extension part
// cut to 4). A last part that DOS cannot mean as written (a part too long, a
// blank, several full stops) is kept whole as well, to be matched against
// the host names.
struct SourceParts {
  std::string SourceDir;
  std::string Pattern;
  std::string HostPattern;  // empty for a DOS pattern
  // What the walk searches for.
  const std::string& Searched() const { return HostPattern.empty() ? Pattern : HostPattern; }
};
SourceParts SplitSourceSpec(std::string_view spec);

// The run sequence after start-up, from routing the standard channels to
// the exit code; always ends by throwing ProgramExit.
[[noreturn]] void RunProgram(Io& io, CommandLine& line);

}  // namespace zeltra
