// Code page 437 text and UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zeltra {

std::string Cp437ToUtf8(std::string_view text);
std::string Cp437CharToUtf8(uint8_t c);
// False when Text is not UTF-8 or holds a character that code page 437 lacks;
// Out is then unspecified.
bool Utf8ToCp437(std::string_view text, std::string& out);

}  // namespace zeltra
