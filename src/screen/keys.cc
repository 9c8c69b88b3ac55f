// Key decoding for the terminal keyboard.
//
// A PC keyboard gives a character code, or 0 and a scan code for function and
// cursor keys. A terminal sends bytes instead: characters as UTF-8, the
// special keys as escape sequences in the forms of xterm-compatible terminals
// (ESC O P, ESC [ 1 ; 2 P, ESC [ 15 ~) and of the Linux console (ESC [ [ A).
// An Esc key alone is a single ESC byte, told apart from the start of a
// sequence only by the time that passes without a further byte. Sequences that
// are not keys (a late answer to the cursor position request, mouse or device
// reports) are dropped whole, so that their ESC never reads as the Esc key.
#include "screen/keys.h"

#include <string_view>
#include <vector>

#include "base/cp437.h"

namespace zeltra {
namespace {

constexpr uint8_t Esc = 0x1B;
// Longer sequences than this are garbage; they are dropped.
constexpr size_t MaxSequence = 32;

void PushExtended(std::deque<int>& keys, int scan) {
  keys.push_back(0);
  keys.push_back(scan);
}

// Function key N (1 to 12), shifted or not.
int FunctionScan(int n, bool shift) {
  if (n >= 1 && n <= 10) return (shift ? ScanShiftF1 : ScanF1) + n - 1;
  if (n == 11) return shift ? ScanShiftF11 : ScanF11;
  if (n == 12) return shift ? ScanShiftF12 : ScanF12;
  return 0;
}

// Parameters of a sequence, empty ones as -1.
std::vector<int> SplitParameters(std::string_view text) {
  std::vector<int> params;
  int value = -1;
  for (char c : text) {
    if (c == ';') {
      params.push_back(value);
      value = -1;
    } else if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 100000) value = 100000;
    }
  }
  params.push_back(value);
  return params;
}

// Shift is bit 0 of the modifier parameter minus one (xterm's encoding).
bool ShiftModifier(const std::vector<int>& params, size_t index) {
  return params.size() > index && params[index] > 1 && ((params[index] - 1) & 1) != 0;
}

// The scan code of a letter-final key (shared by ESC O and ESC [ forms), 0
// for none.
int LetterScan(char final, bool shift) {
  switch (final) {
    case 'A':
      return ScanUp;
    case 'B':
      return ScanDown;
    case 'C':
      return ScanRight;
    case 'D':
      return ScanLeft;
    case 'H':
      return ScanHome;
    case 'F':
      return ScanEnd;
    case 'P':
      return FunctionScan(1, shift);
    case 'Q':
      return FunctionScan(2, shift);
    case 'R':
      return FunctionScan(3, shift);
    case 'S':
      return FunctionScan(4, shift);
    default:
      return 0;
  }
}

// ESC [ n ~ keys.
int TildeScan(int n, bool shift) {
  switch (n) {
    case 1:
    case 7:
      return ScanHome;
    case 2:
      return ScanIns;
    case 3:
      return ScanDel;
    case 4:
    case 8:
      return ScanEnd;
    case 5:
      return ScanPgUp;
    case 6:
      return ScanPgDn;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return FunctionScan(n - 10, shift);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return FunctionScan(n - 11, shift);
    case 23:
      return FunctionScan(11, shift);
    case 24:
      return FunctionScan(12, shift);
    // The Linux console and rxvt send Shift-F3 to Shift-F10 as F13 to F20;
    // their Shift-F1 and Shift-F2 cannot be told from F11 and F12.
    case 25:
      return ScanShiftF1 + 2;
    case 26:
      return ScanShiftF1 + 3;
    case 28:
      return ScanShiftF1 + 4;
    case 29:
      return ScanShiftF1 + 5;
    case 31:
      return ScanShiftF1 + 6;
    case 32:
      return ScanShiftF1 + 7;
    case 33:
      return ScanShiftF1 + 8;
    case 34:
      return ScanShiftF1 + 9;
    default:
      return 0;
  }
}

void ResolveSs3(std::string_view body, char final, std::deque<int>& keys) {
  const std::vector<int> params = SplitParameters(body);
  // ESC O 2 P is an old xterm form of Shift-F1: the modifier comes first.
  const bool shift = ShiftModifier(params, 0);
  if (const int scan = LetterScan(final, shift)) {
    PushExtended(keys, scan);
    return;
  }
  // The numeric keypad in application mode.
  if (final == 'M') {
    keys.push_back(13);
  } else if (final >= 'p' && final <= 'y') {
    keys.push_back('0' + (final - 'p'));
  } else if (final == 'j' || final == 'k' || final == 'm' || final == 'n' || final == 'o') {
    keys.push_back(std::string_view("*+,-./").at(final - 'j'));
  }
}

