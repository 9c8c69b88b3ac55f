// The real program under the limits of its process: few descriptors, few
// threads, little address space. What the run holds itself (the batches
// waiting to land, the copies made ahead, the threads) gives way to the
// limit, so that every file is still copied and the run ends as it would
// without the limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

// A source directory of Count small files, each with its own text.
void MakeFiles(const TempDir& dir, const std::string& rel, int count) {
  for (int i = 0; i < count; ++i) {
    dir.WriteFile(rel + "/F" + std::to_string(i) + ".TXT", "file " + std::to_string(i) + "\n");
  }
}

// The files of Src that Dst lacks or holds with other contents.
std::vector<std::string> NotCopied(const fs::path& src, const fs::path& dst) {
  std::vector<std::string> missing;
  for (const auto& e : fs::directory_iterator(src)) {
    const fs::path target = dst / e.path().filename();
    if (!fs::exists(target) || TempDir::ReadFile(target) != TempDir::ReadFile(e.path())) {
      missing.push_back(e.path().filename().string());
    }
  }
  return missing;
}

// The path of a program in the usual places, empty when there is none.
std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const fs::path p = fs::path(dir) / program;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

struct Mode {
  const char* Name;
  const char* Threads;  // ZELTRA_COPY_THREADS, empty for the default
  const char* Sync;     // ZELTRA_SYNC
};
constexpr Mode Modes[] = {
    {"the pool, durable", "", "1"},
    {"no pool, durable", "0", "1"},
    {"the pool, not durable", "", "0"},
};

LaunchOptions CopyRun(const TempDir& dir, const std::string& src, const std::string& dst,
                      const Mode& m, std::vector<std::string> limit) {
  LaunchOptions o;
  o.Program = limit.front();
  o.Args.assign(limit.begin() + 1, limit.end());
  o.Args.insert(o.Args.end(), {ZELTRA_BINARY, "C:\\*.*", "D:\\", "/Q"});
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (dir / src).string() + ";D=" + (dir / dst).string()},
           {"ZELTRA_SYNC", m.Sync}};
  if (*m.Threads != '\0') o.Env.emplace_back("ZELTRA_COPY_THREADS", m.Threads);
  return o;
}

TEST(UnderADescriptorLimit, EveryFileIsCopied) {
  const std::string prlimit = Which("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  MakeFiles(dir, "S100", 100);
  MakeFiles(dir, "S5000", 5000);
  for (const int limit : {16, 20, 64}) {
    for (const char* src : {"S100", "S5000"}) {
      for (const Mode& m : Modes) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors, " + src + ", " + m.Name);
        fs::remove_all(dir / "DST");
        dir.MakeDir("DST");
        const PlainRun r = RunWithoutTerminal(
            CopyRun(dir, src, "DST", m, {prlimit, "--nofile=" + std::to_string(limit)}), {},
            std::chrono::seconds(120));
        EXPECT_EQ(r.Status.Code, 0) << r.Stderr.substr(0, 400);
        EXPECT_EQ(r.Stderr, "");
        EXPECT_EQ(NotCopied(dir / src, dir / "DST"), std::vector<std::string>{});
      }
    }
  }
}

// A limit on processes (which counts threads) holds for an ordinary user
// only: the run takes the user nobody, whose processes are few.
TEST(UnderAThreadOrMemoryLimit, TheRunCopiesWithFewerThreadsOrNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string setpriv = Which("setpriv");
  if (Which("prlimit").empty() || setpriv.empty()) {
    GTEST_SKIP() << "prlimit or setpriv is not installed";
  }
  TempDir dir;
  // A tree, so that the directory readers ahead and the pool both start.
  for (int d = 0; d < 8; ++d) MakeFiles(dir, "SRC/D" + std::to_string(d), 50);
  fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::vector<std::vector<std::string>> limits = {
      {"--nproc=1"}, {"--nproc=3"}, {"--nproc=6"}, {"--as=201326592"}, {"--as=268435456"}};
  for (const auto& limit : limits) {
    for (const Mode& m : Modes) {
      SCOPED_TRACE(limit.front() + ", " + m.Name);
      fs::remove_all(dir / "DST");
      dir.MakeDir("DST");
      ASSERT_EQ(chown((dir / "DST").c_str(), 65534, 65534), 0);
      std::vector<std::string> run = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "prlimit"};
      run.insert(run.end(), limit.begin(), limit.end());
      LaunchOptions o = CopyRun(dir, "SRC", "DST", m, run);
      o.Args.push_back("/S");
      const PlainRun r = RunWithoutTerminal(o, {}, std::chrono::seconds(120));
      EXPECT_TRUE(r.Status.Exited) << "ended by signal " << r.Status.Signal << ": " << r.Stderr;
      EXPECT_EQ(r.Status.Code, 0) << r.Stderr.substr(0, 400);
      EXPECT_EQ(r.Stderr, "");
      for (int d = 0; d < 8; ++d) {
        const std::string sub = "D" + std::to_string(d);
        EXPECT_EQ(NotCopied(dir / "SRC" / sub, dir / "DST" / sub), std::vector<std::string>{});
      }
    }
  }
}

// Memory that runs out in the middle of the run ends it with one line and
// status 23, what was copied before on the disk with its real dates (the
// landing's last batch lands on the way out). The directory of many entries
// cannot be listed in the address space given; the small one before it can.
TEST(WhenMemoryRunsOut, TheRunEndsWithOneLineAndWhatItCopiedLanded) {
  const std::string prlimit = Which("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  MakeFiles(dir, "SRC/A", 50);
  dir.MakeDir("SRC/B");
  for (int i = 0; i < 150000; ++i) {
    // Empty files: only their entries count.
    const fs::path p = dir / ("SRC/B/file_" + std::to_string(i) + ".txt");
    std::ofstream{p};
  }
  dir.MakeDir("DST");
  LaunchOptions o = CopyRun(dir, "SRC", "DST", Modes[0], {prlimit, "--as=100663296"});
  o.Args.push_back("/S");
  const PlainRun r = RunWithoutTerminal(o, {}, std::chrono::seconds(120));
  ASSERT_TRUE(r.Status.Exited) << "ended by signal " << r.Status.Signal << ": " << r.Stderr;
  if (r.Status.Code == 0) GTEST_SKIP() << "the address space given was enough here";
  EXPECT_EQ(r.Status.Code, 23);
  EXPECT_EQ(r.Stderr, "zeltra: not enough memory: the run stopped there\n");
  EXPECT_EQ(NotCopied(dir / "SRC/A", dir / "DST/A"), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(dir / "DST/A")) {
    // Dated as the source, to the even second, not with the oldest DOS date
    // of a copy that has not landed.
    struct stat copy {};
    struct stat source {};
    ASSERT_EQ(stat(e.path().c_str(), &copy), 0);
    ASSERT_EQ(stat((dir / "SRC/A" / e.path().filename()).c_str(), &source), 0);
    EXPECT_LE(std::abs(copy.st_mtime - source.st_mtime), 2) << e.path() << " has not landed";
  }
}

}  // namespace
}  // namespace zeltra::testing
