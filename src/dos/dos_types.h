// The records and codes that the DOS services hand to the rest of ZELTRA.
//
// Text above the platform is code page 437 in std::string (one byte a
// character); paths use drive letters and backslashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zeltra {

// Attribute bits of a directory entry.
inline constexpr uint8_t AttrReadOnly = 0x01;
inline constexpr uint8_t AttrHidden = 0x02;
inline constexpr uint8_t AttrSystem = 0x04;
inline constexpr uint8_t AttrVolume = 0x08;
inline constexpr uint8_t AttrDirectory = 0x10;
inline constexpr uint8_t AttrArchive = 0x20;

// Attribute masks of searches: every file, hidden and system ones included,
// but no subdirectory or volume label; every entry but volume labels.
inline constexpr uint8_t MaskEveryFile = 0xE7;
inline constexpr uint8_t MaskEveryEntry = 0xF7;

// The longest path DOS takes, drive, colon and backslash included.
inline constexpr size_t DosPathLimit = 79;

// DOS error codes that the services report.
inline constexpr int DosFileNotFound = 2;
inline constexpr int DosPathNotFound = 3;
inline constexpr int DosTooManyOpenFiles = 4;
inline constexpr int DosAccessDenied = 5;
inline constexpr int DosInvalidHandle = 6;
inline constexpr int DosInvalidAccess = 12;
inline constexpr int DosInvalidDrive = 15;
inline constexpr int DosNotSameDevice = 17;
inline constexpr int DosNoMoreFiles = 18;
inline constexpr int DosWriteProtected = 150;
inline constexpr int DosDriveNotReady = 152;
inline constexpr int DosGeneralFailure = 162;

// Time in the low word (hours 15-11, minutes 10-5, seconds/2 4-0), date in
// the high word (year-1980 15-9, month 8-5, day 4-0).
using PackedDateTime = uint32_t;

struct DateTimeRecord {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
};

// Unpacking doubles the seconds field, so seconds come out even, 0 to 62.
inline DateTimeRecord UnpackDateTime(PackedDateTime t) {
  DateTimeRecord r;
  const uint16_t date = static_cast<uint16_t>(t >> 16);
  const uint16_t time = static_cast<uint16_t>(t & 0xFFFF);
  r.Year = static_cast<uint16_t>((date >> 9) + 1980);
  r.Month = (date >> 5) & 0x0F;
  r.Day = date & 0x1F;
  r.Hour = time >> 11;
  r.Minute = (time >> 5) & 0x3F;
  r.Second = static_cast<uint16_t>((time & 0x1F) * 2);
  return r;
}

inline PackedDateTime PackDateTime(const DateTimeRecord& r) {
  const uint32_t date = (static_cast<uint32_t>(r.Year - 1980) << 9) | (r.Month << 5) | r.Day;
  const uint32_t time = (static_cast<uint32_t>(r.Hour) << 11) | (r.Minute << 5) | (r.Second / 2);
  return (date << 16) | time;
}

// The record that find first fills and find next continues.
//
// Reserved holds the search state. Its bytes 0, 2-6, 8-11 and 13-15 are the
// identity of the found entry (the same host file gives the same bytes
// whatever path, drive or link reached it); the copy engine compares exactly
// those. The other bytes hold the state that find next needs.
struct DirSearchRecord {
  std::array<uint8_t, 21> Reserved{};
  uint8_t Attr = 0;
  PackedDateTime Time = 0;
  uint32_t Size = 0;
  std::string Name;  // 8.3, upper case, no directory, at most 12 characters
};

// The bytes of a search record's reserved area that tell which directory
// entry the search found (DOS compares them to tell the same file); the
// other eight hold the state of the search itself.
inline constexpr std::array<size_t, 13> SearchIdentityBytes = {0, 2,  3,  4,  5,  6, 8,
                                                               9, 10, 11, 13, 14, 15};
inline constexpr std::array<size_t, 8> SearchStateBytes = {1, 7, 12, 16, 17, 18, 19, 20};

using SearchIdentity = std::array<uint8_t, SearchIdentityBytes.size()>;

inline SearchIdentity IdentityOf(const DirSearchRecord& rec) {
  SearchIdentity id{};
  for (size_t i = 0; i < SearchIdentityBytes.size(); ++i)
    id[i] = rec.Reserved[SearchIdentityBytes[i]];
  return id;
}

// Whether two searches found the same directory entry.
inline bool SameEntry(const DirSearchRecord& a, const DirSearchRecord& b) {
  return IdentityOf(a) == IdentityOf(b);
}

// Open modes of the open service.
inline constexpr uint8_t OpenRead = 0;
inline constexpr uint8_t OpenReadWrite = 2;
inline constexpr uint8_t OpenReadDenyWrite = 32;

// A DOS file handle; negative when no file is open.
using FileHandle = int;
inline constexpr FileHandle NoFile = -1;

}  // namespace zeltra
