// Checking and normalising one path specification.
#pragma once

#include <cstdint>
#include <string>

#include "dos/dos_services.h"

namespace zeltra {

// What CheckPathSpec answers for a specification whose full form does not
// fit in DosPathLimit characters: it is not cut, since a cut path names
// another place. No DOS service answers this code.
inline constexpr uint8_t PathSpecTooLong = 206;

// Rewrites Spec in place into its full form and returns 0, or a DOS error
// code (241 for a forbidden character, 34 for a second colon, ...) or
// PathSpecTooLong, which leaves Spec as the form that did not fit. A
// component that the host names of several entries match is path not
// found (3); Clash, when given, then names them.
uint8_t CheckPathSpec(DosServices& dos, std::string& spec, HostNameClash* clash = nullptr);

// One line for standard error naming the entries of a clash.
std::string HostNameClashLine(const HostNameClash& clash);

}  // namespace zeltra
