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

// The host of these cases: /srv, /tmp, /home/me/src and /work/in (the
// working directory) with a file notes.txt and a directory docs in it.
HostContext Host(std::string drives = {}) {
  static const std::set<std::string> directories = {"/srv", "/tmp", "/home/me/src", "/work/in",
                                                    "/work/in/docs"};
  HostContext ctx;
  ctx.WorkingDirectory = "/work/in";
  ctx.Drives = std::move(drives);
  ctx.IsHostDirectory = [](const std::string& p) { return directories.count(p) > 0; };
  ctx.Exists = [](const std::string& p) {
    return directories.count(p) > 0 || p == "/work/in/notes.txt";
  };
  return ctx;
}

TEST(HostArgs, EachHintNamesWhatDoesIt) {
  const std::string linux =
      " is a Linux path, which the command line reads as switches; map "
      "Linux directories to drive letters with ZELTRA_DRIVES, for example: ";
  const struct {
    std::vector<std::string> Args;
    int Code;
    std::string Drives;
    std::vector<std::string> Want;
  } cases[] = {
      // Paths alone get a drive each, from C: on; the switches stay.
      {{"/home/me/src", "/srv/dst", "/S"},
       1,
       "",
       {"zeltra: '/home/me/src'" + linux +
        "ZELTRA_DRIVES='C=/home/me/src;D=/srv/dst' zeltra 'C:\\' 'D:\\' /S"}},
      // DOS paths keep their meaning: without a mapping C: is the working
      // directory, and the new drives take the letters nobody uses.
      {{"/srv", "DST"},
       1,
       "",
       {"zeltra: '/srv'" + linux + "ZELTRA_DRIVES='C=/work/in;D=/srv' zeltra 'D:\\' DST"}},
      {{"C:\\SRC", "/tmp", "/Q"},
       1,
       "C=/data;D=/mnt",
       {"zeltra: '/tmp'" + linux +
        "ZELTRA_DRIVES='C=/data;D=/mnt;E=/tmp' zeltra 'C:\\SRC' 'E:\\' /Q"}},
      // A DOS path on a drive that nothing maps: the hint says so.
      {{"/home/me/src", "D:\\"},
       1,
       "",
       {"zeltra: '/home/me/src'" + linux + "ZELTRA_DRIVES='C=/home/me/src' zeltra 'C:\\' 'D:\\'",
        "zeltra: no drive maps D: yet: add D=/path/to/dir to ZELTRA_DRIVES in that command for "
        "the Linux directory D: stands for"}},
      // Relative paths, and a file reached through its directory.
      {{"docs/", "notes.txt", "./notes.txt"},
       1,
       "",
       {"zeltra: 'docs/'" + linux +
        "ZELTRA_DRIVES='C=/work/in;D=/work/in/docs;E=/work/in' zeltra 'D:\\' notes.txt "
        "'E:\\notes.txt'"}},
      // A quote in a path stays one for the shell; control characters are
      // shown.
      {{"/srv/it's", "/srv/a\rb"},
       1,
       "",
       {"zeltra: '/srv/it'\\''s'" + linux +
        "ZELTRA_DRIVES='C=/srv/it'\\''s;D=/srv/a^Mb' zeltra 'C:\\' 'D:\\'"}},
      {{"-h"},
       1,
       "",
       {"zeltra: -h is no switch here: zeltra --help shows how to use it, zeltra /? the DOS help "
        "pages"}},
      {{"--dry-run", "--recursive", "--update", "C:\\SRC", "D:\\"},
       1,
       "",
       {"zeltra: --dry-run is no switch here: /R lists what would be copied and copies nothing",
        "zeltra: --recursive is no switch here: /S walks the subdirectories",
        "zeltra: --update is no switch here: zeltra copies only files newer than the "
        "destination's without any switch (/U copies only those already at the destination)",
        "zeltra: with DOS switches: zeltra /R /S 'C:\\SRC' 'D:\\'"}},
      {{"--force", "--quiet", "--preserve", "/home/me/src", "D:\\"},
       1,
       "D=/b",
       {"zeltra: --force is no switch here: /O replaces older files without asking",
        "zeltra: --quiet is no switch here: /Q writes only what failed",
        "zeltra: --preserve is no switch here: /K keeps the attributes as they are (the dates "
        "are always kept)",
        "zeltra: '/home/me/src'" + linux +
            "ZELTRA_DRIVES='D=/b;C=/home/me/src' zeltra /O /Q /K 'C:\\' 'D:\\'"}},
      // Backslashes the shell took: after the drive letter the command is
      // known, inside a path it is not.
      {{"C: D: /S"},
       241,
       "",
       {"zeltra: 'C: D: /S' looks like a DOS path whose backslashes the shell took (outside "
        "quotes a backslash only escapes the next character); put DOS paths in single quotes, "
        "for example: zeltra 'C:\\' 'D:\\' /S"}},
      {{"C:Usersalice", "D:\\"},
       0,
       "",
       {"zeltra: 'C:Usersalice' looks like a DOS path whose backslashes the shell took (outside "
        "quotes a backslash only escapes the next character); put DOS paths in single quotes, "
        "as in 'C:\\Users\\alice'"}},
      // Nothing to say: switches are switches, a drive alone is a drive
      // when the run went well, and a run that went well has no switch
      // error to explain.
      {{"/S", "/O", "/so", "C:\\SRC", "D:\\"}, 1, "", {}},
      {{"-S", "/", "C:/MASTER"}, 1, "", {}},
      {{"C:", "D:"}, 0, "", {}},
      {{"/home/me/src", "/srv"}, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const std::vector<std::string> lines = ArgumentHints(c.Args, c.Code, Host(c.Drives));
    EXPECT_EQ(lines, c.Want);
    for (const std::string& line : lines) EXPECT_FALSE(HasControls(line)) << line;
  }
}

}  // namespace
}  // namespace zeltra
