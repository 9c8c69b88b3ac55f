// The walk through a source tree: order, destination subdirectories, what is
// entered and what is not, the copied files, and the two places where the
// walk refuses: paths that would be cut and a destination inside the source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/scan_rig.h"
#include "testing/dos_faults.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

const time_t T = LocalTime(2024, 5, 10, 12, 0, 0);

// A small master tree:
//   a/y.txt  a/sub/z.txt  b/x.txt  empty/  docs/readme.doc
//   hid/ (hidden directory) with h.txt
//   top.txt  hfile.txt (hidden)  sysfile.txt (system)  ro.txt (read-only)
void MakeMasterTree(const TempDir& tmp) {
  // Odd seconds: the copies carry the time as DOS records it, rounded down.
  for (const char* f :
       {"src/a/y.txt", "src/a/sub/z.txt", "src/b/x.txt", "src/docs/readme.doc", "src/hid/h.txt",
        "src/top.txt", "src/hfile.txt", "src/sysfile.txt", "src/ro.txt"}) {
    SetMTime(tmp.WriteFile(f, std::string("data of ") + f), T + 1);
  }
  tmp.MakeDir("src/empty");
  SetDosAttrib(tmp / "src/hid", "0x12");
  SetDosAttrib(tmp / "src/hfile.txt", "0x02");
  SetDosAttrib(tmp / "src/sysfile.txt", "0x24");
  chmod((tmp / "src/ro.txt").c_str(), 0444);
}

std::string Line(std::string_view rel) {
  return "  C:\\SRC\\" + std::string(rel) + " ==> C:\\DST\\" + std::string(rel) + "\n";
}

TEST(WalkTest, SubdirectoriesFirstDepthFirstThenTheLevelsOwnFiles) {
  ScanRig rig;
  MakeMasterTree(rig.tmp);
  rig.tmp.MakeDir("dst");

  const ScanOutcome out = rig.Scan("S", "C:\\SRC\\", "*.TXT", "C:\\DST\\");

  EXPECT_EQ(out.Stdout, Line("A\\SUB\\Z.TXT") + Line("A\\Y.TXT") + Line("B\\X.TXT") +
                            Line("HFILE.TXT") + Line("RO.TXT") + Line("SYSFILE.TXT") +
                            Line("TOP.TXT"));
  EXPECT_FALSE(out.Exit.has_value());
  // Subdirectories are made even when nothing in them matches; the hidden
  // one is never walked.
  EXPECT_TRUE(fs::is_directory(rig.tmp / "dst/empty"));
  EXPECT_TRUE(fs::is_directory(rig.tmp / "dst/docs"));
  EXPECT_FALSE(fs::exists(rig.tmp / "dst/docs/readme.doc"));
  EXPECT_FALSE(fs::exists(rig.tmp / "dst/hid"));

  for (const char* f :
       {"a/y.txt", "a/sub/z.txt", "b/x.txt", "top.txt", "hfile.txt", "sysfile.txt", "ro.txt"}) {
    SCOPED_TRACE(f);
    const fs::path copy = rig.tmp / "dst" / f;
    EXPECT_EQ(TempDir::ReadFile(copy), std::string("data of src/") + f);
    EXPECT_EQ(MTime(copy), T);
  }
  // Without the keep-attributes switch the archive bit is added.
  EXPECT_EQ(DosAttrib(rig.tmp / "dst/hfile.txt"), 0x22);
  EXPECT_EQ(DosAttrib(rig.tmp / "dst/sysfile.txt"), 0x24);
  EXPECT_EQ(DosAttrib(rig.tmp / "dst/ro.txt"), 0x21);
  EXPECT_FALSE(OwnerWritable(rig.tmp / "dst/ro.txt"));
  EXPECT_TRUE(OwnerWritable(rig.tmp / "dst/top.txt"));

  // A second run finds everything up to date.
  const ScanOutcome again = rig.Scan("SQ", "C:\\SRC\\", "*.TXT", "C:\\DST\\");
  EXPECT_EQ(again.Stdout, "");
}

TEST(WalkTest, KeepAttributesCopiesTheAttributeByteExactly) {
  ScanRig rig;
  MakeMasterTree(rig.tmp);
  rig.tmp.MakeDir("dst");

  rig.Scan("K", "C:\\SRC\\", "HFILE.TXT", "C:\\DST\\");

  EXPECT_EQ(DosAttrib(rig.tmp / "dst/hfile.txt"), 0x02);
}

