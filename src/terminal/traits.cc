// What the terminal can show, from the environment variables that say so.
#include <cctype>
#include <string>
#include <string_view>

#include "terminal/terminal.h"

namespace zeltra {
namespace {

bool Set(const char* value) { return value != nullptr && value[0] != '\0'; }

// "en_US.UTF-8", "C.utf8", "de_DE.UTF-8@euro": the character set follows
// the full stop, before any modifier.
bool NamesUtf8(std::string_view locale) {
  const size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string codeset;
  for (char c : locale.substr(dot + 1)) {
    if (c == '@') break;
    if (c == '-' || c == '_') continue;
    codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return codeset == "utf8";
}

}  // namespace

TerminalTraits TraitsFromEnvironment(const char* term, const char* noColor, const char* lcAll,
                                     const char* lcCtype, const char* lang) {
  TerminalTraits traits;
  traits.Escapes = !(term != nullptr && std::string_view(term) == "dumb");
  const char* locale = Set(lcAll) ? lcAll : Set(lcCtype) ? lcCtype : Set(lang) ? lang : "C";
  traits.Utf8 = NamesUtf8(locale);
  // Set to anything, the empty text included.
  traits.Colour = noColor == nullptr;
  return traits;
}

}  // namespace zeltra
