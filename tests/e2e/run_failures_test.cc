// Every way the run ends, on the real program without a terminal: what
// reaches standard output, what reaches the screen (standard error without a
// terminal), and the exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::LaunchOptions;
using testing::PlainRun;
using testing::RunWithoutTerminal;

const std::string BannerLine = "ZELTRA v2.03 Copyright (C) 2026, The ZELTRA developers";

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Drive C: is a temporary directory holding SRC (with one file) and DST; drive
// A: names a directory that does not exist, like a drive without a disk.
class RunEnds : public ::testing::Test {
 protected:
  void SetUp() override { MakeTree(); }

  // A fresh tree, so that no case sees what an earlier one copied.
  void MakeTree() {
    std::filesystem::remove_all(dir / "c");
    c = dir.MakeDir("c");
    dir.WriteFile("c/SRC/NEW.TXT", "new");
    dir.WriteFile("c/SRC2/TWO.TXT", "two");
    dir.WriteFile("c/SRC3/THREE.TXT", "three");
    dir.MakeDir("c/DST");
  }

  PlainRun Run(const std::vector<std::string>& args) {
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = args;
    o.WorkingDir = c;
    o.Env = {{"ZELTRA_DRIVES", "C=" + c.string() + ";A=" + (dir / "nodisk").string()}};
    PlainRun r = RunWithoutTerminal(o);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_TRUE(r.Status.Exited);
    return r;
  }

  testing::TempDir dir;
  std::filesystem::path c;
};

struct EndCase {
  std::vector<std::string> Args;
  int Code;
  std::string Stdout;
  bool Banner;
};

// The ends of a run, and the line on standard error that follows a path
// message (none after the others).
struct PathEndCase {
  std::vector<std::string> Args;
  int Code;
  std::string Stdout;
  bool Banner;
  std::string Reason;
  // What follows the reason: how to make a destination that is not there,
  // the summary that ends a run which handled a source and either lists
  // its files or failed.
  std::string After = "";
};