// A listing changes nothing: no subdirectory is made, and the files below a
// missing one are reported as missing.
TEST(WalkTest, ReportOnlyMakesNothingAndListsTheFilesBelowMissingSubdirectories) {
  ScanRig rig;
  MakeMasterTree(rig.tmp);
  rig.tmp.MakeDir("dst");

  const ScanOutcome out = rig.Scan("SR", "C:\\SRC\\", "*.TXT", "C:\\DST\\");

  EXPECT_EQ(out.Stdout.find("Report Only:   C:\\SRC\\A\\SUB\\Z.TXT ==> C:\\DST\\A\\SUB\\Z.TXT\n"),
            0u)
      << out.Stdout;
  EXPECT_TRUE(fs::is_empty(rig.tmp / "dst"));
}

// Below a destination subdirectory that exists, a listing compares dates as
// a copy would; below one that is missing every file is missing.
TEST(WalkTest, ReportOnlyComparesBelowExistingSubdirectories) {
  ScanRig rig;
  MakeMasterTree(rig.tmp);
  SetMTime(rig.tmp.WriteFile("dst/a/y.txt", "old"), T - 100);

  const ScanOutcome out = rig.Scan("SRO", "C:\\SRC\\", "*.TXT", "C:\\DST\\");

  EXPECT_NE(out.Stdout.find("Report only:   C:\\SRC\\A\\Y.TXT ==> C:\\DST\\A\\Y.TXT\n"),
            std::string::npos)
      << out.Stdout;
  EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/a/y.txt"), "old");

  EXPECT_NE(out.Stdout.find("Report Only:   C:\\SRC\\A\\SUB\\Z.TXT ==> C:\\DST\\A\\SUB\\Z.TXT\n"),
            std::string::npos)
      << out.Stdout;
  EXPECT_FALSE(fs::exists(rig.tmp / "dst/a/sub"));
  EXPECT_FALSE(fs::exists(rig.tmp / "dst/b"));
}

TEST(WalkTest, WithoutTheSwitchSubdirectoriesAreNeitherEnteredNorMade) {
  ScanRig rig;
  MakeMasterTree(rig.tmp);
  rig.tmp.MakeDir("dst");

  const ScanOutcome out = rig.Scan("", "C:\\SRC\\", "*.*", "C:\\DST\\");

  EXPECT_EQ(out.Stdout, Line("HFILE.TXT") + Line("RO.TXT") + Line("SYSFILE.TXT") + Line("TOP.TXT"));
  for (const char* d : {"a", "b", "empty", "docs"}) EXPECT_FALSE(fs::exists(rig.tmp / "dst" / d));
}

// Wide and deep at once: every level's subdirectories are all walked, however
// many searches the deeper levels make on the way.
TEST(WalkTest, EverySubdirectoryOfAWideTreeIsWalked) {
  ScanRig rig;
  int files = 0;
  for (int top = 0; top < 3; ++top) {
    for (int mid = 0; mid < 40; ++mid) {
      const std::string dir = "src/t" + std::to_string(top) + "/m" + std::to_string(mid);
      SetMTime(rig.tmp.WriteFile(dir + "/deep/f.txt", "f"), T);
      SetMTime(rig.tmp.WriteFile(dir + "/g.txt", "g"), T);
      files += 2;
    }
  }
  rig.tmp.MakeDir("dst");

  rig.Scan("SQ", "C:\\SRC\\", "*.*", "C:\\DST\\");

  int copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(rig.tmp / "dst")) {
    if (e.is_regular_file()) ++copied;
  }
  EXPECT_EQ(copied, files);
}

// A destination subdirectory that cannot be made is reported once, its
// files are not tried, and the walk counts it as not done.
TEST(WalkTest, ASubdirectoryThatCannotBeMadeIsSkipped) {
  ScanRig rig;
  MakeMasterTree(rig.tmp);
  rig.tmp.WriteFile("dst/a", "a file where the directory should be");

  const ScanOutcome out = rig.Scan("SQ", "C:\\SRC\\", "Y.TXT", "C:\\DST\\");

  EXPECT_EQ(out.Stdout, "Cannot make directory, skipped: C:\\DST\\A\n");
  EXPECT_EQ(out.Tally.Failures, 1u);
  EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/a"), "a file where the directory should be");
}

