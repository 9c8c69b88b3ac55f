// The run options read from the switches, and the splitting of a source
// specification into its directory and pattern.
#include <gtest/gtest.h>

#include <string>

#include "driver/run.h"

namespace zeltra {
namespace {

TEST(ReadRunOptions, SwitchesInEitherCase) {
  const struct {
    std::string Tail;
    // The values are positional, in the order in which the checks below read them, so a member
    // added to or moved within RunOptions shifts every row. /K raises CopyFlags from 2 to 6, and
    // giving it twice still yields 6.
    RunOptions Want;
  } cases[] = {
      {"a", {false, false, false, false, false, false, false, 2}},
      {"/Q /O /N /U /R /S", {true, true, true, true, true, true, false, 2}},
      {"/q/o/n/u/r/s", {true, true, true, true, true, true, false, 2}},
      {"/K", {false, false, false, false, false, false, false, 6}},
      {"/k /K", {false, false, false, false, false, false, false, 6}},
      {"/?", {false, false, false, false, false, false, true, 2}},
      {"", {false, false, false, false, false, false, true, 2}},
      // Blanks only are not an empty tail.
      {"   ", {false, false, false, false, false, false, false, 2}},
      {"/u/O x y", {false, true, false, true, false, false, false, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tail [" + c.Tail + "]");
    // A new line for each row keeps the switches of one tail out of the next.
    CommandLine line;
    ASSERT_EQ(ParseCommandTail(line, c.Tail).Fault, TokenizeFault::None);
    const RunOptions o = ReadRunOptions(line);
    EXPECT_EQ(o.Quiet, c.Want.Quiet);
    EXPECT_EQ(o.Overwrite, c.Want.Overwrite);
    EXPECT_EQ(o.NewOnly, c.Want.NewOnly);
    EXPECT_EQ(o.UpdateOnly, c.Want.UpdateOnly);
    EXPECT_EQ(o.ReportOnly, c.Want.ReportOnly);
    EXPECT_EQ(o.Subdirectories, c.Want.Subdirectories);
    EXPECT_EQ(o.ShowHelp, c.Want.ShowHelp);
    EXPECT_EQ(o.CopyFlags, c.Want.CopyFlags);
  }
}

TEST(ReadRunOptions, AsksForExactlyTheSevenOptionLetters) {
  CommandLine line;
  ASSERT_EQ(ParseCommandTail(line, "/qonusrk /QONUSRK /? /x /Y").Fault, TokenizeFault::None);
  // Called for its side effect: asking for a switch marks it as expected, and the check below
  // finds what nobody asked for.
  ReadRunOptions(line);
  // /x comes first in the tail, yet Y is reported first, and the letter keeps the case in which it
  // was typed.
  EXPECT_EQ(FirstUnexpectedSwitch(line), 'Y');
  // Asking for Y takes it off the unexpected ones, which leaves x.
  IsSwitch(line, 'Y', true);
  EXPECT_EQ(FirstUnexpectedSwitch(line), 'x');
}

// The name keeps at most eight characters and the extension three after its dot, so
// "LONGFILENAME.TEXT" becomes "LONGFILE.TEX". The directory ends after the last backslash, or
// after the colon in "C:NAME.EXT", and keeps that character.
TEST(SplitSourceSpec, NameAndExtensionAreCutEachOnItsOwn) {
  // 74 characters in all, and the last row expects them back whole.
  const std::string longDir = "C:\\" + std::string(70, 'D') + "\\";
  const struct {
    std::string Spec;
    std::string Dir;
    std::string Pattern;
  } cases[] = {
      {"C:\\SRC\\*.TXT", "C:\\SRC\\", "*.TXT"},
      {"C:\\SRC\\LONGFILENAME.TEXT", "C:\\SRC\\", "LONGFILE.TEX"},
      {"C:\\SRC\\A.B.C", "C:\\SRC\\", "A.B.C"},
      {"C:\\*.*", "C:\\", "*.*"},
      {"C:\\SRC\\*.", "C:\\SRC\\", "*."},
      {"C:\\SRC\\.TXT", "C:\\SRC\\", ".TXT"},
      {"C:\\SRC\\NAME", "C:\\SRC\\", "NAME"},
      {"C:NAME.EXT", "C:", "NAME.EXT"},
      {"NAME.EXT", "", "NAME.EXT"},
      {"C:\\SRC\\", "C:\\SRC\\", ""},
      {"", "", ""},
      // The directory is never cut: the run refuses one that does not fit.
      {longDir + "F.X", longDir, "F.X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("spec [" + c.Spec + "]");
    const SourceParts parts = SplitSourceSpec(c.Spec);
    EXPECT_EQ(parts.SourceDir, c.Dir);
    EXPECT_EQ(parts.Pattern, c.Pattern);
  }
}

}  // namespace
}  // namespace zeltra
