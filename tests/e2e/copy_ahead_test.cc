// Copies done ahead on threads change nothing that a run shows or leaves:
// the same trees copied with ZELTRA_COPY_THREADS=0 and with a pool give the
// same standard output and error, exit status and destination, byte for
// byte with dates, permission bits and DOS attributes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "support/pty_harness.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

void SetMTime(const fs::path& p, time_t t) {
  const struct utimbuf times { t, t };
  ASSERT_EQ(utime(p.c_str(), &times), 0) << p;
}

constexpr time_t Base = 1600000000;

// A few hundred small files in several directories, some read-only (unless
// not ReadOnly), some hidden, one empty, one a little over the copy's first
// block.
void ManyFiles(const TempDir& dir, const std::string& src, bool readOnly = true) {
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 80; ++f) {
      const std::string rel =
          "c/" + src + "/D" + std::to_string(d) + "/F" + std::to_string(f) + ".DAT";
      const fs::path p =
          dir.WriteFile(rel, rel + std::string(static_cast<size_t>(f * 37 % 3000), 'a' + d));
      if (readOnly && f % 17 == 3)
        fs::permissions(p,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
      if (f % 23 == 5) {
        ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
      }
      SetMTime(p, Base + f);
    }
  }
  SetMTime(dir.WriteFile("c/" + src + "/EMPTY.DAT", ""), Base);
  SetMTime(dir.WriteFile("c/" + src + "/BIG.DAT", std::string(100000, 'b')), Base);
}

struct Case {
  const char* Name;
  std::function<void(const TempDir&, const std::string& dst)> Make;
  std::vector<std::string> Args;  // the destination is added last
};

const Case Cases[] = {
    {"PlainFullCopy",
     [](const TempDir& d, const std::string&) { ManyFiles(d, "S1"); },
     {"/S", "/O", "C:\\S1"}},
    {"TwoSourcesIntoOne",
     [](const TempDir& d, const std::string&) {
       ManyFiles(d, "S1");
       SetMTime(d.WriteFile("c/S2/D1/F3.DAT", "second, newer"), Base + 500);
       SetMTime(d.WriteFile("c/S2/D1/F4.DAT", "second, older"), Base - 500);
       SetMTime(d.WriteFile("c/S2/NEW.DAT", "only here"), Base);
     },
     {"/S", "/O", "C:\\S1", "C:\\S2"}},
    {"ReadOnlyTargetInTheMiddle",
     [](const TempDir& d, const std::string& dst) {
       ManyFiles(d, "S1");
       const fs::path p = d.WriteFile("c/" + dst + "/D2/F40.DAT", "older, read-only");
       SetMTime(p, Base - 100);
       fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                       fs::perm_options::remove);
     },
     {"/S", "/O", "C:\\S1"}},
    {"MissingOnly",
     [](const TempDir& d, const std::string& dst) {
       ManyFiles(d, "S1");
       SetMTime(d.WriteFile("c/" + dst + "/D0/F10.DAT", "older"), Base - 100);
     },
     {"/S", "/N", "C:\\S1"}},
};

PlainRun RunInto(const TempDir& dir, const Case& c, const std::string& dst, int threads) {
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = c.Args;
  o.Args.push_back("C:\\" + dst);
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "c").string()},
           {"ZELTRA_COPY_THREADS", std::to_string(threads)}};
  return RunWithoutTerminal(o);
}

std::string Renamed(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

TEST(CopyAhead, SameRunWithAndWithoutThePool) {
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    for (const char* dst : {"ALONE", "POOLED"}) {
      fs::create_directories(dir.Path() / "c" / dst);
      c.Make(dir, dst);
    }
    const PlainRun alone = RunInto(dir, c, "ALONE", 0);
    const PlainRun pooled = RunInto(dir, c, "POOLED", 4);
    ASSERT_TRUE(alone.Status.Exited) << alone.Stderr;
    ASSERT_TRUE(pooled.Status.Exited) << pooled.Stderr;
    EXPECT_EQ(pooled.Status.Code, alone.Status.Code);
    EXPECT_EQ(Renamed(pooled.Stdout, "POOLED", "ALONE"), alone.Stdout);
    EXPECT_EQ(Renamed(pooled.Stderr, "POOLED", "ALONE"), alone.Stderr);
    EXPECT_NE(alone.Stdout.find("==>"), std::string::npos) << alone.Stdout;
    EXPECT_EQ(DatedTreeOf(dir / "c/POOLED"), DatedTreeOf(dir / "c/ALONE"));
  }
}

