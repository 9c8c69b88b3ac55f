// The key decoder: terminal bytes and the time between them to PC key codes.
#include "screen/keys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zeltra {
namespace {

// Bytes that arrive together, after GapMs of silence.
struct Burst {
  std::string Bytes;
  int GapMs = 0;
};

// Drives the decoder as the kit does: a gap of the Esc wait or more while a
// sequence is unfinished resolves it; the end of input is such a gap.
std::vector<int> Decode(const std::vector<Burst>& bursts, KeyDecoder& d) {
  std::deque<int> keys;
  for (const Burst& b : bursts) {
    // The gap is judged before the burst's own bytes are fed, so it ends what earlier bursts left
    // pending. A shorter gap lets the burst continue the sequence. The 49 and 50 ms cases further
    // down sit on either side of the limit.
    if (KeyDecoderBusy(d) && b.GapMs >= EscWaitMilliseconds) KeyWaitExpired(d, keys);
    // The cast makes a byte such as 0xC3 arrive as 195 even where char is signed.
    for (char c : b.Bytes) FeedKeyByte(d, static_cast<uint8_t>(c), keys);
  }
  // Without this a final lone ESC would stay pending and never show up in the result.
  if (KeyDecoderBusy(d)) KeyWaitExpired(d, keys);
  return {keys.begin(), keys.end()};
}

// A fresh decoder for each call keeps one table case from affecting the next.
std::vector<int> Decode(const std::vector<Burst>& bursts) {
  KeyDecoder d;
  return Decode(bursts, d);
}

// An extended key is two codes in the queue, 0 and then its scan code, so Up is {0, 72}.
std::vector<int> Ext(int scan) { return {0, scan}; }

struct KeyCase {
  const char* Name;
  // A std::string rather than a literal pointer, because the Ctrl-@ case is a single NUL byte,
  // which would end a C string.
  std::string Bytes;
  std::vector<int> Codes;
};

// Codes above 127 are code page 437 positions: e acute arrives as two UTF-8 bytes and gives 0x82,
// while a character without a position there gives no key. An empty Codes list means that the
// bytes are swallowed whole, with none of them leaking out as letters or digits.
TEST(KeyDecoder, SingleKeysGiveTheirPcCodes) {
  const std::vector<KeyCase> cases = {
      {"letter", "a", {'a'}},
      {"Enter", "\r", {13}},
      {"Backspace as DEL", "\x7f", {8}},
      {"Backspace as BS", "\b", {8}},
      {"Tab", "\t", {9}},
      {"Ctrl-C", "\x03", {3}},
      {"Ctrl-@", std::string(1, '\0'), Ext(3)},
      {"e acute in UTF-8", "\xc3\xa9", {0x82}},
      {"box character in UTF-8", "\xe2\x95\x90", {0xCD}},
      {"character outside code page 437", "\xe2\x82\xac", {}},
      {"stray continuation byte", "\x80x", {'x'}},
      {"F1 xterm", "\x1bOP", Ext(59)},
      {"F1 vt220", "\x1b[11~", Ext(59)},
      {"F1 Linux console", "\x1b[[A", Ext(59)},
      {"F5 Linux console", "\x1b[[E", Ext(63)},
      {"F2", "\x1bOQ", Ext(60)},
      {"F4", "\x1bOS", Ext(62)},
      {"F5", "\x1b[15~", Ext(63)},
      {"F6", "\x1b[17~", Ext(64)},
      {"F10", "\x1b[21~", Ext(68)},
      {"F11", "\x1b[23~", Ext(133)},
      {"F12", "\x1b[24~", Ext(134)},
      {"Shift-F1 xterm", "\x1b[1;2P", Ext(84)},
      {"Shift-F1 old xterm", "\x1bO2P", Ext(84)},
      {"Shift-F3 xterm", "\x1b[1;2R", Ext(86)},
      {"Shift-F5 xterm", "\x1b[15;2~", Ext(88)},
      {"Shift-F10 xterm", "\x1b[21;2~", Ext(93)},
      {"Shift-F3 Linux console", "\x1b[25~", Ext(86)},
      {"Shift-F10 Linux console", "\x1b[34~", Ext(93)},
      {"Up", "\x1b[A", Ext(72)},
      {"Up application mode", "\x1bOA", Ext(72)},
      {"Down", "\x1b[B", Ext(80)},
      {"Right", "\x1b[C", Ext(77)},
      {"Left", "\x1b[D", Ext(75)},
      {"Ctrl-Left", "\x1b[1;5D", Ext(75)},
      {"Home xterm", "\x1b[H", Ext(71)},
      {"Home application mode", "\x1bOH", Ext(71)},
      {"Home Linux console", "\x1b[1~", Ext(71)},
      {"End xterm", "\x1b[F", Ext(79)},
      {"End Linux console", "\x1b[4~", Ext(79)},
      {"PgUp", "\x1b[5~", Ext(73)},
      {"PgDn", "\x1b[6~", Ext(81)},
      {"Ins", "\x1b[2~", Ext(82)},
      {"Del", "\x1b[3~", Ext(83)},
      {"keypad Enter", "\x1bOM", {13}},
      {"stray cursor report", "\x1b[12;40R", {}},
      {"mouse report", "\x1b[<0;10;5M", {}},
      {"unknown tilde key", "\x1b[99~", {}},
  };
  for (const KeyCase& c : cases) {
    // The whole sequence is one burst, so the wait can expire only at the end of the input.
    EXPECT_EQ(Decode({{c.Bytes}}), c.Codes) << c.Name;
  }
}

TEST(KeyDecoder, EscAloneIsEscOnlyAfterTheWait) {
  KeyDecoder d;
  std::deque<int> keys;
  FeedKeyByte(d, 0x1b, keys);
  // A first ESC is ambiguous, as it may be the key or the start of a sequence, so nothing is
  // queued until the wait decides.
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(KeyDecoderBusy(d));
  KeyWaitExpired(d, keys);
  EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), std::vector<int>{27});
  EXPECT_FALSE(KeyDecoderBusy(d));
}

