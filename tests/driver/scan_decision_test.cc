// The decision for one file: what is copied, listed, asked or skipped, and
// exactly what StandardOutput gets for it, on real files through the host DOS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "driver/scan.h"
#include "support/scan_rig.h"

namespace zeltra::testing {
namespace {

TEST(IsEarlierTest, ComparesDateFieldsThenTimeAsSeconds) {
  struct Case {
    const char* Label;
    DateTimeRecord A;
    DateTimeRecord B;
    bool Expected;
  };
  const Case cases[] = {
      {"equal", {2024, 5, 10, 12, 0, 0}, {2024, 5, 10, 12, 0, 0}, false},
      {"two seconds earlier", {2024, 5, 10, 11, 59, 58}, {2024, 5, 10, 12, 0, 0}, true},
      {"two seconds later", {2024, 5, 10, 12, 0, 2}, {2024, 5, 10, 12, 0, 0}, false},
      {"earlier year, later month", {2023, 12, 31, 23, 59, 58}, {2024, 1, 1, 0, 0, 0}, true},
      {"later year, earlier month", {2025, 1, 1, 0, 0, 0}, {2024, 12, 31, 0, 0, 0}, false},
      {"earlier month, later day", {2024, 4, 30, 0, 0, 0}, {2024, 5, 1, 0, 0, 0}, true},
      {"earlier day, later time", {2024, 5, 9, 23, 0, 0}, {2024, 5, 10, 1, 0, 0}, true},
      {"later day, earlier time", {2024, 5, 11, 1, 0, 0}, {2024, 5, 10, 23, 0, 0}, false},
      // 10:63:00 is 39,780 seconds, 11:00:00 is 39,600: field by field the
      // hour would decide the other way.
      {"minute 63 against the next hour", {2024, 5, 10, 11, 0, 0}, {2024, 5, 10, 10, 63, 0}, true},
      {"next hour against minute 63", {2024, 5, 10, 10, 63, 0}, {2024, 5, 10, 11, 0, 0}, false},
      {"hour 31", {2024, 5, 10, 31, 0, 0}, {2024, 5, 10, 30, 59, 58}, false},
      {"seconds 62 carry into the next minute",
       {2024, 5, 10, 30, 59, 62},
       {2024, 5, 10, 31, 0, 0},
       false},
      {"year compared unsigned", {2107, 1, 1, 0, 0, 0}, {65535, 1, 1, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsEarlier(c.A, c.B), c.Expected) << c.Label;
  }
}

// What stands at the destination before the scan.
enum class Dest {
  Missing,
  Older,              // two seconds older, same day
  OlderDayLaterTime,  // an earlier day, a later time of day
  Same,
  Newer,           // two seconds newer
  OlderReadOnly,   // older and read-only: the copy asks again in its window
  OlderDirectory,  // a subdirectory of the file's name, older
  NewerDirectory,
};

struct DecisionCase {
  const char* Label;
  Dest Destination;
  const char* Switches;
  const char* Keys;    // typed once the scan waits for a key
  const char* Stdout;  // exactly what StandardOutput gets
  bool Copied;         // the destination holds the source's data afterwards
  int Exit;            // -1: the scan returns normally
  bool Tone;
};

constexpr const char* Copied = "  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT\n";
constexpr const char* Question = "File C:\\DST\\A.TXT exists, Overwrite? (Y/N) ";

TEST(DecisionTest, EveryRowOfTheDecisionTable) {
  const std::string copied = Copied;
  const std::string question = Question;
  const std::string listedOlder = "Report only: " + copied;
  const std::string listedMissing = "Report Only: " + copied;
  const std::string dirError = "Error (251) on file C:\\SRC\\A.TXT, copy aborted.\n";
  const std::string asked = question + "Y\n";
  // Stored strings outlive the table below.
  const std::string askedCopied = asked + copied;
  const std::string askedListed = asked + listedOlder;
  const std::string declinedN = question + "N\n";
  const std::string declinedX = question + "X\n";
  // Ctrl-C is echoed as the character the PC shows for code 3.
  const std::string declinedCtrlC = question + "\u2665\n";
  const std::string declinedF1 = question + ";\n";
  const std::string escaped = question + "Esc - program terminated.\n";
  const std::string askedDirError = asked + dirError;
  const std::string readOnlyDeclined = "Error (1) on file C:\\SRC\\A.TXT, copy aborted.\n";
  const std::string readOnlyAborted = "Error (250) on file C:\\SRC\\A.TXT, copy aborted.\n";

  const DecisionCase cases[] = {
      // Destination missing.
      {"missing: copied", Dest::Missing, "", "", Copied, true, -1, false},
      {"missing, quiet: copied silently", Dest::Missing, "Q", "", "", true, -1, false},
      {"missing, update only: nothing", Dest::Missing, "U", "", "", false, -1, false},
      {"missing, update only, overwrite: nothing", Dest::Missing, "UO", "", "", false, -1, false},
      {"missing, new only: copied", Dest::Missing, "N", "", Copied, true, -1, false},
      {"missing, report: listed with capital O", Dest::Missing, "R", "", listedMissing.c_str(),
       false, -1, false},
      {"missing, report, quiet: whole line", Dest::Missing, "RQ", "", listedMissing.c_str(), false,
       -1, false},
      // Destination older.
      {"older, overwrite: copied", Dest::Older, "O", "", Copied, true, -1, false},
      {"older day later time, overwrite: copied", Dest::OlderDayLaterTime, "O", "", Copied, true,
       -1, false},
      {"older, overwrite, quiet: copied silently", Dest::Older, "OQ", "", "", true, -1, false},
      {"older, update only, overwrite: copied", Dest::Older, "UO", "", Copied, true, -1, false},
      {"older, new only: nothing", Dest::Older, "N", "", "", false, -1, false},
      {"older, report, overwrite: listed with small o", Dest::Older, "RO", "", listedOlder.c_str(),
       false, -1, false},
      {"older, report, overwrite, quiet: whole line", Dest::Older, "ROQ", "", listedOlder.c_str(),
       false, -1, false},
      {"older, asked, y: copied", Dest::Older, "", "y", askedCopied.c_str(), true, -1, false},
      {"older, asked, Y: copied", Dest::Older, "", "Y", askedCopied.c_str(), true, -1, false},
      {"older, asked, quiet, y: copied silently", Dest::Older, "Q", "y", asked.c_str(), true, -1,
       false},
      {"older, asked, report, y: listed", Dest::Older, "R", "y", askedListed.c_str(), false, -1,
       false},
      {"older, asked, n: declined", Dest::Older, "", "n", declinedN.c_str(), false, -1, false},
      {"older, asked, x: declined", Dest::Older, "", "x", declinedX.c_str(), false, -1, false},
      {"older, asked, Ctrl-C: declined", Dest::Older, "", "\x03", declinedCtrlC.c_str(), false, -1,
       false},
      {"older, asked, F1: answer is ';'", Dest::Older, "", "\x1bOP", declinedF1.c_str(), false, -1,
       false},
      {"older, asked, Esc: run ends", Dest::Older, "", "\x1b", escaped.c_str(), false, 0, false},
      {"older, asked, quiet, Esc: run ends", Dest::Older, "Q", "\x1b", escaped.c_str(), false, 0,
       false},
      // Destination as new or newer.
      {"same: skip status", Dest::Same, "", "", "skipping A.TXT\n", false, -1, false},
      {"newer: skip status", Dest::Newer, "", "", "skipping A.TXT\n", false, -1, false},
      {"newer, overwrite: skip status", Dest::Newer, "O", "", "skipping A.TXT\n", false, -1, false},
      {"same, quiet: nothing", Dest::Same, "Q", "", "", false, -1, false},
      {"same, report: skip status", Dest::Same, "R", "", "skipping A.TXT\n", false, -1, false},
      // A read-only target: the copy's own question decides, and a refusal
      // is reported as a failed copy with the copy's result.
      {"older read-only, window y: copied", Dest::OlderReadOnly, "O", "y", Copied, true, -1, false},
      {"older read-only, window n: result 1", Dest::OlderReadOnly, "O", "n",
       readOnlyDeclined.c_str(), false, -1, true},
      {"older read-only, window Esc: result -6", Dest::OlderReadOnly, "O", "\x1b",
       readOnlyAborted.c_str(), false, -1, true},
      // A subdirectory of the file's name counts as a destination entry.
      {"older directory, overwrite: copy fails", Dest::OlderDirectory, "O", "", dirError.c_str(),
       false, -1, true},
      {"older directory, quiet: failure still shown", Dest::OlderDirectory, "OQ", "",
       dirError.c_str(), false, -1, true},
      {"older directory, asked, y: copy fails", Dest::OlderDirectory, "", "y",
       askedDirError.c_str(), false, -1, true},
      {"older directory, report: listed", Dest::OlderDirectory, "RO", "", listedOlder.c_str(),
       false, -1, false},
      {"newer directory: skip status", Dest::NewerDirectory, "", "", "skipping A.TXT\n", false, -1,
       false},
  };

  const time_t t = LocalTime(2024, 5, 10, 12, 0, 0);
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.Label);
    ScanRig rig;
    const auto src = rig.tmp.WriteFile("src/a.txt", "new contents");
    SetMTime(src, t);
    const auto dst = rig.tmp / "dst/a.txt";
    rig.tmp.MakeDir("dst");
    switch (c.Destination) {
      case Dest::Missing:
        break;
      case Dest::Older:
        SetMTime(rig.tmp.WriteFile("dst/a.txt", "old"), t - 2);
        break;
      case Dest::OlderDayLaterTime:
        SetMTime(rig.tmp.WriteFile("dst/a.txt", "old"), LocalTime(2024, 5, 9, 23, 0, 0));
        break;
      case Dest::Same:
        SetMTime(rig.tmp.WriteFile("dst/a.txt", "old"), t);
        break;
      case Dest::Newer:
        SetMTime(rig.tmp.WriteFile("dst/a.txt", "old"), t + 2);
        break;
      case Dest::OlderReadOnly: {
        const auto p = rig.tmp.WriteFile("dst/a.txt", "old");
        SetMTime(p, t - 2);
        chmod(p.c_str(), 0444);
        break;
      }
      case Dest::OlderDirectory:
        SetMTime(rig.tmp.MakeDir("dst/a.txt"), t - 2);
        break;
      case Dest::NewerDirectory:
        SetMTime(rig.tmp.MakeDir("dst/a.txt"), t + 2);
        break;
    }
    const bool wasThere = std::filesystem::exists(dst);
    const std::string before =
        wasThere && !std::filesystem::is_directory(dst) ? TempDir::ReadFile(dst) : std::string();
    rig.Type(c.Keys, 100);

    const ScanOutcome out = rig.Scan(c.Switches, "C:\\SRC\\", "*.*", "C:\\DST\\");

    EXPECT_EQ(out.Stdout, c.Stdout);
    EXPECT_EQ(out.Exit.value_or(-1), c.Exit);
    if (c.Copied) {
      EXPECT_EQ(TempDir::ReadFile(dst), "new contents");
      EXPECT_EQ(MTime(dst), t);
    } else if (!wasThere) {
      EXPECT_FALSE(std::filesystem::exists(dst));
    } else if (!std::filesystem::is_directory(dst)) {
      EXPECT_EQ(TempDir::ReadFile(dst), before);
    }
    const bool rang = rig.Term().Written().find('\a') != std::string::npos;
    EXPECT_EQ(rang, c.Tone);
    if (c.Tone) {
      EXPECT_GE(rig.Term().Slept(), 30);
    }
  }
}

// A key pressed during the run is read at the next file's poll: Esc and
// Ctrl-C end the run before that file, any other key is swallowed, and the
// second code of an extended key is read at the following poll or answers a
// question that comes first.
TEST(KeyboardPollTest, KeysTypedAhead) {
  struct Case {
    const char* Label;
    const char* Keys;
    const char* Switches;
    bool AOlder;  // A.TXT's destination is older (a question), else missing
    const char* Stdout;
    int Exit;
    int CopiedCount;  // of A.TXT, B.TXT, C.TXT in this order
  };
  const Case cases[] = {
      {"Esc before the first file", "\x1b", "", false, "Copy interrupted by user.\n", 0, 0},
      {"Ctrl-C before the first file", "\x03", "", false, "Copy interrupted by user.\n", 0, 0},
      {"Esc with quiet", "\x1b", "Q", false, "Copy interrupted by user.\n", 0, 0},
      {"another key is swallowed", "x", "Q", false, "", -1, 3},
      {"an extended key is swallowed over two polls", "\x1bOP", "Q", false, "", -1, 3},
      {"x then Esc: stops before the second file", "x\x1b", "Q", false,
       "Copy interrupted by user.\n", 0, 1},
      {"F1 then the question takes its second code", "\x1bOP", "", true,
       "File C:\\DST\\A.TXT exists, Overwrite? (Y/N) ;\n"
       "  C:\\SRC\\B.TXT ==> C:\\DST\\B.TXT\n"
       "  C:\\SRC\\C.TXT ==> C:\\DST\\C.TXT\n",
       -1, 2},
  };
  const time_t t = LocalTime(2024, 5, 10, 12, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    ScanRig rig;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      SetMTime(rig.tmp.WriteFile(std::string("src/") + name, name), t);
    }
    rig.tmp.MakeDir("dst");
    if (c.AOlder) SetMTime(rig.tmp.WriteFile("dst/a.txt", "old"), t - 60);
    rig.Type(c.Keys);

    const ScanOutcome out = rig.Scan(c.Switches, "C:\\SRC\\", "*.TXT", "C:\\DST\\");

    EXPECT_EQ(out.Stdout, c.Stdout);
    EXPECT_EQ(out.Exit.value_or(-1), c.Exit);
    int copied = 0;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      const auto p = rig.tmp / (std::string("dst/") + name);
      if (std::filesystem::exists(p) && TempDir::ReadFile(p) == name) ++copied;
    }
    EXPECT_EQ(copied, c.CopiedCount);
  }
}