// Esc at the question about the Nth file ends the run there: the copies
// made ahead of the files after it never take a name.
TEST(CopyAhead, EscAtAQuestionEndsTheRunAndTheCopiesAheadAreGivenUp) {
  std::map<int, std::pair<std::string, DatedTree>> seen;
  for (const int threads : {0, 4}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    for (int f = 0; f < 120; ++f)
      SetMTime(dir.WriteFile("c/S/F" + std::to_string(100 + f) + ".DAT",
                             std::string(static_cast<size_t>(f) * 50, 'e')),
               Base + 10);
    SetMTime(dir.WriteFile("c/D/F130.DAT", "older"), Base);
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"C:\\S", "C:\\D"};
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "c").string()},
             {"ZELTRA_COPY_THREADS", std::to_string(threads)}};
    PtySession s(o);
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    // Time for the work ahead of the files after the question.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.Type(keys::kEsc);
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st && st->Exited);
    seen[threads] = {s.ScreenText(), DatedTreeOf(dir / "c/D")};
    EXPECT_EQ(seen[threads].second.size(), 31u) << "30 copies and the older file";
  }
  EXPECT_EQ(seen[4].first, seen[0].first);
  EXPECT_EQ(seen[4].second, seen[0].second);
}

// Killed at any moment, a run with the pool leaves each file whole with
// its date or with the oldest date DOS shows (until its data is on the
// disk), or absent; a next run brings the rest.
TEST(CopyAhead, AKillAtAnyMomentLeavesEachFileWholeOrAbsent) {
  std::mt19937 random(std::random_device{}());
  struct tm oldest {};
  oldest.tm_year = 80;
  oldest.tm_mday = 1;
  oldest.tm_isdst = -1;
  const time_t oldestTime = mktime(&oldest);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    TempDir dir;
    // A read-only copy left at the oldest date would be a question for
    // the next run.
    ManyFiles(dir, "S", false);
    fs::create_directories(dir.Path() / "c/D");
    const DatedTree source = DatedTreeOf(dir / "c/S");
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"/S", "/O", "/Q", "C:\\S", "C:\\D"};
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "c").string()}, {"ZELTRA_COPY_THREADS", "4"}};
    {
      PtySession s(o);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
      s.SendSignal(SIGKILL);
      s.WaitForExit();
    }
    for (const auto& [path, what] : DatedTreeOf(dir / "c/D")) {
      const auto it = source.find(path);
      ASSERT_NE(it, source.end()) << path << " is no source's copy";
      if (std::get<0>(what).empty() && std::get<1>(what) == 0) continue;  // a directory
      EXPECT_EQ(std::get<0>(what), std::get<0>(it->second)) << path;
      const time_t date = std::get<1>(what);
      // DOS dates count seconds in twos.
      EXPECT_TRUE(date / 2 == std::get<1>(it->second) / 2 || date == oldestTime)
          << path << " " << date;
    }
    const PlainRun again = RunWithoutTerminal(o);
    EXPECT_EQ(again.Status.Code, 0) << again.Stderr;
    const DatedTree copied = DatedTreeOf(dir / "c/D");
    EXPECT_EQ(copied.size(), source.size());
    for (const auto& [path, what] : source) {
      const auto it = copied.find(path);
      ASSERT_NE(it, copied.end()) << path;
      EXPECT_EQ(std::get<0>(it->second), std::get<0>(what)) << path;
    }
  }
}

}  // namespace
}  // namespace zeltra::testing
