// The status line of a long copy on the kit's screen copy: when it appears,
// how often it is drawn, what it says, and that it leaves no trace.
#include "copy/progress_line.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

// A kit running on a fake terminal of 80 by 10 cells. Term is declared before K, so it exists when
// the kit starts on it and outlives the kit.
struct LineWorld {
  FakeTerminal Term;
  Kit K;
  explicit LineWorld(bool interactive = true, TerminalTraits traits = {})
      : Term(80, 10, interactive) {
    // Laid in before the kit starts, so that the answer is already waiting if startup asks where
    // the cursor is.
    Term.AnswerCursorRequest(10, 1);
    ScreenKitStartup(K, Term, traits);
  }
  std::string Row(int y) const {
    std::string row;
    for (int x = 1; x <= K.Columns; ++x)
      row += static_cast<char>(K.Screen[(y - 1) * K.Columns + x - 1].Char);
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an
    // empty string.
    return row.substr(0, row.find_last_not_of(' ') + 1);
  }
};

TEST(ProgressLine, AppearsAfterASecondRedrawsAFewTimesASecondAndLeavesNoTrace) {
  LineWorld w;
  MoveCursor(w.K, 1, 4);
  KitWrite(w.K, "skipping OLD.TXT");
  // Back to column 1, so that the status line is drawn over this text and its return can be
  // checked at the end.
  MoveCursor(w.K, 1, 4);
  ProgressLine line;
  StartProgressLine(line, w.K, "BIG.DAT", 2000000);
  w.Term.ClearWritten();

  TickProgressLine(line, w.K, 100000);
  w.Term.SleepMilliseconds(900);
  TickProgressLine(line, w.K, 900000);
  EXPECT_EQ(w.Term.Written(), "") << "nothing in the first second";

  // 900 + 100 ms complete the first second: 1,000,000 bytes in 1.0 s give 1.0 MB/s.
  w.Term.SleepMilliseconds(100);
  TickProgressLine(line, w.K, 1000000);
  EXPECT_EQ(w.Row(4), "Copying BIG.DAT: 1,000,000 of 2,000,000 bytes (50%), 1.0 MB/s");
  const size_t written = w.Term.Written().size();
  EXPECT_GT(written, 0u);

  w.Term.SleepMilliseconds(100);
  TickProgressLine(line, w.K, 1100000);
  EXPECT_EQ(w.Term.Written().size(), written) << "not redrawn within a quarter second";
  // Now 1.3 s have passed, 300 ms of them since the last drawing. 1,950,000 bytes in 1.3 s give
  // 1.5 MB/s, and 97.5% is cut to 97.
  w.Term.SleepMilliseconds(200);
  TickProgressLine(line, w.K, 1950000);
  EXPECT_EQ(w.Row(4), "Copying BIG.DAT: 1,950,000 of 2,000,000 bytes (97%), 1.5 MB/s");

  EndProgressLine(line, w.K);
  EXPECT_EQ(w.Row(4), "skipping OLD.TXT");
  EXPECT_EQ(CursorRow(w.K), 4);
  EXPECT_EQ(CursorColumn(w.K), 1);
  EXPECT_TRUE(w.K.CursorVisible);
}

// A window made narrower during the copy: the line is laid out again for
// the terminal's columns at once, and drawn where the terminal shows its
// row (the terminal kept the cursor's row, as it answers).
TEST(ProgressLine, AResizeLaysTheLineOutAgainAtOnce) {
  LineWorld w;
  MoveCursor(w.K, 1, 4);
  ProgressLine line;
  StartProgressLine(line, w.K, "BIG.DAT", 2000000);
  w.Term.SleepMilliseconds(1000);
  TickProgressLine(line, w.K, 1000000);
  EXPECT_EQ(w.Row(4), "Copying BIG.DAT: 1,000,000 of 2,000,000 bytes (50%), 1.0 MB/s");

  w.Term.Resize(30, 10);
  w.Term.AnswerCursorRequest(4, 1);
  w.Term.ClearWritten();
  w.Term.SleepMilliseconds(10);
  TickProgressLine(line, w.K, 1010000);
  EXPECT_EQ(w.Row(4), "Copying BIG.DAT: 1,010,000 of");
  EXPECT_EQ(w.K.ViewTop, 0);
  // Asked where the cursor is, then the row drawn again, never past the
  // terminal's last column.
  const std::string t = w.Term.Written();
  EXPECT_NE(t.find("\x1b[6n"), std::string::npos) << t;
  EXPECT_NE(t.find("\x1b[4;1HCopying BIG.DAT: 1,010,000 of "), std::string::npos) << t;
  // The old line is erased from its row down first: a terminal that
  // re-wraps it shows it on more rows than one, starting where the cursor
  // rests, at the row's start.
  EXPECT_LT(t.find("\x1b[4;1H\x1b[J"), t.find("Copying")) << t;
  EXPECT_EQ(t.find("2,000,000"), std::string::npos) << t;
  // The rows above stay as the terminal laid them out: the screen is not
  // cleared for a status line.
  EXPECT_EQ(t.find("\x1b[2J"), std::string::npos) << t;
  EndProgressLine(line, w.K);
}

TEST(ProgressLine, NothingWithoutATerminalThatDraws) {
  const struct {
    const char* Label;
    bool Interactive;
    TerminalTraits Traits;
  } cases[] = {
      {"no terminal", false, {}},
      {"a dumb terminal", true, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    LineWorld w(c.Interactive, c.Traits);
    w.Term.ClearWritten();
    ProgressLine line;
    StartProgressLine(line, w.K, "BIG.DAT", 2000000);
    EXPECT_FALSE(line.Enabled);
    // Well past the first second, so the delay before the first drawing cannot be what keeps the
    // line away.
    w.Term.SleepMilliseconds(5000);
    TickProgressLine(line, w.K, 1000000);
    EndProgressLine(line, w.K);
    EXPECT_EQ(w.Term.Written(), "");
  }
}

TEST(ProgressLine, Text) {
  // The percentage is cut, not rounded (999 of 1,000 is 99), and stops at 100 when the count
  // passes the total. A total of 0 reads as 100%, and with no time passed the rate is left out.
  const struct {
    uint64_t Copied;
    uint64_t Total;
    int64_t Ms;
    size_t Width;
    const char* Want;
  } cases[] = {
      {0, 0, 0, 79, "Copying A: 0 of 0 bytes (100%)"},
      {999, 1000, 1000, 79, "Copying A: 999 of 1,000 bytes (99%), 0.0 MB/s"},
      {1000, 1000, 2000, 79, "Copying A: 1,000 of 1,000 bytes (100%), 0.0 MB/s"},
      {1500000000, 1500000000, 3000, 79,
       "Copying A: 1,500,000,000 of 1,500,000,000 bytes (100%), 500.0 MB/s"},
      // Beyond 4 GiB the DOS view's size is smaller than the count.
      {5000000000, 4294967295, 1000, 79,
       "Copying A: 5,000,000,000 of 4,294,967,295 bytes (100%), 5000.0 MB/s"},
      {123456789, 1000000000, 1000, 20, "Copying A: 123,456,7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(ProgressText("A", c.Copied, c.Total, c.Ms, c.Width), c.Want);
  }
}

}  // namespace
}  // namespace zeltra
