// Framed pop-ups: layout, titles, and the save and restore of all they cover.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "screen/screen.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

struct KitFixture {
  explicit KitFixture(int columns = 20, int rows = 7) : term(columns, rows) {
    // Queued before the startup asks, so that the kit begins at column 1, row 1.
    term.AnswerCursorRequest(1, 1);
    ScreenKitStartup(kit, term);
  }
  FakeTerminal term;
  Kit kit;
};

// Everything a pop-up must put back.
struct KitState {
  // A full copy, so later output to the kit cannot change a captured state.
  std::vector<Cell> Screen;
  Rect Window;
  // Screen coordinates, not relative to the window, so a cursor put back correctly inside a wrong
  // window is still noticed through Window.
  int X = 0;
  int Y = 0;
  bool Visible = false;
  uint8_t Attr = 0;
};

KitState Capture(const Kit& kit) {
  // The values fill KitState by position, so their order has to follow the order of its fields.
  return {kit.Screen,  kit.CurrentWindow, kit.CursorX,
          kit.CursorY, kit.CursorVisible, kit.TextAttribute};
}

void ExpectSame(const KitState& a, const KitState& b, const char* what) {
  // The sizes are compared first because std::equal reads as many cells from b as a has. The
  // result is one check for the screen, not one failure for each differing cell.
  EXPECT_TRUE(
      a.Screen.size() == b.Screen.size() &&
      std::equal(a.Screen.begin(), a.Screen.end(), b.Screen.begin(),
                 [](const Cell& l, const Cell& r) { return l.Char == r.Char && l.Attr == r.Attr; }))
      << what << ": cells differ";
  EXPECT_EQ(a.Window.Left, b.Window.Left) << what;
  EXPECT_EQ(a.Window.Top, b.Window.Top) << what;
  EXPECT_EQ(a.Window.Right, b.Window.Right) << what;
  EXPECT_EQ(a.Window.Bottom, b.Window.Bottom) << what;
  EXPECT_EQ(a.X, b.X) << what;
  EXPECT_EQ(a.Y, b.Y) << what;
  EXPECT_EQ(a.Visible, b.Visible) << what;
  EXPECT_EQ(a.Attr, b.Attr) << what;
}

// Gives each test a picture in which a misplaced cell is noticed, and leaves an attribute and a
// cursor position that differ from the ones used for drawing.
void FillBackground(Kit& kit) {
  kit.TextAttribute = 0x17;
  for (int y = 1; y <= kit.Rows; ++y) {
    MoveCursor(kit, 1, y);
    std::string line;
    // The last row stops one cell early, since filling the bottom right corner would scroll the
    // background up.
    for (int x = 0; x < kit.Columns - (y == kit.Rows ? 1 : 0); ++x) {
      // The letter depends on column and row together, so a copy shifted by one either way
      // differs: row 1 starts with 'b', row 2 with 'c'.
      line.push_back(static_cast<char>('a' + (x + y) % 26));
    }
    KitWrite(kit, line);
  }
  kit.TextAttribute = 0x07;
  MoveCursor(kit, 3, 4);
}

std::unique_ptr<Popup> Make(Kit& kit, int l, int t, int r, int b, bool frame, bool clear,
                            std::string_view top = "", std::string_view bottom = "") {
  std::unique_ptr<Popup> p;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. On
  // failure the caller may get a null pointer.
  EXPECT_TRUE(CreatePopup(kit, p, l, t, r, b, frame, clear, false, 0x1F, 0x1E, 0x4F, top, bottom));
  return p;
}

// A frame needs at least three columns and three rows; below that the rectangle is shown without
// frame or titles, even if they were asked for. A title is cut to the interior width and centred,
// with the odd cell to its right: in an interior of 10, "Title" has 2 cells before it and 3 after.
TEST(Popup, FrameAndTitlesGolden) {
  struct Case {
    const char* Name;
    // Screen columns and rows from 1, with Right and Bottom included.
    int Left, Top, Right, Bottom;
    bool Frame;
    std::string TopTitle, BottomTitle;
    std::string Screen;
  };
  const std::vector<Case> cases = {
      {"framed with titles", 2, 2, 13, 6, true, "Title", "Esc",
       "\n"
       " \u2552\u2550\u2550Title\u2550\u2550\u2550\u2555\n"
       " \u2502          \u2502\n"
       " \u2502          \u2502\n"
       " \u2502          \u2502\n"
       " \u2558\u2550\u2550\u2550Esc\u2550\u2550\u2550\u2550\u255b\n"
       "\n"},
      {"titles cut to the interior", 1, 1, 6, 3, true, "Overwrite?", "0123456",
       ""
       "\u2552Over\u2555\n"
       "\u2502    \u2502\n"
       "\u25580123\u255b\n"
       "\n\n\n\n"},
      {"smallest frame", 5, 3, 7, 5, true, "Long", "",
       "\n\n"
       "    \u2552L\u2555\n"
       "    \u2502 \u2502\n"
       "    \u2558\u2550\u255b\n"
       "\n\n"},
      {"too narrow for a frame", 2, 2, 3, 5, true, "T", "B", "\n\n\n\n\n\n\n"},
      {"too low for a frame", 2, 2, 9, 3, true, "T", "B", "\n\n\n\n\n\n\n"},
      {"no frame asked", 2, 2, 9, 5, false, "T", "B", "\n\n\n\n\n\n\n"},
  };
  for (const Case& c : cases) {
    // A new kit for each case, so no earlier pop-up is left on the screen.
    KitFixture f;
    auto p =
        Make(f.kit, c.Left, c.Top, c.Right, c.Bottom, c.Frame, true, c.TopTitle, c.BottomTitle);
    ASSERT_TRUE(p) << c.Name;
    ASSERT_TRUE(ShowPopup(f.kit, *p)) << c.Name;
    EXPECT_EQ(ScreenText(f.kit), c.Screen) << c.Name;
  }
}

