// Long names that want the same alias, in runs of the real program: each
// file and directory lands under its own name with its own contents, and a
// run prints and leaves, byte for byte, what the same run prints and leaves
// on host names that never collide: the DOS names themselves. So does a run
// where a real 8.3 name is a long name's first alias. Also a directory of a
// hundred thousand similar names brought up to date with a thousand new
// ones, where many new names want an alias that an old one has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dos/rules/names.h"
#include "support/clashing_names.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr time_t Old = 1577872800;  // 2020-01-01
constexpr time_t New = 1704103200;  // 2024-01-01 10:00

// A file of a tree, by its path below the tree ('/' between names).
struct File {
  std::string Path;
  std::string Data;
  time_t When = New;
  std::string DosAttrib = {};  // user.DOSATTRIB, none when empty
};

using Renames = std::map<std::string, std::string>;

// Path with each of its names that Renames holds replaced.
std::string Renamed(const std::string& path, const Renames& renames) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    auto it = renames.find(name);
    if (!out.empty()) out += '/';
    out += it == renames.end() ? name : it->second;
    start = end + 1;
  }
  return out;
}

void SetTimes(const fs::path& p, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A directory for many files: on the memory file system where there is one
// with room for them (making and removing two hundred thousand files on a
// disk takes many times longer than the run), else Fallback.
class ScratchDir {
 public:
  ScratchDir(const fs::path& fallback, uint64_t files) {
    // A small file takes a page there.
    struct statvfs vfs {};
    std::string tmpl = "/dev/shm/zeltra-test-XXXXXX";
    const bool room = statvfs("/dev/shm", &vfs) == 0 &&
                      uint64_t{vfs.f_bavail} * vfs.f_frsize > 2 * files * 4096 &&
                      (vfs.f_files == 0 || vfs.f_favail > 2 * files);
    path_ = room && mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fallback;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

class AliasClashRun : public ::testing::Test {
 protected:
  // Src and Dst below Root, every name renamed as Renames says.
  void MakeTrees(const fs::path& root, const std::vector<File>& src, const std::vector<File>& dst,
                 const Renames& renames) {
    fs::remove_all(root);
    for (const auto& [side, files] : {std::pair{"src", &src}, std::pair{"dst", &dst}}) {
      fs::create_directories(root / side);
      for (const File& f : *files) {
        const fs::path p = root / side / Renamed(f.Path, renames);
        fs::create_directories(p.parent_path());
        WriteWhole(p, f.Data);
        if (!f.DosAttrib.empty()) {
          ASSERT_EQ(
              setxattr(p.c_str(), "user.DOSATTRIB", f.DosAttrib.data(), f.DosAttrib.size(), 0), 0);
        }
        SetTimes(p, f.When);
      }
    }
  }

  static void WriteWhole(const fs::path& p, const std::string& data) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }

  // The real program with C: the source (read-only) and D: the destination
  // below Root.
  static PlainRun Run(const fs::path& root, const std::vector<std::string>& args) {
    LaunchOptions o;
    o.Program = ZELTRA_BINARY;
    o.Args = args;
    o.WorkingDir = root;
    o.Env = {{"ZELTRA_DRIVES", "C=ro:" + (root / "src").string() + ";D=" + (root / "dst").string()},
             {"ZELTRA_SYNC", "0"}};
    o.StdinFile = "/dev/null";
    PlainRun r = RunWithoutTerminal(o);
    EXPECT_TRUE(r.Status.Exited);
    return r;
  }

  // The destination with every host name put back as Renames renamed it.
  static DatedTree DestinationNamedBack(const fs::path& root, const Renames& renames) {
    Renames back;
    for (const auto& [from, to] : renames) back[to] = from;
    DatedTree out;
    for (const auto& [path, what] : DatedTreeOf(root / "dst")) out[Renamed(path, back)] = what;
    return out;
  }

  // Every file below Root/Side with its contents and date.
  static std::vector<File> FilesOf(const fs::path& root, const char* side) {
    std::vector<File> out;
    for (const auto& e : fs::recursive_directory_iterator(root / side)) {
      if (!e.is_regular_file()) continue;
      struct stat st {};
      EXPECT_EQ(stat(e.path().c_str(), &st), 0);
      char attrib[64];
      const ssize_t n = getxattr(e.path().c_str(), "user.DOSATTRIB", attrib, sizeof attrib);
      out.push_back({fs::relative(e.path(), root / side).string(), TempDir::ReadFile(e.path()),
                     st.st_mtim.tv_sec, n > 0 ? std::string(attrib, n) : std::string()});
    }
    return out;
  }

  // Runs Args on the trees below Clashing, and on the same trees made anew
  // with each pair's names replaced by the DOS names the run shows them
  // under; expects the same output and status, and the same destination
  // once the names are put back. A pair's names are settled one way or the
  // other, as the run takes its directories: the way whose names it printed.
  void ExpectTheRunOfNamesThatNeverCollide(
      const fs::path& clashing, const std::vector<std::pair<std::string, std::string>>& pairs,
      const std::vector<std::string>& args, const Renames& fixed) {
    const std::vector<File> src = FilesOf(clashing, "src");
    const std::vector<File> dst = FilesOf(clashing, "dst");
    const PlainRun r = Run(clashing, args);
    Renames renames = fixed;
    for (const auto& [a, b] : pairs) {
      // The bytewise first keeps the first round where both are read
      // together first (also where the run names neither); where the other
      // one is read alone first, it keeps it, and the bytewise first takes
      // its second round.
      const bool aFirst = r.Stdout.find(AliasDosName(a, 1)) == std::string::npos;
      renames[a] = AliasDosName(a, aFirst ? 0 : 1);
      renames[b] = AliasDosName(b, aFirst ? 1 : 0);
    }
    const fs::path plain = dir / "plain";
    MakeTrees(plain, src, dst, renames);
    const PlainRun p = Run(plain, args);
    EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(r.Status.Code, p.Status.Code);
    EXPECT_EQ(r.Stdout, p.Stdout);
    EXPECT_EQ(r.Stderr, p.Stderr);
    EXPECT_EQ(DatedTreeOf(clashing / "dst"), DestinationNamedBack(plain, renames));
  }

  // The trees made, run twice (the second run finds everything up to
  // date), each run compared with the run on names that never collide:
  // those of Pairs settled as the run settles them, the others as Fixed.
  void ExpectRunsAsIfNoNamesCollided(const std::vector<File>& src, const std::vector<File>& dst,
                                     const std::vector<std::pair<std::string, std::string>>& pairs,
                                     const std::vector<std::string>& args,
                                     const Renames& fixed = {}) {
    const fs::path clashing = dir / "clashing";
    MakeTrees(clashing, src, dst, {});
    {
      SCOPED_TRACE("first run");
      ExpectTheRunOfNamesThatNeverCollide(clashing, pairs, args, fixed);
    }
    const DatedTree afterFirst = DatedTreeOf(clashing / "dst");
    {
      SCOPED_TRACE("second run");
      ExpectTheRunOfNamesThatNeverCollide(clashing, pairs, args, fixed);
    }
    EXPECT_EQ(DatedTreeOf(clashing / "dst"), afterFirst) << "the second run changed something";
    // And plainly: every source file is in the destination with its data.
    for (const File& f : src) {
      EXPECT_EQ(TempDir::ReadFile(clashing / "dst" / f.Path), f.Data) << f.Path;
    }
  }

  TempDir dir;
};

TEST_F(AliasClashRun, FilesThatWantOneAliasKeepTheirContents) {
  const auto [a, b] = TwoThatClash("longname_", ".txt");
  ExpectRunsAsIfNoNamesCollided(
      {{a, "content of " + a}, {b, "content of " + b}, {"README.TXT", "readme"}},
      {{b, "old " + b, Old}}, {{a, b}}, {"C:\\*.*", "D:\\", "/O"});
}

TEST_F(AliasClashRun, DirectoriesThatWantOneAliasKeepTheirContents) {
  const auto [a, b] = TwoThatClash("project_", "");
  const auto [x, y] = TwoThatClash("longname_", ".txt");
  ExpectRunsAsIfNoNamesCollided({{a + "/PLAN.TXT", "plan of " + a},
                                 {b + "/PLAN.TXT", "plan of " + b},
                                 {b + "/" + x, "x of " + b},
                                 {b + "/" + y, "y of " + b},
                                 {a + "/deeper/" + y, "deep y of " + a}},
                                {{b + "/PLAN.TXT", "old plan of " + b, Old},
                                 {b + "/" + y, "old y of " + b, Old},
                                 {a + "x/keep.txt", "unrelated"}},
                                {{a, b}, {x, y}}, {"C:\\", "D:\\", "/S", "/O"});
}

// A real 8.3 name that is a long name's first alias, as a copy under the
// alias once made it: it keeps its own file, and the long name takes its
// next alias in the source and the destination alike.
TEST_F(AliasClashRun, ARealNameThatIsAnAliasKeepsItsOwnFile) {
  const std::string host = "longname_2411.txt";
  const std::string real = AliasDosName(host, 0);
  ExpectRunsAsIfNoNamesCollided({{host, "content of " + host}, {real, "content of " + real}},
                                {{host, "old " + host, Old}}, {}, {"C:\\*.*", "D:\\", "/O"},
                                {{host, AliasDosName(host, 1)}});
}

// The same where the real 8.3 name stands in a destination subdirectory
// alone, older or newer than the long name's file: the destination is
// looked at before the source shows the alias, so the long name takes its
// next alias before it is shown, and a long name whose alias sorts between
// the two is not passed over either.
TEST_F(AliasClashRun, ARealNameInTheDestinationAloneKeepsItsOwnFile) {
  const std::string host = "longname_65551.txt";
  const std::string other = "longname_85585.txt";
  const std::string real = AliasDosName(host, 0);
  ASSERT_LT(AliasDosName(host, 1), AliasDosName(other, 0));
  ASSERT_LT(AliasDosName(other, 0), real);
  for (const time_t when : {Old, New + 3600}) {
    SCOPED_TRACE(when == Old ? "older real name" : "newer real name");
    ExpectRunsAsIfNoNamesCollided(
        {{"sub/" + host, "content of " + host}, {"sub/" + other, "content of " + other}},
        {{"sub/" + real, "content of " + real, when}}, {}, {"C:\\*.*", "D:\\", "/S", "/O"},
        {{host, AliasDosName(host, 1)}, {other, AliasDosName(other, 0)}});
  }
}

// A real 8.3 name in a destination subdirectory walked first takes the
// alias of a source directory that the level's listing has shown already:
// that directory is walked under its next alias all the same.
TEST_F(AliasClashRun, ADirectoryWhoseAliasARealNameTookOnTheWayIsWalked) {
  const std::string host = "longdirname_15727";
  const std::string real = AliasDosName(host, 0);
  ASSERT_LT(std::string("A"), real);
  ExpectRunsAsIfNoNamesCollided({{"A/a.txt", "a"}, {host + "/f.txt", "f of " + host}},
                                {{"A/" + real + "/keep.txt", "kept", Old}}, {},
                                {"C:\\*.*", "D:\\", "/S"}, {{host, AliasDosName(host, 1)}});
}

// A real 8.3 name deep in the destination takes the alias of a source
// directory on the walk's way: the walk goes on below it and after it
// under the name it holds, every file lands in its own place, and a second
// run and a report find everything up to date.
TEST_F(AliasClashRun, ADirectoryWhoseAliasARealNameBelowItTookIsWalkedToTheEnd) {
  const std::string host = "longdirname_15727";
  const std::string real = AliasDosName(host, 0);
  const fs::path root = dir / "deep";
  const std::vector<File> src = {{host + "/g.txt", "g"},
                                 {host + "/sub/f.txt", "f"},
                                 {host + "/sub/deeper/e.txt", "e"},
                                 {host + "/zz/h.txt", "h"}};
  MakeTrees(root, src, {{host + "/sub/deeper/" + real + "/keep.txt", "kept", Old}}, {});
  const PlainRun r = Run(root, {"C:\\*.*", "D:\\", "/S"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stdout << r.Stderr;
  for (const File& f : src) EXPECT_EQ(TempDir::ReadFile(root / "dst" / f.Path), f.Data) << f.Path;
  EXPECT_EQ(TempDir::ReadFile(root / "dst" / host / "sub/deeper" / real / "keep.txt"), "kept");
  const PlainRun again = Run(root, {"C:\\*.*", "D:\\", "/S"});
  EXPECT_EQ(again.Status.Code, 0) << again.Stdout << again.Stderr;
  EXPECT_EQ(again.Stdout.find("==>"), std::string::npos) << again.Stdout;
  // A report, which makes no directory, finds the same.
  const PlainRun report = Run(root, {"C:\\*.*", "D:\\", "/S", "/R", "/O", "/Q"});
  EXPECT_EQ(report.Status.Code, 0) << report.Stderr;
  EXPECT_EQ(report.Stdout, "");
}

// A directory of 100,000 file_N.txt, already copied, and a thousand newer
// files beside them in the source: about one in forty of the new names
// wants the first alias of an old one.
TEST_F(AliasClashRun, AHundredThousandFilesUpdatedWithAThousandNewOnes) {
  constexpr int OldFiles = 100000;
  constexpr int NewFiles = 1000;
  const ScratchDir scratch(dir / "many", 2 * (OldFiles + NewFiles));
  const fs::path root = scratch.Path();
  fs::create_directories(root / "src");
  fs::create_directories(root / "dst");
  for (int i = 0; i < OldFiles + NewFiles; ++i) {
    const std::string name = "file_" + std::to_string(i) + ".txt";
    const std::string data = "data of " + name + "\n";
    const bool fresh = i >= OldFiles;
    WriteWhole(root / "src" / name, data);
    SetTimes(root / "src" / name, fresh ? New : Old);
    if (!fresh) {
      WriteWhole(root / "dst" / name, data);
      SetTimes(root / "dst" / name, Old);
    }
  }
  const PlainRun r = Run(root, {"C:\\*.*", "D:\\", "/O", "/Q"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  size_t count = 0;
  size_t wrong = 0;
  for (const auto& e : fs::directory_iterator(root / "dst")) {
    ++count;
    const std::string name = e.path().filename().string();
    const fs::path source = root / "src" / name;
    if (!fs::exists(source) || TempDir::ReadFile(e.path()) != TempDir::ReadFile(source)) {
      if (++wrong <= 10) ADD_FAILURE() << name << " is not its source";
    }
  }
  EXPECT_EQ(count, static_cast<size_t>(OldFiles + NewFiles));
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace zeltra::testing
