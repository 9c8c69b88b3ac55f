// Routing of the text channels: what reaches the screen and what reaches a
// redirected standard output, before and after the routing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "console/console_routing.h"
#include "support/temp_dir.h"
#include "testing/dos_null.h"
#include "testing/fake_terminal.h"

namespace zeltra {
namespace {

// DOS services that only answer the device information of the standard
// handles.
class DeviceOnlyDos : public NullDos {
 public:
  // Device information word by handle. A handle without an entry answers -1, the value the tests
  // use for a failed query.
  std::map<int, int> Info;
  int DeviceInformation(int handle) override {
    auto it = Info.find(handle);
    return it == Info.end() ? -1 : it->second;
  }
};

// Device information words as DOS gives them.
constexpr int ConsoleDevice = 0x80 | 0x02 | 0x01;
constexpr int NulDevice = 0x80 | 0x04;
constexpr int DiskFile = 0x02;  // drive number bits, no character device

// Descriptor 1 sent to a file (or /dev/null) for the life of the object.
class StdoutTo {
 public:
  explicit StdoutTo(const std::string& path) {
    // Flushed before the switch, so that text still in the stdio buffer goes to the old
    // destination and not into the test's file.
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutTo() {
    // Text buffered during the redirection has to leave while descriptor 1 still points at the
    // file. After the dup2 it would land in the real output and be missing from the file.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// A started console over fake devices. The members io is built from are declared before it,
// because members are initialised in the order of their declaration. The routing itself is left to
// the tests, so that they can write both before and after it.
struct RoutingFixture {
  explicit RoutingFixture(int stdoutInfo, int stdinInfo = ConsoleDevice, bool terminal = true)
      : term(40, 8, terminal) {
    dos.Info[0] = stdinInfo;
    dos.Info[1] = stdoutInfo;
    dos.Info[2] = ConsoleDevice;
    term.AnswerCursorRequest(1, 1);
    ScreenKitStartup(kit, term);
    ConsoleRoutingStartup(io);
  }
  // Text of one screen row, counted from 1: for row 3 the loop passes two line ends. On a last row
  // without a line end the search gives npos, and the count then takes the rest of the text. The
  // row must exist on the screen.
  std::string Row(int row) const {
    std::string text = ScreenText(kit);
    size_t start = 0;
    for (int i = 1; i < row; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  }
  DeviceOnlyDos dos;
  FakeTerminal term;
  Kit kit;
  Console con;
  Io io{dos, kit, con};
};

// Bit 0x80 and at least one of 0x01 and 0x02 are needed. The failed query is a case of its own: -1
// has all bits set, so a mask test alone would take it for a console.
TEST(ConsoleHandle, OnlyConsoleCharacterDevicesCount) {
  struct Case {
    int Info;
    bool Console;
  };
  for (const Case& c : std::vector<Case>{{ConsoleDevice, true},
                                         {0x80 | 0x01, true},
                                         {0x80 | 0x02, true},
                                         {NulDevice, false},
                                         {0x80 | 0x40, false},  // a printer or serial port
                                         {0x80, false},
                                         {DiskFile, false},
                                         {0x03, false},  // console bits without the device bit
                                         {-1, false}}) {
    DeviceOnlyDos dos;
    dos.Info[1] = c.Info;
    EXPECT_EQ(IsConsoleHandle(dos, 1), c.Console) << c.Info;
  }
  DeviceOnlyDos none;  // the query fails: counts as redirected
  EXPECT_FALSE(IsConsoleHandle(none, 1));
}

TEST(ConsoleRouting, StandardOutputFollowsRedirectionOnlyAfterTheRouting) {
  testing::TempDir dir;
  struct Case {
    const char* Name;
    int Info;
    std::string Target;  // empty: the terminal
  };
  const std::vector<Case> cases = {
      {"terminal", ConsoleDevice, ""},
      {"file", DiskFile, (dir / "out.txt").string()},
      {"null device", NulDevice, "/dev/null"},
  };
  for (const Case& c : cases) {
    // In the terminal case descriptor 1 is sent to a file too. That file must stay empty, which
    // shows that text for the screen does not leak into the process's own output.
    const std::string target = c.Target.empty() ? (dir / "unused.txt").string() : c.Target;
    std::string fileText;
    RoutingFixture f(c.Info);
    {
      StdoutTo redirect(target);
      // The redirection is known from the startup on, although the text written next still goes to
      // the screen.
      EXPECT_EQ(f.con.OutputRedirected, !c.Target.empty()) << c.Name;
      // Before the routing everything reaches the screen.
      WriteStdout(f.io, "Error: switch ");
      WriteStdout(f.io, "X");
      WriteStdoutLine(f.io, " is not valid");
      RouteStandardChannels(f.io);
      OpenScreenChannel(f.io);
      WriteScreenLine(f.io, "Banner");
      // 82h and C9h are code page 437 bytes. They must arrive as the Unicode characters e acute
      // and a box corner, on the screen as well as in the file.
      WriteStdoutLine(f.io, "C:\\A\\\x82T\xc9.TXT ==> D:\\");
      WriteStdout(f.io, "Report only: ");
      WriteStdout(f.io, "C:\\B");
      EndStdoutLine(f.io);
      WriteScreen(f.io, "screen only");
      EndScreenLine(f.io);
      FlushChannels(f.io);
    }
    // Read after the block has ended, when the destructor has flushed the output and restored
    // descriptor 1. The three writes before the routing share one row, since just the last of them
    // ends the line.
    EXPECT_EQ(f.Row(1), "Error: switch X is not valid") << c.Name;
    EXPECT_EQ(f.Row(2), "Banner") << c.Name;
    if (c.Target.empty()) {
      EXPECT_EQ(f.Row(3), "C:\\A\\\u00e9T\u2554.TXT ==> D:\\") << c.Name;
      EXPECT_EQ(f.Row(4), "Report only: C:\\B") << c.Name;
      EXPECT_EQ(f.Row(5), "screen only") << c.Name;
      EXPECT_EQ(testing::TempDir::ReadFile(target), "") << c.Name;
    } else {
      // Redirected lines leave no gap on the screen: the text written after them follows the
      // banner directly.
      EXPECT_EQ(f.Row(3), "screen only") << c.Name;
      EXPECT_EQ(f.Row(4), "") << c.Name;
      if (c.Target != "/dev/null") {
        EXPECT_EQ(testing::TempDir::ReadFile(target),
                  "C:\\A\\\u00e9T\u2554.TXT ==> D:\\\nReport only: C:\\B\n")
            << c.Name;
      }
    }
  }
}

TEST(ConsoleRouting, RedirectedTextHasNoControlSequences) {
  testing::TempDir dir;
  const std::string target = (dir / "out.txt").string();
  RoutingFixture f(DiskFile);
  {
    StdoutTo redirect(target);
    RouteStandardChannels(f.io);
    // ESC and BEL become their code page 437 glyphs, a left arrow and a bullet, so that no
    // terminal acts on the file's text. The carriage return is dropped, while line feed and tab
    // stay as they are.
    WriteStdoutLine(f.io, "a\x1b[31mb\r\nc\td\a");
    FlushChannels(f.io);
  }
  EXPECT_EQ(testing::TempDir::ReadFile(target), "a\u2190[31mb\nc\td\u2022\n");
}

TEST(ConsoleRouting, HeldTextReachesTheRedirectionBeforeAKeyWaitAndAtTheEnd) {
  for (bool terminal : {true, false}) {
    testing::TempDir dir;
    const std::string target = (dir / "out.txt").string();
    RoutingFixture f(DiskFile, ConsoleDevice, terminal);
    StdoutTo redirect(target);
    RouteStandardChannels(f.io);
    // The question has no line end and is therefore held back. Waiting for a key must write it out
    // first, or the user would face a wait without seeing what is asked.
    WriteStdout(f.io, "File C:\\X exists, Overwrite? (Y/N) ");
    f.term.Type("y");
    // Without a terminal the question is answered with Esc at once.
    EXPECT_EQ(ReadKeyCode(f.kit), terminal ? 'y' : 27) << terminal;
    EXPECT_EQ(testing::TempDir::ReadFile(target), "File C:\\X exists, Overwrite? (Y/N) ")
        << terminal;
    WriteStdout(f.io, "Y");
    EndStdoutLine(f.io);
    WriteStdout(f.io, "skipping NAME");
    // The ended line is in the file without a flush, but the unfinished text after it is not.
    // FlushChannels then delivers that text without adding a line end.
    EXPECT_EQ(testing::TempDir::ReadFile(target), "File C:\\X exists, Overwrite? (Y/N) Y\n")
        << terminal;
    FlushChannels(f.io);
    EXPECT_EQ(testing::TempDir::ReadFile(target),
              "File C:\\X exists, Overwrite? (Y/N) Y\nskipping NAME")
        << terminal;
  }
}

TEST(ConsoleRouting, StandardInputIsReopenedWhenRedirectedButKeysStayOnTheKeyboard) {
  for (int info : {ConsoleDevice, DiskFile, NulDevice}) {
    RoutingFixture f(ConsoleDevice, info);
    RouteStandardChannels(f.io);
    // A disk file and the NUL device both count as redirected input. The handle number stays 0 in
    // either case, and the output side is not affected.
    EXPECT_EQ(f.con.StandardInput.ToHandle, info != ConsoleDevice) << info;
    EXPECT_EQ(f.con.StandardInput.Handle, 0) << info;
    EXPECT_FALSE(f.con.StandardOutput.ToHandle) << info;
    EXPECT_FALSE(f.con.OutputRedirected) << info;
    // The key comes from the terminal even when standard input is a file, so redirected data
    // cannot answer a question.
    f.term.Type("n");
    EXPECT_EQ(ReadKeyCode(f.kit), 'n') << info;
  }
}

}  // namespace
}  // namespace zeltra
