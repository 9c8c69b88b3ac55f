// What the environment says the terminal can show.
#include <gtest/gtest.h>

#include <string>

#include "terminal/terminal.h"

namespace zeltra {
namespace {

// Checks how TERM, NO_COLOR and the three locale variables decide whether escapes, UTF-8 and
// colour are used. Each table row holds one set of values and the three expected answers. The
// values go to TraitsFromEnvironment as arguments, so the test neither reads nor changes the real
// environment.
TEST(TerminalTraits, FromTermNoColorAndTheLocale) {
  const char* utf8 = "en_US.UTF-8";
  // nullptr stands for an unset variable and "" for one set but empty. The difference matters for
  // NO_COLOR, where "" still turns colour off, but not for LC_ALL, where "" falls through to LANG.
  const struct {
    const char* Label;
    const char* Term;
    const char* NoColor;
    const char* LcAll;
    const char* LcCtype;
    const char* Lang;
    bool Escapes;
    bool Utf8;
    bool Colour;
  } cases[] = {
      {"an xterm in a UTF-8 locale", "xterm", nullptr, nullptr, nullptr, utf8, true, true, true},
      {"no TERM at all still draws", nullptr, nullptr, nullptr, nullptr, utf8, true, true, true},
      {"a dumb terminal", "dumb", nullptr, nullptr, nullptr, utf8, false, true, true},
      {"dumb only by that name", "dumber", nullptr, nullptr, nullptr, utf8, true, true, true},
      {"NO_COLOR with a value", "xterm", "1", nullptr, nullptr, utf8, true, true, false},
      {"NO_COLOR set but empty", "xterm", "", nullptr, nullptr, utf8, true, true, false},
      {"no locale is the C locale", "xterm", nullptr, nullptr, nullptr, nullptr, true, false, true},
      {"the C locale", "xterm", nullptr, "C", nullptr, nullptr, true, false, true},
      {"POSIX", "xterm", nullptr, nullptr, nullptr, "POSIX", true, false, true},
      {"Latin-1", "xterm", nullptr, nullptr, nullptr, "de_DE.ISO-8859-1", true, false, true},
      {"utf8 in lower case", "xterm", nullptr, nullptr, nullptr, "C.utf8", true, true, true},
      {"with a modifier", "xterm", nullptr, nullptr, nullptr, "de_DE.UTF-8@euro", true, true, true},
      {"no character set named", "xterm", nullptr, nullptr, nullptr, "en_US", true, false, true},
      {"LC_ALL wins over LANG", "xterm", nullptr, "C", nullptr, utf8, true, false, true},
      {"LC_CTYPE wins over LANG", "xterm", nullptr, nullptr, "C.UTF-8", "C", true, true, true},
      {"an empty LC_ALL counts as unset", "xterm", nullptr, "", nullptr, utf8, true, true, true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; since the checks are EXPECT, the remaining rows still
    // run.
    SCOPED_TRACE(c.Label);
    const TerminalTraits t = TraitsFromEnvironment(c.Term, c.NoColor, c.LcAll, c.LcCtype, c.Lang);
    EXPECT_EQ(t.Escapes, c.Escapes);
    // The first non-empty of LC_ALL, LC_CTYPE and LANG decides: LC_ALL "C" over a UTF-8 LANG gives
    // false, LC_CTYPE "C.UTF-8" over LANG "C" gives true.
    EXPECT_EQ(t.Utf8, c.Utf8);
    // Independent of Escapes: the "dumb" row expects no escapes yet Colour true.
    EXPECT_EQ(t.Colour, c.Colour);
  }
}

}  // namespace
}  // namespace zeltra
