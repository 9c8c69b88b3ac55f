// Files written through the DOS services, for tests of where they land.
#pragma once

#include <string>
#include <string_view>

#include "dos/dos_services.h"

namespace zeltra::testing {

// Creates Path, writes Text into it and closes it, failing the test where
// any of that fails.
void WriteWholeFile(DosServices& dos, const std::string& path, std::string_view text);

}  // namespace zeltra::testing