// Host names that are no DOS names keep their host spelling at the
// destination; a destination entry that differs only in letter case is the
// same entry and is replaced in place.
TEST(WalkTest, LongHostNamesAndLetterCase) {
  ScanRig rig;
  SetMTime(rig.tmp.WriteFile("src/Quarterly Report 2024.txt", "long"), T);
  SetMTime(rig.tmp.WriteFile("src/readme.txt", "new readme"), T);
  SetMTime(rig.tmp.WriteFile("dst/README.TXT", "old readme"), T - 3600);

  const ScanOutcome out = rig.Scan("O", "C:\\SRC\\", "*.*", "C:\\DST\\");

  EXPECT_NE(out.Stdout.find("  C:\\SRC\\README.TXT ==> C:\\DST\\README.TXT\n"), std::string::npos)
      << out.Stdout;
  EXPECT_NE(out.Stdout.find("~"), std::string::npos) << out.Stdout;
  EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/Quarterly Report 2024.txt"), "long");
  EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/README.TXT"), "new readme");
  EXPECT_FALSE(fs::exists(rig.tmp / "dst/readme.txt"));
  EXPECT_EQ(MTime(rig.tmp / "dst/README.TXT"), T);
}

// A destination subdirectory takes the host name of its source, also when
// the source directory holds many other entries that the walk finds before
// it makes the subdirectory.
TEST(WalkTest, MadeSubdirectoriesKeepLongHostNamesInLargeDirectories) {
  ScanRig rig;
  SetMTime(rig.tmp.WriteFile("src/Annual Reports/a.txt", "a"), T);
  for (int i = 0; i < 20000; ++i) rig.tmp.WriteFile("src/f" + std::to_string(100000 + i), "");
  rig.tmp.MakeDir("dst");

  rig.Scan("SQO", "C:\\SRC\\", "A.TXT", "C:\\DST\\");

  EXPECT_TRUE(fs::is_directory(rig.tmp / "dst/Annual Reports"));
  EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/Annual Reports/a.txt"), "a");
}

// Every host path below Dir, files with their contents.
std::map<std::string, std::string> HostTree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    tree[rel] = e.is_directory() ? "(dir)" : TempDir::ReadFile(e.path());
  }
  return tree;
}

