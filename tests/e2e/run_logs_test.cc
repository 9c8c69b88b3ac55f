// What a run leaves in a log and on terminals that cannot move the cursor:
// one line per file on a redirected standard output, the summary on
// standard error at the end, and on a dumb terminal each status overwritten
// by the next line, the last one cleared at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// C:\SRC holds three files up to date at the destination (A, B, C) and two
// that are missing there (D, E); with Collide, C:\DST\E.TXT is an older
// directory, so that copying E fails.
struct Tree {
  TempDir Dir;
  explicit Tree(bool collide) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      SetMTime(Dir.WriteFile(std::string("src/") + name, "same"), T);
      SetMTime(Dir.WriteFile(std::string("dst/") + name, "same"), T);
    }
    SetMTime(Dir.WriteFile("src/d.txt", "new d"), T);
    SetMTime(Dir.WriteFile("src/e.txt", "new e"), T);
    if (collide) SetMTime(Dir.MakeDir("dst/e.txt"), T - 3600);
  }
  LaunchOptions Run(std::vector<std::string> args) const {
    return RunOnDriveC(ZELTRA_BINARY, Dir.Path(), std::move(args));
  }
};

TEST(RunLogs, ARedirectedRunHasOneLinePerFileAndTheSummaryOnStandardError) {
  const struct {
    const char* Label;
    std::vector<std::string> Args;
    bool Collide;
    int Code;
    std::vector<std::string> Stdout;  // every line, in order
    std::string Summary;              // the last line of standard error; "" for none
  } cases[] = {
      {"copies and statuses",
       {"C:\\SRC", "C:\\DST"},
       false,
       0,
       {"", "skipping A.TXT", "skipping B.TXT", "skipping C.TXT",
        "  C:\\SRC\\D.TXT ==> C:\\DST\\D.TXT", "  C:\\SRC\\E.TXT ==> C:\\DST\\E.TXT"},
       "zeltra: 2 files copied, 3 left as they were, none failed"},
      {"a failure is named",
       {"/O", "C:\\SRC", "C:\\DST"},
       true,
       23,
       {"", "skipping A.TXT", "skipping B.TXT", "skipping C.TXT",
        "  C:\\SRC\\D.TXT ==> C:\\DST\\D.TXT", "Error (251) on file C:\\SRC\\E.TXT, copy aborted."},
       "zeltra: 1 file copied, 3 left as they were, 1 failed; the first: C:\\SRC\\E.TXT"},
      {"a listing counts what it lists",
       {"/R", "C:\\SRC", "C:\\DST"},
       false,
       0,
       {"", "skipping A.TXT", "skipping B.TXT", "skipping C.TXT",
        "Report Only:   C:\\SRC\\D.TXT ==> C:\\DST\\D.TXT",
        "Report Only:   C:\\SRC\\E.TXT ==> C:\\DST\\E.TXT"},
       "zeltra: 2 files listed, 3 left as they were, none failed"},
      {"a quiet run that did its job says nothing", {"/Q", "C:\\SRC", "C:\\DST"}, false, 0, {}, ""},
      {"a quiet run that failed is summed up",
       {"/Q", "/O", "C:\\SRC", "C:\\DST"},
       true,
       23,
       {"Error (251) on file C:\\SRC\\E.TXT, copy aborted."},
       "zeltra: 1 file copied, 3 left as they were, 1 failed; the first: C:\\SRC\\E.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    Tree tree(c.Collide);
    LaunchOptions o = tree.Run(c.Args);
    o.StdoutFile = tree.Dir / "log.txt";
    const PlainRun r = RunWithoutTerminal(o);
    EXPECT_EQ(r.Status.Code, c.Code) << r.Stderr;
    const std::string log = TempDir::ReadFile(tree.Dir / "log.txt");
    EXPECT_EQ(SplitLines(log), c.Stdout) << log;
    if (!log.empty()) {
      EXPECT_EQ(log.back(), '\n');
    }
    const std::vector<std::string> err = SplitLines(r.Stderr);
    if (c.Summary.empty()) {
      EXPECT_EQ(r.Stderr.find(" left as they were"), std::string::npos) << r.Stderr;
    } else {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.back(), c.Summary) << r.Stderr;
      EXPECT_EQ(Count(r.Stderr, " left as they were"), 1u) << r.Stderr;
    }
  }
}

