// Where the real program writes: only where the deepest drive that holds a
// place is writable. A destination that leads, through a file or directory
// link or an overlapping drive, into a read-only drive's tree or out of
// every drive is not written, and the reason says so; a writable drive
// inside a read-only drive's tree is written; a file with a hard link on a
// read-only drive is replaced without that link changing; a file named
// like a temporary part is left alone by a listing and on a read-only
// drive, and a FIFO of such a name everywhere. Each case compares the trees
// that must not change, contents, permission bits and DOS attributes,
// before and after the run, and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/file_times.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::LaunchOptions;
using testing::PlainRun;
using testing::PtySession;
using testing::RunWithoutTerminal;
using testing::SnapshotTree;
using testing::TempDir;
using testing::TreeSnapshot;

const std::string Part = ".zeltra-part-0123456789abcdef";

// Gives Path a modification time in 2020, older than any source here.
void MakeOld(const fs::path& path) { testing::SetMTime(path, 1577836800, testing::Follow::No); }

void SetDosAttrib(const fs::path& path, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0) << path;
}

struct Case {
  const char* Name;
  // Builds the tree below the directory it is given.
  std::function<void(const TempDir&)> Make;
  // ZELTRA_DRIVES, with "@" standing for the directory.
  std::string Drives;
  std::vector<std::string> Args;
  // The trees below the directory that the run must leave as they were.
  std::vector<std::string> Kept;
  int Code;
  // What the run did change, where it may.
  std::function<void(const TempDir&)> Check = {};
  // A text that standard error holds.
  std::string Said = {};
};

