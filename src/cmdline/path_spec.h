// Checking and normalising one path specification.
#pragma once

#include <cstdint>
#include <string>

#include "dos/dos_services.h"

namespace zeltra {

// Rewrites Spec in place into its full form and returns 0, or a DOS error
// code (241 for a forbidden character, 34 for a second colon, ...).
uint8_t CheckPathSpec(DosServices& dos, std::string& spec);

}  // namespace zeltra
