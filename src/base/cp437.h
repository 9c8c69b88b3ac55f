// Upper-casing of code page 437 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltra {

uint8_t UpCaseCP437(uint8_t c);
std::string UpCaseStringCP437(std::string_view s);

}  // namespace zeltra
