// Attribute and date conversions.
//
// Samba's binary `user.DOSATTRIB` value is an NDR blob: a NUL-terminated
// text, then at the next even offset a 16-bit version and a copy of it, then
// at the next multiple of four the record of that version. Version 1 keeps
// the attributes in its first 32-bit word, versions 2 to 5 in the second
// (the first holds flags saying which fields are valid).
#include "dos/rules/attrib.h"

#include <array>
#include <atomic>

namespace zeltra {
namespace {

uint32_t Le16(std::string_view v, size_t at) {
  return static_cast<uint8_t>(v[at]) |
         (static_cast<uint32_t>(static_cast<uint8_t>(v[at + 1])) << 8);
}

uint32_t Le32(std::string_view v, size_t at) { return Le16(v, at) | (Le16(v, at + 2) << 16); }

std::optional<uint32_t> ParseHexText(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return {};
  if (text.size() > 10) return {};
  uint32_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return {};
    }
    value = (value << 4) | d;
  }
  return value;
}

std::optional<uint32_t> ParseBinary(std::string_view v) {
  const size_t nul = v.find('\0');
  if (nul == std::string_view::npos) return {};
  size_t at = nul + 1;
  at += at % 2;
  if (at + 4 > v.size()) return {};
  const uint32_t version = Le16(v, at);
  if (Le16(v, at + 2) != version || version < 1 || version > 5) return {};
  at += 4;
  at = (at + 3) / 4 * 4;
  const size_t word = version == 1 ? 0 : 1;
  if (at + 4 * (word + 1) > v.size()) return {};
  return Le32(v, at + 4 * word);
}

}  // namespace

std::optional<uint32_t> ParseDosAttrib(std::string_view value) {
  // Text alone, or text and a NUL, is the hex form; anything longer is binary.
  std::string_view text = value;
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.find('\0') == std::string_view::npos) return ParseHexText(text);
  return ParseBinary(value);
}

std::string FormatDosAttrib(uint8_t attr) {
  constexpr char Hex[] = "0123456789abcdef";
  std::string out = "0x";
  if (attr >= 16) out.push_back(Hex[attr >> 4]);
  out.push_back(Hex[attr & 15]);
  return out;
}

uint8_t HostEntryAttributes(bool isDirectory, bool ownerWritable, bool nameStartsWithDot,
                            std::optional<uint32_t> stored) {
  uint8_t attr = 0;
  constexpr uint8_t Kept = AttrHidden | AttrSystem | AttrArchive;
  if (stored) {
    attr = static_cast<uint8_t>(*stored & Kept);
  } else {
    if (!isDirectory) attr |= AttrArchive;
    if (nameStartsWithDot) attr |= AttrHidden;
  }
  if (isDirectory) attr |= AttrDirectory;
  // An SMB client's read-only lands in the stored value alone: Samba leaves
  // the permission bits writable. Either one makes the entry read-only.
  if (!ownerWritable || (stored && (*stored & AttrReadOnly) != 0)) attr |= AttrReadOnly;
  return attr;
}