// Over a slow link a key's bytes arrive a few milliseconds apart: the poll
// between files waits for the rest of the sequence, so a cursor or function
// key is swallowed like any other key, and only a lone Esc ends the run.
TEST(KeyboardPollTest, KeysWhoseBytesArriveApart) {
  struct Case {
    const char* Label;
    std::vector<std::string> Bytes;  // the first at once, each further one after Gap
    int Gap;
    bool Interrupted;
  };
  const std::vector<Case> cases = {
      {"Up, 3 ms apart", {"\x1b", "[", "A"}, 3, false},
      {"Right, 10 ms apart", {"\x1b", "[", "C"}, 10, false},
      {"F1, 20 ms apart", {"\x1b", "O", "P"}, 20, false},
      {"Del, 5 ms apart", {"\x1b", "[", "3", "~"}, 5, false},
      {"Esc alone", {"\x1b"}, 0, true},
      {"Esc, then [ after the Esc wait", {"\x1b", "["}, 80, true},
  };
  const time_t t = LocalTime(2024, 5, 10, 12, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    ScanRig rig;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      SetMTime(rig.tmp.WriteFile(std::string("src/") + name, name), t);
    }
    rig.tmp.MakeDir("dst");
    rig.Type(c.Bytes[0]);
    for (size_t i = 1; i < c.Bytes.size(); ++i) rig.Type(c.Bytes[i], c.Gap);

    const ScanOutcome out = rig.Scan("Q", "C:\\SRC\\", "*.TXT", "C:\\DST\\");

    if (c.Interrupted) {
      EXPECT_EQ(out.Stdout, "Copy interrupted by user.\n");
      EXPECT_EQ(out.Exit.value_or(-1), 0);
    } else {
      EXPECT_EQ(out.Stdout, "");
      EXPECT_FALSE(out.Exit.has_value());
      EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/c.txt"), "c.txt");
    }
  }
}

