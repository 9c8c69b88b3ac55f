// Where the services may change anything: only inside a writable drive's
// root and inside no read-only drive's root, every symbolic link on the way
// resolved. A link into a read-only drive's tree answers 150, one leading
// outside every drive 5, one within the writable drives is followed; drives
// may overlap. A file with other hard links keeps its attributes when one of
// its names is replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dos/rules/attrib.h"
#include "host/commit.h"
#include "host/host_class.h"
#include "host/host_dos.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::SnapshotTree;
using testing::TempDir;
using testing::TreeSnapshot;

const std::string Part = std::string(PartPrefix) + "0123456789abcdef";

// D: holds links into the read-only drive C:, out of every drive, and into
// the writable drive W:. E: holds the read-only drive P: and the place of
// the read-only drive Q:, which does not exist yet.
class Containment : public ::testing::Test {
 protected:
  // A fresh tree and services on it, so that no case sees another's changes.
  void Build() {
    dos_.reset();
    holder_ = std::make_unique<TempDir>();
    const TempDir& dir_ = *holder_;
    dir_.WriteFile("d/real.txt", "real");
    dir_.WriteFile("ro/a.txt", "ro");
    dir_.WriteFile("ro/sub/a.txt", "ro sub");
    dir_.WriteFile("ro/sub/" + Part, "a part on a read-only drive");
    dir_.WriteFile("out/a.txt", "out");
    dir_.WriteFile("out/sub/a.txt", "out sub");
    dir_.WriteFile("out/sub/" + Part, "a part outside every drive");
    dir_.MakeDir("w/sub");
    dir_.WriteFile("data/x.txt", "x");
    dir_.WriteFile("data/prot/a.txt", "prot");
    setxattr((dir_ / "ro/sub/a.txt").c_str(), "user.DOSATTRIB", "0x22", 4, 0);
    fs::create_symlink("../ro/a.txt", dir_ / "d/toro.txt");
    fs::create_symlink("../ro/sub/a.txt", dir_ / "d/torosub.txt");
    fs::create_symlink("../out/a.txt", dir_ / "d/toout.txt");
    fs::create_symlink("../ro/sub", dir_ / "d/rosub");
    fs::create_symlink("../out/sub", dir_ / "d/outsub");
    fs::create_symlink("../w/sub", dir_ / "d/tow");
    fs::create_symlink("real.txt", dir_ / "d/infile.txt");
    HostDosOptions o;
    o.DrivesSpec = "D=" + (dir_ / "d").string() + ";C=ro:" + (dir_ / "ro").string() +
                   ";W=" + (dir_ / "w").string() + ";E=" + (dir_ / "data").string() +
                   ";P=ro:" + (dir_ / "data/prot").string() +
                   ";Q=ro:" + (dir_ / "data/later").string();
    o.WorkingDirectory = (dir_ / "d").string();
    std::string error;
    dos_ = CreateHostDos(o, error);
    ASSERT_NE(dos_, nullptr) << error;
  }

  const TempDir& Dir() const { return *holder_; }

  // The trees that nothing may change.
  std::vector<TreeSnapshot> Protected() const {
    const TempDir& dir_ = *holder_;
    return {SnapshotTree(dir_ / "ro"), SnapshotTree(dir_ / "out"), SnapshotTree(dir_ / "data/prot"),
            SnapshotTree(dir_ / "data/later")};
  }

  std::unique_ptr<TempDir> holder_;
  std::unique_ptr<DosServices> dos_;
};

// Creates Path, writes a little and closes it: the first failure's code.
int MakeFile(DosServices& dos, std::string_view path) {
  const FileHandle h = dos.Create(path);
  if (const int code = dos.IoResult(); code != 0) return code;
  const uint8_t text[] = {'n', 'e', 'w'};
  dos.Write(h, text, sizeof text);
  dos.Close(h);
  return dos.IoResult();
}

