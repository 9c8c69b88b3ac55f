// The overwrite window and the progress display on a real pseudo-terminal,
// drawn by CopyFile in the copy_demo program: the frame, its colours and
// title, the question, the keys it takes and their echo, the screen given
// back, and the cursor after the copy.
#include <gtest/gtest.h>
#include <vterm.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

// Runs copy_demo up to its overwrite question or straight through a copy, then compares the
// screen, the exit code and the target file with fixed expectations. Files lays out a source and
// an existing target and launches the program on them; the tests wait for the question or the exit
// before they look at the screen. What lasts is read from the live session through Span, Cell and
// Row. What is gone again by the exit is searched for by EverShown in the recorded output.
const std::string Demo = std::string(ZELTRA_TEST_PROGRAMS_DIR) + "/copy_demo";
// The two contents differ in length and text, so reading the target back tells whether it was
// replaced. The length of 100000 is also the count the progress row must show.
const std::string NewData(100000, 'n');
const std::string OldData = "old target";

// The painted row as copy_demo draws it.
std::string PaintedRow(int row) {
  // Adding 100 and dropping the first digit pads the number: row 7 gives 107, then "07". The
  // letters start at length 7, so row 7 begins with (7 + 7) % 26 = 14, an 'o'.
  std::string line = "row " + std::to_string(100 + row).substr(1) + " ";
  while (line.size() < 79) line += static_cast<char>('a' + (line.size() + row) % 26);
  return line;
}

// Tests declare it before their PtySession, so the session is destroyed first and the tree
// outlives the program.
struct Files {
  TempDir Dir;
  explicit Files(const std::string& sourceName = "a.txt", bool readOnlyTarget = true) {
    Dir.WriteFile("c/s/" + sourceName, NewData);
    Dir.WriteFile("c/t/" + sourceName, OldData);
    if (readOnlyTarget) {
      fs::permissions(Dir / ("c/t/" + sourceName),
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
  }
  LaunchOptions Run(const std::string& flags, const std::string& source = "C:\\S\\A.TXT",
                    const std::string& target = "C:\\T\\A.TXT") const {
    return RunOnDriveC(Demo, Dir / "c", {flags, source, target});
  }
  std::string Target(const std::string& name = "a.txt") const {
    return TempDir::ReadFile(Dir / ("c/t/" + name));
  }
};

// Columns First to Last of a row as code points.
std::u32string Span(const PtySession& s, int row, int first, int last) {
  std::u32string out;
  for (int col = first; col <= last; ++col) out += s.Cell(col, row).Char;
  return out;
}

std::u32string U32(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }

// Replays what the program wrote into a fresh terminal and tells whether the
// screen, at any moment, satisfied Seen. This sees what was shown for only a
// moment (the echo during its pause) without racing the program.
bool EverShown(const std::string& transcript,
               const std::function<bool(const std::vector<std::u32string>&)>& seen) {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  bool found = false;
  std::vector<std::u32string> rows(25);
  for (size_t i = 0; i < transcript.size() && !found; ++i) {
    // Single bytes are enough, as the terminal keeps a half-read escape or UTF-8 sequence between
    // calls.
    vterm_input_write(vt, &transcript[i], 1);
    // Checked after each printed ASCII character: the moments that matter.
    const auto c = static_cast<unsigned char>(transcript[i]);
    if (c < 0x20 || c > 0x7E) continue;
    for (int r = 0; r < 25; ++r) {
      rows[r].clear();
      for (int col = 0; col < 80; ++col) {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen, VTermPos{r, col}, &cell);
        // An empty cell has no character; a space in its place keeps the row 80 long, which
        // Interior's substr relies on.
        rows[r] += cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]);
      }
    }
    found = seen(rows);
  }
  vterm_free(vt);
  return found;
}

// Interior row R (1-3) of the window, columns 15 to 66.
std::u32string Interior(const std::vector<std::u32string>& rows, int r) {
  // R = 2 picks rows[9], which is screen row 10, and index 14 is column 15.
  return rows[8 + r - 1].substr(14, 52);
}

std::u32string Padded(std::string_view text) {
  std::u32string s = U32(text);
  s.resize(52, U' ');
  return s;
}

