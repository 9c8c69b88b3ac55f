// Bytes for files that tests copy: the same for the same seed, every value of
// a byte among them, and no runs a file system or a copy could take for
// holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeltra::testing {

std::string RandomData(size_t size, uint32_t seed);

}  // namespace zeltra::testing
