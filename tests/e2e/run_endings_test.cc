// How the real program leaves the screen, for every way a run ends: no
// status line (skipping NAME, the status line of a long copy) and no pop-up
// stays behind, what a pop-up covered shows again, and the terminal's
// settings are as before. A long copy is stopped by Esc or Ctrl-C, with the
// old file whole. The copies are made long by stopping the program for a
// moment once it has begun to read the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/held_copy.h"
#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

struct Tree {
  TempDir Dir;
  Tree() {
    Dir.MakeDir("src");
    Dir.MakeDir("dst");
  }
  void BigSource(uintmax_t size) {
    WriteFilledFile(Dir / "src/big.dat", size);
    SetMTime(Dir / "src/big.dat", T);
  }
  LaunchOptions Run(std::vector<std::string> switches) const {
    std::vector<std::string> args = {"C:\\SRC", "C:\\DST"};
    args.insert(args.end(), switches.begin(), switches.end());
    return RunOnDriveC(ZELTRA_BINARY, Dir.Path(), std::move(args));
  }
  std::vector<std::string> DstNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir / "dst")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

// Nothing of a status line or a pop-up on the screen, and the terminal's
// settings as the program found them.
void ExpectCleanEnd(const PtySession& s) {
  const std::string screen = s.ScreenText();
  for (const char* trace : {"skipping", "Copying", "Press Esc to Abort", "\u2550", "\u2502"}) {
    EXPECT_EQ(screen.find(trace), std::string::npos) << trace << " stays:\n" << screen;
  }
  EXPECT_TRUE(s.CursorVisible());
  const struct termios t = s.TerminalSettings();
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), tcflag_t{ECHO | ICANON | ISIG});
}

TEST(RunEndings, ARunWithNothingToDoLeavesNoStatusLine) {
  Tree tree;
  for (const char* name : {"a.txt", "set~q7b6", "z.txt"}) {
    SetMTime(tree.Dir.WriteFile(std::string("src/") + name, "same"), T);
    SetMTime(tree.Dir.WriteFile(std::string("dst/") + name, "same"), T);
  }
  PtySession s(tree.Run({}));
  const auto st = s.WaitForExit();
  ASSERT_TRUE(st && st->Exited);
  EXPECT_EQ(st->Code, 0);
  ExpectCleanEnd(s);
  // The shell's prompt comes at column 1 of an empty row below the banner.
  const CursorPos c = s.Cursor();
  EXPECT_EQ(c.Column, 1);
  EXPECT_EQ(s.Row(c.Row), "");
  EXPECT_NE(s.Row(1).find("ZELTRA"), std::string::npos) << s.ScreenText();
}

