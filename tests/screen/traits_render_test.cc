// What the kit sends to terminals that cannot take everything: no escape
// sequences for a dumb terminal (keys still read), ASCII stand-ins outside a
// UTF-8 locale, no colours or blink with NO_COLOR.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "screen/render.h"
#include "screen/screen.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

// K is declared after Term, so it is destroyed first, while the terminal it was started on still
// exists.
struct World {
  FakeTerminal Term{80, 25, true};
  Kit K;
  explicit World(TerminalTraits traits) {
    Term.AnswerCursorRequest(25, 1);
    ScreenKitStartup(K, Term, traits);
  }
  // A framed red window with a blinking title and an accented letter in it.
  void DrawWindow() {
    // Attribute 0x4E is colour 14 on 4, yellow on red; 0xCF is 15 on the same 4 with the top bit
    // set, which is blink. The window is removed again at the end, but the tests still find it,
    // since Written() is a log of what was sent and not the screen.
    std::unique_ptr<Popup> p;
    ASSERT_TRUE(
        CreatePopup(K, p, 10, 5, 30, 9, true, true, false, 0x4E, 0x4E, 0xCF, "T\x82tle", ""));
    ASSERT_TRUE(ShowPopup(K, *p));
    KitWrite(K, "Caf\x82 \x01");
    RemovePopup(K, p);
  }
};

bool AllAscii(const std::string& s) {
  // Plain char may be signed, and then a byte such as 0x82 would compare as negative and pass for
  // ASCII without the cast.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

TEST(KitTraits, ADumbTerminalGetsPlainLinesAndStillGivesKeys) {
  World w(TerminalTraits{false, true, true});
  KitWrite(w.K, "first line\r\n");
  MoveCursor(w.K, 5, 3);
  ClearToLineEnd(w.K);
  KitWrite(w.K, "second");
  w.DrawWindow();
  // One search covers the cursor move, the line clear, the colours and the window, since all of
  // these would need an escape character.
  EXPECT_EQ(w.Term.Written().find('\x1b'), std::string::npos) << w.Term.Written();
  EXPECT_NE(w.Term.Written().find("first line\n"), std::string::npos) << w.Term.Written();
  EXPECT_NE(w.Term.Written().find("second"), std::string::npos) << w.Term.Written();
  EXPECT_TRUE(KeyboardAvailable(w.K));
  w.Term.Type("y\x1b[A");
  EXPECT_EQ(ReadKeyCode(w.K), 'y');
  // The arrow key comes out as two codes in the DOS manner, 0 and then scan code 72, so something
  // is still waiting after the 'y'.
  EXPECT_TRUE(KeyWaiting(w.K));
  EXPECT_EQ(ReadKeyCode(w.K), 0);
  EXPECT_EQ(ReadKeyCode(w.K), 72);
}

TEST(KitTraits, OutsideUtf8EverythingIsAscii) {
  World w(TerminalTraits{true, false, true});
  w.DrawWindow();
  const std::string& out = w.Term.Written();
  EXPECT_TRUE(AllAscii(out)) << out;
  EXPECT_NE(out.find("+-------"), std::string::npos) << out;
  EXPECT_NE(out.find("T?tle"), std::string::npos) << out;
  // Columns 10 to 30 are 21 cells; less the two frame sides, 19 blanks remain.
  EXPECT_NE(out.find("|                   |"), std::string::npos) << out;
  EXPECT_NE(out.find("Caf? ?"), std::string::npos) << out;
}

TEST(KitTraits, PlainTextWithoutATerminalIsAsciiToo) {
  FakeTerminal term(80, 25, false);
  Kit kit;
  ScreenKitStartup(kit, term, TerminalTraits{true, false, true});
  KitWrite(kit, "Caf\x82\r\n");
  // The whole output is compared, so this also shows that no escape sequence is sent and that the
  // CR of the line end is dropped.
  EXPECT_EQ(term.Written(), "Caf?\n");
}

TEST(KitTraits, NoColourMeansNoColourAndNoBlink) {
  World w(TerminalTraits{true, true, false});
  w.DrawWindow();
  const std::string& out = w.Term.Written();
  const std::regex sgr("\x1b\\[([0-9;]*)m");
  bool reversed = false;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), sgr); it != std::sregex_iterator();
       ++it) {
    const std::string params = (*it)[1];
    // Only a reset, alone or with reverse video (7), may appear; a colour such as 31 or blink (5)
    // would fail here.
    EXPECT_TRUE(params == "0" || params == "0;7") << params;
    reversed = reversed || params == "0;7";
  }
  // The window still stands out from the text around it.
  EXPECT_TRUE(reversed);
  EXPECT_NE(out.find("\u2552"), std::string::npos);  // the frame, in UTF-8
}

TEST(KitTraits, AsciiStandIns) {
  const struct {
    uint8_t Code;
    const char* Want;
  } cases[] = {
      {'A', "A"},  {' ', " "},  {0, " "},    {0x01, "?"}, {0x7F, "?"}, {0x82, "?"}, {0xB3, "|"},
      {0xBA, "|"}, {0xC4, "-"}, {0xCD, "-"}, {0xD5, "+"}, {0xB8, "+"}, {0xD4, "+"}, {0xBE, "+"},
      {0xC5, "+"}, {0xDA, "+"}, {0xB0, "?"}, {0xDB, "?"}, {0xFF, "?"}, {'~', "~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Code));
    EXPECT_EQ(AsciiGlyph(c.Code), c.Want);
  }
}

}  // namespace
}  // namespace zeltra