// What the wait does depends on how far the sequence got. ESC or ESC [ alone is handed back as the
// keys typed, 27 and '['. Once a parameter digit has come, the start is dropped: ESC [ 1, then 5
// after 60 ms, leaves just '5' and '~'.
TEST(KeyDecoder, TimingSeparatesEscFromSequences) {
  struct TimingCase {
    const char* Name;
    std::vector<Burst> Bursts;
    std::vector<int> Codes;
  };
  const std::vector<TimingCase> cases = {
      {"sequence bytes close together", {{"\x1b"}, {"O", 5}, {"P", 5}}, Ext(59)},
      {"sequence bytes just within the wait", {{"\x1b"}, {"[", 49}, {"A", 49}}, Ext(72)},
      {"Esc, then a letter after the wait", {{"\x1b"}, {"O", 50}}, {27, 'O'}},
      {"Esc, then an arrow after the wait", {{"\x1b"}, {"\x1b[A", 200}}, {27, 0, 72}},
      {"two Esc keys", {{"\x1b"}, {"\x1b", 80}}, {27, 27}},
      {"Esc Esc typed fast", {{"\x1b\x1b"}}, {27, 27}},
      {"Esc and a letter at once", {{"\x1bx"}}, {27, 'x'}},
      {"ESC [ left alone", {{"\x1b["}, {"y", 60}}, {27, '[', 'y'}},
      {"unfinished sequence given up", {{"\x1b[1"}, {"5", 60}, {"~"}}, {'5', '~'}},
      {"control byte breaks a sequence", {{"\x1b[1\r"}}, {13}},
      {"Linux console F3 as bursts", {{"\x1b["}, {"["}, {"C"}}, Ext(61)},
      {"UTF-8 split over reads", {{"\xc3"}, {"\xa9", 10}}, {0x82}},
      {"unfinished UTF-8 dropped", {{"\xc3"}, {"a", 60}}, {'a'}},
  };
  for (const TimingCase& c : cases) {
    EXPECT_EQ(Decode(c.Bursts), c.Codes) << c.Name;
  }
}

