// A whole tree brought up to date by the real program: subdirectories,
// hidden and read-only files, long host names and names that differ from the
// destination's only in letter case; the copied tree's contents, dates (as
// DOS records them, in even seconds) and attributes; a quiet listing as a
// clean list on a redirected standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/pty_harness.h"
#include "support/scan_rig.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

// master/ is the source on drive M:, installed/ the destination on drive I:.
class TreeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Odd seconds: DOS keeps the even second below.
    Write("master/setup.exe", "setup program", T + 1);
    Write("master/readme.txt", "new readme", T + 1);
    Write("master/Release Notes 2024.txt", "notes", T + 1);
    Write("master/hidden.cfg", "hidden", T + 1);
    SetDosAttrib(dir / "master/hidden.cfg", "0x02");
    Write("master/locked.dat", "read-only", T + 1);
    chmod((dir / "master/locked.dat").c_str(), 0444);
    Write("master/Docs/manual.doc", "manual", T + 1);
    Write("master/Docs/Chapter One Introduction.doc", "chapter", T + 1);
    Write("master/lib/deep/inner.dll", "inner", T + 1);
    dir.MakeDir("master/empty");
    Write("master/.private/secret.txt", "secret", T + 1);  // hidden directory

    // The installed copy: partly out of date, with its own letter case.
    Write("installed/README.TXT", "old readme", T - 86400);
    Write("installed/SETUP.EXE", "setup program", T);  // up to date
    dir.MakeDir("installed/DOCS");
    Write("installed/DOCS/Manual.Doc", "old manual", T - 60);
  }

  void Write(const std::string& rel, const std::string& data, time_t when) {
    SetMTime(dir.WriteFile(rel, data), when);
  }

  LaunchOptions Options(std::vector<std::string> switches) const {
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = std::move(switches);
    o.Args.push_back("M:\\");
    o.Args.push_back("I:\\");
    o.WorkingDir = dir.Path();
    o.Env = {
        {"ZELTRA_DRIVES", "M=" + (dir / "master").string() + ";I=" + (dir / "installed").string()}};
    return o;
  }

  PlainRun Run(std::vector<std::string> switches, std::optional<fs::path> stdoutFile = {}) {
    LaunchOptions o = Options(std::move(switches));
    o.StdoutFile = stdoutFile;
    PlainRun r = RunWithoutTerminal(o);
    EXPECT_TRUE(r.Status.Exited);
    EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
    return r;
  }

  // Every file below installed/, by host path, with its contents.
  std::map<std::string, std::string> Installed() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir / "installed")) {
      if (e.is_regular_file()) {
        files[fs::relative(e.path(), dir / "installed").string()] = TempDir::ReadFile(e.path());
      }
    }
    return files;
  }

  TempDir dir;
};

