// Upper-casing of code page 437 text.
//
// ASCII letters map to their capitals. The accented lower-case letters of
// 81h to A7h map to their accented capital where code page 437 has one (only
// eight exist: A and O with diaeresis, A with ring, E acute, AE, C cedilla,
// N tilde, U with diaeresis) and to the plain capital otherwise, so that e
// with a grave accent compares equal to E. Everything else is unchanged.
#include "base/cp437.h"

#include <array>

namespace zeltra {
namespace {

constexpr uint8_t FirstMapped = 0x81;

// Capitals for 81h..A7h in code order.
constexpr std::array<uint8_t, 0xA7 - FirstMapped + 1> UpperTable = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,  // 81h-8Dh
    0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A,  // 8Eh-9Ah
    0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,  // 9Bh-A7h
};

}  // namespace

uint8_t UpCaseCP437(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  if (c >= FirstMapped && c <= 0xA7) return UpperTable[c - FirstMapped];
  return c;
}

std::string UpCaseStringCP437(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(UpCaseCP437(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace zeltra