void ResolveCsi(KeyDecoder& d, std::string_view body, char final, std::deque<int>& keys) {
  // Private sequences (<, =, >, ? first) are reports, never keys.
  if (!body.empty() && body[0] >= '<' && body[0] <= '?') return;
  const std::vector<int> params = SplitParameters(body);
  if (final == 'R' && params.size() == 2 && params[0] >= 1 && params[1] >= 1) {
    if (d.ExpectCursorReport) {
      d.ExpectCursorReport = false;
      d.CursorReportSeen = true;
      d.ReportRow = params[0];
      d.ReportColumn = params[1];
      return;
    }
    // xterm sends Shift-F3 as ESC [ 1 ; 2 R; any other such answer is a
    // stray cursor report.
    if (params[0] != 1 || params[1] > 16) return;
  }
  if (final == '~') {
    if (const int scan = TildeScan(params[0], ShiftModifier(params, 1))) PushExtended(keys, scan);
    return;
  }
  if (final == 'Z') {
    PushExtended(keys, 15);  // Shift-Tab
    return;
  }
  if (const int scan = LetterScan(final, ShiftModifier(params, 1))) PushExtended(keys, scan);
}

void FeedFresh(KeyDecoder& d, uint8_t b, std::deque<int>& keys) {
  if (b == Esc) {
    d.Pending.assign(1, static_cast<char>(Esc));
  } else if (b >= 0xC2 && b <= 0xF4) {
    d.Pending.assign(1, static_cast<char>(b));
  } else if (b >= 0x80) {
    // A stray continuation or an invalid lead byte: not a character.
  } else if (b == 0x7F) {
    keys.push_back(8);  // terminals send DEL for the Backspace key
  } else if (b == 0) {
    PushExtended(keys, 3);  // Ctrl-@, as the PC keyboard gives it
  } else {
    keys.push_back(b);
  }
}

}  // namespace

void FeedKeyByte(KeyDecoder& d, uint8_t b, std::deque<int>& keys) {
  if (d.Pending.empty()) {
    FeedFresh(d, b, keys);
    return;
  }
  const auto lead = static_cast<uint8_t>(d.Pending[0]);
  if (lead != Esc) {
    if (b < 0x80 || b > 0xBF) {
      d.Pending.clear();
      FeedFresh(d, b, keys);
      return;
    }
    d.Pending.push_back(static_cast<char>(b));
    if (d.Pending.size() == Utf8SequenceLength(lead)) {
      std::string cp437;
      if (Utf8ToCp437(d.Pending, cp437) && cp437.size() == 1) {
        keys.push_back(static_cast<uint8_t>(cp437[0]));
      }
      d.Pending.clear();
    }
    return;
  }
  if (d.Pending.size() == 1) {
    if (b == '[' || b == 'O') {
      d.Pending.push_back(static_cast<char>(b));
    } else {
      // Esc and then another key at once: the Esc key, then that key.
      keys.push_back(27);
      d.Pending.clear();
      FeedFresh(d, b, keys);
    }
    return;
  }
  const bool csi = d.Pending[1] == '[';
  if (csi && d.Pending == "\x1b[[") {
    // The Linux console sends F1 to F5 as ESC [ [ A to ESC [ [ E.
    d.Pending.clear();
    if (b >= 'A' && b <= 'E') PushExtended(keys, FunctionScan(b - 'A' + 1, false));
    return;
  }
  if (csi && d.Pending.size() == 2 && b == '[') {
    d.Pending.push_back(static_cast<char>(b));
    return;
  }
  if (b >= 0x20 && b <= 0x3F) {
    d.Pending.push_back(static_cast<char>(b));
    if (d.Pending.size() > MaxSequence) d.Pending.clear();
    return;
  }
  if (b >= 0x40 && b <= 0x7E) {
    const std::string body = d.Pending.substr(2);
    d.Pending.clear();
    if (csi) {
      ResolveCsi(d, body, static_cast<char>(b), keys);
    } else {
      ResolveSs3(body, static_cast<char>(b), keys);
    }
    return;
  }
  // A control byte inside a sequence: the sequence is broken; the byte counts.
  d.Pending.clear();
  FeedFresh(d, b, keys);
}

void KeyWaitExpired(KeyDecoder& d, std::deque<int>& keys) {
  if (!d.Pending.empty() && static_cast<uint8_t>(d.Pending[0]) == Esc) {
    if (d.Pending.size() <= 2) keys.push_back(27);
    if (d.Pending.size() == 2) keys.push_back(static_cast<uint8_t>(d.Pending[1]));
  }
  d.Pending.clear();
}

bool KeyDecoderBusy(const KeyDecoder& d) { return !d.Pending.empty(); }

}  // namespace zeltra
