// The command tail split into positional arguments and switches.
//
// The tail is trimmed, given one closing blank and read character by
// character. Blanks separate tokens; "/" starts a switch token anywhere outside
// quotes, "-" only at the start of a token; ":" and "=" end a switch token so
// that the following text becomes that switch's text value; a quoted section
// is always a text of its own, kept with its quotes. Every character of a
// switch token is a switch letter except runs of "-" and digits, which are the
// numeric value of the letter before them.
//
// Stored texts are std::string values owned by the CommandLine, which lives
// for the whole run.
//
// Nothing here writes or ends the program: the tokenizer reports a fault and
// command_line_io.cc turns it into the message and exit code, so the
// tokenizer can run in tests and fuzzers without a console.
#include "cmdline/command_line.h"

#include <algorithm>
#include <charconv>

namespace zeltra {
namespace {

constexpr size_t MaxTailLength = 127;
constexpr size_t MaxValueRun = 35;

bool InSwitchRange(uint8_t c) { return c >= FirstSwitchChar && c <= LastSwitchChar; }

bool IsValueChar(char c) { return c == '-' || (c >= '0' && c <= '9'); }

bool IsTrimmed(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// A signed decimal: an optional "-", then one or more digits, in 32 bits.
bool ParseSwitchNumber(std::string_view v, int32_t& out) {
  size_t digits = (!v.empty() && v[0] == '-') ? 1 : 0;
  if (digits == v.size()) return false;
  for (size_t i = digits; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  out = value;
  return true;
}

struct Tokenizer {
  CommandLine& Line;
  std::string T;
  bool InQuote = false;
  bool IsSwitchToken = false;

  TokenizeResult Flush() {
    TokenizeResult r;
    if (T.empty()) return r;
    if (IsSwitchToken) {
      r = HandleSwitchToken(Line, T);
    } else if (!StoreArgument(Line, T)) {
      r.Fault = TokenizeFault::TooManyArguments;
    }
    return r;
  }

  TokenizeResult StoreQuoted() {
    TokenizeResult r;
    if (!StoreArgument(Line, "\"" + T + "\"")) r.Fault = TokenizeFault::TooManyArguments;
    return r;
  }
};

}  // namespace

SwitchEntry& Switch(CommandLine& line, char c) {
  return line.SwitchTable[static_cast<uint8_t>(c) - FirstSwitchChar];
}

const SwitchEntry& Switch(const CommandLine& line, char c) {
  return line.SwitchTable[static_cast<uint8_t>(c) - FirstSwitchChar];
}

std::string PrepareLine(std::string_view tail) {
  size_t begin = 0;
  size_t end = tail.size();
  while (begin < end && IsTrimmed(tail[begin])) ++begin;
  while (end > begin && IsTrimmed(tail[end - 1])) --end;
  std::string line(tail.substr(begin, end - begin));
  line.push_back(' ');
  return line;
}

void ResetCommandLine(CommandLine& line) {
  for (SwitchEntry& e : line.SwitchTable) e = SwitchEntry{};
  line.ArgumentList.clear();
  line.PendingSwitch = 0;
  line.HelpRequested = false;
}

TokenizeResult HandleSwitchToken(CommandLine& line, std::string_view token) {
  size_t j = 0;
  while (j < token.size()) {
    const char c = token[j];
    if (!InSwitchRange(static_cast<uint8_t>(c))) {
      return TokenizeResult{TokenizeFault::InvalidSwitch, c};
    }
    SwitchEntry& entry = Switch(line, c);
    if (entry.Present) {
      entry.Repeated = true;
    } else {
      entry.Present = true;
    }
    line.PendingSwitch = c;
    ++j;
    const size_t runStart = j;
    while (j < token.size() && IsValueChar(token[j])) ++j;
    if (j == runStart || entry.Repeated) continue;
    const std::string_view v = token.substr(runStart, std::min(j - runStart, MaxValueRun));
    int32_t number = 0;
    if (v == "-") {
      entry.Value = DefaultSwitchValue;
    } else if (ParseSwitchNumber(v, number)) {
      entry.Value = number;
    }
  }
  return TokenizeResult{};
}

bool StoreArgument(CommandLine& line, std::string_view s) {
  if (line.PendingSwitch != 0) {
    SwitchEntry& entry = Switch(line, line.PendingSwitch);
    // A repeated switch keeps its first text; the pending switch stays set, so
    // later texts up to the next blank are dropped as well.
    if (entry.Repeated) return true;
    entry.Text = std::string(s);
    line.PendingSwitch = 0;
    return true;
  }
  // Dropping an argument would silently change the destination, which is the
  // last one, so a line with too many is refused as a whole.
  if (line.ArgumentList.size() >= MaxArguments) return false;
  line.ArgumentList.emplace_back(s);
  return true;
}

TokenizeResult TokenizeLine(CommandLine& line, std::string_view text) {
  Tokenizer tk{line, {}, false, false};
  TokenizeResult r;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (tk.InQuote) {
      if (c != '"') {
        tk.T.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        tk.T.push_back('"');
        ++i;
      } else {
        tk.InQuote = false;
        tk.IsSwitchToken = false;
        r = tk.StoreQuoted();
        tk.T.clear();
      }
    } else if (c == ' ') {
      r = tk.Flush();
      tk.T.clear();
      tk.IsSwitchToken = false;
      line.PendingSwitch = 0;
    } else if (c == '"') {
      // The opening quote leaves PendingSwitch alone: a quoted section right
      // after a switch token is that switch's text.
      r = tk.Flush();
      tk.T.clear();
      tk.IsSwitchToken = false;
      tk.InQuote = true;
    } else if (c == '/') {
      if (!tk.IsSwitchToken && !tk.T.empty()) {
        if (!StoreArgument(line, tk.T)) r.Fault = TokenizeFault::TooManyArguments;
        tk.T.clear();
      }
      tk.IsSwitchToken = true;
    } else if (c == '-' && tk.T.empty()) {
      tk.IsSwitchToken = true;
    } else if ((c == ':' || c == '=') && tk.IsSwitchToken) {
      r = HandleSwitchToken(line, tk.T);
      tk.T.clear();
      tk.IsSwitchToken = false;
    } else {
      tk.T.push_back(c);
    }
    if (r.Fault != TokenizeFault::None) return r;
  }
  if (!tk.T.empty() && tk.InQuote) {
    // An open quote is closed at the end of the line; the blank that ends
    // every prepared line is not part of the text.
    tk.T.pop_back();
    if (!tk.T.empty()) r = tk.StoreQuoted();
  } else {
    r = tk.Flush();
  }
  return r;
}

TokenizeResult ParseCommandTail(CommandLine& line, std::string_view tail) {
  line.CommandTail = std::string(tail.substr(0, MaxTailLength));
  const std::string prepared = PrepareLine(line.CommandTail);
  ResetCommandLine(line);
  const TokenizeResult r = TokenizeLine(line, prepared);
  if (r.Fault != TokenizeFault::None) return r;
  SwitchEntry& help = Switch(line, '?');
  if (help.Present) {
    line.HelpRequested = true;
    help.Asked = true;
  }
  return r;
}

bool IsSwitch(CommandLine& line, char c, bool exact) {
  if (!InSwitchRange(static_cast<uint8_t>(c))) return false;
  SwitchEntry& entry = Switch(line, c);
  entry.Asked = true;
  bool present = entry.Present;
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (!exact && letter) {
    SwitchEntry& other = Switch(line, static_cast<char>(c ^ 0x20));
    other.Asked = true;
    present = present || other.Present;
  }
  return present;
}

uint8_t ArgCount(const CommandLine& line) { return static_cast<uint8_t>(line.ArgumentList.size()); }

std::string ArgStr(const CommandLine& line, int n, bool stripQuotes) {
  if (n < 1 || n > static_cast<int>(line.ArgumentList.size())) return {};
  const std::string& s = line.ArgumentList[n - 1];
  if (stripQuotes && s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

char FirstUnexpectedSwitch(const CommandLine& line) {
  for (int c = FirstSwitchChar; c <= LastSwitchChar; ++c) {
    const SwitchEntry& entry = Switch(line, static_cast<char>(c));
    if (entry.Present && !entry.Asked) return static_cast<char>(c);
  }
  return 0;
}

}  // namespace zeltra
