// The help pages and their pauses, on the test terminal and into a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/program_exit.h"
#include "console/help.h"
#include "support/temp_dir.h"
#include "testing/dos_null.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

// The help needs no DOS service; every call answers "nothing there".
class NoDos : public NullDos {
 public:
  int DeviceInformation(int) override { return 0x83; }
  bool CurrentDirectory(uint8_t, std::string&) override { return false; }
};

// A distinctive line of each page, and where each page starts.
const std::vector<std::string_view> PageMarks = {
    "TERMS OF USE AND DISTRIBUTION",
    "NO WARRANTY",
    "BEFORE YOU START",
    "  *.* if not specified.  Destination path is current dir if not specified.",
    "   2.03        Bug fixes - report only feature didn't always work.",
    "  New versions are announced on the same tracker.",
};

size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The help on the console of a test terminal.
struct ConsoleRig {
  ConsoleRig() {
    term.AnswerCursorRequest(1, 1);
    ScreenKitStartup(kit, term);
    con.OutputRedirected = false;
  }

  // Runs the help to its end; the exit code must be 1.
  void RunHelp() {
    try {
      HelpAndExit(io);
      ADD_FAILURE() << "HelpAndExit returned";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.Code, 1);
    }
    KitFlush(kit);
  }

  int PagesShown() const {
    int shown = 0;
    for (std::string_view mark : PageMarks) {
      if (term.Written().find(mark) == std::string::npos) break;
      ++shown;
    }
    return shown;
  }

  FakeTerminal term;
  Kit kit;
  Console con;
  NoDos dos;
  Io io{dos, kit, con};
};

class HelpOnConsole : public ::testing::Test {
 protected:
  ConsoleRig rig;
  FakeTerminal& term = rig.term;
  Kit& kit = rig.kit;
  void RunHelp() { rig.RunHelp(); }
  int PagesShown() const { return rig.PagesShown(); }
};

// Keys typed at each pause in turn: each group arrives a second after the
// previous one was read, so it answers one pause.
TEST(HelpPauses, KeysAtEachPauseDecideHowFarItGoes) {
  const struct {
    std::vector<std::string> Groups;
    int Pages;
  } cases[] = {
      {{"x", "x", "x", "x", "x"}, 6},
      {{"\x1b"}, 1},
      {{"x", "x", "\x1b"}, 3},
      {{"x", "x", "x", "x", "\x1b"}, 5},
      // Cursor and function keys (two codes each), Ctrl-C and Enter go on.
      {{"\x1b[A", "\x03", "\r", "\x1bOP", " "}, 6},
      // Every waiting key is read; the last one decides.
      {{"xy\x1b"}, 1},
      {{"\x1b[A\x1b[B", "x", "x", "x", "x"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Groups));
    ConsoleRig rig;
    for (const std::string& g : c.Groups) rig.term.Type(g, 1000);
    rig.RunHelp();
    EXPECT_EQ(rig.PagesShown(), c.Pages);
    EXPECT_EQ(Count(rig.term.Written(), PausePrompt),
              static_cast<size_t>(c.Pages == 6 ? 5 : c.Pages));
    EXPECT_EQ(rig.term.InputLeft(), 0u);
    EXPECT_EQ(rig.term.EndlessWaits(), 0);
    EXPECT_EQ(rig.kit.TextAttribute & 0x80, 0);
  }
}

TEST_F(HelpOnConsole, EscTypedAheadEndsAtThatPause) {
  kit.PendingKeys = {'a', 27};
  RunHelp();
  EXPECT_EQ(PagesShown(), 1);
  EXPECT_EQ(Count(term.Written(), PausePrompt), 1u);
}

TEST_F(HelpOnConsole, EscFollowedByAnotherKeyGoesOn) {
  kit.PendingKeys = {27, 'a'};
  term.Type("\x1b", 1000);
  RunHelp();
  EXPECT_EQ(PagesShown(), 2);
}

TEST_F(HelpOnConsole, PromptBlinksAndIsErased) {
  struct Seen {
    bool Blinking = false;
    std::string Row;
    int PromptAttr = 0;
  };
  std::vector<Seen> seen;
  kit.BeforeKeyWait = [&] {
    const int row = CursorRow(kit);
    const std::string screen = ScreenText(kit);
    size_t begin = 0;
    for (int r = 1; r < row; ++r) begin = screen.find('\n', begin) + 1;
    seen.push_back({(kit.TextAttribute & 0x80) != 0,
                    screen.substr(begin, screen.find('\n', begin) - begin),
                    kit.Screen[static_cast<size_t>(row - 1) * kit.Columns].Attr});
  };
  term.Type("x", 1000);
  term.Type("\x1b", 1000);
  RunHelp();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.Blinking);
    EXPECT_EQ(s.Row.substr(0, s.Row.find_last_not_of(' ') + 1), PausePrompt);
    EXPECT_NE(s.PromptAttr & 0x80, 0);
  }
  // After ESC the cursor stands at column 1 of a row that is blank again.
  EXPECT_EQ(CursorColumn(kit), 1);
  const size_t cell = static_cast<size_t>(CursorRow(kit) - 1) * kit.Columns;
  for (int x = 0; x < kit.Columns; ++x) EXPECT_EQ(kit.Screen[cell + x].Char, ' ') << x;
  EXPECT_EQ(kit.TextAttribute & 0x80, 0);
}

TEST(HelpRedirected, FileGetsAllLinesAndNoKeyIsRead) {
  testing::TempDir dir;
  const std::string path = (dir / "help.txt").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  FakeTerminal term;
  Kit kit;
  ScreenKitStartup(kit, term);
  Console con;
  con.OutputRedirected = true;
  con.StandardOutput = TextChannel{true, fd, true, {}};
  NoDos dos;
  Io io{dos, kit, con};
  kit.PendingKeys = {27, 27};
  term.Type("\x1b\x1b");
  const size_t inputBefore = term.InputLeft();
  try {
    HelpAndExit(io);
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.Code, 1);
  }
  FlushChannels(io);
  ::close(fd);

  std::string expected;
  for (std::string_view line : HelpText) {
    expected += line;
    expected += '\n';
  }
  EXPECT_EQ(testing::TempDir::ReadFile(path), expected);
  EXPECT_EQ(kit.PendingKeys.size(), 2u);
  EXPECT_EQ(term.InputLeft(), inputBefore);
  EXPECT_EQ(term.Written().find(PausePrompt), std::string::npos);
}

TEST(HelpText, FixedLinesStandWhereTheyBelong) {
  // Page 3 starts at line 45, page 4 at 68, page 5 at 91 (1-based).
  EXPECT_EQ(HelpText[44 + 9], "                              THE PROGRAM");
  EXPECT_EQ(HelpText[44 + 22],
            "  Source file path is current dir if not specified.  Source file spec is");
  EXPECT_EQ(HelpText[67], PageMarks[3]);
  EXPECT_EQ(HelpText[67 + 20], "                            VERSION HISTORY");
  EXPECT_EQ(HelpText[90], "");
  EXPECT_EQ(HelpText[90 + 12], "               feature.");
  EXPECT_EQ(HelpText[120], "");
}

}  // namespace
}  // namespace zeltra
