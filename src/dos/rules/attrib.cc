// Attribute and date conversions.
//
// Samba's binary `user.DOSATTRIB` value is an NDR blob: a NUL-terminated
// text, then at the next even offset a 16-bit version and a copy of it, then
// at the next multiple of four the record of that version. Version 1 keeps
// the attributes in its first 32-bit word, versions 2 to 5 in the second
// (the first holds flags saying which fields are valid).
#include "dos/rules/attrib.h"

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

PackedDateTime HostTimeToPacked(time_t t) {
  constexpr PackedDateTime Earliest = (0u << 25) | (1u << 21) | (1u << 16);
  constexpr PackedDateTime Latest =
      (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return t < 0 ? Earliest : Latest;
  const long year = tm.tm_year + 1900L;
  if (year < 1980) return Earliest;
  if (year > 2107) return Latest;
  DateTimeRecord r;
  r.Year = static_cast<uint16_t>(year);
  r.Month = static_cast<uint16_t>(tm.tm_mon + 1);
  r.Day = static_cast<uint16_t>(tm.tm_mday);
  r.Hour = static_cast<uint16_t>(tm.tm_hour);
  r.Minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second (60) rounds down into the 58-second slot.
  r.Second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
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
