// The help on a real terminal and into a redirected standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/help.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::LaunchOptions;
using testing::PtySession;

LaunchOptions Options(const testing::TempDir& dir, std::vector<std::string> args) {
  return testing::RunOnDriveC(ZELTRA_BINARY, dir.Path(), std::move(args));
}

// Rows count from 1, so 0 is free to mean that no row holds the text. The first match from the top
// wins.
int RowShowing(const PtySession& s, std::string_view text) {
  for (int row = 1; row <= s.Rows(); ++row) {
    if (s.Row(row).find(text) != std::string::npos) return row;
  }
  return 0;
}

TEST(HelpOnTerminal, PausesWithABlinkingPromptAndEscEndsIt) {
  testing::TempDir dir;
  PtySession s(Options(dir, {}));
  ASSERT_TRUE(s.WaitForText(PausePrompt));
  EXPECT_EQ(s.Row(1), "ZELTRA v2.03 Copyright (C) 2026, The ZELTRA developers");
  EXPECT_TRUE(s.ScreenContains(HelpText[0]));
  int row = RowShowing(s, PausePrompt);
  ASSERT_GT(row, 0);
  // The prompt must blink from its first column, and the row above it must not, so the blinking
  // stays with the prompt.
  EXPECT_TRUE(s.Cell(1, row).Blink);
  EXPECT_FALSE(s.Cell(1, row - 1).Blink);
  EXPECT_FALSE(s.ScreenContains("NO WARRANTY"));

  s.Type("x");
  ASSERT_TRUE(s.WaitForText("NO WARRANTY"));
  // The page's text can arrive before its prompt, so the prompt is awaited as well before Esc is
  // typed to end that pause.
  ASSERT_TRUE(s.WaitUntil([&] { return RowShowing(s, PausePrompt) > 0; }));
  EXPECT_TRUE(s.ScreenContains(HelpText[21 + 22]));

  s.Type(testing::keys::kEsc);
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited);
  // Esc gives the same exit code as reading the help to its end, which the next test does.
  EXPECT_EQ(status->Code, 1);
  EXPECT_FALSE(s.ScreenContains(PausePrompt));
  EXPECT_FALSE(s.ScreenContains("BEFORE YOU START"));
}

TEST(HelpOnTerminal, QuietShowsTheHelpWithoutTheBanner) {
  testing::TempDir dir;
  PtySession s(Options(dir, {"/?", "/Q"}));
  ASSERT_TRUE(s.WaitForText(PausePrompt));
  EXPECT_FALSE(s.ScreenContains("ZELTRA v2.03"));
  EXPECT_EQ(s.Row(1), HelpText[0]);
  // Each key brings the page with the next mark, so the order of the marks matters. After the
  // fifth the program must exit without another key.
  for (std::string_view mark :
       {"NO WARRANTY", "THE PROGRAM", "OPTIONS:", "Bug fixes", "-- The ZELTRA developers"}) {
    s.Type("x");
    ASSERT_TRUE(s.WaitForText(mark));
  }
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Code, 1);
}

TEST(HelpRedirected, FileGetsTheWholeTextWithoutPrompts) {
  testing::TempDir dir;
  const auto file = dir / "help.txt";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"/?"},
        std::vector<std::string>{"/q", "/?", "C:\\"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    LaunchOptions o = Options(dir, args);
    o.StdoutFile = file;
    PtySession s(o);
    const auto status = s.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Code, 1);
    std::string expected;
    for (std::string_view line : HelpText) {
      expected += line;
      expected += '\n';
    }
    // The runs share one file and each is compared with the exact text, so neither a banner nor a
    // prompt may get into it.
    EXPECT_EQ(testing::TempDir::ReadFile(file), expected);
    EXPECT_FALSE(s.ScreenContains(PausePrompt));
    // The banner goes to the terminal even when the help goes to the file. Only the run with three
    // arguments has /q, so sizes 0 and 1 expect a banner and size 3 expects none.
    EXPECT_EQ(s.ScreenContains("ZELTRA v2.03"), args.size() < 3);
  }
}

// On a small terminal each page comes in parts that fit: every line of the
// help is on the screen at one of the pauses, none scrolled away unseen.
TEST(HelpOnTerminal, ASmallTerminalPagesByItsHeight) {
  for (const auto& [columns, rows] : {std::pair{40, 12}, std::pair{80, 12}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    testing::TempDir dir;
    LaunchOptions o = Options(dir, {"/?"});
    o.Columns = columns;
    o.Rows = rows;
    PtySession s(o);
    // The screen at each pause and at the end.
    std::string seen;
    int pauses = 0;
    auto prompts = [&] {
      size_t n = 0;
      const std::string t = s.Transcript();
      for (size_t at = t.find(PausePrompt); at != std::string::npos;
           at = t.find(PausePrompt, at + 1))
        ++n;
      return static_cast<int>(n);
    };
    // Blanks left out: a line that the screen wrapped reads as one again.
    auto snapshot = [&] {
      for (char c : s.ScreenText()) {
        if (c != ' ' && c != '\n') seen += c;
      }
      seen += '|';
    };
    for (;;) {
      ASSERT_TRUE(s.WaitUntil([&] { return prompts() > pauses || s.HasExited(); }))
          << s.ScreenText();
      if (prompts() == pauses) break;
      snapshot();
      ++pauses;
      s.Type("x");
    }
    // The last part, once all that the program wrote is on the screen.
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st && st->Exited);
    EXPECT_EQ(st->Code, 1);
    snapshot();
    // The banner above the first page is on the screen at the first pause too.
    const std::string rule(54, '=');
    std::vector<std::string_view> lines = {"ZELTRA v2.03 Copyright (C) 2026, The ZELTRA developers",
                                           rule};
    lines.insert(lines.end(), HelpText.begin(), HelpText.end());
    for (std::string_view line : lines) {
      std::string bare;
      for (char c : line) {
        if (c != ' ') bare += c;
      }
      EXPECT_NE(seen.find(bare), std::string::npos) << line;
    }
    EXPECT_GT(pauses, 10);
  }
}

}  // namespace
}  // namespace zeltra