// The read-only window covers lines the run wrote before it: they show
// again however the window ends.
TEST(RunEndings, TheReadOnlyWindowIsClosedByEveryEnding) {
  struct Case {
    const char* Label;
    std::string Key;  // typed in the window, or empty
    int Signal;       // sent while the window is open, or 0
  };
  const Case cases[] = {
      {"Esc", std::string(keys::kEsc), 0},
      {"SIGINT", "", SIGINT},
      {"SIGTERM", "", SIGTERM},
      {"SIGHUP", "", SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Tree tree;
    // Twelve files copied first, so that their lines are under the window.
    for (int i = 0; i < 12; ++i) {
      SetMTime(tree.Dir.WriteFile("src/f" + std::to_string(10 + i) + ".txt", "new"), T);
    }
    SetMTime(tree.Dir.WriteFile("src/z.txt", "new z"), T);
    const fs::path old = tree.Dir.WriteFile("dst/z.txt", "old z");
    SetMTime(old, T - 3600);
    fs::permissions(old, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    PtySession s(tree.Run({"/O"}));
    ASSERT_TRUE(s.WaitForText("Press Esc to Abort"));
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    const std::string covered = "  C:\\SRC\\F15.TXT ==> C:\\DST\\F15.TXT";
    ASSERT_FALSE(s.ScreenContains(covered)) << s.ScreenText();
    if (c.Signal != 0) {
      s.SendSignal(c.Signal);
    } else {
      s.Type(c.Key);
    }
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st);
    if (c.Signal != 0) {
      EXPECT_FALSE(st->Exited);
      EXPECT_EQ(st->Signal, c.Signal);
    } else {
      EXPECT_TRUE(st->Exited);
    }
    ExpectCleanEnd(s);
    EXPECT_TRUE(s.ScreenContains(covered)) << s.ScreenText();
    EXPECT_EQ(TempDir::ReadFile(old), "old z");
  }
}

constexpr uintmax_t LongCopySize = uintmax_t{512} << 20;

TEST(RunEndings, ASignalDuringALongCopyErasesItsStatusLineAndKeepsTheOldFile) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Tree tree;
    if (!tree.Dir.HasFreeSpace(3 * LongCopySize)) GTEST_SKIP() << "not enough free space";
    tree.BigSource(LongCopySize);
    SetMTime(tree.Dir.WriteFile("dst/big.dat", "old"), T - 3600);
    PtySession s(tree.Run({"/O"}));
    ASSERT_TRUE(HoldDuringTheCopy(s.Pid())) << "the copy ended before it could be held";
    ASSERT_TRUE(s.WaitForText("Copying BIG.DAT: ")) << s.ScreenText();
    s.SendSignal(sig);
    const auto st = s.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Exited);
    EXPECT_EQ(st->Signal, sig);
    ExpectCleanEnd(s);
    EXPECT_EQ(TempDir::ReadFile(tree.Dir / "dst/big.dat"), "old");
    EXPECT_EQ(tree.DstNames(), std::vector<std::string>{"big.dat"});
  }
}

// The key goes in while the program is held; the copy stops at its next
// piece once it runs again.
TEST(RunEndings, EscOrCtrlCStopsALongCopyAndTheOldFileStaysWhole) {
  constexpr uintmax_t size = uintmax_t{2} << 30;
  Tree tree;
  if (!tree.Dir.HasFreeSpace(2 * size + (uintmax_t{512} << 20))) {
    GTEST_SKIP() << "needs 4.5 GiB free";
  }
  tree.BigSource(size);
  struct Case {
    const char* Label;
    std::string_view Key;
  };
  for (const Case& c : {Case{"Esc", keys::kEsc}, Case{"Ctrl-C", keys::kCtrlC}}) {
    SCOPED_TRACE(c.Label);
    SetMTime(tree.Dir.WriteFile("dst/big.dat", "old"), T - 3600);
    SetMTime(tree.Dir.WriteFile("src/later.txt", "later"), T);
    PtySession s(tree.Run({"/O"}));
    std::chrono::steady_clock::time_point resumed;
    ASSERT_TRUE(HoldDuringTheCopy(s.Pid(), [&] {
      s.Type(c.Key);
      resumed = std::chrono::steady_clock::now();
    })) << "the copy ended before it could be held";
    const auto st = s.WaitForExit(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - resumed;
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Exited);
    EXPECT_EQ(st->Code, 0);
    // A bound for correctness, far above the time it takes: a copy that
    // ran on to its end would take longer than this.
    EXPECT_LT(took, std::chrono::seconds(5));
    const std::string screen = s.ScreenText();
    EXPECT_NE(screen.find("Copy of C:\\SRC\\BIG.DAT stopped.\nCopy interrupted by user.\n"),
              std::string::npos)
        << screen;
    // The status line showed, and is gone.
    EXPECT_NE(s.Transcript().find("Copying BIG.DAT: "), std::string::npos);
    ExpectCleanEnd(s);
    EXPECT_EQ(TempDir::ReadFile(tree.Dir / "dst/big.dat"), "old");
    EXPECT_EQ(tree.DstNames(), std::vector<std::string>{"big.dat"});
  }
}

}  // namespace
}  // namespace zeltra::testing
