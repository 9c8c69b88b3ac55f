// Checking and normalising one path specification.
#pragma once

#include <cstdint>
#include <string>

#include "dos/dos_services.h"

namespace zeltra {

inline constexpr size_t MaxPathSpec = 79;
// What CheckPathSpec answers for a specification whose full form does not
// fit in MaxPathSpec characters: it is not cut, since a cut path names
// another place. No DOS service answers this code.
inline constexpr uint8_t PathSpecTooLong = 206;

// Rewrites Spec in place into its full form and returns 0, or a DOS error
// code (241 for a forbidden character, 34 for a second colon, ...) or
// PathSpecTooLong, which leaves Spec as the form that did not fit.
uint8_t CheckPathSpec(DosServices& dos, std::string& spec);

}  // namespace zeltra