TEST(CopyWindow, FrameColoursTitleAndTextThenTheScreenComesBack) {
  Files files;
  PtySession s(files.Run("2"));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  EXPECT_EQ(Span(s, 8, 14, 67), U"╒" + std::u32string(17, U'═') + U"Press Esc to Abort" +
                                    std::u32string(17, U'═') + U"╕");
  EXPECT_EQ(Span(s, 9, 14, 67), U"│" + std::u32string(52, U' ') + U"│");
  EXPECT_EQ(Span(s, 10, 14, 67),
            U"│" + Padded(" File A.TXT (RO) exists.  Overwrite? (Y/N) ") + U"│");
  EXPECT_EQ(Span(s, 11, 14, 67), U"│" + std::u32string(52, U' ') + U"│");
  EXPECT_EQ(Span(s, 12, 14, 67), U"╘" + std::u32string(52, U'═') + U"╛");
  EXPECT_EQ(s.Cell(14, 8).Attr, 0x4E);
  EXPECT_EQ(s.Cell(67, 12).Attr, 0x4E);
  EXPECT_EQ(s.Cell(14, 10).Attr, 0x4E);
  // The corner and 17 border cells come first, so the 18-character title covers columns 32 to 49;
  // checking both sides of each end pins where its own colour starts and stops.
  EXPECT_EQ(s.Cell(31, 8).Attr, 0x4E);
  EXPECT_EQ(s.Cell(32, 8).Attr, 0x4F);
  EXPECT_EQ(s.Cell(49, 8).Attr, 0x4F);
  EXPECT_EQ(s.Cell(50, 8).Attr, 0x4E);
  EXPECT_EQ(s.Cell(16, 10).Attr, 0x4E);
  EXPECT_EQ(s.Cell(40, 11).Attr, 0x4E);
  // Around the window the painted screen stays.
  EXPECT_EQ(s.Cell(13, 10).Attr, 0x17);
  EXPECT_EQ(s.Cell(68, 10).Attr, 0x17);
  EXPECT_EQ(s.Row(7), PaintedRow(7));
  EXPECT_EQ(s.Row(13), PaintedRow(13));

  s.Type("y");
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status && status->Exited);
  EXPECT_EQ(status->Code, 0);
  for (int row = 8; row <= 12; ++row) {
    EXPECT_EQ(s.Row(row), PaintedRow(row)) << row;
    EXPECT_EQ(s.Cell(14, row).Attr, 0x17);
    EXPECT_EQ(s.Cell(67, row).Attr, 0x17);
  }
  EXPECT_EQ(s.Cursor(), (CursorPos{1, 24}));
  EXPECT_TRUE(s.CursorVisible());
  EXPECT_EQ(files.Target(), NewData);
}

TEST(CopyWindow, KeysAnswersAndEcho) {
  struct Case {
    const char* Name;
    std::string Keys;
    int Code;  // the result as printed
    const char* Echo;
  };
  // Esc and Ctrl-C share one result and echo. The last two entries send several bytes for one key,
  // a UTF-8 letter and an xterm function-key sequence, and both count as yes.
  const std::vector<Case> cases = {
      {"y", "y", 0, "Y"},
      {"Y", "Y", 0, "Y"},
      {"n", "n", 1, "N"},
      {"N", "N", 1, "N"},
      {"Esc", std::string(keys::kEsc), 250, "ESC"},
      {"Ctrl-C", std::string(keys::kCtrlC), 250, "ESC"},
      {"y with diaeresis", "\xc3\xbf", 0, "Y"},
      {"Shift-F6", "\x1b[17;2~", 0, "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Made anew for each key, since a yes replaces the target.
    Files files;
    PtySession s(files.Run("2"));
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    s.Type(c.Keys);
    const auto status = s.WaitForExit();
    ASSERT_TRUE(status && status->Exited);
    EXPECT_EQ(status->Code, c.Code);
    EXPECT_EQ(files.Target(), c.Code == 0 ? NewData : OldData);
    const std::u32string line =
        Padded(std::string(" File A.TXT (RO) exists.  Overwrite? (Y/N) ") + c.Echo);
    // By the exit the window is gone, so only the replay can show the echo.
    EXPECT_TRUE(
        EverShown(s.Transcript(), [&](const auto& rows) { return Interior(rows, 2) == line; }));
    EXPECT_EQ(s.Row(10), PaintedRow(10));
  }
}

TEST(CopyWindow, OtherKeysAreIgnored) {
  Files files;
  PtySession s(files.Run("2"));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  s.Type(std::string(keys::kEnter) + "A 1" + std::string(keys::kTab) + keys::FKey(1) +
         std::string(keys::kUp) + std::string(keys::kBackspace));
  // Gives the keys time to be handled; checked at once, a program that had not read them yet would
  // pass too. F1 begins with the ESC byte and must not be taken for Esc.
  s.WaitForQuiet();
  EXPECT_FALSE(s.HasExited());
  EXPECT_EQ(Span(s, 10, 15, 66), Padded(" File A.TXT (RO) exists.  Overwrite? (Y/N) "));
  s.Type("n");
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status && status->Exited);
  EXPECT_EQ(status->Code, 1);
  EXPECT_EQ(files.Target(), OldData);
}