TEST_F(RunEnds, MessagesAndExitCodesInTheOrderOfTheChecks) {
  const std::string ambiguous = "You have selected ambiguous options: ";
  const std::string newOnly = " * New files only is on ";
  const std::string update = " * Update old files only is on ";
  const std::string overwrite = " * Overwrite without confirmation is on ";
  const std::string eliminate = "Eliminate one of the options and try again.";
  // Without /Q the empty line after the banner comes first.
  const std::string outErr = "\nError in output specification\n";
  const std::string quietOutErr = "Error in output specification\n";
  const std::vector<PathEndCase> cases = {
      {{"/N", "/O"}, 1, Lines({ambiguous, newOnly, overwrite, "", eliminate}), false, ""},
      {{"/n", "/u"}, 1, Lines({ambiguous, newOnly, update, "", eliminate}), false, ""},
      {{"/N", "/U", "/O"},
       1,
       Lines({ambiguous, newOnly, update, overwrite, "", eliminate}),
       false,
       ""},
      // Contradictions come before the help and before unexpected switches.
      {{"/N", "/U", "/?"}, 1, Lines({ambiguous, newOnly, update, "", eliminate}), false, ""},
      {{"/N", "/U", "/X"}, 1, Lines({ambiguous, newOnly, update, "", eliminate}), false, ""},
      {{"/X", "C:\\SRC", "C:\\DST"}, 1, "Switch X not expected.\n", false, ""},
      {{"/b", "/x"}, 1, "Switch b not expected.\n", false, ""},
      {{"/Q", "/X:text"}, 1, "Switch X not expected.\n", false, ""},
      {{"/U", "/O", "C:\\SRC", "C:\\DST"},
       0,
       "\n",
       true,
       "",
       "zeltra: 0 files copied, 1 left as they were, none failed\n"},
      // A single argument is the destination: checked, nothing copied.
      {{"C:\\DST"}, 0, "\n", true, ""},
      {{"c:\\dst\\"}, 0, "\n", true, ""},
      // No argument at all: the destination is the current directory.
      {{"/S"}, 0, "\n", true, ""},
      {{""}, 0, "\n", true, ""},
      {{"C:\\DST\\*.TXT"},
       99,
       outErr,
       true,
       "zeltra: C:\\DST\\*.TXT is a file pattern, not a directory\n"},
      {{"C:\\SRC\\NEW.TXT"},
       99,
       outErr,
       true,
       "zeltra: C:\\SRC\\NEW.TXT is a file, not a directory\n"},
      {{"C:\\A:B"},
       34,
       outErr,
       true,
       "zeltra: C:\\A:B: only one colon is allowed in a DOS path, after the drive letter\n"},
      {{"A+B"}, 241, outErr, true, "zeltra: A+B: the character + is not allowed in a DOS path\n"},
      {{"Q:\\X"},
       3,
       outErr,
       true,
       "zeltra: Q:\\X: drive Q: is not mapped: set ZELTRA_DRIVES, e.g. "
       "ZELTRA_DRIVES='Q=/path/to/dir' (entries separated by ;)\n"},
      {{"A:\\"},
       152,
       outErr,
       true,
       "zeltra: A:\\: drive A: is not ready: the directory ZELTRA_DRIVES maps it to is missing or "
       "not a directory\n"},
      {{"C:\\DST", "A+B", "C:\\DST"},
       241,
       "\nError in input specification\n",
       true,
       "zeltra: A+B: the character + is not allowed in a DOS path\n",
       "zeltra: 0 files copied, 0 left as they were, 1 failed; the first: A+B\n"},
      {{"/Q", "C:\\SRC", "C:\\A:B", "C:\\DST"},
       34,
       "Error in input specification\n",
       false,
       "zeltra: C:\\A:B: only one colon is allowed in a DOS path, after the drive letter\n",
       "zeltra: 1 file copied, 0 left as they were, 1 failed; the first: C:\\A:B\n"},
      {{"/Q", "A:\\"},
       152,
       quietOutErr,
       false,
       "zeltra: A:\\: drive A: is not ready: the directory ZELTRA_DRIVES maps it to is missing or "
       "not a directory\n"},
      {{"/Q", "C:\\DST"}, 0, "", false, ""},
      {{"/Q", "C:\\NOSUCH"},
       99,
       quietOutErr,
       false,
       "zeltra: C:\\NOSUCH is not a directory: there is none of that name\n",
       "zeltra: make it first, for example: mkdir -p '" + (c / "NOSUCH").string() + "'\n"},
      {{"/Q", "C:\\A B"},
       99,
       quietOutErr,
       false,
       "zeltra: C:\\A B is not a directory: there is none of that name, and a DOS name holds no "
       "blank to make one with\n",
       "zeltra: make it first, for example: mkdir -p '" + (c / "A B").string() + "'\n"},
      // Control characters of an argument are shown, never written raw.
      {{"/Q", "C:\\A\r\x1b\tB"},
       99,
       quietOutErr,
       false,
       "zeltra: C:\\A^M^[^IB is not a directory: there is none of that name\n"},
      {{"/Q", "C:\\" + std::string(77, 'D')},
       99,
       quietOutErr,
       false,
       "zeltra: C:\\" + std::string(77, 'D') + ": too long for DOS: C:\\" + std::string(77, 'D') +
           " has 80 characters, at most 79 fit\n"},
      {{"/Q", "C:\\SRC\\NEW.TXT", "Q:\\"},
       3,
       quietOutErr,
       false,
       "zeltra: Q:\\: drive Q: is not mapped: set ZELTRA_DRIVES, e.g. "
       "ZELTRA_DRIVES='Q=/path/to/dir' "
       "(entries separated by ;)\n"},
  };
  for (const PathEndCase& e : cases) {
    SCOPED_TRACE(::testing::PrintToString(e.Args));
    MakeTree();
    const PlainRun r = Run(e.Args);
    EXPECT_EQ(r.Status.Code, e.Code);
    EXPECT_EQ(r.Stdout, e.Stdout);
    // The line after a path message names the argument and what is wrong.
    EXPECT_EQ(r.Stderr,
              (e.Banner ? Lines({BannerLine, std::string(54, '='), ""}) : "") + e.Reason + e.After);
  }
}

