// Key decoding: the bytes a terminal sends for a key press, turned into the
// key codes of a PC keyboard.
//
// The decoder is a pure function of the bytes and of the time between them:
// it holds an unfinished escape sequence or UTF-8 character, takes one byte at
// a time, and is told when no byte followed within the Esc wait.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace zeltra {

// How long a lone Esc waits for the rest of an escape sequence.
inline constexpr int EscWaitMilliseconds = 50;

struct KeyDecoder {
  std::string Pending;  // an unfinished escape sequence or UTF-8 character
  // Set while an answer to a cursor position request may still arrive; the
  // answer is then taken out of the key stream and stored below.
  bool ExpectCursorReport = false;
  bool CursorReportSeen = false;
  int ReportRow = 0;
  int ReportColumn = 0;
};

// Takes one byte; complete key codes are appended to Keys (an extended key as
// 0 and then its scan code).
void FeedKeyByte(KeyDecoder& decoder, uint8_t byte, std::deque<int>& keys);
// No byte followed within the Esc wait: a lone Esc becomes 27, an unfinished
// sequence is given up.
void KeyWaitExpired(KeyDecoder& decoder, std::deque<int>& keys);
// True while the decoder holds bytes that need the Esc wait to be resolved.
bool KeyDecoderBusy(const KeyDecoder& decoder);

// PC scan codes of the extended keys.
inline constexpr int ScanF1 = 59;  // F1 to F10: 59 to 68
inline constexpr int ScanF11 = 133;
inline constexpr int ScanF12 = 134;
inline constexpr int ScanShiftF1 = 84;  // Shift-F1 to Shift-F10: 84 to 93
inline constexpr int ScanShiftF11 = 135;
inline constexpr int ScanShiftF12 = 136;
inline constexpr int ScanHome = 71;
inline constexpr int ScanUp = 72;
inline constexpr int ScanPgUp = 73;
inline constexpr int ScanLeft = 75;
inline constexpr int ScanRight = 77;
inline constexpr int ScanEnd = 79;
inline constexpr int ScanDown = 80;
inline constexpr int ScanPgDn = 81;
inline constexpr int ScanIns = 82;
inline constexpr int ScanDel = 83;

}  // namespace zeltra