int SetDate(DosServices& dos, std::string_view path) {
  const FileHandle h = dos.Open(path, OpenRead);
  if (const int code = dos.IoResult(); code != 0) return code;
  dos.SetFileDateTime(h, PackDateTime({2001, 1, 1, 0, 0, 0}));
  const int code = dos.DosError();
  dos.Close(h);
  return code;
}

struct Case {
  const char* Name;
  std::function<int(DosServices&)> Call;
  int Code;
  // For a change that is made: where it shows.
  std::function<void(const TempDir&)> Check = {};
};

TEST_F(Containment, EachChangeLandsOnlyInsideTheWritableDrives) {
  auto io = [](std::function<void(DosServices&)> call) {
    return [call](DosServices& dos) {
      call(dos);
      return dos.IoResult();
    };
  };
  auto attr = [](const char* path, uint8_t a) {
    return [path, a](DosServices& dos) {
      dos.SetAttributes(path, a);
      return dos.DosError();
    };
  };
  auto create = [](const char* path) {
    return [path](DosServices& dos) { return MakeFile(dos, path); };
  };
  auto date = [](const char* path) {
    return [path](DosServices& dos) { return SetDate(dos, path); };
  };
  auto open = [&](const char* path) {
    return io([path](DosServices& dos) {
      const FileHandle h = dos.Open(path, OpenReadWrite);
      if (h != NoFile) dos.Close(h);
    });
  };
  const std::vector<Case> cases = {
      {"a file link into a read-only drive is not replaced", create("D:\\TORO.TXT"),
       DosWriteProtected},
      {"nor is a hidden one", create("D:\\TOROSUB.TXT"), DosWriteProtected},
      {"a file link outside every drive is not replaced", create("D:\\TOOUT.TXT"), DosAccessDenied},
      {"nor opened for writing (read-only drive)", open("D:\\TOROSUB.TXT"), DosWriteProtected},
      {"nor opened for writing (outside)", open("D:\\TOOUT.TXT"), DosAccessDenied},
      {"nor given attributes (read-only drive)", attr("D:\\TOROSUB.TXT", 0x20), DosWriteProtected},
      {"nor given attributes (outside)", attr("D:\\TOOUT.TXT", 0x21), DosAccessDenied},
      {"nor dated (read-only drive)", date("D:\\TOROSUB.TXT"), DosWriteProtected},
      {"nor dated (outside)", date("D:\\TOOUT.TXT"), DosAccessDenied},
      {"a directory link into a read-only drive takes no new file", create("D:\\ROSUB\\NEW.TXT"),
       DosWriteProtected},
      {"nor replaces one there", create("D:\\ROSUB\\A.TXT"), DosWriteProtected},
      {"nor makes a directory there", io([](DosServices& d) { d.MakeDirectory("D:\\ROSUB\\N"); }),
       DosWriteProtected},
      {"nor deletes there", io([](DosServices& d) { d.Delete("D:\\ROSUB\\A.TXT"); }),
       DosWriteProtected},
      {"nor renames there",
       io([](DosServices& d) { d.Rename("D:\\ROSUB\\A.TXT", "D:\\ROSUB\\B.TXT"); }),
       DosWriteProtected},
      {"nor takes a file renamed into it",
       io([](DosServices& d) { d.Rename("D:\\REAL.TXT", "D:\\ROSUB\\REAL.TXT"); }),
       DosWriteProtected},
      {"nor gives its target attributes", attr("D:\\ROSUB", 0x02), DosWriteProtected},
      {"a directory link outside every drive takes no new file", create("D:\\OUTSUB\\NEW.TXT"),
       DosAccessDenied},
      {"nor a directory", io([](DosServices& d) { d.MakeDirectory("D:\\OUTSUB\\N"); }),
       DosAccessDenied},
      {"nor loses a file", io([](DosServices& d) { d.Delete("D:\\OUTSUB\\A.TXT"); }),
       DosAccessDenied},
      {"nor takes a file renamed into it",
       io([](DosServices& d) { d.Rename("D:\\REAL.TXT", "D:\\OUTSUB\\REAL.TXT"); }),
       DosAccessDenied},
      {"a read-only drive inside a writable one takes no new file", create("E:\\PROT\\NEW.TXT"),
       DosWriteProtected},
      {"nor is its file replaced", create("E:\\PROT\\A.TXT"), DosWriteProtected},
      {"nor deleted", io([](DosServices& d) { d.Delete("E:\\PROT\\A.TXT"); }), DosWriteProtected},
      {"nor is the drive moved away", io([](DosServices& d) { d.Rename("E:\\PROT", "E:\\MOVED"); }),
       DosWriteProtected},
      {"nor given attributes", attr("E:\\PROT", 0x02), DosWriteProtected},
      {"nor is a read-only drive's directory made",
       io([](DosServices& d) { d.MakeDirectory("E:\\later"); }), DosWriteProtected},
      {"a link within the writable drives is followed", create("D:\\TOW\\NEW.TXT"), 0,
       [](const TempDir& dir) { EXPECT_EQ(TempDir::ReadFile(dir / "w/sub/NEW.TXT"), "new"); }},
      {"a file link to its own drive replaces its target", create("D:\\INFILE.TXT"), 0,
       [](const TempDir& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "d/infile.txt"));
         EXPECT_EQ(TempDir::ReadFile(dir / "d/real.txt"), "new");
       }},
      {"a link into a read-only drive is itself removed",
       io([](DosServices& d) { d.Delete("D:\\TORO.TXT"); }), 0,
       [](const TempDir& dir) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "d/toro.txt")));
       }},
      {"a link moved within its drive still leads where it led",
       [](DosServices& d) {
         d.Rename("D:\\TOROSUB.TXT", "D:\\MOVED.TXT");
         if (const int code = d.IoResult(); code != 0) return code;
         d.SetAttributes("D:\\MOVED.TXT", 0x20);
         return d.DosError();
       },
       DosWriteProtected,
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_symlink(dir / "d/MOVED.TXT")); }},
      {"the writable drive around a read-only one is written", create("E:\\NEW.TXT"), 0,
       [](const TempDir& dir) { EXPECT_EQ(TempDir::ReadFile(dir / "data/NEW.TXT"), "new"); }},
      {"and takes other directories", io([](DosServices& d) { d.MakeDirectory("E:\\OTHER"); }), 0,
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_directory(dir / "data/OTHER")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Build();
    const std::vector<TreeSnapshot> before = Protected();
    EXPECT_EQ(c.Call(*dos_), c.Code);
    EXPECT_EQ(Protected(), before);
    if (c.Check) c.Check(Dir());
  }
}

