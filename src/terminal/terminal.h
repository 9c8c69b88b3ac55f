// The terminal under the screen kit: write bytes, read a byte with a time
// limit, sleep. The real one is the controlling terminal (tty.h); tests
// use FakeTerminal (testing/fake_terminal.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zeltra {

// What the terminal can show, decided once from the environment at start.
struct TerminalTraits {
  // Cursor addressing and colours; without them (TERM=dumb) the screen goes
  // out as plain lines of text.
  bool Escapes = true;
  // UTF-8; otherwise everything outside ASCII is drawn with ASCII stand-ins.
  bool Utf8 = true;
  // Colours and blink; NO_COLOR turns them off.
  bool Colour = true;
};

// From the values of TERM, NO_COLOR, LC_ALL, LC_CTYPE and LANG (null when
// unset). The first of LC_ALL, LC_CTYPE and LANG that is set and not empty
// names the locale; it is UTF-8 when its character set says so. No locale
// at all is the C locale, which is ASCII.
TerminalTraits TraitsFromEnvironment(const char* term, const char* noColor, const char* lcAll,
                                     const char* lcCtype, const char* lang);

// What ReadByte answers when the terminal's size changed while it waited.
inline constexpr int ReadResized = -2;

class Terminal {
 public:
  virtual ~Terminal() = default;
  // True for a real terminal: escape sequences, raw keys. False when there is
  // none: the kit then writes plain UTF-8 text (to standard error) and every
  // key read answers Esc at once.
  virtual bool Interactive() const = 0;
  virtual void Write(std::string_view bytes) = 0;
  // A byte (0 to 255), or -1 when none arrived within TimeoutMs (0 = poll,
  // negative = wait without limit); ReadResized when the terminal's size
  // changed before one came.
  virtual int ReadByte(int timeoutMs) = 0;
  virtual void SleepMilliseconds(int ms) = 0;
  // The signal (SIGTERM, SIGHUP, SIGINT) that asked the run to end, 0 when
  // none did: once the screen is clean and the terminal given back, the
  // process ends by it (EndBySignal in tty.h).
  virtual int EndingSignal() const { return 0; }
  // Terminal size in columns and rows when known.
  virtual void Size(int& columns, int& rows) = 0;
  // True once after each change of the terminal's size (a window resized).
  virtual bool TakeResize() { return false; }
  // A monotonic clock in milliseconds; FakeTerminal keeps a clock of its own.
  virtual int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace zeltra