TEST(Popup, InteriorBecomesTheWindowWithTheCursorAtItsStart) {
  struct Case {
    bool Frame;
    int Left, Top, Right, Bottom;
    Rect Interior;
  };
  // The frame takes one cell from each side, so columns 3 to 12 become 4 to 11. The third case
  // asks for a frame on a rectangle two columns wide, gets none, and keeps the whole rectangle as
  // its interior.
  for (const Case& c : std::vector<Case>{{true, 3, 2, 12, 6, {4, 3, 11, 5}},
                                         {false, 3, 2, 12, 6, {3, 2, 12, 6}},
                                         {true, 3, 2, 4, 6, {3, 2, 4, 6}}}) {
    KitFixture f;
    Kit& kit = f.kit;
    // Without letters underneath, the check for a cleared interior would pass on a blank screen
    // anyway.
    FillBackground(kit);
    auto p = Make(kit, c.Left, c.Top, c.Right, c.Bottom, c.Frame, true);
    ASSERT_TRUE(ShowPopup(kit, *p));
    EXPECT_EQ(kit.CurrentWindow.Left, c.Interior.Left);
    EXPECT_EQ(kit.CurrentWindow.Top, c.Interior.Top);
    EXPECT_EQ(kit.CurrentWindow.Right, c.Interior.Right);
    EXPECT_EQ(kit.CurrentWindow.Bottom, c.Interior.Bottom);
    // Counted from the window's corner, so the start is 1,1 whatever the rectangle.
    EXPECT_EQ(CursorColumn(kit), 1);
    EXPECT_EQ(CursorRow(kit), 1);
    EXPECT_EQ(kit.TextAttribute, 0x1F);
    EXPECT_FALSE(kit.CursorVisible);
    // The interior is cleared in its attribute.
    const Cell& inside = kit.Screen[(c.Interior.Top - 1) * kit.Columns + c.Interior.Left - 1];
    EXPECT_EQ(inside.Char, ' ');
    EXPECT_EQ(inside.Attr, 0x1F);
  }
}

TEST(Popup, FrameAndTitleAttributes) {
  KitFixture f;
  Kit& kit = f.kit;
  auto p = Make(kit, 1, 1, 10, 4, true, true, "Hi");
  ASSERT_TRUE(ShowPopup(kit, *p));
  auto at = [&](int x, int y) { return kit.Screen[(y - 1) * kit.Columns + x - 1]; };
  // Code page 437 frame pieces: double horizontal lines (CD), single vertical ones (B3), and the
  // four corners that join them.
  EXPECT_EQ(at(1, 1).Char, 0xD5);
  EXPECT_EQ(at(10, 1).Char, 0xB8);
  EXPECT_EQ(at(1, 4).Char, 0xD4);
  EXPECT_EQ(at(10, 4).Char, 0xBE);
  EXPECT_EQ(at(2, 4).Char, 0xCD);
  EXPECT_EQ(at(1, 2).Char, 0xB3);
  EXPECT_EQ(at(1, 1).Attr, 0x1E);
  EXPECT_EQ(at(10, 3).Attr, 0x1E);
  EXPECT_EQ(at(5, 1).Char, 'H');  // interior 8 wide, title 2: three left of it
  EXPECT_EQ(at(5, 1).Attr, 0x4F);
  // The title attribute covers the title's own cells only; the line next to it keeps the frame's.
  EXPECT_EQ(at(4, 1).Attr, 0x1E);
}