namespace {

// The local date and time of a host time, by the hour: the offset from UTC
// holds through all of nearly every hour, and a tree's files mostly carry
// times from a few hours, so most conversions are arithmetic instead of a
// walk through the zone's rules. An hour is kept only when both its ends
// have the offset of the time that brought it and the arithmetic gives what
// the C library gives for that time; a zone that counts leap seconds never
// passes that test.
struct LocalFields {
  long Year;
  int Month, Day, Hour, Minute, Second;
};

constexpr int64_t HourSeconds = 3600;
constexpr int64_t DaySeconds = 86400;
// Far enough either way for every date the DOS view shows, near enough that
// the arithmetic never overflows.
constexpr int64_t KeptReach = int64_t{1} << 40;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The civil date and time of a count of seconds from 1970-01-01 00:00
// (proleptic Gregorian).
LocalFields FieldsOf(int64_t seconds) {
  const int64_t days = FloorDiv(seconds, DaySeconds);
  const int64_t rest = seconds - days * DaySeconds;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return LocalFields{year,
                     month,
                     day,
                     static_cast<int>(rest / HourSeconds),
                     static_cast<int>(rest % HourSeconds / 60),
                     static_cast<int>(rest % 60)};
}

LocalFields FieldsOf(const struct tm& tm) {
  return LocalFields{tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour,         tm.tm_min,     tm.tm_sec};
}

bool Same(const LocalFields& a, const LocalFields& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour &&
         a.Minute == b.Minute && a.Second == b.Second;
}

// Raised by ForgetLocalTimes: every thread's hours start over.
std::atomic<uint32_t> ZoneGeneration{0};

// A thread's hours start empty, at the first generation.
struct HourOffsets {
  uint32_t Generation = 0;
  struct Slot {
    int64_t Hour = INT64_MIN;
    long Offset = 0;
  };
  std::array<Slot, 64> Slots{};
};

bool LocalTime(time_t t, LocalFields& out) {
  thread_local HourOffsets cache;
  const uint32_t generation = ZoneGeneration.load(std::memory_order_relaxed);
  if (cache.Generation != generation) {
    cache.Generation = generation;
    cache.Slots.fill(HourOffsets::Slot{});
  }
  const bool keepable = t > -KeptReach && t < KeptReach;
  const int64_t hour = FloorDiv(t, HourSeconds);
  HourOffsets::Slot& slot = cache.Slots[static_cast<size_t>(hour) & (cache.Slots.size() - 1)];
  if (keepable && slot.Hour == hour) {
    out = FieldsOf(t + slot.Offset);
    return true;
  }
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return false;
  out = FieldsOf(tm);
  if (!keepable) return true;
  const time_t first = static_cast<time_t>(hour * HourSeconds);
  const time_t last = first + HourSeconds - 1;
  struct tm a {};
  struct tm b {};
  if (localtime_r(&first, &a) != nullptr && localtime_r(&last, &b) != nullptr &&
      a.tm_gmtoff == tm.tm_gmtoff && b.tm_gmtoff == tm.tm_gmtoff &&
      Same(FieldsOf(t + tm.tm_gmtoff), out) && Same(FieldsOf(first + a.tm_gmtoff), FieldsOf(a)) &&
      Same(FieldsOf(last + b.tm_gmtoff), FieldsOf(b))) {
    slot.Hour = hour;
    slot.Offset = tm.tm_gmtoff;
  }
  return true;
}

}  // namespace

void ForgetLocalTimes() { ZoneGeneration.fetch_add(1, std::memory_order_relaxed); }

PackedDateTime HostTimeToPacked(time_t t) {
  constexpr PackedDateTime Earliest = (0u << 25) | (1u << 21) | (1u << 16);
  constexpr PackedDateTime Latest =
      (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  LocalFields local{};
  if (!LocalTime(t, local)) return t < 0 ? Earliest : Latest;
  if (local.Year < 1980) return Earliest;
  if (local.Year > 2107) return Latest;
  DateTimeRecord r;
  r.Year = static_cast<uint16_t>(local.Year);
  r.Month = static_cast<uint16_t>(local.Month);
  r.Day = static_cast<uint16_t>(local.Day);
  r.Hour = static_cast<uint16_t>(local.Hour);
  r.Minute = static_cast<uint16_t>(local.Minute);
  // A leap second (60) rounds down into the 58-second slot.
  r.Second = static_cast<uint16_t>(local.Second > 59 ? 59 : local.Second);
  return PackDateTime(r);
}

time_t PackedToHostTime(PackedDateTime packed) {
  const DateTimeRecord r = UnpackDateTime(packed);
  struct tm tm {};
  tm.tm_year = r.Year - 1900;
  tm.tm_mon = r.Month - 1;
  tm.tm_mday = r.Day;
  tm.tm_hour = r.Hour;
  tm.tm_min = r.Minute;
  tm.tm_sec = r.Second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace zeltra
