// The progress display of the copy operation on the kit's screen copy: the
// rows it draws, the byte count, and where the cursor is left after each kind
// of result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy/copy_file.h"
#include "support/copy_world.h"

namespace zeltra::testing {
namespace {

// The case tables rely on how these two paths differ. The same name in two directories makes row 2
// and row 3 both end in A.TXT, so the directory shows up in row 4.
constexpr const char* Src = "C:\\S\\A.TXT";
constexpr const char* Tgt = "C:\\T\\A.TXT";

// Rows count from 1, as the cursor does. The loop steps over row - 1 line ends. For a last row
// without a line end, find gives npos and substr stops at the end of the dump. The row must exist,
// since npos + 1 wraps back to 0.
std::string Row(const Kit& kit, int row) {
  const std::string dump = ScreenText(kit);
  size_t start = 0;
  for (int r = 1; r < row; ++r) start = dump.find('\n', start) + 1;
  return dump.substr(start, dump.find('\n', start) - start);
}

// Column comes first, so {26, 6} is column 26 of row 6. The defaulted comparison lets one
// EXPECT_EQ check both.
struct Cursor {
  int Column;
  int Row;
  bool operator==(const Cursor&) const = default;
};

Cursor Where(const Kit& kit) { return {CursorColumn(kit), CursorRow(kit)}; }

// Every row carries text, so that clearing and leaving alone both show.
void Paint(CopyWorld& w) {
  for (int row = 1; row <= 25; ++row) {
    MoveCursor(w.Screen, 1, row);
    KitWrite(w.Screen, "old text on row " + std::to_string(row) + " ..........................");
  }
  // No copy in these tests ends at column 30, row 20, so finding the cursor there means the copy
  // did not move it.
  MoveCursor(w.Screen, 30, 20);
}

// The default size spans three blocks: 40,960, 40,960 and 18,080 bytes. The target directory
// exists but holds no file, so a case that needs an old target must write one.
void Layout(CopyWorld& w, size_t size = 100000) {
  w.Write("c/s/a.txt", std::string(size, 'x'));
  w.Dir.MakeDir("c/t");
}

TEST(CopyProgress, RowsAndFinalCount) {
  CopyWorld w;
  Layout(w);
  Paint(w);
  // Drops what Paint sent, so that the searches below see the copy's own output.
  w.Term.ClearWritten();
  ASSERT_EQ(CopyFile(w.io, "c:\\s\\a.txt", "c:\\t\\a.txt", 2 | ShowProgress), 0);
  EXPECT_EQ(Row(w.Screen, 1), "old text on row 1 ..........................");
  // The paths were given in lower case and show in upper case. "old " survives because drawing
  // starts at column 5, and the dots are gone because the rest of the row is cleared.
  EXPECT_EQ(Row(w.Screen, 2), "old Source file: A.TXT");
  EXPECT_EQ(Row(w.Screen, 3), "old Target file: A.TXT");
  EXPECT_EQ(Row(w.Screen, 4), "old Target dir : C:\\T\\");
  EXPECT_EQ(Row(w.Screen, 5), "old text on row 5 ..........................");
  // 100,000 has six digits: a field of seven.
  EXPECT_EQ(Row(w.Screen, 6), "old Bytes copied:  100000");
  EXPECT_EQ(Row(w.Screen, 7), "old text on row 7 ..........................");
  // The label ends in column 17 and the field fills columns 19 to 25, which leaves the cursor just
  // behind the last digit.
  EXPECT_EQ(Where(w.Screen), (Cursor{26, 6}));
  // The count is redrawn after every block.
  const std::string& out = w.Term.Written();
  // The padding is part of the search: in a field of seven, 40960 takes two leading spaces and
  // 100000 takes one.
  const size_t first = out.find("  40960");
  const size_t second = out.find("  81920");
  const size_t last = out.find(" 100000");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, last);
  // Each move after the first block asks for one block, so that the count
  // follows the data as it arrives.
  for (const DosCall& c : w.Dos.Calls()) {
    if (c.Service == DosService::Transfer) {
      // The request stays a whole block even where less than that is left of the file.
      EXPECT_EQ(c.Value, 40960u);
    }
  }
  EXPECT_EQ(w.Dos.CountCalls(DosService::Transfer), 3);
}

TEST(CopyProgress, FieldWidthFollowsTheSourceSize) {
  struct Case {
    size_t Size;
    const char* Row6;
    int CursorColumn;
  };
  // The field is one wider than the digits of the size and starts at column 19: size 5 gives two
  // columns and cursor 21, size 123456 gives seven and cursor 26. An empty file writes no number,
  // so the cursor stays at 19. These screens are not painted, hence four spaces where other tests
  // see "old ".
  const std::vector<Case> cases = {
      {0, "    Bytes copied:", 19},
      {5, "    Bytes copied:  5", 21},
      {123456, "    Bytes copied:  123456", 26},
      {40960, "    Bytes copied:  40960", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    CopyWorld w;
    Layout(w, c.Size);
    ASSERT_EQ(CopyFile(w.io, Src, Tgt, 2 | ShowProgress), 0);
    EXPECT_EQ(Row(w.Screen, 6), c.Row6);
    EXPECT_EQ(Where(w.Screen), (Cursor{c.CursorColumn, 6}));
  }
}

TEST(CopyProgress, TargetWithoutABackslash) {
  CopyWorld w;
  Layout(w);
  ASSERT_EQ(CopyFile(w.io, Src, "b.txt", 2 | ShowProgress), 0);
  EXPECT_EQ(Row(w.Screen, 3), "    Target file: B.TXT");
  // With no backslash there is no directory part to show, so the label stands alone. The copy
  // still succeeds, in the current directory.
  EXPECT_EQ(Row(w.Screen, 4), "    Target dir :");
}

// Every result that leaves through the common exit puts the cursor at the
// start of a cleared row 7; what was drawn before stays.
TEST(CopyProgress, CursorAfterEachKindOfResult) {
  struct Case {
    const char* Name;
    std::function<void(CopyWorld&)> Setup;
    std::string Target;
    uint16_t Flags;
    int Result;
    bool Drawn;        // the rows 2 to 6 were drawn
    const char* Row6;  // when drawn
  };
  const uint16_t p = 2 | ShowProgress;
  // The order follows how far a copy gets. The first three results come before anything is drawn,
  // the next ones after the labels but before a count, and the last two after some or all of the
  // data. "\S\A.TXT" differs from Src as text, so it passes the equal-path check (102) and is
  // found to be the same file later (98).
  const std::vector<Case> cases = {
      {"equal paths", [](CopyWorld& w) { Layout(w); }, Src, p, 102, false, ""},
      {"source missing", [](CopyWorld&) {}, Tgt, p, -3, false, ""},
      {"empty source skipped", [](CopyWorld& w) { Layout(w, 0); }, Tgt, p | SkipEmpty, 1, false,
       ""},
      {"existing target with NoOverwrite",
       [](CopyWorld& w) {
         Layout(w);
         w.Write("c/t/a.txt", "old");
       },
       Tgt, p | NoOverwrite, -22, true, "old Bytes copied:"},
      {"N at the question",
       [](CopyWorld& w) {
         Layout(w);
         w.Write("c/t/a.txt", "old");
         // 0x21 is archive plus read-only. The read-only bit is what brings up the question.
         w.SetAttr(Tgt, 0x21);
         // The key is queued before the copy starts, so the question finds its answer waiting.
         w.Term.Type("n");
       },
       Tgt, p, 1, true, "old Bytes copied:"},
      {"same file", [](CopyWorld& w) { Layout(w); }, "\\S\\A.TXT", p, 98, true,
       "old Bytes copied:"},
      {"not enough space",
       [](CopyWorld& w) {
         Layout(w);
         w.Dos.SetFreeSpace(5);
       },
       Tgt, p, -9, true, "old Bytes copied:"},
      {"a later write fails",
       [](CopyWorld& w) {
         Layout(w);
         // The first block does not go through Transfer, so 40960 is already on the screen when
         // this call fails.
         w.Dos.FailNext(DosService::Transfer, DosGeneralFailure);
       },
       Tgt, p, -13, true, "old Bytes copied:   40960"},
      {"the written file has the wrong size",
       [](CopyWorld& w) {
         Layout(w);
         // The failing search comes after the data has been moved, which is why row 6 shows the
         // full count.
         w.Dos.FailNext(DosService::FindFirst, DosFileNotFound, 3);
       },
       Tgt, p, -18, true, "old Bytes copied:  100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CopyWorld w;
    c.Setup(w);
    // Painting comes after Setup, so the rows and the cursor are in a known state right before the
    // copy.
    Paint(w);
    EXPECT_EQ(CopyFile(w.io, Src, c.Target, c.Flags), c.Result);
    // Checked for the undrawn cases too: row 7 is cleared even when rows 2 to 6 were left alone.
    EXPECT_EQ(Row(w.Screen, 7), "");
    EXPECT_EQ(Where(w.Screen), (Cursor{1, 7}));
    if (c.Drawn) {
      EXPECT_EQ(Row(w.Screen, 2), "old Source file: A.TXT");
      EXPECT_EQ(Row(w.Screen, 6), c.Row6);
    } else {
      EXPECT_EQ(Row(w.Screen, 2), "old text on row 2 ..........................");
    }
    EXPECT_EQ(Row(w.Screen, 8), "old text on row 8 ..........................");
  }
}

TEST(CopyProgress, MemoryShortLeavesTheScreenAlone) {
  CopyWorld w;
  Layout(w);
  Paint(w);
  const std::vector<Cell> before = w.Screen.Screen;
  // A heap of 1000 bytes cannot hold the 40,960-byte block buffer. This result does not pass
  // through the common exit, so even row 7 and the cursor stay as they were.
  w.Dos.SetHeapTotal(1000);
  EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2 | ShowProgress), CopyNoMemory);
  EXPECT_TRUE(SameCells(w.Screen.Screen, before));
  EXPECT_EQ(Where(w.Screen), (Cursor{30, 20}));
}

TEST(CopyProgress, WithoutShowProgressNothingIsDrawn) {
  for (int result : {CopyDone, CopyWriteFailed, CopySamePath}) {
    SCOPED_TRACE(result);
    CopyWorld w;
    Layout(w);
    Paint(w);
    const std::vector<Cell> before = w.Screen.Screen;
    // The first block goes out through Write, so failing that service stops the copy at its start.
    if (result == CopyWriteFailed) w.Dos.FailNext(DosService::Write, DosGeneralFailure);
    EXPECT_EQ(CopyFile(w.io, Src, result == CopySamePath ? Src : Tgt, 2), result);
    EXPECT_TRUE(SameCells(w.Screen.Screen, before));
    EXPECT_EQ(Where(w.Screen), (Cursor{30, 20}));
  }
}

TEST(CopyProgress, TheQuestionDoesNotCoverTheDisplay) {
  CopyWorld w;
  Layout(w);
  w.Write("c/t/a.txt", "old");
  w.SetAttr(Tgt, 0x21);
  Paint(w);
  w.Term.Type("y");
  ASSERT_EQ(CopyFile(w.io, Src, Tgt, 2 | ShowProgress), 0);
  EXPECT_EQ(Row(w.Screen, 2), "old Source file: A.TXT");
  EXPECT_EQ(Row(w.Screen, 6), "old Bytes copied:  100000");
  // Whatever the question put on these rows must be gone again once it is answered.
  for (int row = 8; row <= 12; ++row) {
    EXPECT_EQ(Row(w.Screen, row),
              "old text on row " + std::to_string(row) + " ..........................");
  }
  // The same place as in a copy without a question, so the answer does not shift the count.
  EXPECT_EQ(Where(w.Screen), (Cursor{26, 6}));
}

}  // namespace
}  // namespace zeltra::testing
