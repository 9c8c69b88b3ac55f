// DOS names: 8.3 checks, aliases and wildcard matching.
//
// An alias is made from the host name alone: up to three characters of its
// base name, a `~`, base-36 digits of a hash of the whole host name, and up
// to three characters of its last extension. Later rounds give fewer base
// characters and more digits, so a directory of many similar long names
// still finds a free alias for each of them.
#include "dos/rules/names.h"

#include "base/cp437.h"

namespace zeltra {
namespace {

constexpr std::string_view Digits36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The host name in code page 437, a character it lacks (or a byte that is
// not UTF-8) as '_'.
std::string LossyCp437(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  size_t i = 0;
  while (i < host.size()) {
    if (static_cast<unsigned char>(host[i]) < 0x80) {
      out.push_back(host[i++]);
      continue;
    }
    size_t n = Utf8SequenceLength(static_cast<uint8_t>(host[i]));
    if (i + n > host.size()) n = 1;
    std::string one;
    if (Utf8ToCp437(host.substr(i, n), one) && one.size() == 1) {
      out += one;
      i += n;
    } else {
      // A whole sequence becomes one '_'; a stray byte too.
      bool whole = n > 1;
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(host[i + k]) & 0xC0) != 0x80) whole = false;
      }
      out.push_back('_');
      i += whole ? n : 1;
    }
  }
  return out;
}

uint64_t Fnv1a(std::string_view s, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // Final mix so that nearby names spread over all digits.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

bool FillPart(std::string_view part, char* out, size_t width) {
  size_t n = 0;
  for (char ch : part) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '*') {
      while (n < width) out[n++] = '?';
      return true;
    }
    if (n == width) return false;
    if (c != '?' && !IsDosNameChar(c)) return false;
    out[n++] = static_cast<char>(c);
  }
  while (n < width) out[n++] = ' ';
  return true;
}

}  // namespace

bool IsDosNameChar(uint8_t c) {
  if (c >= 128) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // clang-format off
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '-': case '@': case '^': case '_': case '{': case '}': case '~': case '`':
      return true;
    default:
      return false;
  }
  // clang-format on
}

