// The directory scan of the real program on a pseudo-terminal: the overwrite
// question and its answers, the skip status on the screen, keys typed ahead
// to interrupt the run, quiet runs, and a kill during a copy. Every ending
// leaves the terminal as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/open_files.h"
#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

// C: is the temporary directory; C:\SRC holds A.TXT, B.TXT and C.TXT, and
// C:\DST holds an older A.TXT unless the test says otherwise.
struct Tree {
  TempDir Dir;
  explicit Tree(bool olderA = true) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      SetMTime(Dir.WriteFile(std::string("src/") + name, std::string("new ") + name), T);
    }
    Dir.MakeDir("dst");
    if (olderA) SetMTime(Dir.WriteFile("dst/a.txt", "old a.txt"), T - 3600);
  }
  LaunchOptions Run(std::vector<std::string> switches) const {
    switches.push_back("C:\\SRC");
    switches.push_back("C:\\DST");
    return RunOnDriveC(ZELTRA_BINARY, Dir.Path(), std::move(switches));
  }
  std::string Dst(const char* name) const {
    const fs::path p = Dir / (std::string("dst/") + name);
    return fs::exists(p) ? TempDir::ReadFile(p) : std::string("(missing)");
  }
};

void ExpectTerminalRestored(const PtySession& s) {
  const struct termios t = s.TerminalSettings();
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ISIG);
}

void ExpectExit0(PtySession& s) {
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited);
  EXPECT_EQ(status->Code, 0);
}

constexpr const char* Question = "File C:\\DST\\A.TXT exists, Overwrite? (Y/N) ";