// A question that nobody can answer ends the run there: its file was due
// and not copied, and the summary names it.
TEST(RunLogs, ARunStoppedByAnUnansweredQuestionNamesItsFile) {
  Tree tree(false);
  SetMTime(tree.Dir.WriteFile("dst/d.txt", "old d"), T - 3600);
  LaunchOptions o = tree.Run({"C:\\SRC", "C:\\DST"});
  o.StdoutFile = tree.Dir / "log.txt";
  const PlainRun r = RunWithoutTerminal(o);
  EXPECT_EQ(r.Status.Code, 23) << r.Stderr;
  const std::vector<std::string> err = SplitLines(r.Stderr);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "zeltra: 0 files copied, 3 left as they were, 1 failed; the first: C:\\SRC\\D.TXT")
      << r.Stderr;
  EXPECT_EQ(TempDir::ReadFile(tree.Dir / "dst/d.txt"), "old d");
}

// A person at the terminal saw every line go by: the summary comes only
// when something was left undone.
TEST(RunLogs, OnATerminalTheSummaryComesOnlyAfterAFailure) {
  for (bool collide : {false, true}) {
    SCOPED_TRACE(collide);
    Tree tree(collide);
    PtySession s(tree.Run({"/O", "C:\\SRC", "C:\\DST"}));
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st && st->Exited);
    EXPECT_EQ(st->Code, collide ? 23 : 0);
    const std::string screen = s.ScreenText();
    if (collide) {
      EXPECT_NE(screen.find("zeltra: 1 file copied, 3 left as they were, 1 failed; the first: "
                            "C:\\SRC\\E.TXT"),
                std::string::npos)
          << screen;
    } else {
      EXPECT_EQ(screen.find("left as they were"), std::string::npos) << screen;
    }
  }
}

// A dumb terminal takes a carriage return: each status is overwritten by
// what follows, as on other terminals, and the last one does not stay in
// front of the shell's prompt.
TEST(RunLogs, ADumbTerminalOverwritesEachStatusAndClearsTheLast) {
  Tree tree(false);
  // The last file of the walk is up to date, so a status is what the run
  // leaves on the screen's last line.
  SetMTime(tree.Dir.WriteFile("src/z.txt", "same z"), T);
  SetMTime(tree.Dir.WriteFile("dst/z.txt", "same z"), T);
  LaunchOptions o = tree.Run({"C:\\SRC", "C:\\DST"});
  o.Env.push_back({"TERM", "dumb"});
  PtySession s(o);
  const auto st = s.WaitForExit();
  ASSERT_TRUE(st && st->Exited);
  EXPECT_EQ(st->Code, 0);
  const std::string t = s.Transcript();
  EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
  // Each status is followed by a carriage return, never by a line end.
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "Z.TXT"}) {
    EXPECT_NE(t.find(std::string("skipping ") + name + "\r"), std::string::npos) << name << t;
    EXPECT_EQ(t.find(std::string("skipping ") + name + "\r\n"), std::string::npos) << name << t;
  }
  // What the terminal shows at the end: the copies, and no status at all.
  const std::string screen = s.ScreenText();
  EXPECT_EQ(screen.find("skipping"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  C:\\SRC\\D.TXT ==> C:\\DST\\D.TXT\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  C:\\SRC\\E.TXT ==> C:\\DST\\E.TXT\n"), std::string::npos) << screen;
  EXPECT_EQ(s.Cursor().Column, 1);
}

}  // namespace
}  // namespace zeltra::testing
