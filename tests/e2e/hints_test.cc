// The hints of the real program for the first commands people type: each
// one is run as printed, in a shell, and must do what was meant.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_times.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

// The text after Marker on the last line of Text that holds it.
std::string After(const std::string& text, const std::string& marker) {
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return {};
  const size_t from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

// A working directory holding home/alice (a.txt, sub/b.txt) and usb, run
// without ZELTRA_DRIVES: C: is the working directory.
struct Desk {
  TempDir Dir;
  Desk() {
    Dir.WriteFile("home/alice/a.txt", "a");
    Dir.WriteFile("home/alice/sub/b.txt", "b");
    Dir.MakeDir("usb");
  }
  LaunchOptions Zeltra(std::vector<std::string> args, std::string drives = "") const {
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = std::move(args);
    o.WorkingDir = Dir.Path();
    o.Env = {{"ZELTRA_DRIVES", drives}, {"HOME", (Dir / "home/alice").string()}};
    return o;
  }
  // A command as a person pastes it into a shell here.
  PlainRun Paste(const std::string& command, std::string drives = "") const {
    LaunchOptions o = Zeltra({"-c", command}, std::move(drives));
    o.Program = "/bin/sh";
    o.Env.push_back({"PATH", fs::path(ZELTRA_BINARY).parent_path().string() + ":/usr/bin:/bin"});
    return RunWithoutTerminal(o);
  }
  bool Copied() const { return fs::exists(Dir / "usb/a.txt") && fs::exists(Dir / "usb/sub/b.txt"); }
};

TEST(Hints, TheCommandForLinuxPathsAndLongOptionsWorksAsPrinted) {
  const std::string marker = "for example: ";
  const struct {
    const char* Label;
    std::string Typed;  // as typed at the shell
  } cases[] = {
      {"relative paths", "zeltra home/alice usb /S"},
      {"the home directory and a DOS path", "zeltra ~ usb /S"},
      {"absolute paths", "zeltra \"$PWD/home/alice\" \"$PWD/usb\" /S"},
      {"an option of cp", "zeltra --recursive home/alice usb"},
      {"options of rsync beside DOS switches", "zeltra --recursive --force home/alice usb /Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    Desk desk;
    const PlainRun typed = desk.Paste(c.Typed);
    EXPECT_EQ(typed.Status.Code, 1) << typed.Stdout << typed.Stderr;
    const std::string command = After(typed.Stderr, marker);
    ASSERT_NE(command, "") << typed.Stderr;
    EXPECT_FALSE(desk.Copied());
    const PlainRun pasted = desk.Paste(command);
    EXPECT_EQ(pasted.Status.Code, 0) << command << "\n" << pasted.Stdout << pasted.Stderr;
    EXPECT_TRUE(desk.Copied()) << command;
  }
}

TEST(Hints, ADryRunBecomesAListing) {
  Desk desk;
  const PlainRun typed = desk.Paste("zeltra --dry-run 'C:\\home\\alice' 'C:\\usb' /S");
  EXPECT_EQ(typed.Status.Code, 1);
  EXPECT_NE(typed.Stderr.find("zeltra: --dry-run is no switch here: /R lists what would be copied"),
            std::string::npos)
      << typed.Stderr;
  const std::string command = After(typed.Stderr, "with DOS switches: ");
  ASSERT_NE(command, "") << typed.Stderr;
  const PlainRun pasted = desk.Paste(command);
  EXPECT_EQ(pasted.Status.Code, 0) << pasted.Stderr;
  EXPECT_NE(pasted.Stdout.find("Report Only:   C:\\HOME\\ALICE\\A.TXT ==> C:\\USB\\A.TXT"),
            std::string::npos)
      << pasted.Stdout;
  EXPECT_FALSE(fs::exists(desk.Dir / "usb/a.txt"));
}

TEST(Hints, MinusHPointsToTheHelp) {
  Desk desk;
  const PlainRun typed = desk.Paste("zeltra -h");
  EXPECT_EQ(typed.Status.Code, 1);
  EXPECT_EQ(typed.Stdout, "Switch h not expected.\n");
  const std::string line = After(typed.Stderr, "zeltra: -h is no switch here: ");
  ASSERT_NE(line, "") << typed.Stderr;
  const std::string command = line.substr(0, line.find(" shows"));
  EXPECT_EQ(command, "zeltra --help");
  const PlainRun help = desk.Paste(command);
  EXPECT_EQ(help.Status.Code, 0);
  EXPECT_NE(help.Stdout.find("Usage: zeltra"), std::string::npos);
}

// Unquoted, C:\ D:\ /S reaches the program as one argument "C: D: /S".
TEST(Hints, BackslashesTheShellTookAskForQuotes) {
  Desk desk;
  const std::string drives =
      "C=" + (desk.Dir / "home/alice").string() + ";D=" + (desk.Dir / "usb").string();
  const PlainRun typed = desk.Paste("zeltra C:\\ D:\\ /S", drives);
  EXPECT_NE(typed.Status.Code, 0);
  EXPECT_FALSE(desk.Copied());
  EXPECT_NE(typed.Stderr.find("looks like a DOS path whose backslashes the shell took"),
            std::string::npos)
      << typed.Stderr;
  const std::string command = After(typed.Stderr, "for example: ");
  EXPECT_EQ(command, "zeltra 'C:\\' 'D:\\' /S");
  const PlainRun pasted = desk.Paste(command, drives);
  EXPECT_EQ(pasted.Status.Code, 0) << pasted.Stderr;
  EXPECT_TRUE(desk.Copied());
}

TEST(Hints, AMissingDestinationSaysHowToMakeIt) {
  // The argument's own spelling, accents and blanks included: DOS makes no
  // name with a blank, but one that is there is reached by its long name.
  for (const std::string name : {"Caf\xc3\xa9", "New 2026"}) {
    SCOPED_TRACE(name);
    Desk desk;
    const std::vector<std::string> good = {"/S", "C:\\home\\alice", "C:\\Backup\\" + name};
    const PlainRun first = RunWithoutTerminal(desk.Zeltra(good));
    EXPECT_EQ(first.Status.Code, 99);
    const std::string line = After(first.Stderr, "zeltra: make it first, for example: ");
    EXPECT_EQ(line, "mkdir -p '" + (desk.Dir / "Backup" / name).string() + "'") << first.Stderr;
    EXPECT_EQ(desk.Paste(line).Status.Code, 0);
    const PlainRun again = RunWithoutTerminal(desk.Zeltra(good));
    EXPECT_EQ(again.Status.Code, 0) << again.Stderr;
    EXPECT_EQ(TempDir::ReadFile(desk.Dir / "Backup" / name / "sub/b.txt"), "b");
  }
}

TEST(Hints, ASourceThatMatchesNothingSaysHowItWasTaken) {
  Desk desk;
  const struct {
    std::vector<std::string> Args;
    std::string Line;  // "" for none
  } cases[] = {
      {{"/S", "C:\\home\\alcie", "C:\\usb"},
       "zeltra: C:\\home\\alcie names no directory, so it was taken as the file pattern ALCIE.* "
       "in C:\\HOME\\ and in every directory below it; no file there matches it\n"},
      {{"C:\\home\\alice\\b", "C:\\usb"},
       "zeltra: C:\\home\\alice\\b names no directory, so it was taken as the file pattern B.* "
       "in C:\\HOME\\ALICE\\; no file there matches it\n"},
      // A file found, also one found only below with /S, a pattern and a
      // directory say nothing.
      {{"C:\\home\\alice\\a", "C:\\usb"}, ""},
      {{"/S", "/R", "C:\\home\\alice\\b.txt", "C:\\usb"}, ""},
      {{"C:\\home\\alice\\*.DOC", "C:\\usb"}, ""},
      {{"C:\\home\\alice", "C:\\usb"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const PlainRun r = RunWithoutTerminal(desk.Zeltra(c.Args));
    EXPECT_EQ(r.Status.Code, 0);
    if (c.Line.empty()) {
      EXPECT_EQ(r.Stderr.find("names no directory"), std::string::npos) << r.Stderr;
    } else {
      EXPECT_NE(r.Stderr.find(c.Line), std::string::npos) << r.Stderr;
    }
  }
}

// A Java tree deeper than DOS paths reach: the reason names the limit, and
// the mapping it prints, pasted, copies what was skipped.
TEST(Hints, APathTooLongIsReachedByTheMappingPrinted) {
  Desk desk;
  const std::string deep = "home/alice/src/main/java/com/example/service/internal/impl/deeper";
  desk.Dir.WriteFile(deep + "/Widget.java", "class Widget {}");
  const PlainRun first =
      RunWithoutTerminal(desk.Zeltra({"/S", "/Q", "C:\\home\\alice", "C:\\usb"}));
  EXPECT_EQ(first.Status.Code, 23);
  EXPECT_NE(first.Stdout.find("Path too long, skipped: C:\\HOME\\ALICE\\SRC\\MAIN\\JAVA\\"),
            std::string::npos)
      << first.Stdout;
  EXPECT_NE(first.Stderr.find(": DOS paths hold at most 79 characters; drives mapped deeper reach "
                              "it, for example: "),
            std::string::npos)
      << first.Stderr;
  const std::string command = After(first.Stderr, "for example: ");
  ASSERT_NE(command, "") << first.Stderr;
  const PlainRun pasted = desk.Paste(command);
  EXPECT_EQ(pasted.Status.Code, 0) << command << "\n" << pasted.Stdout << pasted.Stderr;
  EXPECT_EQ(TempDir::ReadFile(desk.Dir / ("usb" + deep.substr(10) + "/Widget.java")),
            "class Widget {}");
}

// A listing makes none of the destination's directories, so no mapping can
// be printed for it: the reason still says how the directory is reached.
TEST(Hints, APathTooLongInAListingSaysWhichDirectoryToMap) {
  Desk desk;
  const std::string deep = "home/alice/src/main/java/com/example/service/internal/impl/deeper";
  desk.Dir.WriteFile(deep + "/Widget.java", "class Widget {}");
  const PlainRun r =
      RunWithoutTerminal(desk.Zeltra({"/S", "/R", "/Q", "C:\\home\\alice", "C:\\usb"}));
  EXPECT_EQ(r.Status.Code, 23);
  EXPECT_NE(
      r.Stderr.find(": DOS paths hold at most 79 characters; drives mapped deeper reach "
                    "it: in ZELTRA_DRIVES one letter for '" +
                    fs::path(desk.Dir.Path()).string() + "/home/alice/src/main/java/com/example/"),
      std::string::npos)
      << r.Stderr;
  EXPECT_NE(r.Stderr.find("' and one for the directory its copy goes to\n"), std::string::npos)
      << r.Stderr;
  EXPECT_FALSE(fs::exists(desk.Dir / "usb/src"));
}

// A stick too small for the new copy beside the old one: the old file stays,
// and the line says how much room the replacement needs.
TEST(Hints, AReplacementWithoutRoomSaysHowMuchItNeeds) {
  Desk desk;
  const fs::path stick = desk.Dir / "stick";
  fs::create_directories(stick);
  if (mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path At;
    ~Unmount() { umount2(At.c_str(), MNT_DETACH); }
  } unmount{stick};
  const std::string old(40 * 1024, 'o');
  const std::string fresh(40 * 1024, 'n');
  SetMTime(desk.Dir.WriteFile("stick/big.dat", old), 1'700'000'000);
  SetMTime(desk.Dir.WriteFile("home/alice/big.dat", fresh), 1'700'003'600);
  const PlainRun r = RunWithoutTerminal(desk.Zeltra({"/O", "C:\\home\\alice", "C:\\stick"}));
  EXPECT_EQ(r.Status.Code, 23);
  // Refused before the copy (247), or found full during it (242), as the
  // free space the host reports decides.
  EXPECT_TRUE(r.Stdout.find("Error (247) on file C:\\HOME\\ALICE\\BIG.DAT") != std::string::npos ||
              r.Stdout.find("Error (242) on file C:\\HOME\\ALICE\\BIG.DAT") != std::string::npos)
      << r.Stdout;
  EXPECT_NE(r.Stderr.find("zeltra: C:\\STICK\\BIG.DAT: a replacement is written whole beside "
                          "the old file, which keeps its name and its room until then, so the "
                          "disk needs room for all 40,960 bytes of the new copy ("),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(TempDir::ReadFile(stick / "big.dat"), old);
}

}  // namespace
}  // namespace zeltra::testing
