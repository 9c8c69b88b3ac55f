// The exit status of the real program tells a script what happened: 0 when
// everything asked for was done (or a person ended the run), 23 when the run
// finished but something could not be done, and the lines that say what.
// Each case runs on a fresh tree, without a terminal unless it says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

enum class Via {
  NoTerminal,
  Terminal,           // a pseudo-terminal; Keys are typed at the question
  FullDisk,           // standard output is /dev/full
  ClosedPipe,         // standard output is a pipe nobody reads
  ClosedPipeIgnored,  // the same, with SIGPIPE ignored
};

struct ExitCase {
  const char* Label;
  std::vector<std::string> Args;
  Via How;
  std::string Keys;              // typed at the first question, on a terminal
  bool OlderA;                   // C:\DST\A.TXT is older than the source
  bool ReadOnlyA;                // ... and read-only
  bool CollidingB;               // C:\DST\B.TXT is an older directory: copying B.TXT fails
  int Code;                      // -SIGNAL for a run ended by that signal
  std::vector<std::string> Out;  // lines (or, on a terminal, screen text) that must appear
  std::string Err;               // text that must be on standard error, "" for none at all
};

struct Outcome {
  int Code = -1000;
  std::string Out;
  std::string Err;
};

// Standard error without the summary line that ends a run in a log.
std::string WithoutSummary(const std::string& err) {
  std::string out;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    if (!(line.starts_with("zeltra: ") && line.find(" left as they were, ") != std::string::npos))
      out += line;
    at = end;
  }
  return out;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Outcome RunCase(const ExitCase& c, const TempDir& dir) {
  LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir.Path(), c.Args);
  Outcome out;
  switch (c.How) {
    case Via::NoTerminal:
    case Via::FullDisk: {
      if (c.How == Via::FullDisk) o.StdoutFile = "/dev/full";
      const PlainRun r = RunWithoutTerminal(o);
      EXPECT_FALSE(r.TimedOut);
      out.Code = r.Status.Exited ? r.Status.Code : -r.Status.Signal;
      out.Out = r.Stdout;
      out.Err = r.Stderr;
      break;
    }
    case Via::Terminal: {
      PtySession s(o);
      if (s.WaitForText("Overwrite? (Y/N)", Duration{3000})) s.Type(c.Keys);
      const auto st = s.WaitForExit();
      EXPECT_TRUE(st.has_value());
      if (st) out.Code = st->Exited ? st->Code : -st->Signal;
      out.Out = s.ScreenText();
      break;
    }
    case Via::ClosedPipe:
    case Via::ClosedPipeIgnored: {
      // The reader is gone before the program starts; the shell reports
      // how the program ended on standard error.
      std::string command = c.How == Via::ClosedPipeIgnored ? "trap '' PIPE; " : "";
      command += "{ sleep 0.3; " + Quoted(ZELTRA_BINARY);
      for (const std::string& a : c.Args) command += " " + Quoted(a);
      command += "; echo \"status $?\" >&2; } | true";
      LaunchOptions sh = o;
      sh.Program = "/bin/bash";
      sh.Args = {"-c", command};
      const PlainRun r = RunWithoutTerminal(sh);
      EXPECT_FALSE(r.TimedOut);
      const size_t at = r.Stderr.rfind("status ");
      EXPECT_NE(at, std::string::npos) << r.Stderr;
      if (at != std::string::npos) {
        const int status = std::stoi(r.Stderr.substr(at + 7));
        out.Code = status > 128 ? -(status - 128) : status;
        out.Err = r.Stderr.substr(0, at);
      }
      break;
    }
  }
  return out;
}

