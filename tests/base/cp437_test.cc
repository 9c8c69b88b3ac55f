// Upper-casing of code page 437 characters.
#include "base/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra {
namespace {

TEST(UpCaseCP437, LettersAccentsAndTheRest) {
  const struct {
    uint8_t From;
    uint8_t To;
  } cases[] = {
      {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {'`', '`'},   {'{', '{'},   {'@', '@'},
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x86, 0x8F}, {0x87, 0x80},
      {0x8D, 0x49}, {0x91, 0x92}, {0x94, 0x99}, {0x98, 0x59}, {0x9B, 0x9B}, {0xA0, 0x41},
      {0xA3, 0x55}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0x80, 0x80}, {0xA8, 0xA8},
      {0xE1, 0xE1}, {0xFF, 0xFF}, {0x00, 0x00}, {0x7F, 0x7F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpCaseCP437(c.From), c.To) << "from " << int(c.From);
  }
}

// Every capital is its own capital, and only a-z and 81h-A7h ever change.
TEST(UpCaseCP437, StableAndConfinedToItsRanges) {
  for (int c = 0; c < 256; ++c) {
    const uint8_t up = UpCaseCP437(static_cast<uint8_t>(c));
    EXPECT_EQ(UpCaseCP437(up), up) << c;
    const bool mapped = (c >= 'a' && c <= 'z') || (c >= 0x81 && c <= 0xA7);
    if (!mapped) {
      EXPECT_EQ(up, c);
    }
  }
}

TEST(UpCaseCP437, StringKeepsLengthAndBytes) {
  const std::string in("caf\x82 \x00x\x87\xff", 9);
  const std::string out = UpCaseStringCP437(in);
  EXPECT_EQ(out, std::string("CAF\x90 \x00X\x80\xff", 9));
  EXPECT_EQ(UpCaseStringCP437(""), "");
}

// Echoed text never carries a control character raw; everything else,
// code page 437 letters above 127 included, stays as it is.
TEST(ShowControls, CaretFormsForControlsOnly) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"C:\\SRC\\A.TXT", "C:\\SRC\\A.TXT"},
      {"A\rB", "A^MB"},
      {"A\nB\tC", "A^JB^IC"},
      {"\x1b[2J", "^[[2J"},
      {std::string("\0", 1), "^@"},
      {"\x7f\x1f", "^?^_"},
      {"\x80\xe1 ~", "\x80\xe1 ~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowControls(c.In), c.Out) << c.Out;
    EXPECT_EQ(HasControls(c.In), c.In != c.Out) << c.Out;
  }
}

}  // namespace
}  // namespace zeltra