std::string Expand(const std::string& drives, const fs::path& root) {
  std::string out;
  for (char c : drives) {
    if (c == '@') {
      out += root.string();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<TreeSnapshot> Snapshots(const TempDir& dir, const std::vector<std::string>& trees) {
  std::vector<TreeSnapshot> out;
  for (const std::string& t : trees) out.push_back(SnapshotTree(dir / t));
  return out;
}

const std::string Usual = "S=@/s;D=@/d;C=ro:@/ro";

TEST(WhereItWrites, OnlyInsideTheWritableDrives) {
  const std::vector<Case> cases = {
      {"a file link at the destination into a read-only drive",
       [](const TempDir& dir) {
         dir.WriteFile("s/A.TXT", "new");
         MakeOld(dir.WriteFile("ro/A.TXT", "protected"));
         dir.MakeDir("d");
         fs::create_symlink("../ro/A.TXT", dir / "d/A.TXT");
       },
       Usual,
       {"S:\\", "D:\\", "/O"},
       {"ro"},
       23},
      {"a file link at the destination out of every drive",
       [](const TempDir& dir) {
         dir.WriteFile("s/A.TXT", "new");
         MakeOld(dir.WriteFile("out/A.TXT", "anyone's"));
         dir.MakeDir("d");
         fs::create_symlink("../out/A.TXT", dir / "d/A.TXT");
       },
       Usual,
       {"S:\\", "D:\\", "/O"},
       {"out"},
       23,
       {},
       "it leads outside every drive that ZELTRA_DRIVES maps"},
      {"a directory link into a read-only drive, walked with /S",
       [](const TempDir& dir) {
         dir.WriteFile("s/SUB/NEW.TXT", "new");
         dir.WriteFile("s/SUB/A.TXT", "new");
         dir.WriteFile("s/SUB/DEEP/B.TXT", "new");
         MakeOld(dir.WriteFile("ro/PROT/A.TXT", "protected"));
         dir.WriteFile("ro/PROT/" + Part, "no part of this run's");
         dir.MakeDir("d");
         fs::create_symlink("../ro/PROT", dir / "d/SUB");
       },
       Usual,
       {"S:\\", "D:\\", "/S", "/O"},
       {"ro"},
       23},
      {"a directory link out of every drive, walked with /S",
       [](const TempDir& dir) {
         dir.WriteFile("s/SUB/NEW.TXT", "new");
         dir.WriteFile("s/SUB/A.TXT", "new");
         MakeOld(dir.WriteFile("out/ETC/A.TXT", "anyone's"));
         dir.MakeDir("d");
         fs::create_symlink("../out/ETC", dir / "d/SUB");
       },
       Usual,
       {"S:\\", "D:\\", "/S", "/O"},
       {"out"},
       23},
      {"a link within the writable drives is followed",
       [](const TempDir& dir) {
         dir.WriteFile("s/SUB/NEW.TXT", "new");
         dir.MakeDir("w/SUB");
         dir.MakeDir("d");
         fs::create_symlink("../w/SUB", dir / "d/SUB");
       },
       Usual + ";W=@/w",
       {"S:\\", "D:\\", "/S", "/O"},
       {"ro"},
       0,
       [](const TempDir& dir) { EXPECT_EQ(TempDir::ReadFile(dir / "w/SUB/NEW.TXT"), "new"); }},
      {"a read-only drive inside the destination drive",
       [](const TempDir& dir) {
         dir.WriteFile("s/PROT/A.TXT", "new");
         dir.WriteFile("s/PROT/NEW.TXT", "new");
         dir.WriteFile("s/OTHER.TXT", "new");
         MakeOld(dir.WriteFile("data/PROT/A.TXT", "protected"));
       },
       "S=@/s;D=@/data;C=ro:@/data/PROT",
       {"S:\\", "D:\\", "/S", "/O"},
       {"data/PROT"},
       23,
       [](const TempDir& dir) { EXPECT_EQ(TempDir::ReadFile(dir / "data/OTHER.TXT"), "new"); }},
      {"a writable drive inside a read-only drive's tree",
       [](const TempDir& dir) {
         dir.WriteFile("s/A.TXT", "new");
         dir.WriteFile("s/SUB/B.TXT", "new");
         dir.MakeDir("mnt/backup");
       },
       "C=ro:/;S=@/s;D=@/mnt/backup",
       {"S:\\", "D:\\", "/S", "/O"},
       {"s"},
       0,
       [](const TempDir& dir) {
         EXPECT_EQ(TempDir::ReadFile(dir / "mnt/backup/A.TXT"), "new");
         EXPECT_EQ(TempDir::ReadFile(dir / "mnt/backup/SUB/B.TXT"), "new");
       }},
      {"a link in that writable drive into the read-only drive's tree",
       [](const TempDir& dir) {
         dir.WriteFile("s/ETC/PASSWD", "new");
         MakeOld(dir.WriteFile("etc/PASSWD", "root's"));
         dir.MakeDir("mnt/backup");
         fs::create_symlink("../../etc", dir / "mnt/backup/ETC");
       },
       "C=ro:/;S=@/s;D=@/mnt/backup",
       {"S:\\", "D:\\", "/S", "/O"},
       {"etc"},
       23,
       {},
       "it leads into a read-only drive's tree"},
      {"a read-only drive inside the destination drive, by a link of its own",
       [](const TempDir& dir) {
         dir.WriteFile("s/PROT/A.TXT", "new");
         MakeOld(dir.WriteFile("data/PROT/A.TXT", "protected"));
         fs::create_symlink("PROT", dir / "data/LINK");
         dir.WriteFile("s/LINK/A.TXT", "new");
       },
       "S=@/s;D=@/data;C=ro:@/data/PROT",
       {"S:\\", "D:\\", "/S", "/O"},
       {"data/PROT"},
       23},
      {"a hidden file with a hard link on a read-only drive",
       [](const TempDir& dir) {
         dir.WriteFile("s/A.TXT", "new");
         const fs::path shared = dir.WriteFile("ro/A.TXT", "protected");
         SetDosAttrib(shared, "0x22");
         MakeOld(shared);
         dir.MakeDir("d");
         fs::create_hard_link(shared, dir / "d/A.TXT");
       },
       Usual,
       {"S:\\", "D:\\", "/O"},
       {"ro"},
       0,
       [](const TempDir& dir) { EXPECT_EQ(TempDir::ReadFile(dir / "d/A.TXT"), "new"); }},
      {"a read-only file with a hard link on a read-only drive, without a terminal",
       [](const TempDir& dir) {
         dir.WriteFile("s/A.TXT", "new");
         const fs::path shared = dir.WriteFile("ro/A.TXT", "protected");
         SetDosAttrib(shared, "0x21");
         chmod(shared.c_str(), 0444);
         MakeOld(shared);
         dir.MakeDir("d");
         fs::create_hard_link(shared, dir / "d/A.TXT");
       },
       Usual,
       {"S:\\", "D:\\", "/O"},
       {"ro", "d"},
       23},
      {"part names in the source and the destination under /R",
       [](const TempDir& dir) {
         dir.WriteFile("s/" + Part, "a source file");
         dir.WriteFile("s/A.TXT", "new");
         dir.WriteFile("d/" + Part, "a destination file");
       },
       Usual,
       {"S:\\", "D:\\", "/R", "/O"},
       {"s", "d"},
       0},
      {"a FIFO named like a part in the destination",
       [](const TempDir& dir) {
         dir.WriteFile("s/A.TXT", "new");
         dir.MakeDir("d");
         ASSERT_EQ(mkfifo((dir / "d" / Part).c_str(), 0644), 0);
       },
       Usual,
       {"S:\\", "D:\\", "/O"},
       {"ro"},
       0,
       [](const TempDir& dir) {
         EXPECT_EQ(TempDir::ReadFile(dir / "d/A.TXT"), "new");
         struct stat st {};
         EXPECT_EQ(lstat((dir / "d" / Part).c_str(), &st), 0) << "the FIFO stays";
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
       }},
      {"a part name on a read-only drive",
       [](const TempDir& dir) {
         dir.WriteFile("ro/" + Part, "a file on a read-only drive");
         dir.WriteFile("ro/A.TXT", "new");
         dir.WriteFile("d/" + Part, "left behind");
       },
       Usual,
       {"C:\\", "D:\\", "/O"},
       {"ro"},
       0,
       [](const TempDir& dir) {
         // The destination, which the run writes to, loses the one left
         // behind there.
         EXPECT_EQ(TempDir::ReadFile(dir / "d/A.TXT"), "new");
         EXPECT_FALSE(fs::exists(dir / "d" / Part));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    c.Make(dir);
    const std::vector<TreeSnapshot> before = Snapshots(dir, c.Kept);
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = c.Args;
    o.WorkingDir = dir.Path();
    o.Env = {{"ZELTRA_DRIVES", Expand(c.Drives, dir.Path())}};
    const PlainRun r = RunWithoutTerminal(o);
    ASSERT_TRUE(r.Status.Exited) << r.Stdout << r.Stderr;
    EXPECT_EQ(r.Status.Code, c.Code) << r.Stdout << r.Stderr;
    EXPECT_EQ(Snapshots(dir, c.Kept), before);
    if (c.Check) c.Check(dir);
    EXPECT_NE(r.Stderr.find(c.Said), std::string::npos) << r.Stderr;
  }
}

// Y to the read-only question replaces the name: the file's hard link on the
// read-only drive keeps its contents, mode 444 and attributes.
TEST(WhereItWrites, YesToTheReadOnlyQuestionLeavesTheOtherHardLinkAlone) {
  TempDir dir;
  dir.WriteFile("s/A.TXT", "new");
  const fs::path shared = dir.WriteFile("ro/A.TXT", "protected");
  SetDosAttrib(shared, "0x23");
  chmod(shared.c_str(), 0444);
  MakeOld(shared);
  dir.MakeDir("d");
  fs::create_hard_link(shared, dir / "d/A.TXT");
  const TreeSnapshot before = SnapshotTree(dir / "ro");
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = {"S:\\", "D:\\", "/O"};
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", Expand(Usual, dir.Path())}};
  PtySession s(o);
  ASSERT_TRUE(s.WaitForText("(RO) exists"));
  s.Type("Y");
  const auto status = s.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Code, 0);
  EXPECT_EQ(SnapshotTree(dir / "ro"), before);
  EXPECT_EQ(TempDir::ReadFile(dir / "d/A.TXT"), "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "d/A.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
}  // namespace zeltra