// A source subdirectory that the user may not read, or may list but not
// search: the run says so, also when quiet, and copies the rest. Root reads every directory, so as
// root the program runs as the user nobody.
TEST_F(TreeRun, ASubdirectoryThatCannotBeReadIsNamed) {
  Write("master/Private/plans.txt", "plans", T + 1);
  fs::create_directories(dir / "fresh");
  chmod(dir.Path().c_str(), 0755);
  chmod((dir / "fresh").c_str(), 0777);
  struct Case {
    const char* Quiet;
    mode_t Mode;  // of the subdirectory: nothing, or read but no search
  };
  for (const Case& c : {Case{"", 0}, Case{"/Q", 0}, Case{"/Q", 0444}}) {
    const char* quiet = c.Quiet;
    SCOPED_TRACE(::testing::Message() << quiet << " mode " << std::oct << c.Mode);
    chmod((dir / "master/Private").c_str(), c.Mode);
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = {"/S", "M:\\", "F:\\"};
    if (*quiet != '\0') o.Args.insert(o.Args.begin(), quiet);
    if (geteuid() == 0) {
      o.Args.insert(o.Args.begin(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZELTRA_BINARY});
      o.Program = "/usr/bin/setpriv";
      if (access(o.Program.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    }
    o.WorkingDir = dir / "fresh";
    o.Env = {
        {"ZELTRA_DRIVES", "M=" + (dir / "master").string() + ";F=" + (dir / "fresh").string()}};
    const PlainRun r = RunWithoutTerminal(o);
    ASSERT_TRUE(r.Status.Exited) << r.Stderr;
    // The status of a run that could not copy every file.
    EXPECT_EQ(r.Status.Code, 23);
    EXPECT_NE(r.Stdout.find("Cannot read, skipped: M:\\PRIVATE\n"), std::string::npos)
        << r.Stdout << r.Stderr;
    // Standard error names the Linux directory and the reason.
    EXPECT_NE(r.Stderr.find("zeltra: cannot read the directory " +
                            (dir / "master/Private").string() + ": Permission denied\n"),
              std::string::npos)
        << r.Stderr;
    EXPECT_EQ(TempDir::ReadFile(dir / "fresh/lib/deep/inner.dll"), "inner");
    EXPECT_FALSE(fs::exists(dir / "fresh/Private/plans.txt"));
  }
  chmod((dir / "master/Private").c_str(), 0755);
}

TEST_F(TreeRun, BringsTheTreeUpToDate) {
  const PlainRun r = Run({"/S", "/O"});

  // Host spellings: new entries keep the source's, existing ones their own.
  const std::map<std::string, std::string> expected = {
      {"README.TXT", "new readme"},
      {"SETUP.EXE", "setup program"},
      {"Release Notes 2024.txt", "notes"},
      {"hidden.cfg", "hidden"},
      {"locked.dat", "read-only"},
      {"DOCS/Manual.Doc", "manual"},
      {"DOCS/Chapter One Introduction.doc", "chapter"},
      {"lib/deep/inner.dll", "inner"},
  };
  EXPECT_EQ(Installed(), expected) << r.Stdout;
  EXPECT_TRUE(fs::is_directory(dir / "installed/empty"));
  EXPECT_FALSE(fs::exists(dir / "installed/.private"));

  // Dates as DOS keeps them; the up-to-date file was not touched.
  for (const char* f : {"README.TXT", "Release Notes 2024.txt", "hidden.cfg", "locked.dat",
                        "DOCS/Manual.Doc", "lib/deep/inner.dll"}) {
    EXPECT_EQ(MTime(dir / "installed" / f), T) << f;
  }
  EXPECT_EQ(MTime(dir / "installed/SETUP.EXE"), T);

  // Attributes: the source's, with the archive bit added.
  EXPECT_EQ(DosAttrib(dir / "installed/hidden.cfg"), 0x22);
  EXPECT_EQ(DosAttrib(dir / "installed/locked.dat"), 0x21);
  EXPECT_FALSE(OwnerWritable(dir / "installed/locked.dat"));
  EXPECT_EQ(DosAttrib(dir / "installed/README.TXT"), 0x20);

  // The copied lines, subdirectories first.
  const size_t deep = r.Stdout.find("  M:\\LIB\\DEEP\\INNER.DLL ==> I:\\LIB\\DEEP\\INNER.DLL\n");
  const size_t readme = r.Stdout.find("  M:\\README.TXT ==> I:\\README.TXT\n");
  EXPECT_NE(deep, std::string::npos) << r.Stdout;
  EXPECT_NE(readme, std::string::npos) << r.Stdout;
  EXPECT_LT(deep, readme);
  EXPECT_EQ(r.Stdout.find("SETUP.EXE ==>"), std::string::npos) << r.Stdout;

  // Run again: nothing is out of date.
  const PlainRun again = Run({"/S", "/Q", "/O"});
  EXPECT_EQ(again.Stdout, "");
  EXPECT_EQ(Installed(), expected);
}

TEST_F(TreeRun, KeepAttributesKeepsTheSourceByte) {
  Run({"/S", "/O", "/K"});
  EXPECT_EQ(DosAttrib(dir / "installed/hidden.cfg"), 0x02);
  // Without the extended attribute a file counts as archived.
  EXPECT_EQ(DosAttrib(dir / "installed/locked.dat"), 0x21);
  EXPECT_FALSE(OwnerWritable(dir / "installed/locked.dat"));
}

// A quiet listing on a redirected standard output is a clean list: one whole
// line for every file that would be copied, nothing else.
TEST_F(TreeRun, QuietListingIsACleanList) {
  const fs::path out = dir / "list.txt";
  Run({"/S", "/R", "/Q", "/O"}, out);
  const std::string list = TempDir::ReadFile(out);
  std::vector<std::string> lines;
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unended line in: " << list;
    lines.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << list;
  for (const std::string& line : lines) {
    const bool older = line.rfind("Report only:   M:\\", 0) == 0;
    const bool missing = line.rfind("Report Only:   M:\\", 0) == 0;
    EXPECT_TRUE(older || missing) << line;
    EXPECT_NE(line.find(" ==> I:\\"), std::string::npos) << line;
  }
  EXPECT_NE(list.find("Report only:   M:\\README.TXT ==> I:\\README.TXT\n"), std::string::npos);
  EXPECT_NE(list.find("Report Only:   M:\\LOCKED.DAT ==> I:\\LOCKED.DAT\n"), std::string::npos);
  // Nothing was copied and no subdirectory was made: a listing changes nothing.
  EXPECT_EQ(TempDir::ReadFile(dir / "installed/README.TXT"), "old readme");
  EXPECT_FALSE(fs::exists(dir / "installed/lib/deep"));
  EXPECT_FALSE(fs::exists(dir / "installed/lib/deep/inner.dll"));
}

// The destination inside the source tree, and a tree too deep for DOS paths,
// through the real program: the files too deep are due and not copied.
TEST_F(TreeRun, DestinationInsideTheSourceAndPathsTooLong) {
  std::string deep = "master/lib";
  for (int i = 0; i < 9; ++i) deep += "/level" + std::to_string(i) + "xx";
  Write(deep + "/far.txt", "far", T);
  LaunchOptions o =
      RunOnDriveC(ZELTRA_BINARY, dir.Path(), {"/S", "/Q", "/O", "C:\\MASTER", "C:\\MASTER\\EMPTY"});
  const PlainRun r = RunWithoutTerminal(o);
  EXPECT_TRUE(r.Status.Exited);
  EXPECT_EQ(r.Status.Code, 23);
  EXPECT_EQ(TempDir::ReadFile(dir / "master/empty/lib/deep/inner.dll"), "inner");
  EXPECT_FALSE(fs::exists(dir / "master/empty/empty"));
  EXPECT_NE(r.Stdout.find("Path too long, skipped: C:\\MASTER\\LIB\\LEVEL0XX\\"), std::string::npos)
      << r.Stdout;
  EXPECT_EQ(r.Stdout.find("FAR.TXT ==>"), std::string::npos) << r.Stdout;
}

}  // namespace
}  // namespace zeltra::testing