// A directory that moves, after the services looked at it, into the
// read-only drive (a link left in its place) or out of every drive: the
// next change in it is refused where it lies now, a file created before
// the move included, and nothing there changes.
TEST(MovedDirectory, TheNextChangeIsCheckedWhereItLiesNow) {
  struct MoveCase {
    const char* Name;
    const char* To;  // where d/sub goes, relative to the test directory
    int Code;
    // Looks at d/sub first (the services then hold what they found), then
    // the move is made, then the change: its code.
    std::function<int(DosServices&, const std::function<void()>& move)> Call;
  };
  auto afterLook = [](std::function<int(DosServices&)> change) {
    return [change](DosServices& dos, const std::function<void()>& move) {
      DirSearchRecord rec;
      dos.FindFirst("D:\\SUB\\*.*", 0x37, rec);
      move();
      return change(dos);
    };
  };
  auto created = [](DosServices& dos, const std::function<void()>& move) {
    const FileHandle h = dos.Create("D:\\SUB\\NEW.TXT");
    if (dos.IoResult() != 0) return dos.IoResult();
    const uint8_t text[] = {'n'};
    dos.Write(h, text, 1);
    move();
    dos.Close(h);
    return dos.IoResult();
  };
  auto make = afterLook([](DosServices& dos) { return MakeFile(dos, "D:\\SUB\\NEW.TXT"); });
  auto replace = afterLook([](DosServices& dos) { return MakeFile(dos, "D:\\SUB\\A.TXT"); });
  auto attrib = afterLook([](DosServices& dos) {
    dos.SetAttributes("D:\\SUB\\A.TXT", 0x21);
    return dos.DosError();
  });
  auto remove = afterLook([](DosServices& dos) {
    dos.Delete("D:\\SUB\\A.TXT");
    return dos.IoResult();
  });
  auto mkdir = afterLook([](DosServices& dos) {
    dos.MakeDirectory("D:\\SUB\\NEWDIR");
    return dos.IoResult();
  });
  auto write = afterLook([](DosServices& dos) {
    const FileHandle h = dos.Open("D:\\SUB\\A.TXT", OpenReadWrite);
    if (h != NoFile) dos.Close(h);
    return dos.IoResult();
  });
  const std::vector<MoveCase> cases = {
      {"a file created before the move does not take its name", "ro/sub", DosWriteProtected,
       created},
      {"nor out of every drive", "out/sub", DosAccessDenied, created},
      {"a new file is not made", "ro/sub", DosWriteProtected, make},
      {"nor a file replaced", "ro/sub", DosWriteProtected, replace},
      {"nor attributes set", "ro/sub", DosWriteProtected, attrib},
      {"nor a file removed", "out/sub", DosAccessDenied, remove},
      {"nor a directory made", "ro/sub", DosWriteProtected, mkdir},
      {"nor a file opened for writing", "out/sub", DosAccessDenied, write},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    dir.WriteFile("d/sub/a.txt", "a");
    dir.MakeDir("ro");
    dir.MakeDir("out");
    HostDosOptions o;
    o.DrivesSpec = "D=" + (dir / "d").string() + ";C=ro:" + (dir / "ro").string();
    o.WorkingDirectory = dir.Path().string();
    std::string error;
    std::unique_ptr<DosServices> dos = CreateHostDos(o, error);
    ASSERT_NE(dos, nullptr) << error;
    const fs::path to = dir / c.To;
    TreeSnapshot before;
    auto move = [&] {
      fs::rename(dir / "d/sub", to);
      fs::create_symlink(to, dir / "d/sub");
      before = SnapshotTree(to.parent_path());
    };
    EXPECT_EQ(c.Call(*dos, move), c.Code);
    EXPECT_EQ(SnapshotTree(to.parent_path()), before);
  }
}