TEST(Popup, WithoutClearTheInteriorKeepsWhatWasThere) {
  KitFixture f;
  Kit& kit = f.kit;
  FillBackground(kit);
  // A copy, since a reference would follow the changes the pop-up makes.
  const std::vector<Cell> before = kit.Screen;
  auto p = Make(kit, 2, 2, 8, 5, true, false);
  ASSERT_TRUE(ShowPopup(kit, *p));
  const size_t inside = 2 * kit.Columns + 3;  // column 4, row 3
  // The cell lies in the interior, columns 3 to 7 and rows 3 to 4, so the frame does not touch it.
  EXPECT_EQ(kit.Screen[inside].Char, before[inside].Char);
  EXPECT_EQ(kit.Screen[inside].Attr, before[inside].Attr);
}

TEST(Popup, ShownAndRemovedLeavesEverythingAsBefore) {
  KitFixture f(30, 10);
  Kit& kit = f.kit;
  FillBackground(kit);
  kit.TextAttribute = 0x2A;
  // A window smaller than the screen, so that a restore which just reset it to full size would
  // fail.
  kit.CurrentWindow = Rect{2, 2, 29, 9};
  // Relative to the window, so the cursor is at column 8, row 6 of the screen.
  MoveCursor(kit, 7, 5);
  const KitState original = Capture(kit);

  auto outer = Make(kit, 3, 2, 25, 8, true, true, "Outer", "bottom");
  ASSERT_TRUE(ShowPopup(kit, *outer));
  KitWrite(kit, "text that wraps inside the pop-up and scrolls it\r\nmore\r\nand more");
  // Taken after the text is written, so removing the inner pop-ups has to bring back the moved
  // cursor and the text, not merely a new pop-up.
  const KitState withOuter = Capture(kit);

  auto inner = Make(kit, 10, 4, 30, 10, true, false, "Inner");
  ASSERT_TRUE(ShowPopup(kit, *inner));
  KitWrite(kit, "Y");
  // Covers the whole screen without a frame, so all that the two below it show has to come back
  // from its saved cells.
  auto plain = Make(kit, 1, 1, 30, 10, false, true);
  ASSERT_TRUE(ShowPopup(kit, *plain));
  RemovePopup(kit, plain);
  EXPECT_EQ(plain, nullptr);
  RemovePopup(kit, inner);
  EXPECT_EQ(inner, nullptr);
  // Compared once, after both upper pop-ups are gone; an error in restoring either of them can
  // show here.
  ExpectSame(Capture(kit), withOuter, "inner removed");

  RemovePopup(kit, outer);
  EXPECT_EQ(outer, nullptr);
  ExpectSame(Capture(kit), original, "outer removed");
  // Removing what is already gone does nothing.
  RemovePopup(kit, outer);
  ExpectSame(Capture(kit), original, "removed twice");
}

// Creating must not draw, and removing a pop-up that was never shown must not restore anything
// either, since it covered nothing.
TEST(Popup, CreatedButNeverShownChangesNothing) {
  KitFixture f;
  Kit& kit = f.kit;
  FillBackground(kit);
  const KitState original = Capture(kit);
  auto p = Make(kit, 2, 2, 8, 5, true, true, "T");
  RemovePopup(kit, p);
  EXPECT_EQ(p, nullptr);
  ExpectSame(Capture(kit), original, "never shown");
}

TEST(Popup, FailsWhenMemoryIsShortOrTheRectangleIsNotOnTheScreen) {
  KitFixture f;
  Kit& kit = f.kit;
  struct Case {
    // Tells the kit to act as if there were no memory for the pop-up.
    const char* Name;
    bool Short;
    int Left, Top, Right, Bottom;
  };
  const std::vector<Case> cases = {
      {"memory short", true, 2, 2, 8, 5},      {"left of the screen", false, 0, 2, 8, 5},
      {"above the screen", false, 2, 0, 8, 5}, {"right of the screen", false, 2, 2, 21, 5},
      {"below the screen", false, 2, 2, 8, 8}, {"reversed", false, 8, 2, 2, 5},
  };
  for (const Case& c : cases) {
    kit.PopupMemoryShort = c.Short;
    // Starts out non-null, so the null check below proves that a failed call clears the pointer
    // rather than leaving it alone.
    auto p = std::make_unique<Popup>();
    EXPECT_FALSE(
        CreatePopup(kit, p, c.Left, c.Top, c.Right, c.Bottom, true, true, false, 7, 7, 7, "", ""))
        << c.Name;
    EXPECT_EQ(p, nullptr) << c.Name;
  }
  kit.PopupMemoryShort = false;
  std::unique_ptr<Popup> p;
  // The full 20 by 7 screen is accepted, so the limits are inclusive: 21 columns or 8 rows fail,
  // 20 and 7 do not. It also shows that the earlier failures leave the kit usable.
  EXPECT_TRUE(CreatePopup(kit, p, 1, 1, 20, 7, true, true, false, 7, 7, 7, "", ""));
}

}  // namespace
}  // namespace zeltra