TEST(CopyWindow, TheLongestLineWrapsItsLastCharacter) {
  Files files("abcdefgh.xyz");
  PtySession s(files.Run("2", "C:\\S\\ABCDEFGH.XYZ", "C:\\T\\ABCDEFGH.XYZ"));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  EXPECT_EQ(Span(s, 10, 15, 66), Padded(" File ABCDEFGH.XYZ (RO) exists.  Overwrite? (Y/N) "));
  s.Type(keys::kEsc);
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status && status->Exited);
  EXPECT_EQ(status->Code, 250);
  // The question with its final space is 50 characters and fills columns 15 to 64, so E and S take
  // columns 65 and 66 and C lands on the next interior row.
  EXPECT_TRUE(EverShown(s.Transcript(), [](const auto& rows) {
    return Interior(rows, 2) == U32(" File ABCDEFGH.XYZ (RO) exists.  Overwrite? (Y/N) ES") &&
           Interior(rows, 3) == Padded("C");
  }));
  EXPECT_EQ(s.Row(11), PaintedRow(11));
}

TEST(CopyWindow, ProgressRowsAndTheCursorOnTheTerminal) {
  {
    SCOPED_TRACE("copied");
    // Writable, so the copy runs without a question and no key is typed.
    Files files("a.txt", false);
    PtySession s(files.Run(std::to_string(2 | 128)));
    const auto status = s.WaitForExit();
    ASSERT_TRUE(status && status->Exited);
    EXPECT_EQ(status->Code, 0);
    EXPECT_EQ(s.Row(2), "row Source file: A.TXT");
    EXPECT_EQ(s.Row(3), "row Target file: A.TXT");
    EXPECT_EQ(s.Row(4), "row Target dir : C:\\T\\");
    EXPECT_EQ(s.Row(5), PaintedRow(5));
    EXPECT_EQ(s.Row(6), "row Bytes copied:  100000");
    EXPECT_EQ(s.Row(7), PaintedRow(7));
    // The text starts at column 5, after what is left of the painted row: 4 + 13 + 2 + 6 = 25
    // characters, so the cursor rests at column 26.
    EXPECT_EQ(s.Cursor(), (CursorPos{26, 6}));
    EXPECT_EQ(files.Target(), NewData);
  }
  {
    SCOPED_TRACE("existing target with NoOverwrite");
    Files files("a.txt", false);
    // The added 512 is the one difference from the run above: the copy is refused, no count
    // follows the label, and the cursor ends on a blanked row 7.
    PtySession s(files.Run(std::to_string(2 | 128 | 512)));
    const auto status = s.WaitForExit();
    ASSERT_TRUE(status && status->Exited);
    EXPECT_EQ(status->Code, 234);
    EXPECT_EQ(s.Row(6), "row Bytes copied:");
    EXPECT_EQ(s.Row(7), "");
    EXPECT_EQ(s.Cursor(), (CursorPos{1, 7}));
    EXPECT_EQ(files.Target(), OldData);
  }
}

}  // namespace
}  // namespace zeltra::testing