// Where a real path lies in its file system, by the mount table: the
// mount whose point is the longest prefix (the last one of several on the
// same point) and the directory of the file system that it shows. A bind
// mount of a directory shows that directory.
TEST(MountTable, APathIsPlacedInItsFileSystem) {
  const std::vector<MountPlace> mounts = {
      {"/", "/", "0:30"},   {"/mnt/backup", "/", "8:1"}, {"/x/robind", "/x/dst", "0:30"},
      {"/srv", "/", "8:2"}, {"/srv", "/", "8:3"},        {"/a b", "/tree/sub", "8:4"},
  };
  struct PlaceCase {
    const char* Real;
    const char* Dev;
    const char* Path;
  };
  const std::vector<PlaceCase> cases = {
      {"/", "0:30", "/"},
      {"/etc/passwd", "0:30", "/etc/passwd"},
      {"/mnt/backup", "8:1", "/"},
      {"/mnt/backup/day/one", "8:1", "/day/one"},
      {"/mnt/backupx", "0:30", "/mnt/backupx"},
      {"/x/robind/a.txt", "0:30", "/x/dst/a.txt"},
      {"/x/dst/a.txt", "0:30", "/x/dst/a.txt"},
      {"/srv/f", "8:3", "/f"},
      {"/a b/c", "8:4", "/tree/sub/c"},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.Real);
    std::string dev;
    std::string path;
    ASSERT_TRUE(PlaceInFileSystem(mounts, c.Real, dev, path));
    EXPECT_EQ(dev, c.Dev);
    EXPECT_EQ(path, c.Path);
  }
  std::string dev;
  std::string path;
  EXPECT_FALSE(PlaceInFileSystem({}, "/etc", dev, path));
}

