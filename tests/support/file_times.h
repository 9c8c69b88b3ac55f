// Dates of files for tests: moments in local time or in UTC, and setting and
// reading a file's modification time.
#pragma once

#include <ctime>
#include <filesystem>

namespace zeltra::testing {

// A moment in local time (noon unless told), as mktime takes it, whether
// daylight saving time is in force or not.
time_t LocalTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);
// The same moment's figures read as UTC.
time_t UtcTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Whether a change of a symbolic link's times goes to the entry it names.
enum class Follow : bool { No, Yes };

// Sets both times of P to Seconds; the test fails where it cannot. With
// Follow::No a symbolic link gets the times itself.
void SetMTime(const std::filesystem::path& p, time_t seconds, Follow follow = Follow::Yes);

// P's modification time in seconds (a link followed), -1 when it has none.
time_t MTime(const std::filesystem::path& p);

}  // namespace zeltra::testing
