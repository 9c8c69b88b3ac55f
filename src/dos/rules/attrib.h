// Attribute bytes and dates between the host and DOS, as pure functions:
// the `user.DOSATTRIB` value in its text and binary forms, modification
// times as packed DOS dates, sizes capped to 32 bits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "dos/dos_types.h"

namespace zeltra {

inline constexpr const char* DosAttribXattrName = "user.DOSATTRIB";

// The attribute word held in a `user.DOSATTRIB` value: hex text ("0x22",
// with or without a trailing NUL) or the binary form Samba writes. Nothing
// for any other value.
std::optional<uint32_t> ParseDosAttrib(std::string_view value);
// The value ZELTRA writes: the attribute byte as hex text, e.g. "0x21".
std::string FormatDosAttrib(uint8_t attr);

// The attribute byte of a host entry. Stored is the parsed extended
// attribute, if any; ownerWritable comes from the permission bits. The entry
// is read-only when the owner may not write it or the stored value says so.
uint8_t HostEntryAttributes(bool isDirectory, bool ownerWritable, bool nameStartsWithDot,
                            std::optional<uint32_t> stored);

// A host modification time as a DOS date in local time: seconds rounded
// down to even, clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
// Learns the local zone's offsets hour by hour as it goes, in every thread.
PackedDateTime HostTimeToPacked(time_t t);
// Forgets the offsets learnt so far, in every thread: for a change of TZ
// (after tzset), which the program itself never makes once it runs.
void ForgetLocalTimes();
// A DOS date as a host time, read as local time, to the second.
time_t PackedToHostTime(PackedDateTime packed);

inline uint32_t CapSize(off_t size) {
  if (size < 0) return 0;
  return static_cast<uint64_t>(size) > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

}  // namespace zeltra