// The process's own table names its root and unescapes blanks in points.
TEST(MountTable, TheProcessTableIsRead) {
  const std::vector<MountPlace> mounts = ReadMountTable();
  if (mounts.empty()) GTEST_SKIP() << "no /proc/self/mountinfo";
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(),
                          [](const MountPlace& m) { return m.Point == "/"; }));
  for (const MountPlace& m : mounts) {
    EXPECT_EQ(m.Point.find("\\040"), std::string::npos) << m.Point;
    EXPECT_NE(m.Dev.find(':'), std::string::npos) << m.Dev;
  }
}

std::string DosAttribOf(const fs::path& path) {
  char buf[64];
  const ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf);
  return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
}

// A name replaced, or removed, after its read-only, hidden or system
// attributes were cleared (as a copy clears them, also after Y to the
// read-only question): the file's other names keep their mode and
// attributes, and the new file starts with what was set for the name.
TEST_F(Containment, AFileWithOtherHardLinksKeepsItsAttributesWhenANameGoes) {
  struct Step {
    const char* Name;
    const char* Path;
    uint8_t Before;
    bool Remove;  // else replace
  };
  const std::vector<Step> steps = {
      {"a hidden file replaced", "D:\\HIDDEN.TXT", 0x22, false},
      {"a read-only file replaced", "D:\\LOCKED.TXT", 0x23, false},
      {"a read-only file removed", "D:\\GONE.TXT", 0x21, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    Build();
    const fs::path shared = Dir().WriteFile("ro/shared.txt", "shared");
    const fs::path name = Dir() / "d" / fs::path(step.Path + 3).string();
    const std::string stored = FormatDosAttrib(step.Before);
    ASSERT_EQ(setxattr(shared.c_str(), "user.DOSATTRIB", stored.data(), stored.size(), 0), 0);
    if (step.Before & AttrReadOnly) chmod(shared.c_str(), 0444);
    fs::create_hard_link(shared, name);
    const std::vector<TreeSnapshot> before = Protected();
    DirSearchRecord rec;
    dos_->FindFirst(step.Path, 0x37, rec);
    EXPECT_EQ(rec.Attr, step.Before);
    if (step.Before & AttrReadOnly) {
      EXPECT_EQ(MakeFile(*dos_, step.Path), DosAccessDenied);
    }
    dos_->SetAttributes(step.Path, step.Before & 0xF8);
    ASSERT_EQ(dos_->DosError(), 0);
    // The services show the name as set, by name and in a listing.
    dos_->FindFirst(step.Path, 0x37, rec);
    EXPECT_EQ(rec.Attr, step.Before & 0xF8);
    dos_->FindFirst("D:\\*.TXT", 0x37, rec);
    while (dos_->DosError() == 0 && rec.Name != fs::path(step.Path + 3).string())
      dos_->FindNext(rec);
    EXPECT_EQ(rec.Attr, step.Before & 0xF8);
    EXPECT_EQ(Protected(), before);
    if (step.Remove) {
      dos_->Delete(step.Path);
      EXPECT_EQ(dos_->IoResult(), 0);
      EXPECT_FALSE(fs::exists(name));
    } else {
      EXPECT_EQ(MakeFile(*dos_, step.Path), 0);
      EXPECT_EQ(TempDir::ReadFile(name), "new");
      struct stat st {};
      ASSERT_EQ(stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_NE(st.st_mode & S_IWUSR, 0u);
      EXPECT_EQ(DosAttribOf(name), FormatDosAttrib(step.Before & 0xF8));
    }
    EXPECT_EQ(Protected(), before);
    EXPECT_EQ(DosAttribOf(shared), stored);
  }
}

}  // namespace
}  // namespace zeltra