TEST(KeyDecoder, CursorReportIsTakenOutOfTheKeysWhileExpected) {
  KeyDecoder d;
  d.ExpectCursorReport = true;
  // Typed-ahead keys around the answer stay keys.
  EXPECT_EQ(Decode({{"a\x1b[7;33Rb"}}, d), (std::vector<int>{'a', 'b'}));
  EXPECT_TRUE(d.CursorReportSeen);
  // The expectation covers one report only. If it stayed set, a later Shift-F3, ESC [ 1 ; 2 R,
  // would be taken for a cursor at row 1, column 2.
  EXPECT_FALSE(d.ExpectCursorReport);
  // The report gives the row before the column, so 7;33 is row 7, column 33.
  EXPECT_EQ(d.ReportRow, 7);
  EXPECT_EQ(d.ReportColumn, 33);
  // Once the answer is in, the same bytes from row 1 are Shift-F3 again.
  EXPECT_EQ(Decode({{"\x1b[1;2R"}}, d), Ext(86));
}

// Digits after ESC [ are valid parameters and never finish the sequence, so a decoder that kept
// them all would grow with its input.
TEST(KeyDecoder, GarbageNeverGrowsWithoutLimit) {
  KeyDecoder d;
  std::deque<int> keys;
  FeedKeyByte(d, 0x1b, keys);
  FeedKeyByte(d, '[', keys);
  for (int i = 0; i < 10000; ++i) FeedKeyByte(d, '1', keys);
  EXPECT_LT(d.Pending.size(), 64u);
  FeedKeyByte(d, 'q', keys);
  // Stops the test here if the queue is empty, since back() on an empty deque is undefined.
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), 'q');  // the decoder is back to plain keys
}

TEST(KeyDecoder, RandomBytesNeverBreakTheDecoder) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  KeyDecoder d;
  // Starting with a report expected lets the random bytes reach the report path as well as the key
  // path.
  d.ExpectCursorReport = true;
  std::deque<int> keys;
  // Bytes drawn mostly from those that make up sequences.
  const std::string likely = "\x1b[O;0123456789~ABCDHFPQRSZ<?\xc3\xa9\xe2\x95";
  for (int i = 0; i < 200000; ++i) {
    const uint32_t r = random();
    // Three draws in four pick from the likely bytes, the fourth takes bits 8 to 15 raw. With r =
    // 0x4105 the low bits are 01 and the index is 4161 % 32 = 1, which is '['; with r = 0x4104 the
    // byte is 0x41, 'A'.
    const auto b = static_cast<uint8_t>((r & 3) ? likely[(r >> 2) % likely.size()] : (r >> 8));
    FeedKeyByte(d, b, keys);
    // Expires the wait after about one byte in seven, whether or not a sequence is pending, so the
    // call has to be harmless on an idle decoder too.
    if ((r >> 16) % 7 == 0) KeyWaitExpired(d, keys);
    ASSERT_LE(d.Pending.size(), 40u);
  }
  for (int code : keys) ASSERT_TRUE(code >= 0 && code <= 255) << code;
  // Ends whatever the random bytes left unfinished; otherwise the 'o' below could be read as part
  // of it.
  KeyWaitExpired(d, keys);
  keys.clear();
  for (char c : std::string("ok\x1bOP")) FeedKeyByte(d, static_cast<uint8_t>(c), keys);
  EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), (std::vector<int>{'o', 'k', 0, 59}));
}

}  // namespace
}  // namespace zeltra
