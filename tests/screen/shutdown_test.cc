// The end of a run leaves the screen clean: a status line that waited to be
// written over is erased, pop-ups still open (their owners gone, as when a
// signal or Esc unwinds the program) are closed with what they covered put
// back, and nothing at all is written without a terminal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "screen/screen.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

struct KitFixture {
  explicit KitFixture(bool interactive = true) : term(40, 6, interactive) {
    term.AnswerCursorRequest(1, 1);
    ScreenKitStartup(kit, term);
    term.ClearWritten();
  }
  std::string Row(int row) const {
    const std::string text = ScreenText(kit);
    size_t at = 0;
    for (int y = 1; y < row; ++y) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  }
  FakeTerminal term;
  Kit kit;
};

// A status line as the walk leaves one: written, the cursor back at column 1
// for the next output to overwrite it.
void StatusLine(Kit& kit, int row, const std::string& text) {
  MoveCursor(kit, 1, row);
  KitWrite(kit, text);
  MoveCursor(kit, 1, row);
}

// A pop-up whose owner is gone without removing it.
void AbandonedPopup(Kit& kit, int left, int top, int right, int bottom, const char* text) {
  std::unique_ptr<Popup> p;
  ASSERT_TRUE(CreatePopup(kit, p, left, top, right, bottom, true, true, false, 0x4E, 0x4E, 0x4F,
                          "Press Esc", ""));
  ASSERT_TRUE(ShowPopup(kit, *p));
  KitWrite(kit, text);
}

TEST(KitShutdown, ErasesTheStatusLineAndKeepsTheTextBeforeTheCursor) {
  KitFixture f;
  MoveCursor(f.kit, 1, 1);
  KitWrite(f.kit, "  C:\\A.TXT ==> D:\\A.TXT\r\n");
  StatusLine(f.kit, 2, "skipping SET~Q7B6");
  ScreenKitShutdown(f.kit);
  EXPECT_EQ(f.Row(1), "  C:\\A.TXT ==> D:\\A.TXT");
  EXPECT_EQ(f.Row(2), "");
  EXPECT_EQ(f.kit.CursorX, 1);
  EXPECT_EQ(f.kit.CursorY, 2);
  // The terminal is told: blanks over the status line's cells, then the
  // cursor back at column 1 of that row.
  EXPECT_NE(f.term.Written().find("\x1b[2;1H" + std::string(17, ' ')), std::string::npos)
      << f.term.Written();

  // Text left of the cursor is the program's own line: it stays.
  KitFixture g;
  MoveCursor(g.kit, 1, 3);
  KitWrite(g.kit, "Abort");
  g.term.ClearWritten();
  ScreenKitShutdown(g.kit);
  EXPECT_EQ(g.Row(3), "Abort");
  EXPECT_EQ(g.term.Written(), "") << "nothing to erase, nothing written";
}

TEST(KitShutdown, ClosesPopupsLeftOpenLatestFirst) {
  KitFixture f;
  MoveCursor(f.kit, 1, 1);
  KitWrite(f.kit, "first line of the run\r\nsecond line\r\nthird");
  const std::string before = ScreenText(f.kit);
  const int x = f.kit.CursorX;
  const int y = f.kit.CursorY;
  AbandonedPopup(f.kit, 2, 1, 30, 4, "File A.TXT (RO) exists");
  AbandonedPopup(f.kit, 5, 2, 20, 5, "inner");
  // One removed the ordinary way, in between.
  std::unique_ptr<Popup> removed;
  ASSERT_TRUE(
      CreatePopup(f.kit, removed, 1, 5, 10, 6, false, true, false, 0x70, 0x70, 0x70, "", ""));
  ASSERT_TRUE(ShowPopup(f.kit, *removed));
  RemovePopup(f.kit, removed);
  ASSERT_NE(ScreenText(f.kit), before);

  ScreenKitShutdown(f.kit);
  EXPECT_EQ(ScreenText(f.kit), before);
  EXPECT_EQ(f.kit.CursorX, x);
  EXPECT_EQ(f.kit.CursorY, y);
  EXPECT_TRUE(f.kit.CursorVisible);
  EXPECT_EQ(f.kit.CurrentWindow.Right, 40);
  EXPECT_EQ(f.kit.CurrentWindow.Bottom, 6);
  EXPECT_TRUE(f.kit.ShownPopups.empty());
  // The cursor is shown again on the terminal.
  EXPECT_NE(f.term.Written().find("\x1b[?25h"), std::string::npos);
}

TEST(KitShutdown, AStatusLinePopupOnTheCursorRowLeavesTheRowAsItWas) {
  // The status line of a long copy is a one-row pop-up on the cursor's row.
  KitFixture f;
  MoveCursor(f.kit, 1, 1);
  KitWrite(f.kit, "banner\r\n");
  {
    std::unique_ptr<Popup> line;
    ASSERT_TRUE(CreatePopup(f.kit, line, 1, 2, 40, 2, false, true, false, 7, 7, 7, "", ""));
    ASSERT_TRUE(ShowPopup(f.kit, *line));
    KitWrite(f.kit, "Copying BIG.DAT: 1,048,576 of 2,147,483,648 bytes (0%)");
  }
  ScreenKitShutdown(f.kit);
  EXPECT_EQ(ScreenText(f.kit), "banner\n\n\n\n\n\n");
  EXPECT_EQ(f.kit.CursorY, 2);
}

TEST(KitShutdown, WithoutATerminalNothingIsWritten) {
  KitFixture f(false);
  KitWrite(f.kit, "skipping A.TXT");
  MoveCursor(f.kit, 1, f.kit.CursorY);
  AbandonedPopup(f.kit, 2, 1, 30, 4, "question");
  f.term.ClearWritten();
  ScreenKitShutdown(f.kit);
  EXPECT_EQ(f.term.Written(), "");
  EXPECT_TRUE(f.kit.ShownPopups.empty());
}

}  // namespace
}  // namespace zeltra