TEST(ExitStatus, TellsWhetherEverythingAskedForWasDone) {
  const std::string copiedA = "  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT";
  const std::string copiedC = "  C:\\SRC\\C.TXT ==> C:\\DST\\C.TXT";
  const std::string failedB = "Error (251) on file C:\\SRC\\B.TXT, copy aborted.";
  const std::string question = "File C:\\DST\\A.TXT exists, Overwrite? (Y/N) ";
  const std::string noPerson = "no terminal to answer the question";
  const std::string cannotWrite = "zeltra: cannot write to standard output: ";
  const std::string bIsADirectory = "/dst/b.txt is a directory";
  const std::string noSource = "zeltra: C:\\NOPE\\: there is no directory C:\\NOPE\\";
  const std::string noPersonReadOnly = "/dst/a.txt, so it was not copied; make it writable";
  // clang-format off
  const std::vector<ExitCase> cases = {
      {"everything copied", {"C:\\SRC", "C:\\DST"}, Via::NoTerminal, "", false, false, false,
       0, {copiedA, copiedC}, ""},
      {"nothing to do", {"C:\\SRC\\*.XYZ", "C:\\DST"}, Via::NoTerminal, "", false, false, false,
       0, {}, ""},
      {"one copy fails, the others are made", {"/O", "C:\\SRC", "C:\\DST"}, Via::NoTerminal, "",
       false, false, true, 23, {copiedA, failedB, copiedC}, bIsADirectory},
      {"a quiet run fails the same", {"/Q", "/O", "C:\\SRC", "C:\\DST"}, Via::NoTerminal, "",
       false, false, true, 23, {failedB}, bIsADirectory},
      {"a missing source is said and the next one is handled",
       {"C:\\NOPE\\", "C:\\SRC", "C:\\DST"}, Via::NoTerminal, "", false, false, false,
       23, {"Source not found: C:\\NOPE\\", copiedA, copiedC}, noSource},
      {"a listing of a missing source fails too", {"/R", "C:\\NOPE\\", "C:\\DST"},
       Via::NoTerminal, "", false, false, false, 23, {"Source not found: C:\\NOPE\\"}, noSource},
      {"nobody to answer the question", {"C:\\SRC", "C:\\DST"}, Via::NoTerminal, "", true, false,
       false, 23, {question + "Esc - program terminated."}, noPerson},
      {"nobody to answer the read-only window", {"/O", "C:\\SRC", "C:\\DST"}, Via::NoTerminal, "",
       true, true, false, 23, {"Error (250) on file C:\\SRC\\A.TXT, copy aborted.", copiedC},
       noPersonReadOnly},
      {"no question with /O", {"/O", "C:\\SRC", "C:\\DST"}, Via::NoTerminal, "", true, false,
       false, 0, {copiedA, copiedC}, ""},
      {"Esc from a person", {"C:\\SRC", "C:\\DST"}, Via::Terminal, "\x1b", true, false, false,
       0, {question + "Esc - program terminated."}, ""},
      {"a person declines", {"C:\\SRC", "C:\\DST"}, Via::Terminal, "n", true, false, false,
       0, {question + "N", copiedC}, ""},
      {"a person declines the read-only window", {"/O", "C:\\SRC", "C:\\DST"}, Via::Terminal, "n",
       true, true, false, 0, {"Error (1) on file C:\\SRC\\A.TXT, copy aborted.", copiedC}, ""},
      {"Esc in the read-only window", {"/O", "C:\\SRC", "C:\\DST"}, Via::Terminal, "\x1b",
       true, true, false, 0, {"Error (250) on file C:\\SRC\\A.TXT, copy aborted.", copiedC}, ""},
      {"Ctrl-C in the read-only window", {"/O", "C:\\SRC", "C:\\DST"}, Via::Terminal, "\x03",
       true, true, false, 0, {"Error (250) on file C:\\SRC\\A.TXT, copy aborted.", copiedC}, ""},
      {"the run's other failures still count", {"/O", "C:\\SRC", "C:\\DST"}, Via::Terminal, "n",
       true, true, true, 23, {"Error (1) on file C:\\SRC\\A.TXT, copy aborted.", failedB, copiedC},
       ""},
      {"Esc from a person after a failed copy", {"/O", "C:\\SRC", "C:\\DST"}, Via::Terminal,
       "n\x1b", true, true, false, 0,
       {"Error (1) on file C:\\SRC\\A.TXT, copy aborted.", "Copy interrupted by user."}, ""},
      {"standard output on a full disk", {"C:\\SRC", "C:\\DST"}, Via::FullDisk, "", false, false,
       false, 23, {}, cannotWrite + "No space left on device"},
      {"a quiet run with nothing to say writes nothing", {"/Q", "C:\\SRC", "C:\\DST"},
       Via::FullDisk, "", false, false, false, 0, {}, ""},
      {"standard output to a closed pipe", {"C:\\SRC", "C:\\DST"}, Via::ClosedPipe, "", false,
       false, false, -SIGPIPE, {}, ""},
      {"a closed pipe whose signal is ignored", {"C:\\SRC", "C:\\DST"}, Via::ClosedPipeIgnored,
       "", false, false, false, 23, {}, cannotWrite + "Broken pipe"},
  };
  // clang-format on
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir dir;
    // B.TXT is listed before C.TXT and after A.TXT: a failure in the middle.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      SetMTime(dir.WriteFile(std::string("src/") + name, "new"), T);
    }
    dir.MakeDir("dst");
    if (c.OlderA) SetMTime(dir.WriteFile("dst/a.txt", "old"), T - 3600);
    if (c.ReadOnlyA) fs::permissions(dir / "dst/a.txt", fs::perms(0444));
    if (c.CollidingB) SetMTime(dir.MakeDir("dst/b.txt"), T - 3600);

    const Outcome out = RunCase(c, dir);
    EXPECT_EQ(out.Code, c.Code) << out.Out << out.Err;
    size_t at = 0;
    for (const std::string& line : c.Out) {
      const size_t found = out.Out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "[" << line << "] in order in:\n" << out.Out;
      if (found != std::string::npos) at = found + line.size();
    }
    if (c.Err.empty()) {
      // Without a terminal the screen's text goes to standard error, but no
      // complaint of the program's own beside the summary at the end.
      EXPECT_EQ(WithoutSummary(out.Err).find("zeltra"), std::string::npos) << out.Err;
    } else {
      EXPECT_NE(out.Err.find(c.Err), std::string::npos) << out.Err;
    }
  }
}