// On the screen the skip status stays only until the next output, which
// starts at column 1 of the same row; with quiet the cursor still goes back.
TEST(SkipStatusTest, OverwrittenByTheNextLineOnTheScreen) {
  const time_t t = LocalTime(2024, 5, 10, 12, 0, 0);
  for (const char* switches : {"", "Q"}) {
    SCOPED_TRACE(switches);
    ScanRig rig;
    rig.StdoutToScreen();
    SetMTime(rig.tmp.WriteFile("src/a.txt", "a"), t);
    SetMTime(rig.tmp.WriteFile("src/b.txt", "b"), t);
    SetMTime(rig.tmp.WriteFile("dst/a.txt", "a"), t);
    MoveCursor(rig.Screen(), 5, 3);
    KitWrite(rig.Screen(), "a long line left on the screen by the shell");
    MoveCursor(rig.Screen(), 1, 3);

    rig.Scan(switches, "C:\\SRC\\", "*.*", "C:\\DST\\");

    const std::string screen = ScreenText(rig.Screen());
    if (std::string(switches).empty()) {
      EXPECT_NE(screen.find("  C:\\SRC\\B.TXT ==> C:\\DST\\B.TXT"), std::string::npos) << screen;
      // The status cleared the rest of its row and the copied line covered it.
      EXPECT_EQ(screen.find("skipping"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("shell"), std::string::npos) << screen;
      EXPECT_EQ(CursorRow(rig.Screen()), 4);
    } else {
      EXPECT_EQ(screen.find("skipping"), std::string::npos) << screen;
      EXPECT_EQ(CursorRow(rig.Screen()), 3);
    }
    EXPECT_EQ(CursorColumn(rig.Screen()), 1);
  }
}

TEST(SkipStatusTest, StaysWhenNothingFollows) {
  const time_t t = LocalTime(2024, 5, 10, 12, 0, 0);
  ScanRig rig;
  rig.StdoutToScreen();
  SetMTime(rig.tmp.WriteFile("src/a.txt", "a"), t);
  SetMTime(rig.tmp.WriteFile("dst/a.txt", "a"), t + 10);
  MoveCursor(rig.Screen(), 1, 7);

  rig.Scan("", "C:\\SRC\\", "*.*", "C:\\DST\\");

  const std::string screen = ScreenText(rig.Screen());
  EXPECT_NE(screen.find("skipping A.TXT"), std::string::npos) << screen;
  EXPECT_EQ(CursorRow(rig.Screen()), 7);
  EXPECT_EQ(CursorColumn(rig.Screen()), 1);
}

}  // namespace
}  // namespace zeltra::testing
