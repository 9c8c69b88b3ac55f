// Holding a program in the middle of a long copy, for the end-to-end tests
// of what the terminal shows while a copy takes its time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace zeltra::testing {

// How much of the source a held copy has read before it is stopped.
constexpr int64_t ReadBeforeHold = int64_t{8} << 20;

// Writes a file of Size bytes (whole MiB) with data all through it: a copy
// keeps a source's holes as holes and would be over at once.
void WriteFilledFile(const std::filesystem::path& path, uintmax_t size);

// Bytes the process has read so far, -1 once it is gone.
int64_t BytesRead(pid_t pid);

// Waits until the process has read ReadBeforeHold bytes, then stops it for longer than the
// status line's delay and continues it; WhileStopped runs with it stopped.
// False when the process was gone (or had not read that much in 30 seconds)
// before that.
bool HoldDuringTheCopy(pid_t pid, const std::function<void()>& whileStopped = {});

}  // namespace zeltra::testing
