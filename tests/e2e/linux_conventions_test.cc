// The Linux conventions of the real program: --help and --version answer at
// once and end with 0, /? stays the DOS help pages, and a Linux path on the
// command line gets its usual message followed by how to map it to a drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

LaunchOptions Zeltra(const TempDir& dir, std::vector<std::string> args) {
  return RunOnDriveC(ZELTRA_BINARY, dir.Path(), std::move(args));
}

TEST(LinuxConventions, HelpAndVersionOnStandardOutputWithStatusZero) {
  TempDir dir;
  const struct {
    std::vector<std::string> Args;
    std::vector<std::string> Has;
  } cases[] = {
      {{"--help"},
       {"Usage: zeltra [source ...] destination", "/Q", "/O", "/N", "/U", "/R", "/K", "/S",
        "ZELTRA_DRIVES='C=ro:/srv/master;F=/opt/apps'", "Exit status:", "  23 ", "  99 ",
        "man zeltra"}},
      {{"C:\\SRC", "--help"}, {"Usage: zeltra"}},
      {{"--version"}, {"zeltra 2.03\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    // A malformed drive list does not stand in the way of either.
    LaunchOptions o = Zeltra(dir, c.Args);
    o.Env = {{"ZELTRA_DRIVES", "nonsense"}};
    const PlainRun r = RunWithoutTerminal(o);
    EXPECT_TRUE(r.Status.Exited);
    EXPECT_EQ(r.Status.Code, 0);
    EXPECT_EQ(r.Stderr, "");
    for (const std::string& text : c.Has) EXPECT_NE(r.Stdout.find(text), std::string::npos) << text;
  }
  const PlainRun version = RunWithoutTerminal(Zeltra(dir, {"--version"}));
  EXPECT_EQ(version.Stdout, "zeltra 2.03\n");
}

// The example of --help, run as printed with its two directories made
// somewhere of the test's own, brings the destination up to date and leaves
// the read-only source alone.
TEST(LinuxConventions, TheHelpExampleWorksAsPrinted) {
  TempDir dir;
  const PlainRun help = RunWithoutTerminal(Zeltra(dir, {"--help"}));
  std::string example;
  for (size_t at = 0; at < help.Stdout.size();) {
    const size_t end = help.Stdout.find('\n', at);
    const std::string line = help.Stdout.substr(at, end - at);
    if (line.find("ZELTRA_DRIVES=") != std::string::npos &&
        line.find("zeltra ") != std::string::npos)
      example = line;
    at = end == std::string::npos ? help.Stdout.size() : end + 1;
  }
  ASSERT_NE(example, "") << help.Stdout;
  for (const char* host : {"/srv/master", "/opt/apps"}) {
    const size_t at = example.find(host);
    ASSERT_NE(at, std::string::npos) << example;
    example.replace(at, std::string(host).size(), (dir / (host + 1)).string());
  }
  dir.WriteFile("srv/master/readme.txt", "new");
  dir.WriteFile("srv/master/sub/tool.exe", "tool");
  dir.MakeDir("opt/apps");
  LaunchOptions o = Zeltra(dir, {"-c", example});
  o.Program = "/bin/sh";
  o.Env = {
      {"PATH", std::filesystem::path(ZELTRA_BINARY).parent_path().string() + ":/usr/bin:/bin"}};
  const PlainRun r = RunWithoutTerminal(o);
  EXPECT_EQ(r.Status.Code, 0) << example << "\n" << r.Stdout << r.Stderr;
  EXPECT_EQ(TempDir::ReadFile(dir / "opt/apps/readme.txt"), "new");
  EXPECT_EQ(TempDir::ReadFile(dir / "opt/apps/sub/tool.exe"), "tool");
  EXPECT_EQ(TempDir::ReadFile(dir / "srv/master/readme.txt"), "new");
}

// On a terminal --help needs no key: no pause, no banner, the terminal left
// as it was.
TEST(LinuxConventions, HelpOnATerminalRunsStraightThrough) {
  TempDir dir;
  PtySession s(Zeltra(dir, {"--help"}));
  const auto st = s.WaitForExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 0);
  EXPECT_NE(s.Transcript().find("The manual: man zeltra"), std::string::npos);
  EXPECT_EQ(s.Transcript().find("Press any key"), std::string::npos);
  EXPECT_EQ(s.Transcript().find("ZELTRA v2.03"), std::string::npos);
}

TEST(LinuxConventions, SlashQuestionMarkStaysTheHelpPages) {
  TempDir dir;
  const PlainRun r = RunWithoutTerminal(Zeltra(dir, {"/?"}));
  EXPECT_EQ(r.Status.Code, 1);
  EXPECT_NE(r.Stdout.find("TERMS OF USE AND DISTRIBUTION"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("Usage: zeltra"), std::string::npos);
}

TEST(LinuxConventions, ALinuxPathGetsItsMessageThenTheDrivesHint) {
  TempDir dir;
  dir.MakeDir("DST");
  const std::string hintStart = "zeltra: '";
  const struct {
    std::vector<std::string> Args;
    std::string Stdout;  // the message of the command line, as ever
    std::string Hint;    // "" for no hint at all
  } cases[] = {
      {{"/home/me/src", "/srv/dst"},
       "Switch c not expected.\n",
       "ZELTRA_DRIVES='C=/home/me/src;D=/srv/dst' zeltra 'C:\\' 'D:\\'"},
      // A host directory, though it holds no second slash; the DOS path
      // keeps its drive.
      {{"C:\\SRC", "/tmp"},
       "Switch m not expected.\n",
       "ZELTRA_DRIVES='C=" + dir.Path().string() + ";D=/tmp' zeltra 'C:\\SRC' 'D:\\'"},
      // Ambiguous options are the first message such a path can get.
      {{"/home/nobody", "DST"},
       "You have selected ambiguous options: \n * New files only is on \n"
       " * Overwrite without confirmation is on \n\nEliminate one of the options and try "
       "again.\n",
       "ZELTRA_DRIVES='C=" + dir.Path().string() + ";D=/home/nobody' zeltra 'D:\\' DST"},
      // Switches are switches.
      {{"/X", "DST"}, "Switch X not expected.\n", ""},
      {{"/Q", "DST"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const PlainRun r = RunWithoutTerminal(Zeltra(dir, c.Args));
    EXPECT_EQ(r.Stdout, c.Stdout);
    if (c.Hint.empty()) {
      EXPECT_EQ(r.Stderr.find(hintStart), std::string::npos) << r.Stderr;
      continue;
    }
    EXPECT_EQ(r.Status.Code, 1);
    const size_t at = r.Stderr.find(hintStart);
    ASSERT_NE(at, std::string::npos) << r.Stderr;
    const std::string line = r.Stderr.substr(at);
    EXPECT_NE(line.find(c.Hint), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
  }
}

}  // namespace
}  // namespace zeltra::testing
