#include "support/file_times.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zeltra::testing {
namespace {

struct tm Figures(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return t;
}

}  // namespace

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = Figures(year, month, day, hour, minute, second);
  return mktime(&t);
}

time_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = Figures(year, month, day, hour, minute, second);
  return timegm(&t);
}

void SetMTime(const std::filesystem::path& p, time_t seconds, Follow follow) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  const int flags = follow == Follow::Yes ? 0 : AT_SYMLINK_NOFOLLOW;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p;
}

time_t MTime(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

}  // namespace zeltra::testing