// The line for a question nobody could answer names the switches that make
// a run ask nothing.
TEST(ExitStatus, TheNoTerminalLineNamesTheSwitchesThatAvoidQuestions) {
  TempDir dir;
  SetMTime(dir.WriteFile("src/a.txt", "new"), T);
  SetMTime(dir.WriteFile("dst/a.txt", "old"), T - 3600);
  LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir.Path(), {"/Q", "C:\\SRC", "C:\\DST"});
  const PlainRun r = RunWithoutTerminal(o);
  EXPECT_EQ(r.Status.Code, 23);
  size_t lines = 0;
  std::string line;
  for (size_t at = 0; at < r.Stderr.size();) {
    const size_t end = r.Stderr.find('\n', at);
    const std::string l = r.Stderr.substr(at, end - at);
    if (l.find("no terminal") != std::string::npos) {
      ++lines;
      line = l;
    }
    at = end == std::string::npos ? r.Stderr.size() : end + 1;
  }
  EXPECT_EQ(lines, 1u) << r.Stderr;
  for (const char* sw : {"/O", "/N", "/U"}) EXPECT_NE(line.find(sw), std::string::npos) << sw;
  EXPECT_EQ(TempDir::ReadFile(dir / "dst/a.txt"), "old");
}

// A path that does not fit is never cut, and every file due that is not
// copied makes the run's status 23, with a line on standard output that
// says which and one on standard error that says why. Each case runs
// without a terminal on a fresh tree: C:\SRC holds A.TXT, C:\DST is empty.
TEST(ExitStatus, SkipsThatLeaveFilesDue) {
  const std::string s8 = "SSSSSSSS";
  // 67 characters with its final backslash, all that a source directory
  // may hold: CHILD below it is too long, and cut to 67 it would be this
  // parent.
  const std::string longDir =
      "C:\\" + s8 + "\\" + s8 + "\\" + s8 + "\\" + s8 + "\\" + s8 + "\\" + s8 + "\\ABCDEFG.H\\";
  const std::string longHost = "SSSSSSSS/SSSSSSSS/SSSSSSSS/SSSSSSSS/SSSSSSSS/SSSSSSSS/ABCDEFG.H";
  const std::string copiedA = "  C:\\SRC\\A.TXT ==> C:\\DST\\A.TXT";
  // Seven directories of eight letters: valid DOS names, so nothing is
  // shortened to an alias on the way.
  std::string deepDir = "C:\\";
  std::string deepDirHost;
  for (int i = 0; i < 7; ++i) {
    deepDir += "DDDDDDDD\\";
    deepDirHost += "DDDDDDDD/";
  }
  std::string deepDest = "C:\\DST";
  std::string deepDestHost = "dst";
  for (int i = 0; i < 8; ++i) {
    deepDest += "\\XXXXXXXX";
    deepDestHost += "/XXXXXXXX";
  }
  struct SkipCase {
    const char* Label;
    std::vector<std::string> Args;
    std::function<void(const TempDir&)> Setup;
    int Code;
    std::vector<std::string> Out;        // lines that must appear, in order
    std::vector<std::string> Err;        // texts that must be on standard error
    std::vector<std::string> NotCopied;  // host paths below the tree that must not exist
  };
  const std::vector<SkipCase> cases = {
      {"a source directory of 73 characters is skipped, not cut to its parent",
       {longDir + "CHILD\\*.TXT", "C:\\SRC", "C:\\DST"},
       [&](const TempDir& d) {
         d.WriteFile(longHost + "/CHILD/WANTED.TXT", "wanted");
         d.WriteFile(longHost + "/PARENT.TXT", "parent");
       },
       23,
       {"Source path too long, skipped: " + longDir + "CHILD\\*.TXT", copiedA},
       {"zeltra: " + longDir + "CHILD\\*.TXT: too long for DOS: " + longDir +
        "CHILD\\ has 73 "
        "characters, at most 67 fit"},
       {"dst/PARENT.TXT", "dst/WANTED.TXT"}},
      {"the same with the subdirectories switch walks no parent tree",
       {"/S", longDir + "CHILD", "C:\\DST"},
       [&](const TempDir& d) {
         d.WriteFile(longHost + "/CHILD/WANTED.TXT", "wanted");
         d.WriteFile(longHost + "/PARENT.TXT", "parent");
       },
       23,
       {"Source path too long, skipped: " + longDir + "CHILD"},
       {"CHILD\\ has 73 characters, at most 67 fit"},
       {"dst/PARENT.TXT", "dst/WANTED.TXT", "dst/CHILD"}},
      {"a source whose full form is too long for its name",
       {deepDir + "LONGFILENAME.TEXT", "C:\\SRC", "C:\\DST"},
       [&](const TempDir& d) { d.WriteFile(deepDirHost + "LONGFILE.TEX", "x"); },
       23,
       {"Source path too long, skipped: " + deepDir + "LONGFILENAME.TEXT", copiedA},
       {"has 83 characters, at most 79 fit"},
       {"dst/LONGFILE.TEX"}},
      {"a destination too long is refused before anything is copied",
       {"C:\\SRC", deepDest},
       [&](const TempDir& d) { d.MakeDir(deepDestHost); },
       99,
       {"Error in output specification"},
       {"zeltra: " + deepDest + ": too long for DOS: " + deepDest +
        "\\*.* has 82 characters, at most 79 fit"},
       {deepDestHost + "/A.TXT"}},
      {"a file too deep in the tree is due and not copied",
       {"/S", "C:\\SRC", "C:\\DST"},
       [](const TempDir& d) {
         d.WriteFile("src/" + std::string(8, 'L') + "/" + std::string(8, 'M') + "/" +
                         std::string(8, 'N') + "/" + std::string(8, 'O') + "/" +
                         std::string(8, 'P') + "/" + std::string(8, 'Q') + "/" +
                         std::string(8, 'R') + "/" + std::string(8, 'T') + "/FAR.TXT",
                     "far");
       },
       23,
       {"Path too long, skipped: "
        "C:\\SRC\\LLLLLLLL\\MMMMMMMM\\NNNNNNNN\\OOOOOOOO\\PPPPPPPP\\QQQQQQQQ\\"
        "RRRRRRRR\\TTTTTTTT",
        copiedA},
       {},
       {}},
      {"a subdirectory whose destination cannot be made is said and its files not tried",
       {"/S", "C:\\SRC", "C:\\DST"},
       [](const TempDir& d) {
         d.WriteFile("src/sub/b.txt", "b");
         d.WriteFile("dst/sub", "a file in the way");
       },
       23,
       {"Cannot make directory, skipped: C:\\DST\\SUB", copiedA},
       {"zeltra: cannot make the directory ", "/dst/sub: a file of that name is there"},
       {}},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir dir;
    SetMTime(dir.WriteFile("src/a.txt", "new"), T);
    dir.MakeDir("dst");
    c.Setup(dir);
    LaunchOptions o = RunOnDriveC(ZELTRA_BINARY, dir.Path(), c.Args);
    const PlainRun r = RunWithoutTerminal(o);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Status.Code, c.Code) << r.Stdout << r.Stderr;
    size_t at = 0;
    for (const std::string& line : c.Out) {
      const size_t found = r.Stdout.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << "[" << line << "] in order in:\n" << r.Stdout;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const std::string& text : c.Err) {
      EXPECT_NE(r.Stderr.find(text), std::string::npos) << "[" << text << "] in:\n" << r.Stderr;
    }
    for (const std::string& path : c.NotCopied) EXPECT_FALSE(fs::exists(dir / path)) << path;
    // Standard output holds only the fixed texts: the reasons are elsewhere.
    EXPECT_EQ(r.Stdout.find("zeltra:"), std::string::npos) << r.Stdout;
  }
}

}  // namespace
}  // namespace zeltra::testing
