// The Debian package and the manual page: the package builds from the build
// tree with the program, its manual page compressed, a copyright file and a
// description; the manual is clean for mandoc and says what the program
// does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/pty_harness.h"
#include "support/temp_dir.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

struct Command {
  int Status = -1;
  std::string Output;  // standard output and standard error
};

Command Shell(const std::string& command) {
  Command c;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return c;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) c.Output.append(buf.data(), n);
  const int st = pclose(p);
  c.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

bool Have(const std::string& tool) {
  return Shell("command -v " + tool + " >/dev/null").Status == 0;
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(Package, BuildsAndHoldsTheProgramItsManualAndItsCopyright) {
  if (!Have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed: no Debian package to build";
  TempDir dir;
  const Command built =
      Shell(std::string(ZELTRA_CPACK) + " -G DEB -B " + Quoted(dir.Path()) + " --config " +
            Quoted(fs::path(ZELTRA_BUILD_DIR) / "CPackConfig.cmake"));
  ASSERT_EQ(built.Status, 0) << built.Output;
  fs::path found;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    if (e.path().extension() == ".deb") found = e.path();
  }
  ASSERT_FALSE(found.empty()) << built.Output;
  EXPECT_EQ(found.filename().string().rfind("zeltra_2.03_", 0), 0u) << found;

  const Command list = Shell("dpkg-deb -c " + Quoted(found));
  ASSERT_EQ(list.Status, 0) << list.Output;
  for (const char* path : {"./usr/bin/zeltra", "./usr/share/man/man1/zeltra.1.gz",
                           "./usr/share/doc/zeltra/copyright"}) {
    EXPECT_NE(list.Output.find(path), std::string::npos) << path << " in\n" << list.Output;
  }
  EXPECT_NE(list.Output.find("-rwxr-xr-x root/root"), std::string::npos) << list.Output;

  const Command fields = Shell("dpkg-deb -f " + Quoted(found) +
                               " Package Version Section Maintainer Description Depends");
  ASSERT_EQ(fields.Status, 0) << fields.Output;
  for (const char* field :
       {"Package: zeltra\n", "Version: 2.03\n", "Section: utils\n", "Maintainer: ",
        "Description: bring a destination directory up to date from a source directory\n",
        "Depends: libc6"}) {
    EXPECT_NE(fields.Output.find(field), std::string::npos) << field << " in\n" << fields.Output;
  }

  // What is inside is what the tree holds: the manual page itself, the MIT
  // licence, and a program that answers to its version.
  const fs::path root = dir / "root";
  ASSERT_EQ(Shell("dpkg-deb -x " + Quoted(found) + " " + Quoted(root)).Status, 0);
  const Command manual = Shell("gzip -dc " + Quoted(root / "usr/share/man/man1/zeltra.1.gz"));
  EXPECT_EQ(manual.Output, TempDir::ReadFile(fs::path(ZELTRA_SOURCE_DIR) / "man/zeltra.1"));
  const std::string copyright = TempDir::ReadFile(root / "usr/share/doc/zeltra/copyright");
  EXPECT_NE(copyright.find("Copyright: 2026 The ZELTRA developers"), std::string::npos);
  EXPECT_NE(copyright.find("License: Expat"), std::string::npos);
  const Command version = Shell(Quoted(root / "usr/bin/zeltra") + " --version");
  EXPECT_EQ(version.Output, "zeltra 2.03\n");

  if (!Have("lintian")) {
    std::printf("lintian is not installed: the package was not checked by it\n");
    return;
  }
  // A local build has no changelog from the archive; nothing else may be
  // an error or a warning.
  const Command lint = Shell("lintian --suppress-tags no-changelog " + Quoted(found));
  EXPECT_EQ(lint.Output.find("\nE: "), std::string::npos) << lint.Output;
  EXPECT_EQ(lint.Output.find("\nW: "), std::string::npos) << lint.Output;
  EXPECT_EQ(lint.Output.rfind("E: ", 0), std::string::npos) << lint.Output;
  EXPECT_EQ(lint.Output.rfind("W: ", 0), std::string::npos) << lint.Output;
}

TEST(Manual, IsCleanForMandocAndTellsTheExitStatusesAndTheEnvironment) {
  const fs::path page = fs::path(ZELTRA_SOURCE_DIR) / "man/zeltra.1";
  const std::string text = TempDir::ReadFile(page);
  for (const char* part :
       {".SH EXIT STATUS", ".B 23", ".SH ENVIRONMENT", ".B ZELTRA_DRIVES", ".B NO_COLOR", ".B TERM",
        "Source not found: ", "\\-\\-help", "\\-\\-version", "/R /Q"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // The usage text names the same exit status.
  TempDir dir;
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"--help"};
  o.WorkingDir = dir.Path();
  EXPECT_NE(RunWithoutTerminal(o).Stdout.find("  23   the run finished"), std::string::npos);

  if (!Have("mandoc")) GTEST_SKIP() << "mandoc is not installed: the page was not linted";
  const Command lint = Shell("mandoc -Tlint " + Quoted(page));
  EXPECT_EQ(lint.Status, 0) << lint.Output;
  EXPECT_EQ(lint.Output, "");
}

}  // namespace
}  // namespace zeltra::testing
