// The Linux options and the Linux paths among the program's arguments.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/cp437.h"
#include "cmdline/command_line.h"

namespace zeltra {
namespace {

TEST(HostArgs, HelpAndVersionWhereverTheyStandTheFirstCounts) {
  const struct {
    std::vector<std::string> Args;
    HostRequest Want;
  } cases[] = {
      {{}, HostRequest::None},
      {{"--help"}, HostRequest::Help},
      {{"--version"}, HostRequest::Version},
      {{"C:\\SRC", "--help", "D:\\"}, HostRequest::Help},
      {{"--version", "--help"}, HostRequest::Version},
      // Only the exact words: anything else stays DOS switches.
      {{"-help"}, HostRequest::None},
      {{"--HELP"}, HostRequest::None},
      {{"--help=x"}, HostRequest::None},
      {{"/?"}, HostRequest::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    EXPECT_EQ(FindHostRequest(c.Args), c.Want);
  }
}

TEST(HostArgs, PlainlyLinuxPathsOnly) {
  const std::set<std::string> directories = {"/srv", "/tmp"};
  const auto isDir = [&](const std::string& p) { return directories.count(p) > 0; };
  const struct {
    std::vector<std::string> Args;
    std::vector<std::string> Want;
  } cases[] = {
      {{"/home/me/src", "/srv/dst"}, {"/home/me/src", "/srv/dst"}},
      {{"/srv", "C:\\DST"}, {"/srv"}},
      {{"/tmp/"}, {"/tmp/"}},
      // Switches stay switches: no second slash and no such directory.
      {{"/S", "/O", "/so", "C:\\SRC", "D:\\"}, {}},
      {{"/S/O"}, {"/S/O"}},
      {{"-S", "/", "C:/MASTER"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    EXPECT_EQ(LinuxPathArguments(c.Args, isDir), c.Want);
  }
}

TEST(HostArgs, TheHintMapsEachPathToADriveInItsExample) {
  EXPECT_EQ(DrivesHint({}), "");
  const std::string one = DrivesHint({"/home/me/src"});
  EXPECT_NE(one.find("ZELTRA_DRIVES='C=/home/me/src' zeltra 'C:\\'"), std::string::npos) << one;
  const std::string two = DrivesHint({"/home/me/src", "/srv/dst"});
  EXPECT_NE(two.find("ZELTRA_DRIVES='C=/home/me/src;D=/srv/dst' zeltra 'C:\\' 'D:\\'"),
            std::string::npos)
      << two;
  // A quote in the path stays one for the shell.
  const std::string quoted = DrivesHint({"/srv/it's"});
  EXPECT_NE(quoted.find("ZELTRA_DRIVES='C=/srv/it'\\''s'"), std::string::npos) << quoted;
  EXPECT_EQ(one.find('\n'), std::string::npos);
  // A control character of a path is shown, not written raw.
  const std::string controls = DrivesHint({"/srv/a\rb\nc"});
  EXPECT_NE(controls.find("'/srv/a^Mb^Jc'"), std::string::npos) << controls;
  EXPECT_FALSE(HasControls(controls)) << controls;
}

}  // namespace
}  // namespace zeltra