// A copy keeps its source's host names whatever aliases the names have at the
// destination while it fills up, and a second run finds everything in place.
TEST(WalkTest, CopiesKeepEveryHostNameAndASecondRunCopiesNothing) {
  struct Case {
    const char* Name;
    std::vector<std::string> Files;  // below src
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "longname_%04d.txt", i);
    many.push_back(name);
  }
  const std::vector<Case> cases = {
      {"names that differ only in case", {"Readme.txt", "README.TXT", "readme.txt"}},
      {"long names whose aliases clash", many},
      {"subdirectories that differ only in case", {"Docs/a.txt", "DOCS/b.txt", "docs/c.txt"}},
      // The walk of Alpha finds beta under the DOS name BETA before the walk
      // makes the destination of Beta.
      {"a DOS name found again in a subtree walked first",
       {"Alpha/beta/in.txt", "Beta/x.txt", "Alpha/BETA.TXT"}},
      {"long and case-clashing names in subdirectories",
       {"Project Files/Read Me First.txt", "Project Files/read me first.txt", "PROJECT FILES/x.txt",
        "Sub/Makefile", "Sub/MAKEFILE", "Sub/makefile"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScanRig rig;
    for (const std::string& f : c.Files) SetMTime(rig.tmp.WriteFile("src/" + f, f), T);
    rig.tmp.MakeDir("dst");

    const ScanOutcome first = rig.Scan("SQ", "C:\\SRC\\", "*.*", "C:\\DST\\");
    EXPECT_EQ(first.Stdout, "");
    EXPECT_EQ(HostTree(rig.tmp / "dst"), HostTree(rig.tmp / "src"));

    const ScanOutcome second = rig.Scan("S", "C:\\SRC\\", "*.*", "C:\\DST\\");
    EXPECT_EQ(second.Stdout.find("==>"), std::string::npos) << second.Stdout;
    EXPECT_EQ(second.Stdout.find("Error"), std::string::npos) << second.Stdout;
    EXPECT_EQ(HostTree(rig.tmp / "dst"), HostTree(rig.tmp / "src"));
  }
}

// A source directory whose search fails for any reason but holding nothing
// is named once, also when quiet, and counts as files that could not be
// copied; the walk goes on with the rest of the tree.
TEST(WalkTest, ADirectoryThatCannotBeReadIsNamedAndCounted) {
  struct Case {
    const char* Name;
    const char* Switches;
    const char* Failing;  // the directory whose searches fail
    int Code;
    const char* Line;  // nullptr: nothing said
  };
  const std::vector<Case> cases = {
      {"access denied", "S", "C:\\SRC\\A\\", DosAccessDenied, "Cannot read, skipped: C:\\SRC\\A\n"},
      {"quiet", "SQ", "C:\\SRC\\A\\", DosAccessDenied, "Cannot read, skipped: C:\\SRC\\A\n"},
      {"general failure deeper down", "SQ", "C:\\SRC\\A\\SUB\\", DosGeneralFailure,
       "Cannot read, skipped: C:\\SRC\\A\\SUB\n"},
      {"drive not ready", "SQ", "C:\\SRC\\B\\", DosDriveNotReady,
       "Cannot read, skipped: C:\\SRC\\B\n"},
      {"a subdirectory gone since it was listed", "SQ", "C:\\SRC\\B\\", DosPathNotFound,
       "Cannot read, skipped: C:\\SRC\\B\n"},
      {"the top directory, without /S", "Q", "C:\\SRC\\", DosAccessDenied,
       "Cannot read, skipped: C:\\SRC\n"},
      {"the top directory, with /S", "SQ", "C:\\SRC\\", DosAccessDenied,
       "Cannot read, skipped: C:\\SRC\n"},
      // Holding nothing is no failure.
      {"no file matches", "SQ", "C:\\SRC\\B\\", DosFileNotFound, nullptr},
      {"no more files", "SQ", "C:\\SRC\\B\\", DosNoMoreFiles, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScanRig rig;
    MakeMasterTree(rig.tmp);
    rig.tmp.MakeDir("dst");
    FaultInjectingDos faults(rig.Host());
    faults.FailSearchesIn(c.Failing, c.Code);
    rig.UseServices(faults);

    const ScanOutcome out = rig.Scan(c.Switches, "C:\\SRC\\", "*.*", "C:\\DST\\");

    const std::string failing = c.Failing;
    if (c.Line == nullptr) {
      EXPECT_EQ(out.Stdout.find("Cannot read"), std::string::npos) << out.Stdout;
      EXPECT_EQ(out.Tally.Failures, 0u);
    } else {
      EXPECT_EQ(out.Stdout.find("Cannot read"), out.Stdout.rfind("Cannot read")) << out.Stdout;
      EXPECT_NE(out.Stdout.find(c.Line), std::string::npos) << out.Stdout;
      EXPECT_EQ(out.Tally.Failures, 1u);
    }
    // What lies outside the failing directory is copied all the same.
    if (failing != "C:\\SRC\\") {
      EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/top.txt"), "data of src/top.txt");
      if (failing != "C:\\SRC\\B\\") {
        EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/b/x.txt"), "data of src/b/x.txt");
      }
    }
  }
}

// Eight-character directory names, so that each level adds nine characters.
std::string Levels(int n) {
  std::string rel;
  for (int i = 1; i <= n; ++i) rel += "LEVELDI" + std::to_string(i) + "/";
  return rel;
}

std::string DosLevels(int n) {
  std::string rel;
  for (int i = 1; i <= n; ++i) rel += "LEVELDI" + std::to_string(i) + "\\";
  return rel;
}

// Paths hold 79 characters; a cut path would name another place. A level
// whose paths would be cut is not entered, a file whose paths would be cut is
// not handled, each is named once, and the walk goes on.
TEST(WalkTest, PathsThatWouldBeCutAreSkippedAndNamed) {
  struct Case {
    const char* Label;
    const char* DestDir;      // on drive D:
    const char* DestHostDir;  // below the temporary directory
  };
  const Case cases[] = {
      // C:\ + 8 levels is 75 characters: the level is entered, its own
      // subdirectory (84) is not, its file "F" (76) is copied and its
      // 12-character file (87) is not.
      {"the source path is the longer", "D:\\", "dst"},
      // The destination is nine characters longer: its eighth level would
      // be cut, and so would its files' targets.
      {"the destination path is the longer", "D:\\DEEPERDS\\", "dst/deeperds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir scratch;
    ScanRig rig("C=" + (scratch / "src").string() + ";D=" + (scratch / "dst").string());
    scratch.MakeDir(c.DestHostDir);
    SetMTime(scratch.WriteFile("src/" + Levels(7) + "F", "seven"), T);
    SetMTime(scratch.WriteFile("src/" + Levels(7) + "SEVENLEV.TXT", "seven long"), T);
    SetMTime(scratch.WriteFile("src/" + Levels(8) + "F", "eight"), T);
    SetMTime(scratch.WriteFile("src/" + Levels(8) + "EIGHTLEV.TXT", "eight long"), T);
    SetMTime(scratch.WriteFile("src/" + Levels(9) + "F", "nine"), T);
    SetMTime(scratch.WriteFile("src/zzlast.txt", "last"), T);

    const ScanOutcome out = rig.Scan("SQ", "C:\\", "*.*", c.DestDir);

    const fs::path dst = scratch / c.DestHostDir;
    const bool destLonger = std::string(c.DestDir).size() > 3;
    std::string expected;
    if (destLonger) {
      expected = "Path too long, skipped: C:\\" + DosLevels(7) + "LEVELDI8\n" +
                 "Path too long, skipped: C:\\" + DosLevels(7) + "SEVENLEV.TXT\n";
    } else {
      expected = "Path too long, skipped: C:\\" + DosLevels(8) + "LEVELDI9\n" +
                 "Path too long, skipped: C:\\" + DosLevels(8) + "EIGHTLEV.TXT\n";
    }
    EXPECT_EQ(out.Stdout, expected);
    EXPECT_EQ(TempDir::ReadFile(dst / Levels(7) / "F"), "seven");
    EXPECT_EQ(TempDir::ReadFile(dst / "zzlast.txt"), "last");
    if (destLonger) {
      EXPECT_FALSE(fs::exists(dst / Levels(7) / "SEVENLEV.TXT"));
      EXPECT_FALSE(fs::exists(dst / Levels(8)));
    } else {
      EXPECT_EQ(TempDir::ReadFile(dst / Levels(7) / "SEVENLEV.TXT"), "seven long");
      EXPECT_EQ(TempDir::ReadFile(dst / Levels(8) / "F"), "eight");
      EXPECT_FALSE(fs::exists(dst / Levels(8) / "EIGHTLEV.TXT"));
      EXPECT_FALSE(fs::exists(dst / Levels(9)));
    }
    // Nothing landed anywhere a cut path would have named.
    std::vector<std::string> stray;
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
      const std::string name = e.path().filename().string();
      if (name.find("LEVELDI") == std::string::npos && name != "F" && name != "SEVENLEV.TXT" &&
          name != "EIGHTLEV.TXT" && name != "zzlast.txt" && name != "deeperds") {
        stray.push_back(e.path().string());
      }
    }
    EXPECT_TRUE(stray.empty()) << stray.front();
  }
}

// A destination inside the source tree is not walked into itself, however
// the destination is named.
TEST(WalkTest, ADestinationInsideTheSourceIsNotWalked) {
  struct Case {
    const char* Label;
    const char* Drives;  // "%" stands for the temporary directory
    const char* DestDir;
    const char* Subdir;  // the source subdirectory beside the destination
  };
  const Case cases[] = {
      {"the same path", "C=%", "C:\\SRC\\OUT\\", "a"},
      {"another drive over the source", "C=%;D=%/src", "D:\\OUT\\", "a"},
      {"another drive whose root is the destination", "C=%;D=%/src/out", "D:\\", "a"},
      // An empty root met first is recognised by what the services tell of
      // the root itself: nothing is made in it.
      {"an empty root met first", "C=%;D=%/src/out", "D:\\", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir scratch;
    std::string drives = c.Drives;
    for (size_t at; (at = drives.find('%')) != std::string::npos;) {
      drives.replace(at, 1, scratch.Path().string());
    }
    ScanRig rig(drives);
    const std::string sub = c.Subdir;
    SetMTime(scratch.WriteFile("src/" + sub + "/y.txt", "y"), T);
    SetMTime(scratch.WriteFile("src/top.txt", "top"), T);
    scratch.MakeDir("src/out");

    const ScanOutcome out = rig.Scan("SQ", "C:\\SRC\\", "*.*", c.DestDir);

    EXPECT_EQ(out.Stdout, "");
    EXPECT_EQ(TempDir::ReadFile(scratch / "src/out" / sub / "y.txt"), "y");
    EXPECT_EQ(TempDir::ReadFile(scratch / "src/out/top.txt"), "top");
    EXPECT_FALSE(fs::exists(scratch / "src/out/out"));
  }
}

// A source subdirectory that is one of its own ancestors on the host is
// reported and not walked, at a drive's root as below it; other links to
// directories are walked as ever.
TEST(WalkTest, DirectoryLoopsAreSkippedAndNamed) {
  struct Case {
    const char* Label;
    const char* Drives;  // "%" stands for the temporary directory
    const char* SourceDir;
    const char* DestDir;
    std::string Expected;
  };
  const Case cases[] = {
      {"below a root", "C=%", "C:\\SRC\\", "C:\\DST\\",
       "Directory loop, skipped: C:\\SRC\\SELF\n"
       "Directory loop, skipped: C:\\SRC\\SUB\\UP\n"},
      {"at a root", "C=%/src;D=%/dst", "C:\\", "D:\\",
       "Directory loop, skipped: C:\\SELF\n"
       "Directory loop, skipped: C:\\SUB\\UP\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TempDir scratch;
    std::string drives = c.Drives;
    for (size_t at; (at = drives.find('%')) != std::string::npos;) {
      drives.replace(at, 1, scratch.Path().string());
    }
    ScanRig rig(drives);
    SetMTime(scratch.WriteFile("src/a.txt", "a"), T);
    SetMTime(scratch.WriteFile("src/sub/b.txt", "b"), T);
    SetMTime(scratch.WriteFile("other/c.txt", "c"), T);
    fs::create_directory_symlink(".", scratch / "src/self");
    fs::create_directory_symlink("..", scratch / "src/sub/up");
    fs::create_directory_symlink("../../other", scratch / "src/sub/link");
    scratch.MakeDir("dst");

    const ScanOutcome out = rig.Scan("SQ", c.SourceDir, "*.*", c.DestDir);

    EXPECT_EQ(out.Stdout, c.Expected);
    std::set<std::string> copied;
    for (const auto& e : fs::recursive_directory_iterator(scratch / "dst")) {
      copied.insert(fs::relative(e.path(), scratch / "dst").string());
    }
    EXPECT_EQ(copied,
              (std::set<std::string>{"a.txt", "sub", "sub/b.txt", "sub/link", "sub/link/c.txt"}));
  }
}

// Services that turn the source subdirectory B into a symbolic link right
// after the walk's last look at it by name, before the walk lists it.
class SwapAfterTheLook : public FaultInjectingDos {
 public:
  SwapAfterTheLook(DosServices& inner, fs::path dir, fs::path target)
      : FaultInjectingDos(inner), dir_(std::move(dir)), target_(std::move(target)) {}
  void FindFirst(std::string_view pattern, uint8_t attrMask, DirSearchRecord& rec) override {
    FaultInjectingDos::FindFirst(pattern, attrMask, rec);
    if (pattern == "C:\\SRC\\B" && !swapped_) {
      swapped_ = true;
      fs::remove_all(dir_);
      fs::create_symlink(target_, dir_);
    }
  }

 private:
  fs::path dir_;
  fs::path target_;
  bool swapped_ = false;
};

// A subdirectory that turns into a link between the walk's look at it and
// its listing is checked by what the listing shows: a link to the
// destination is not walked, one to a directory the walk is in is a loop.
TEST(WalkTest, ADirectoryThatTurnsIntoALinkAsItIsEnteredIsChecked) {
  struct Case {
    const char* Name;
    const char* Target;
    const char* Line;
  };
  for (const Case& c : {Case{"the destination", "../dst", nullptr},
                        Case{"the source", ".", "Directory loop, skipped: C:\\SRC\\B\n"}}) {
    SCOPED_TRACE(c.Name);
    ScanRig rig;
    MakeMasterTree(rig.tmp);
    rig.tmp.MakeDir("dst");
    SwapAfterTheLook swap(rig.Host(), rig.tmp / "src/b", c.Target);
    rig.UseServices(swap);

    const ScanOutcome out = rig.Scan("SOQ", "C:\\SRC\\", "*.*", "C:\\DST\\");

    EXPECT_EQ(out.Stdout.find("too long"), std::string::npos) << out.Stdout;
    if (c.Line != nullptr) {
      EXPECT_NE(out.Stdout.find(c.Line), std::string::npos) << out.Stdout;
    }
    EXPECT_TRUE(fs::is_empty(rig.tmp / "dst/b"));
    EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/a/sub/z.txt"), "data of src/a/sub/z.txt");
    EXPECT_EQ(TempDir::ReadFile(rig.tmp / "dst/top.txt"), "data of src/top.txt");
  }
}

}  // namespace
}  // namespace zeltra::testing
