// The demo script shipped with the project, run as a user would run it: on a
// terminal, and without one as in CI. It lays out the example trees and runs
// the real program four times; the installed copy must end up as the master's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pty_harness.h"

namespace zeltra::testing {
namespace {

LaunchOptions Demo() {
  LaunchOptions o;
  o.Program = "/bin/bash";
  o.Args = {std::string(ZELTRA_SOURCE_DIR) + "/scripts/demo.sh", "--no-build"};
  o.Env = {{"ZELTRA", ZELTRA_BINARY}, {"TZ", "UTC"}};
  return o;
}

// What the four runs must report, in this order, and the installed tree
// afterwards: copies dated like the master (17:45:13 read as 17:45:12), with
// the archive attribute added; what was as new or newer left alone.
const std::vector<std::string> kReportLines = {
    "Report Only:   C:\\DATA\\PRICES.CSV ==> D:\\DATA\\PRICES.CSV",
    "Report only:   C:\\DOCS\\MANUAL.TXT ==> D:\\DOCS\\MANUAL.TXT",
    "Report Only:   C:\\LOADER.SYS ==> D:\\LOADER.SYS",
    "Report only:   C:\\README.TXT ==> D:\\README.TXT",
};
const std::vector<std::string> kCopiedLines = {
    "  C:\\DATA\\PRICES.CSV ==> D:\\DATA\\PRICES.CSV",
    "  C:\\DOCS\\MANUAL.TXT ==> D:\\DOCS\\MANUAL.TXT",
    "  C:\\LOADER.SYS ==> D:\\LOADER.SYS",
    "  C:\\README.TXT ==> D:\\README.TXT",
};
const std::vector<std::string> kFinalTree = {
    "2024-03-01 10:00:00  -rw-r--r--  0x20  README.TXT",
    "2024-02-15 09:30:01  -rw-r--r--  -     bin/start.bat",
    "2024-02-28 17:45:12  -rw-r--r--  0x20  data/prices.csv",
    "2024-03-01 10:00:00  -rw-r--r--  0x20  docs/manual.txt",
    "2023-01-01 00:00:00  -r--r--r--  -     docs/license.txt",
    "2024-01-10 08:00:00  -rw-r--r--  0x26  loader.sys",
    "2024-05-01 12:00:00  -rw-r--r--  -     setup.cfg",
};

void ExpectFinalTree(const std::string& text) {
  const size_t after = text.find("The installed copy now");
  ASSERT_NE(after, std::string::npos) << text;
  const std::string tail = text.substr(after);
  for (const auto& line : kFinalTree) EXPECT_NE(tail.find(line), std::string::npos) << line;
  EXPECT_EQ(tail.find(".cache"), std::string::npos) << "the hidden directory was walked";
}

TEST(Demo, RunsOnATerminal) {
  PtySession s(Demo());
  auto st = s.WaitForExit(Duration{60000});
  ASSERT_TRUE(st) << s.ScreenText();
  EXPECT_TRUE(st->Exited);
  EXPECT_EQ(st->Code, 0) << s.ScreenText();
  const std::string t = s.Transcript();
  EXPECT_EQ(Count(t, "(exit status 0)"), 4u) << t;
  // Each report line appears once in the first run and once in the quiet list.
  for (const auto& line : kReportLines) EXPECT_EQ(Count(t, line), 2u) << line;
  for (const auto& line : kCopiedLines) EXPECT_NE(t.find(line), std::string::npos) << line;
  EXPECT_EQ(t.find("Copy interrupted"), std::string::npos);
  ExpectFinalTree(s.ScreenText());
}

TEST(Demo, RunsWithoutATerminal) {
  PlainRun r = RunWithoutTerminal(Demo(), {}, Duration{60000});
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(Count(r.Stdout, "(exit status 0)"), 4u) << r.Stdout << r.Stderr;
  // Standard output is no terminal: ZELTRA's lines are plain lines.
  for (const auto& line : kReportLines) EXPECT_EQ(Count(r.Stdout, line + "\n"), 2u) << line;
  // The copying run; in a log a skipping status is a line of its own.
  const size_t from = r.Stdout.find("3. Bring"), to = r.Stdout.find("4. Nothing");
  ASSERT_LT(from, to);
  const std::string copying = r.Stdout.substr(from, to - from);
  for (const auto& line : kCopiedLines) EXPECT_EQ(Count(copying, line + "\n"), 1u) << line;
  EXPECT_NE(copying.find("\nskipping SETUP.CFG\n  C:\\"), std::string::npos) << copying;
  EXPECT_EQ(r.Stdout.find('\x1b'), std::string::npos);
  // The banner reaches the log through standard error.
  EXPECT_NE(r.Stderr.find("ZELTRA v2.03"), std::string::npos) << r.Stderr;
  ExpectFinalTree(r.Stdout);
}

}  // namespace
}  // namespace zeltra::testing
