// Code page 437 text: upper-casing, conversion to and from UTF-8, and the
// small text helpers that every part shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeltra {

uint8_t UpCaseCP437(uint8_t c);
std::string UpCaseStringCP437(std::string_view s);

std::string Cp437ToUtf8(std::string_view text);
std::string Cp437CharToUtf8(uint8_t c);
// False when Text is not UTF-8 or holds a character that code page 437 lacks;
// Out is then unspecified.
bool Utf8ToCp437(std::string_view text, std::string& out);
// Length of the UTF-8 sequence a lead byte starts; 1 for ASCII and for a
// byte that starts no sequence.
size_t Utf8SequenceLength(uint8_t lead);

// ASCII letters upper-cased, every other byte as it is.
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string UpperAscii(std::string_view text);
// The first Limit characters of Text: DOS cuts text that is too long
// rather than refusing it.
inline std::string Cut(std::string_view text, size_t limit) {
  return std::string(text.substr(0, limit));
}
// Whether Text holds a control character (0 to 31, or 127), which a line
// that echoes it would otherwise write raw: a CR or an Esc rewrites the
// screen, a line feed splits the line.
bool HasControls(std::string_view text);
// Text with each control character shown as a caret and a letter, as a
// terminal echoes them: CR as ^M, line feed as ^J, Esc as ^[, 127 as ^?.
std::string ShowControls(std::string_view text);
// Text for a message that names what a user gave: printable ASCII and
// UTF-8 as they are, control characters as ShowControls shows them, other
// bytes as \xHH, so that the line stays one line.
std::string ShowGiven(std::string_view text);

}  // namespace zeltra