bool IsValidDosName(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  if (base.empty() || base.size() > 8) return false;
  for (char c : base) {
    if (!IsDosNameChar(static_cast<uint8_t>(c))) return false;
  }
  if (dot == std::string_view::npos) return true;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 3) return false;
  for (char c : ext) {
    if (!IsDosNameChar(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

bool HasWildcards(std::string_view name) {
  // A loop: find_first_of looks each byte up in the set with memchr.
  for (char c : name) {
    if (c == '*' || c == '?') return true;
  }
  return false;
}

std::string CanonicalDosName(std::string_view upper) {
  // Most names are written as the name they give.
  if (IsValidDosName(upper)) return std::string(upper);
  if (upper.empty() || HasWildcards(upper)) return {};
  PaddedName padded;
  if (!ParseDosPattern(upper, padded)) return {};
  std::string name = UnpadDosName(padded);
  return IsValidDosName(name) ? name : std::string();
}

bool LooksUpHostName(std::string_view upper, bool last) {
  // Asked for every component of every path: most are DOS names.
  if (IsValidDosName(upper)) return false;
  if (upper.empty() || upper.find(':') != std::string_view::npos) return false;
  if (last && HasWildcards(upper)) return false;
  return CanonicalDosName(upper).empty();
}

std::string NaturalDosName(std::string_view hostName) {
  // Most host names are plain ASCII: those are code page 437 as they are,
  // and one longer than "12345678.123" is no DOS name.
  bool ascii = true;
  for (char c : hostName) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    if (hostName.size() > 12) return {};
    std::string upper = UpCaseStringCP437(hostName);
    return IsValidDosName(upper) ? upper : std::string();
  }
  std::string cp;
  if (!Utf8ToCp437(hostName, cp)) return {};
  cp = UpCaseStringCP437(cp);
  return IsValidDosName(cp) ? cp : std::string();
}

std::string AliasDosName(std::string_view hostName, uint32_t round) {
  // Plain ASCII is code page 437 as it is; only the characters that the
  // alias keeps are upper-cased.
  bool ascii = true;
  for (char c : hostName) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string converted;
  if (!ascii) converted = LossyCp437(hostName);
  const std::string_view cp = ascii ? hostName : std::string_view(converted);
  auto upper = [&](size_t i) {
    return static_cast<char>(UpCaseCP437(static_cast<uint8_t>(cp[i])));
  };
  // The extension is what follows the last full stop, unless that full stop
  // only starts the name (".profile" has none).
  size_t dot = cp.rfind('.');
  const size_t first = cp.find_first_not_of('.');
  if (dot != std::string::npos && (first == std::string::npos || dot < first)) {
    dot = std::string::npos;
  }
  // Rounds 0-7 keep three base characters and four digits; every further
  // eight rounds trade a base character for a digit.
  const uint32_t level = round / 8 < 3 ? round / 8 : 3;
  const size_t keep = 3 - level;
  const size_t digits = 4 + level;
  // At most "ABC~1234.EXT": built in place.
  std::string alias;
  alias.reserve(12);
  const size_t baseEnd = dot == std::string::npos ? cp.size() : dot;
  for (size_t i = 0; i < baseEnd && alias.size() < keep; ++i) {
    const char c = upper(i);
    if (IsDosNameChar(static_cast<uint8_t>(c))) alias.push_back(c);
  }
  alias.push_back('~');
  uint64_t h = Fnv1a(hostName, round);
  for (size_t i = 0; i < digits; ++i) {
    alias.push_back(Digits36[h % 36]);
    h /= 36;
  }
  if (dot != std::string::npos) {
    const size_t extStart = alias.size();
    for (size_t i = dot + 1; i < cp.size() && alias.size() - extStart < 4; ++i) {
      const char c = upper(i);
      if (!IsDosNameChar(static_cast<uint8_t>(c))) continue;
      if (alias.size() == extStart) alias.push_back('.');
      alias.push_back(c);
    }
  }
  return alias;
}

PaddedName PadDosName(std::string_view name) {
  PaddedName out;
  out.fill(' ');
  if (name == "." || name == "..") {
    for (size_t i = 0; i < name.size(); ++i) out[i] = '.';
    return out;
  }
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  for (size_t i = 0; i < base.size() && i < 8; ++i) out[i] = base[i];
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (size_t i = 0; i < ext.size() && i < 3; ++i) out[8 + i] = ext[i];
  }
  return out;
}

bool ParseDosPattern(std::string_view pattern, PaddedName& out) {
  out.fill(' ');
  if (pattern.empty()) return false;
  if (pattern == "." || pattern == "..") {
    out = PadDosName(pattern);
    return true;
  }
  const size_t dot = pattern.find('.');
  const std::string_view base = pattern.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1);
  if (ext.find('.') != std::string_view::npos) return false;
  return FillPart(base, out.data(), 8) && FillPart(ext, out.data() + 8, 3);
}

bool MatchPadded(const PaddedName& pattern, const PaddedName& name) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

bool MatchDosPattern(std::string_view pattern, std::string_view name) {
  PaddedName p;
  if (!ParseDosPattern(UpCaseStringCP437(pattern), p)) return false;
  return MatchPadded(p, PadDosName(UpCaseStringCP437(name)));
}

std::string UnpadDosName(const PaddedName& padded) {
  std::string base(padded.data(), 8);
  std::string ext(padded.data() + 8, 3);
  base.erase(base.find_last_not_of(' ') + 1);
  ext.erase(ext.find_last_not_of(' ') + 1);
  return ext.empty() ? base : base + "." + ext;
}

bool IsDosPattern(std::string_view upper) {
  if (upper == "." || upper == "..") return true;
  const size_t dot = upper.find('.');
  const std::string_view base = upper.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : upper.substr(dot + 1);
  if (base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos) return false;
  PaddedName padded;
  return ParseDosPattern(upper, padded);
}

namespace {

// Glob matching with a backtrack to the latest star.
bool MatchGlob(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchHostPattern(std::string_view pattern, std::string_view hostName) {
  const std::string p = UpCaseStringCP437(pattern);
  const std::string name = UpCaseStringCP437(hostName);
  if (MatchGlob(p, name)) return true;
  if (p.size() >= 2 && p.ends_with(".*")) {
    return MatchGlob(std::string_view(p).substr(0, p.size() - 2), name);
  }
  return false;
}

}  // namespace zeltra