TEST(ScanQuestionTest, AnswersOnTheScreen) {
  struct Case {
    const char* Label;
    std::string Keys;
    const char* Echo;  // what follows the question on its line
    bool ACopied;
    bool RestCopied;  // B.TXT and C.TXT
  };
  const Case cases[] = {
      {"y copies", "y", "Y", true, true},
      {"Y copies", "Y", "Y", true, true},
      {"n declines", "n", "N", false, true},
      {"Ctrl-C declines", "\x03", "\u2665", false, true},
      {"F1 answers ';'", keys::FKey(1), ";", false, true},
      {"Esc ends the run", "\x1b", "Esc - program terminated.", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Tree tree;
    PtySession s(tree.Run({}));
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    s.Type(c.Keys);
    ExpectExit0(s);
    const std::string screen = s.ScreenText();
    EXPECT_NE(screen.find(std::string(Question) + c.Echo + "\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT") != std::string::npos, c.ACopied)
        << screen;
    EXPECT_EQ(tree.Dst("a.txt"), c.ACopied ? "new a.txt" : "old a.txt");
    EXPECT_EQ(tree.Dst("b.txt"), c.RestCopied ? "new b.txt" : "(missing)");
    EXPECT_EQ(tree.Dst("c.txt"), c.RestCopied ? "new c.txt" : "(missing)");
    if (c.ACopied) {
      EXPECT_EQ(MTime(tree.Dir / "dst/a.txt"), T);
    }
    ExpectTerminalRestored(s);
  }
}

// Keys typed together with the answer wait for the poll before the next
// file: Esc and Ctrl-C end the run there, other keys are swallowed.
TEST(ScanInterruptTest, KeysTypedAheadOfTheNextFile) {
  struct Case {
    const char* Label;
    const char* Keys;
    bool Interrupted;
  };
  const Case cases[] = {
      {"Esc", "n\x1b", true},
      {"Ctrl-C", "n\x03", true},
      {"another key", "nx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Tree tree;
    PtySession s(tree.Run({}));
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    s.Type(c.Keys);
    ExpectExit0(s);
    const std::string screen = s.ScreenText();
    EXPECT_EQ(screen.find("Copy interrupted by user.") != std::string::npos, c.Interrupted)
        << screen;
    EXPECT_EQ(tree.Dst("a.txt"), "old a.txt");
    EXPECT_EQ(tree.Dst("b.txt"), c.Interrupted ? "(missing)" : "new b.txt");
    EXPECT_EQ(tree.Dst("c.txt"), c.Interrupted ? "(missing)" : "new c.txt");
    ExpectTerminalRestored(s);
  }
}

// Up-to-date files leave no trace once something else is written over their
// status; a status that nothing follows is erased when the run ends.
TEST(ScanSkipStatusTest, OnTheScreen) {
  Tree tree(false);
  SetMTime(tree.Dir.WriteFile("dst/a.txt", "same a"), T);
  SetMTime(tree.Dir.WriteFile("dst/c.txt", "same c"), T);
  PtySession s(tree.Run({}));
  ExpectExit0(s);
  const std::string screen = s.ScreenText();
  // A.TXT's status was overwritten by B.TXT's copied line, C.TXT's erased
  // at the end, where the cursor stays for the shell.
  EXPECT_EQ(screen.find("skipping"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  C:\\SRC\\B.TXT ==> C:\\DST\\B.TXT\n"), std::string::npos) << screen;
  const CursorPos cursor = s.Cursor();
  EXPECT_EQ(cursor.Column, 1);
  EXPECT_EQ(s.Row(cursor.Row), "");
  EXPECT_EQ(s.Row(cursor.Row - 1), "  C:\\SRC\\B.TXT ==> C:\\DST\\B.TXT");
  EXPECT_EQ(tree.Dst("a.txt"), "same a");
  EXPECT_EQ(tree.Dst("b.txt"), "new b.txt");
}

TEST(ScanQuietTest, OnlyTheQuestionAndFailuresShow) {
  Tree tree;
  SetMTime(tree.Dir.WriteFile("dst/c.txt", "same c"), T);
  SetMTime(tree.Dir.MakeDir("dst/b.txt"), T - 10);  // copying onto a directory fails
  PtySession s(tree.Run({"/Q"}));
  ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
  s.Type("y");
  ASSERT_TRUE(s.WaitForText("File C:\\DST\\B.TXT exists, Overwrite? (Y/N)"));
  s.Type("y");
  // The failed copy makes the run's exit status say so.
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited);
  EXPECT_EQ(status->Code, 23);
  const std::string screen = s.ScreenText();
  EXPECT_EQ(screen.find("ZELTRA"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("==>"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("skipping"), std::string::npos) << screen;
  EXPECT_NE(
      screen.find(std::string(Question) + "Y\n"
                                          "File C:\\DST\\B.TXT exists, Overwrite? (Y/N) Y\n"
                                          "Error (251) on file C:\\SRC\\B.TXT, copy aborted."),
      std::string::npos)
      << screen;
  EXPECT_EQ(tree.Dst("a.txt"), "new a.txt");
  ExpectTerminalRestored(s);
}

// A termination signal that comes during a copy ends the program, and the
// target is never left half written with a fresh date, which would make it
// look newer than its source to every later run.
TEST(ScanSignalTest, TermDuringACopyLeavesNoTargetLookingUpToDate) {
  TempDir dir;
  const fs::path src = dir / "src/big.dat";
  const off_t size = off_t{1} << 30;
  if (!dir.HasFreeSpace(2ull << 30)) GTEST_SKIP() << "needs 2 GiB free";
  {
    dir.WriteFile("src/big.dat", "head of the file");
    ASSERT_EQ(truncate(src.c_str(), size - 4), 0);
    FILE* f = std::fopen(src.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("tail", f);
    std::fclose(f);
  }
  SetMTime(src, T);
  dir.MakeDir("dst");
  const fs::path dst = dir / "dst/big.dat";

  LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir.Path(), {"C:\\SRC", "C:\\DST"});
  PtySession s(o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!WritesInto(s.Pid(), dir / "dst") && std::chrono::steady_clock::now() < deadline &&
         !s.HasExited()) {
    std::this_thread::yield();
  }
  s.SendSignal(SIGTERM);
  const auto status = s.WaitForExit(std::chrono::milliseconds(60000));
  ASSERT_TRUE(status.has_value());
  ExpectTerminalRestored(s);

  // Whatever is at the destination is either complete, dated like the
  // source, or older than the source.
  if (fs::exists(dst)) {
    if (MTime(dst) >= MTime(src)) {
      EXPECT_EQ(fs::file_size(dst), static_cast<uintmax_t>(size));
      FILE* f = std::fopen(dst.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char tail[5] = {};
      std::fseek(f, -4, SEEK_END);
      EXPECT_EQ(std::fread(tail, 1, 4, f), 4u);
      std::fclose(f);
      EXPECT_STREQ(tail, "tail");
    }
  }
}

}  // namespace
}  // namespace zeltra::testing
