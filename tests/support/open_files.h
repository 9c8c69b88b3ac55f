// What a running process has open, read from /proc: for tests that end a
// program while it writes a file that has no name yet.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace zeltra::testing {

// Whether process Pid has a file of directory Dir open (named there or not
// yet) and has written to it.
bool WritesInto(pid_t pid, const std::filesystem::path& dir);

}  // namespace zeltra::testing