// The tokenizer behind the real command line: which words became switches,
// which arguments, and which argument is the destination.
TEST_F(RunEnds, ArgumentsAndSwitchesAsTheLineIsRead) {
  const std::string outErr = "\nError in output specification\n";
  const std::vector<EndCase> cases = {
      {{"-Q-O", "DST"}, 0, "", false},
      {{"/QO", "DST"}, 0, "", false},
      {{"DST/Q"}, 0, "", false},
      {{"/q", "DST"}, 0, "", false},
      {{"/Q", "/Q7", "DST"}, 0, "", false},
      {{"-", "/", "DST"}, 0, "\n", true},
      {{"C:\\SRC/S"}, 0, "\n", true},
      {{"\"DST\""}, 0, "\n", true},
      // Three arguments: SRC, the quoted x and DST.
      {{"SRC\"x\"DST"}, 0, "\n  C:\\SRC\\NEW.TXT ==> C:\\DST\\NEW.TXT\n", true},
      {{"a-b"}, 99, outErr, true},
      {{"A=B"}, 241, outErr, true},
      {{"-ab"}, 1, "Switch a not expected.\n", false},
      {{"/X:abc"}, 1, "Switch X not expected.\n", false},
      {{"/X:", "abc"}, 1, "Switch X not expected.\n", false},
      {{"/R5X", "DST"}, 1, "Switch X not expected.\n", false},
      {{"/X:-5"}, 1, "Switch 5 not expected.\n", false},
  };
  for (const EndCase& e : cases) {
    SCOPED_TRACE(::testing::PrintToString(e.Args));
    MakeTree();
    const PlainRun r = Run(e.Args);
    EXPECT_EQ(r.Status.Code, e.Code);
    EXPECT_EQ(r.Stdout, e.Stdout);
    EXPECT_EQ(r.Stderr.find("ZELTRA v2.03") != std::string::npos, e.Banner);
  }
}

// Switch errors found while the line is read reach the screen, never
// standard output.
TEST_F(RunEnds, CommandLineFaultsGoToTheScreen) {
  std::vector<std::string> many(32, "DST");
  const struct {
    std::vector<std::string> Args;
    std::string Screen;
  } cases[] = {
      {{"/Q!"}, "Error: switch ! is not valid\n"},
      {{"C:\\SRC", "C:\\DST", "/S{"}, "Error: switch { is not valid\n"},
      {{"/N", "/O", "-a~"}, "Error: switch ~ is not valid\n"},
      {many, "Too many arguments: at most 31 are allowed.\n"},
  };
  for (const auto& fault : cases) {
    SCOPED_TRACE(::testing::PrintToString(fault.Args));
    const PlainRun r = Run(fault.Args);
    EXPECT_EQ(r.Status.Code, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, fault.Screen);
  }
  many.pop_back();
  const PlainRun r = Run(many);
  EXPECT_EQ(r.Status.Code, 0);
}

TEST_F(RunEnds, BadSourceEndsTheRunAfterTheEarlierSources) {
  const PlainRun r = Run({"/Q", "/N", "C:\\SRC\\*.TXT", "C:\\A:B", "C:\\SRC3", "C:\\DST"});
  EXPECT_EQ(r.Status.Code, 34);
  EXPECT_EQ(r.Stdout, "Error in input specification\n");
  EXPECT_EQ(testing::TempDir::ReadFile(c / "DST/NEW.TXT"), "new");
  EXPECT_FALSE(std::filesystem::exists(c / "DST/THREE.TXT"));
}

TEST_F(RunEnds, EverySourceGoesIntoTheOneDestination) {
  const PlainRun r = Run({"/N", "C:\\SRC", "SRC2\\*.TXT", "C:\\DST"});
  EXPECT_EQ(r.Status.Code, 0);
  EXPECT_EQ(testing::TempDir::ReadFile(c / "DST/NEW.TXT"), "new");
  EXPECT_EQ(testing::TempDir::ReadFile(c / "DST/TWO.TXT"), "two");
  EXPECT_FALSE(std::filesystem::exists(c / "DST/THREE.TXT"));
}

}  // namespace
}  // namespace zeltra
