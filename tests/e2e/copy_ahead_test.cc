// Copies done ahead on threads change nothing that a run shows or leaves:
// the same trees copied with ZELTRA_COPY_THREADS=0 and with a pool give the
// same standard output and error, exit status and destination, byte for
// byte with dates, permission bits and DOS attributes. So do runs on the
// terminal ended in their middle (keys, signals, failures) or whose trees
// change under them, held there by a question, a long copy or the stop
// that a test build makes right before the run names a file or makes a
// directory; and a run killed there leaves each file whole or absent.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/file_times.h"
#include "support/held_copy.h"
#include "support/loop_disk.h"
#include "support/pty_harness.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr time_t Base = 1600000000;

// The pools each run without one is compared with: one small, one wider
// than the window's first files, so that many copies are ahead at once.
constexpr int PoolSizes[] = {2, 8};

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether two runs printed the same text; if not, the lines that differ,
// "-" for the run without the pool and "+" for the one with it.
::testing::AssertionResult SameText(const std::string& pooled, const std::string& alone) {
  if (pooled == alone) return ::testing::AssertionSuccess();
  const std::vector<std::string> a = LinesOf(alone), b = LinesOf(pooled);
  // The longest common run of lines from each position on.
  std::vector<std::vector<int>> common(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  ::testing::AssertionResult out = ::testing::AssertionFailure();
  out << "the lines that differ:\n";
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
      out << "+ " << b[j++] << "\n";
    } else {
      out << "- " << a[i++] << "\n";
    }
  }
  if (pooled.ends_with('\n') != alone.ends_with('\n')) out << "(the last line's end differs)\n";
  return out;
}

// Whether two runs left the same destination; if not, the paths where they
// differ and what each holds there.
::testing::AssertionResult SameTree(const DatedTree& pooled, const DatedTree& alone) {
  if (pooled == alone) return ::testing::AssertionSuccess();
  ::testing::AssertionResult out = ::testing::AssertionFailure();
  out << "the paths that differ:\n";
  const auto show = [&out](const char* which, const DatedTree& t, const std::string& path) {
    const auto it = t.find(path);
    out << "  " << which << ": ";
    if (it == t.end()) {
      out << "absent\n";
      return;
    }
    const auto& [data, date, mode, attrib] = it->second;
    std::ostringstream octal;
    octal << std::oct << mode;
    out << data.size() << " bytes, dated " << date << ", mode " << octal.str() << ", attributes \""
        << attrib << "\"\n";
  };
  std::vector<std::string> paths;
  for (const auto& [path, what] : pooled) {
    const auto it = alone.find(path);
    if (it == alone.end() || it->second != what) paths.push_back(path);
  }
  for (const auto& [path, what] : alone) {
    if (pooled.find(path) == pooled.end()) paths.push_back(path);
  }
  for (const std::string& path : paths) {
    out << path << "\n";
    show("with the pool", pooled, path);
    show("without", alone, path);
  }
  return out;
}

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

// A small file system of its own, mounted at At while it lives: a tmpfs of
// Size, or ext4 on a loop device in an image of Size beside it.
class SmallDisk {
 public:
  SmallDisk(const std::string& kind, const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    if (kind == "tmpfs") {
      if (mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
        tmpfs_ = true;
      } else {
        error_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
      }
      return;
    }
    // No room kept for the superuser, whom the run is here, and inodes to
    // spare: the data fills the disk, not the list of files.
    loop_ = std::make_unique<LoopDisk>(fs::path(at.string() + ".img"), at, kind, size,
                                       "-q -F -b 1024 -m 0 -N 1024 -O ^has_journal");
    if (!loop_->Ok()) error_ = loop_->Error();
  }
  ~SmallDisk() {
    if (tmpfs_) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ok() const { return tmpfs_ || (loop_ && loop_->Ok()); }
  const std::string& Error() const { return error_; }

 private:
  fs::path at_;
  bool tmpfs_ = false;
  std::unique_ptr<LoopDisk> loop_;
  std::string error_;
};

// What a run under the terminal showed, printed and left.
struct SeenRun {
  std::string Screen;
  DatedTree Left;
  ExitStatus Status;
  // Standard output, sent to a file; "" where it went to the terminal.
  std::string Stdout = {};
};

std::string FileName(char letter, int f) {
  char name[16];
  snprintf(name, sizeof name, "%c%03d.DAT", letter, f);
  return name;
}

// Several directories of many small files in the source Src of drive C,
// each file's name its own in the whole tree, so that the stop before a
// change names one moment of a run: D0 to D5 hold A000.DAT to A039.DAT,
// B000.DAT to B039.DAT and so on, D2 also a subdirectory SUB with S000.DAT
// to S009.DAT, and the top TOP.DAT; some hidden, some read-only (unless not
// ReadOnly), the dates odd and even seconds.
void ManyDirectories(const TempDir& dir, const std::string& src, bool readOnly = true) {
  const auto make = [&](const std::string& rel, int f, int d) {
    const fs::path p = dir.WriteFile(
        "c/" + src + "/" + rel, rel + std::string(static_cast<size_t>(f * 211 % 2900), 'a' + d));
    if (readOnly && f % 13 == 4)
      fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    if (f % 11 == 6) {
      ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
    }
    SetMTime(p, Base + d * 100 + f);
  };
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 40; ++f)
      make("D" + std::to_string(d) + "/" + FileName(static_cast<char>('A' + d), f), f, d);
  }
  for (int f = 0; f < 10; ++f) make("D2/SUB/" + FileName('S', f), f, 7);
  make("TOP.DAT", 1, 8);
}

// A second source for C:\S of ManyDirectories: in D1 a newer B005.DAT and
// an older B006.DAT, in D4 files that only it has, and a directory D6 of
// its own.
void SecondSource(const TempDir& dir) {
  SetMTime(dir.WriteFile("c/S2/D1/B005.DAT", "second, newer"), Base + 5000);
  SetMTime(dir.WriteFile("c/S2/D1/B006.DAT", "second, older"), Base - 5000);
  for (int f = 0; f < 20; ++f)
    SetMTime(dir.WriteFile("c/S2/D4/" + FileName('X', f), "only in the second " + FileName('X', f)),
             Base + f);
  for (int f = 0; f < 20; ++f)
    SetMTime(dir.WriteFile("c/S2/D6/" + FileName('Y', f), "a directory of its own"), Base + f);
}

// An older file at the destination: without /O the run asks about it.
void OlderAtTheDestination(const TempDir& dir, const std::string& rel) {
  SetMTime(dir.WriteFile("c/D/" + rel, "older at the destination"), Base - 5000);
}

// How many bytes wait in the input queue of the terminal that is the
// process's standard input; -1 when that cannot be looked at.
int QueuedInput(pid_t pid) {
  std::error_code ec;
  const fs::path tty = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", ec);
  if (ec) return -1;
  const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) != 0) n = -1;
  close(fd);
  return n;
}

// A run under the terminal held in its middle for a row of the table to act
// on: at the stop before a change (the whole process stopped right before
// the run names the file or makes the directory of that name) or at a
// question, where the run waits for its key while the work ahead goes on.
struct Held {
  const TempDir& Dir;
  PtySession& Session;
  bool Stopped;

  fs::path Source(const std::string& rel) const { return Dir / ("c/S/" + rel); }
  fs::path Dest(const std::string& rel) const { return Dir / ("c/D/" + rel); }

  // Types Keys; while the process is stopped, they are in the terminal's
  // input queue once this returns, for the run's next look at the keyboard.
  void Type(std::string_view keys) const {
    Session.Type(keys);
    if (!Stopped) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QueuedInput(Session.Pid()) < static_cast<int>(keys.size())) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the keys never reached the terminal's input queue";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Puts a file at the destination as another program would: written
  // beside it and renamed to its name, whatever stood there.
  void MakeFromOutside(const std::string& rel, const std::string& contents, time_t date) const {
    const fs::path at = Dest(rel);
    fs::create_directories(at.parent_path());
    const fs::path aside = Dir / "outside.tmp";
    std::ofstream(aside, std::ios::binary) << contents;
    SetMTime(aside, date);
    fs::rename(aside, at);
  }

  // Sources changed in the directory the run is in and in the later ones:
  // removed, rewritten in place with the date put back, grown with a new
  // date, renamed over by another, one added, and a whole directory gone.
  void ChangeSources() const {
    fs::remove(Source("D1/B030.DAT"));
    fs::remove(Source("D3/D010.DAT"));
    {
      const std::string old = TempDir::ReadFile(Source("D3/D011.DAT"));
      std::ofstream rewrite(Source("D3/D011.DAT"), std::ios::binary | std::ios::in | std::ios::out);
      rewrite << std::string(old.size(), 'r');
    }
    SetMTime(Source("D3/D011.DAT"), Base + 300 + 11);
    {
      std::ofstream grow(Source("D4/E005.DAT"), std::ios::binary | std::ios::app);
      grow << "grown";
    }
    SetMTime(Source("D4/E005.DAT"), Base + 7000);
    fs::rename(Source("D4/E008.DAT"), Source("D4/E007.DAT"));
    SetMTime(Dir.WriteFile("c/S/D4/E999.DAT", "added"), Base);
    fs::remove_all(Source("D5"));
  }
};

// Fills the file system of Dir to its last byte.
void FillDisk(const fs::path& dir) {
  const int fd = open((dir / "FILL").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

// Whether Text ends with End; if not, both.
::testing::AssertionResult EndsWith(const std::string& text, const std::string& end) {
  if (text.ends_with(end)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "it does not end with\n" << end << "\nbut:\n" << text;
}

struct Case {
  const char* Name;
  std::function<void(const TempDir&, const std::string& dst)> Make;
  std::vector<std::string> Args;  // the destination is added last
  // The rows from here on run under the terminal, each run in a tree of its
  // own into C:\D, with standard output sent to a file unless said.
  bool OnTerminal = false;
  // Where the run is held: "?" at its first question, "copy" in the middle
  // of its first long copy, a name at the stop before the run names that
  // file or makes that directory, "" nowhere.
  std::string Hold = {};
  // What happens while it is held.
  std::function<void(const Held&)> Then = {};
  // A run into the same destination before this one, without the terminal
  // and with the same pool; what it prints comes first in Stdout.
  std::vector<std::string> Before = {};
  // Standard output goes to a small disk of its own, or to the terminal,
  // where only the screen shows what it holds.
  bool StdoutOnSmallDisk = false;
  bool StdoutOnTerminal = false;
  // What the run without the pool must show: the run was held and ended
  // where the row means.
  std::function<void(const SeenRun&)> Expect = {};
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
    // Esc typed while the run is held right before it names C020.DAT in
    // D2: the run names it and ends at its look at the keyboard before the
    // next file, with D3 to D5 and the top's file still to come.
    {.Name = "EscAtTheKeyPollAfterAFile",
     .Make = [](const TempDir& d, const std::string&) { ManyDirectories(d, "S"); },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "C020.DAT",
     .Then = [](const Held& h) { h.Type(keys::kEsc); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_TRUE(EndsWith(r.Stdout,
                                "  C:\\S\\D2\\C020.DAT ==> C:\\D\\D2\\C020.DAT\n"
                                "Copy interrupted by user.\n"));
           EXPECT_EQ(r.Status.Code, 0);
           EXPECT_EQ(r.Left.count("D2/C021.DAT"), 0u);
           EXPECT_EQ(r.Left.count("D3"), 0u);
         }},
    // The same with standard output on the terminal.
    {.Name = "EscAtTheKeyPollAfterAFileOnTheScreen",
     .Make = [](const TempDir& d, const std::string&) { ManyDirectories(d, "S"); },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "C020.DAT",
     .Then = [](const Held& h) { h.Type(keys::kEsc); },
     .StdoutOnTerminal = true,
     .Expect =
         [](const SeenRun& r) {
           EXPECT_NE(r.Screen.find("  C:\\S\\D2\\C020.DAT ==> C:\\D\\D2\\C020.DAT\n"
                                   "Copy interrupted by user.\n\n"),
                     std::string::npos)
               << r.Screen;
         }},
    // Ctrl-C typed while the run is held right before it makes D3: the
    // directory is made, and the run ends before its first file.
    {.Name = "CtrlCAtTheKeyPollAfterADirectoryIsMade",
     .Make = [](const TempDir& d, const std::string&) { ManyDirectories(d, "S"); },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "D3",
     .Then = [](const Held& h) { h.Type(keys::kCtrlC); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_TRUE(EndsWith(r.Stdout,
                                "  C:\\S\\D2\\C039.DAT ==> C:\\D\\D2\\C039.DAT\n"
                                "Copy interrupted by user.\n"));
           EXPECT_EQ(r.Left.count("D3"), 1u);
           EXPECT_EQ(r.Left.count("D3/D000.DAT"), 0u);
         }},
    // Y and Esc typed at once at a question in D2: the answer copies the
    // file, and the Esc ends the run before the next one.
    {.Name = "EscTypedAheadAtAQuestionEndsTheRunAtTheNextFile",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D2/C020.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Type("Y" + std::string(keys::kEsc)); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_TRUE(EndsWith(r.Stdout,
                                "File C:\\D\\D2\\C020.DAT exists, Overwrite? (Y/N) Y\n"
                                "  C:\\S\\D2\\C020.DAT ==> C:\\D\\D2\\C020.DAT\n"
                                "Copy interrupted by user.\n"));
           EXPECT_EQ(r.Left.count("D2/C021.DAT"), 0u);
         }},
    {.Name = "EscAtAQuestionInTheMiddle",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D2/C020.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Type(keys::kEsc); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_TRUE(EndsWith(r.Stdout, "Overwrite? (Y/N) Esc - program terminated.\n"));
           EXPECT_EQ(std::get<0>(r.Left.at("D2/C020.DAT")), "older at the destination");
           EXPECT_EQ(r.Left.count("D2/C021.DAT"), 0u);
         }},
    // An ending signal while the run waits at a question in D2.
    {.Name = "SigtermAtAQuestionInTheMiddle",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D2/C020.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Session.SendSignal(SIGTERM); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_FALSE(r.Status.Exited);
           EXPECT_EQ(r.Status.Signal, SIGTERM);
           EXPECT_EQ(r.Left.count("D2/C019.DAT"), 1u);
           EXPECT_EQ(r.Left.count("D2/C021.DAT"), 0u);
         }},
    // The same with standard output on the terminal: the question stays
    // on the screen, unanswered.
    {.Name = "SigtermAtAQuestionOnTheScreen",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D2/C020.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Session.SendSignal(SIGTERM); },
     .StdoutOnTerminal = true,
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Signal, SIGTERM);
           EXPECT_NE(r.Screen.find("  C:\\S\\D2\\C019.DAT ==> C:\\D\\D2\\C019.DAT\n"
                                   "File C:\\D\\D2\\C020.DAT exists, Overwrite? (Y/N)"),
                     std::string::npos)
               << r.Screen;
         }},
    // SIGTERM in the middle of a long copy in D2, after its subdirectory:
    // sent while the copy is held, it is seen long before the copy's end.
    {.Name = "SigtermInTheMiddleOfALongCopy",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           WriteFilledFile(d / "c/S/D2/BIG.DAT", uintmax_t{96} << 20);
           SetMTime(d / "c/S/D2/BIG.DAT", Base);
         },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "copy",
     .Then = [](const Held& h) { h.Session.SendSignal(SIGTERM); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Signal, SIGTERM);
           EXPECT_TRUE(
               EndsWith(r.Stdout, "  C:\\S\\D2\\SUB\\S009.DAT ==> C:\\D\\D2\\SUB\\S009.DAT\n"));
           EXPECT_EQ(r.Left.count("D2/BIG.DAT"), 0u);
           EXPECT_EQ(r.Screen.find("Copying"), std::string::npos) << r.Screen;
         }},
    {.Name = "SigintAtAQuestionInTheMiddle",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D3/D005.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Session.SendSignal(SIGINT); },
     .Expect = [](const SeenRun& r) { EXPECT_EQ(r.Status.Signal, SIGINT); }},
    {.Name = "SighupAtAQuestionInTheMiddle",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D1/B030.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Session.SendSignal(SIGHUP); },
     .Expect = [](const SeenRun& r) { EXPECT_EQ(r.Status.Signal, SIGHUP); }},
    // SIGTERM while the read-only window asks about an older read-only
    // file in D3, with /O.
    {.Name = "SigtermAtTheReadOnlyWindow",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D3/D010.DAT");
           fs::permissions(d / "c/D/D3/D010.DAT", fs::perms(0444));
         },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Session.SendSignal(SIGTERM); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Signal, SIGTERM);
           EXPECT_EQ(r.Screen.find("(RO) exists."), std::string::npos) << r.Screen;
           EXPECT_EQ(r.Left.count("D3/D011.DAT"), 0u);
         }},
    // Standard output's disk fills while the run is held in D1: the run
    // ends at the first line that no longer fits.
    {.Name = "StandardOutputsDiskFillsInTheMiddle",
     .Make = [](const TempDir& d, const std::string&) { ManyDirectories(d, "S"); },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "B010.DAT",
     .Then = [](const Held& h) { FillDisk(h.Dir / "out"); },
     .StdoutOnSmallDisk = true,
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Code, 23);
           EXPECT_NE(r.Screen.find("zeltra: cannot write to standard output: No space left"),
                     std::string::npos)
               << r.Screen;
           EXPECT_EQ(r.Left.count("D5"), 0u);
         }},
    // A bad source after a good one ends the run there; the source after
    // it is never looked at.
    {.Name = "ABadSourceEndsTheRun",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           SecondSource(d);
         },
     .Args = {"/S", "/O", "C:\\S", "C:\\S2+", "C:\\S2"},
     .OnTerminal = true,
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Code, 241);
           EXPECT_TRUE(EndsWith(r.Stdout, "Error in input specification\n"));
           EXPECT_EQ(r.Left.count("D4/X000.DAT"), 0u);
         }},
    // Two sources into one destination, Esc in the first: nothing of the
    // second is copied.
    {.Name = "TwoSourcesEscInTheFirst",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           SecondSource(d);
         },
     .Args = {"/S", "/O", "C:\\S", "C:\\S2"},
     .OnTerminal = true,
     .Hold = "D020.DAT",
     .Then = [](const Held& h) { h.Type(keys::kEsc); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Left.count("D4/X000.DAT"), 0u);
           EXPECT_EQ(r.Left.count("D6"), 0u);
           EXPECT_EQ(r.Left.count("D4"), 0u);
         }},
    // ... and Esc in the second, in its D4: the first source's copies stand
    // where the second did not replace them.
    {.Name = "TwoSourcesEscInTheSecond",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           SecondSource(d);
         },
     .Args = {"/S", "/O", "C:\\S", "C:\\S2"},
     .OnTerminal = true,
     .Hold = "X005.DAT",
     .Then = [](const Held& h) { h.Type(keys::kEsc); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(std::get<0>(r.Left.at("D1/B005.DAT")), "second, newer");
           EXPECT_NE(std::get<0>(r.Left.at("D1/B006.DAT")), "second, older");
           EXPECT_EQ(r.Left.count("D4/X005.DAT"), 1u);
           EXPECT_EQ(r.Left.count("D4/X006.DAT"), 0u);
           EXPECT_EQ(r.Left.count("D6"), 0u);
         }},
    // Two runs one after the other into one destination: the second source
    // first, then the first, which replaces only what is older.
    {.Name = "TwoRunsIntoOneDestination",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           SecondSource(d);
         },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Before = {"/S", "/O", "C:\\S2"},
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Code, 0);
           EXPECT_EQ(std::get<0>(r.Left.at("D1/B005.DAT")), "second, newer");
           EXPECT_NE(std::get<0>(r.Left.at("D1/B006.DAT")), "second, older");
           EXPECT_EQ(r.Left.count("D6/Y000.DAT"), 1u);
         }},
    // Destination entries that a look by host name would miss: the same
    // names in other letters, older and newer, and a directory with a
    // file's name, which the copy cannot replace.
    {.Name = "DestinationNamesInOtherLettersAndADirectory",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           SetMTime(d.WriteFile("c/D/D3/d020.dat", "older, in small letters"), Base - 5000);
           SetMTime(d.WriteFile("c/D/D3/d021.dat", "newer, in small letters"), Base + 5000);
           SetMTime(d.WriteFile("c/D/D4/e012.Dat", "newer, in mixed letters"), Base + 5000);
           SetMTime(d.MakeDir("c/D/D4/E010.DAT"), Base - 5000);
         },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Code, 23);
           EXPECT_EQ(r.Left.count("D3/D020.DAT"), 0u);
           EXPECT_EQ(std::get<0>(r.Left.at("D3/d021.dat")), "newer, in small letters");
           EXPECT_EQ(std::get<0>(r.Left.at("D4/e012.Dat")), "newer, in mixed letters");
           EXPECT_EQ(r.Left.count("D4/E012.DAT"), 0u);
           EXPECT_NE(r.Stdout.find("Error ("), std::string::npos);
         }},
    // With /U only the files at the destination are brought up to date,
    // with /R none: ended in the middle by Esc.
    {.Name = "UpdateOnlyEscInTheMiddle",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           for (int f = 0; f < 40; f += 3) {
             for (const char* dir : {"D1/B", "D2/C", "D4/E"})
               OlderAtTheDestination(d, dir + FileName('0', f).substr(1));
           }
         },
     .Args = {"/S", "/U", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "C021.DAT",
     .Then = [](const Held& h) { h.Type(keys::kEsc); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_TRUE(EndsWith(r.Stdout,
                                "  C:\\S\\D2\\C021.DAT ==> C:\\D\\D2\\C021.DAT\n"
                                "Copy interrupted by user.\n"));
           EXPECT_EQ(r.Left.count("D2/C022.DAT"), 0u);
           EXPECT_EQ(std::get<0>(r.Left.at("D4/E000.DAT")), "older at the destination");
         }},
    {.Name = "ReportOnlyEscTypedAheadAtAQuestion",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D2/C020.DAT");
         },
     .Args = {"/S", "/R", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then = [](const Held& h) { h.Type("Y" + std::string(keys::kEsc)); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_TRUE(EndsWith(r.Stdout,
                                "File C:\\D\\D2\\C020.DAT exists, Overwrite? (Y/N) Y\n"
                                "Report only:   C:\\S\\D2\\C020.DAT ==> C:\\D\\D2\\C020.DAT\n"
                                "Copy interrupted by user.\n"));
           EXPECT_EQ(r.Left.size(), 2u) << "the older file and its directory";
         }},
    // Names made from outside while the run is held right before it names
    // its copy of C020.DAT: that one, later ones in D2 and in D4, which the
    // run has not reached.
    {.Name = "NamesMadeFromOutsideAfterTheirCopiesWerePlanned",
     .Make = [](const TempDir& d, const std::string&) { ManyDirectories(d, "S"); },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "C020.DAT",
     .Then =
         [](const Held& h) {
           h.MakeFromOutside("D2/C020.DAT", "made from outside, newer", Base + 9000);
           h.MakeFromOutside("D2/C030.DAT", "made from outside, older", Base - 9000);
           h.MakeFromOutside("D2/C031.DAT", "made from outside, newer", Base + 9000);
           h.MakeFromOutside("D4/E010.DAT", "made from outside, newer", Base + 9000);
           h.MakeFromOutside("D4/E011.DAT", "made from outside, older", Base - 9000);
         },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Status.Code, 23);
           EXPECT_NE(r.Stdout.find("Error ("), std::string::npos);
           EXPECT_EQ(std::get<0>(r.Left.at("D2/C020.DAT")), "made from outside, newer");
           EXPECT_EQ(std::get<0>(r.Left.at("D2/C031.DAT")), "made from outside, newer");
           EXPECT_EQ(std::get<0>(r.Left.at("D4/E010.DAT")), "made from outside, newer");
         }},
    // ... and while the run waits at a question in D2, with the work ahead
    // going on meanwhile.
    {.Name = "NamesMadeFromOutsideWhileTheRunAsks",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D2/C020.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then =
         [](const Held& h) {
           h.MakeFromOutside("D2/C030.DAT", "made from outside, newer", Base + 9000);
           h.MakeFromOutside("D2/C031.DAT", "made from outside, newer", Base + 9000);
           h.MakeFromOutside("D4/E010.DAT", "made from outside, newer", Base + 9000);
           h.Type("Y");
         },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(std::get<0>(r.Left.at("D2/C030.DAT")), "made from outside, newer");
           EXPECT_EQ(std::get<0>(r.Left.at("D4/E010.DAT")), "made from outside, newer");
           EXPECT_EQ(r.Left.count("TOP.DAT"), 1u);
         }},
    // Sources changed while the run is held right before it names its copy
    // of B020.DAT in D1, and later ones in D1 and D3 to D5.
    {.Name = "SourcesChangedBeforeTheRunReachesThem",
     .Make = [](const TempDir& d, const std::string&) { ManyDirectories(d, "S"); },
     .Args = {"/S", "/O", "C:\\S"},
     .OnTerminal = true,
     .Hold = "B020.DAT",
     .Then = [](const Held& h) { h.ChangeSources(); },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Left.count("D1/B030.DAT"), 0u);
           EXPECT_EQ(r.Left.count("D3/D010.DAT"), 0u);
           EXPECT_EQ(std::get<0>(r.Left.at("D3/D011.DAT")).find_first_not_of('r'),
                     std::string::npos);
           EXPECT_TRUE(std::get<0>(r.Left.at("D4/E005.DAT")).ends_with("grown"));
           EXPECT_EQ(std::get<0>(r.Left.at("D4/E007.DAT")).substr(0, 11), "D4/E008.DAT");
           EXPECT_EQ(r.Left.count("D4/E008.DAT"), 0u);
           EXPECT_EQ(r.Left.count("D4/E999.DAT"), 1u);
           EXPECT_EQ(r.Left.count("D5/F000.DAT"), 0u);
         }},
    // ... and while the run waits at a question in D1, with the work ahead
    // going on meanwhile.
    {.Name = "SourcesChangedWhileTheRunAsks",
     .Make =
         [](const TempDir& d, const std::string&) {
           ManyDirectories(d, "S");
           OlderAtTheDestination(d, "D1/B020.DAT");
         },
     .Args = {"/S", "C:\\S"},
     .OnTerminal = true,
     .Hold = "?",
     .Then =
         [](const Held& h) {
           h.ChangeSources();
           // Past the moment for which a listing just checked is trusted,
           // as the held runs wait: the answer then finds the changes
           // however soon after them it comes.
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           h.Type("Y");
         },
     .Expect =
         [](const SeenRun& r) {
           EXPECT_EQ(r.Left.count("D1/B030.DAT"), 0u);
           EXPECT_EQ(r.Left.count("D3/D010.DAT"), 0u);
           EXPECT_TRUE(std::get<0>(r.Left.at("D4/E005.DAT")).ends_with("grown"));
           EXPECT_EQ(r.Left.count("D5/F000.DAT"), 0u);
         }},
};

// A run without a terminal over drive C of Dir, with Drives mapped beside it
// ("D=/path;..."), and a pool of Threads.
PlainRun RunOf(const TempDir& dir, std::vector<std::string> args, int threads,
               const std::string& drives = {}) {
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = std::move(args);
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "c").string() + (drives.empty() ? "" : ";" + drives)},
           {"ZELTRA_COPY_THREADS", std::to_string(threads)}};
  return RunWithoutTerminal(o, {}, std::chrono::seconds(60));
}

PlainRun RunInto(const TempDir& dir, const Case& c, const std::string& dst, int threads) {
  std::vector<std::string> args = c.Args;
  args.push_back("C:\\" + dst);
  return RunOf(dir, std::move(args), threads);
}

std::string Renamed(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// The destinations of the runs, the first without the pool and then one for
// each pool size; their names show in what the runs print.
std::vector<std::pair<std::string, int>> Destinations() {
  std::vector<std::pair<std::string, int>> out = {{"ALONE", 0}};
  for (const int threads : PoolSizes) out.emplace_back("POOLED" + std::to_string(threads), threads);
  return out;
}

// What a run with the pool into Dst printed, how it ended and what it left
// are what the run without it into ALONE did.
void ExpectTheSameRun(const PlainRun& pooled, const fs::path& pooledDir, const std::string& dst,
                      const PlainRun& alone, const fs::path& aloneDir) {
  SCOPED_TRACE(dst);
  ASSERT_FALSE(alone.TimedOut);
  ASSERT_FALSE(pooled.TimedOut);
  ASSERT_TRUE(alone.Status.Exited) << alone.Stderr;
  ASSERT_TRUE(pooled.Status.Exited) << pooled.Stderr;
  EXPECT_EQ(pooled.Status.Code, alone.Status.Code);
  EXPECT_TRUE(SameText(Renamed(pooled.Stdout, dst, "ALONE"), alone.Stdout)) << "standard output";
  EXPECT_TRUE(SameText(Renamed(pooled.Stderr, dst, "ALONE"), alone.Stderr)) << "standard error";
  EXPECT_TRUE(SameTree(DatedTreeOf(pooledDir), DatedTreeOf(aloneDir)));
}

// The disk fills part way through the tree. Below drive C the free space
// answered is that of C's disk, so the copies pass the check and find the
// disk full as they write; as a drive of its own the answer is the small
// disk's, so the check stops them first.
TEST(CopyAhead, AFullDiskInTheMiddleGivesTheSameRun) {
  struct DiskCase {
    const char* Name;
    const char* Kind;
    const char* Size;
    bool OwnDrive;
  };
  const DiskCase cases[] = {
      {"TmpfsBelowDriveC", "tmpfs", "512k", false},
      {"TmpfsAsDriveD", "tmpfs", "512k", true},
      {"Ext4BelowDriveC", "ext4", "640K", false},
      {"Ext4AsDriveD", "ext4", "640K", true},
  };
  std::string skipped;
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    ManyFiles(dir, "S1");
    std::vector<std::unique_ptr<SmallDisk>> disks;
    std::map<std::string, PlainRun> runs;
    for (const auto& [dst, threads] : Destinations()) {
      disks.push_back(std::make_unique<SmallDisk>(c.Kind, dir / "c" / dst, c.Size));
      if (!disks.back()->Ok()) break;
      runs[dst] = c.OwnDrive ? RunOf(dir, {"/S", "C:\\S1", "D:\\"}, threads,
                                     "D=" + (dir / "c" / dst).string())
                             : RunOf(dir, {"/S", "C:\\S1", "C:\\" + dst}, threads);
    }
    if (!disks.back()->Ok()) {
      skipped += std::string(" ") + c.Name + " (" + disks.back()->Error() + ")";
      continue;
    }
    const PlainRun& alone = runs["ALONE"];
    // The disk filled: some copies landed and some did not.
    EXPECT_NE(alone.Stdout.find("==>"), std::string::npos) << alone.Stdout;
    EXPECT_NE(alone.Stdout.find(c.OwnDrive ? "Error (247)" : "Error (242)"), std::string::npos)
        << alone.Stdout;
    for (const auto& [dst, threads] : Destinations()) {
      if (threads != 0) ExpectTheSameRun(runs[dst], dir / "c" / dst, dst, alone, dir / "c/ALONE");
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "no small disk for" << skipped;
}

// A run of the scan from Args under the pseudo-terminal, over drive C of
// Dir, with a pool of Threads.
LaunchOptions OnTheTerminal(const TempDir& dir, std::vector<std::string> args, int threads) {
  LaunchOptions o;
  o.Program = ZELTRA_BINARY;
  o.Args = std::move(args);
  o.WorkingDir = dir.Path();
  o.Env = {{"ZELTRA_DRIVES", "C=" + (dir / "c").string()},
           {"ZELTRA_COPY_THREADS", std::to_string(threads)}};
  return o;
}

// How many files without a name the process holds open in Dir: copies made
// ahead that have not landed.
int UnnamedFilesIn(pid_t pid, const fs::path& dir) {
  const std::string prefix = fs::canonical(dir).string() + "/#";
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// Waits until the process holds at least Count copies made ahead in Dir.
::testing::AssertionResult WaitForCopiesAhead(pid_t pid, const fs::path& dir, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int held = 0;
  while ((held = UnnamedFilesIn(pid, dir)) < count) {
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "only " << held << " copies were made ahead";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionSuccess();
}

// Expects the runs with the pool to have shown, ended and left what the run
// without it did.
void ExpectTheSameRuns(const std::map<int, SeenRun>& seen) {
  const SeenRun& alone = seen.at(0);
  for (const auto& [threads, run] : seen) {
    if (threads == 0) continue;
    SCOPED_TRACE(threads);
    EXPECT_TRUE(SameText(run.Screen, alone.Screen)) << "the screen";
    EXPECT_EQ(run.Status.Exited, alone.Status.Exited);
    EXPECT_EQ(run.Status.Code, alone.Status.Code);
    EXPECT_EQ(run.Status.Signal, alone.Status.Signal);
    EXPECT_TRUE(SameText(run.Stdout, alone.Stdout)) << "standard output";
    EXPECT_TRUE(SameTree(run.Left, alone.Left));
  }
}

// Waits a while for every thread of the process to sleep, in a few looks
// in a row: the work ahead has done what it can while the run waits for a
// key. What a test checks never hangs on it, only how far ahead the work
// is by then.
void WaitUntilIdle(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int quiet = 0; quiet < 5 && std::chrono::steady_clock::now() < deadline;) {
    bool busy = false;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      std::ifstream stat(t.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S') {
        busy = true;
      }
    }
    if (ec) return;
    quiet = busy ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The screen with its wrapped lines joined and Root, the run's own
// temporary directory, named the same for every run.
std::string ScreenOfRunIn(const std::string& screen, const fs::path& root, int columns) {
  std::string joined;
  for (const std::string& row : LinesOf(screen)) {
    joined += row;
    if (row.size() != static_cast<size_t>(columns)) joined += '\n';
  }
  return Renamed(joined, root.string(), "/tmp/the-run");
}

// A terminal row's run with a pool of Threads (0: none) in Dir: its run
// before, its run held and acted on as the row says, and what that showed,
// printed and left. Skipped says why the row could not run here.
void RunOnTheTerminal(const Case& c, const TempDir& dir, int threads, SeenRun& seen,
                      std::string& skipped) {
  if (c.Hold == "copy" && !dir.HasFreeSpace(uintmax_t{288} << 20)) {
    skipped = "needs 288 MiB free";
    return;
  }
  fs::create_directories(dir / "c/D");
  c.Make(dir, "D");
  std::unique_ptr<SmallDisk> outDisk;
  if (c.StdoutOnSmallDisk) {
    outDisk = std::make_unique<SmallDisk>("tmpfs", dir / "out", "64k");
    if (!outDisk->Ok()) {
      skipped = outDisk->Error();
      return;
    }
  } else {
    fs::create_directories(dir / "out");
  }
  std::string before;
  if (!c.Before.empty()) {
    std::vector<std::string> args = c.Before;
    args.push_back("C:\\D");
    const PlainRun r = RunOf(dir, args, threads);
    ASSERT_FALSE(r.TimedOut);
    before = r.Stdout + "(the run before ended with " + std::to_string(r.Status.Code) + ")\n";
  }
  std::vector<std::string> args = c.Args;
  args.push_back("C:\\D");
  LaunchOptions o = OnTheTerminal(dir, args, threads);
  if (!c.StdoutOnTerminal) o.StdoutFile = dir / "out/stdout.txt";
  const bool stop = !c.Hold.empty() && c.Hold != "?" && c.Hold != "copy";
  if (stop) o.Env.emplace_back("ZELTRA_TEST_STOP_BEFORE", c.Hold);
  PtySession s(o);
  if (stop) {
    ASSERT_TRUE(WaitUntilStopped(s.Pid())) << "the run was not held before " << c.Hold;
    if (c.Then) c.Then(Held{dir, s, true});
    // Held longer than the run trusts a directory that it looked at a
    // moment before, so that it sees what changed there meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(s.Pid(), SIGCONT), 0);
  } else if (c.Hold == "copy") {
    ASSERT_TRUE(HoldDuringTheCopy(s.Pid(), [&] {
      if (c.Then) c.Then(Held{dir, s, true});
    })) << "the copy ended before it could be held";
  } else if (c.Hold == "?") {
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    if (threads > 0) WaitUntilIdle(s.Pid());
    if (c.Then) c.Then(Held{dir, s, false});
  }
  const auto st = s.WaitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(st) << s.ScreenText();
  seen = {ScreenOfRunIn(s.ScreenText(), dir.Path(), s.Columns()), DatedTreeOf(dir / "c/D"), *st,
          before + (c.StdoutOnTerminal ? "" : TempDir::ReadFile(dir / "out/stdout.txt"))};
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.Name; }

// Each row of the table runs its tree without the pool and with each pool
// size; the runs with the pool print, show, end and leave what the run
// without it does.
class SameRun : public ::testing::TestWithParam<Case> {};

TEST_P(SameRun, WithAndWithoutThePool) {
  const Case& c = GetParam();
  if (!c.OnTerminal) {
    TempDir dir;
    for (const auto& [dst, threads] : Destinations()) {
      fs::create_directories(dir.Path() / "c" / dst);
      c.Make(dir, dst);
    }
    const PlainRun alone = RunInto(dir, c, "ALONE", 0);
    EXPECT_NE(alone.Stdout.find("==>"), std::string::npos) << alone.Stdout;
    for (const auto& [dst, threads] : Destinations()) {
      if (threads == 0) continue;
      ExpectTheSameRun(RunInto(dir, c, dst, threads), dir / "c" / dst, dst, alone, dir / "c/ALONE");
    }
    return;
  }
  std::map<int, SeenRun> seen;
  for (const auto& [dst, threads] : Destinations()) {
    SCOPED_TRACE(threads);
    TempDir dir;
    std::string skipped;
    RunOnTheTerminal(c, dir, threads, seen[threads], skipped);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("the run without the pool");
    const std::string& out = c.StdoutOnTerminal ? seen.at(0).Screen : seen.at(0).Stdout;
    EXPECT_NE(out.find("==>"), std::string::npos) << out;
    if (c.Expect) c.Expect(seen.at(0));
  }
  ExpectTheSameRuns(seen);
}

INSTANTIATE_TEST_SUITE_P(CopyAhead, SameRun, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& row) {
                           return std::string(row.param.Name);
                         });

// Esc at the question about the Nth file ends the run there: the copies
// made ahead of the files after it never take a name.
TEST(CopyAhead, EscAtAQuestionEndsTheRunAndTheCopiesAheadAreGivenUp) {
  std::map<int, SeenRun> seen;
  for (const auto& [dst, threads] : Destinations()) {
    SCOPED_TRACE(threads);
    TempDir dir;
    for (int f = 0; f < 120; ++f)
      SetMTime(dir.WriteFile("c/S/F" + std::to_string(100 + f) + ".DAT",
                             std::string(static_cast<size_t>(f) * 50, 'e')),
               Base + 10);
    SetMTime(dir.WriteFile("c/D/F130.DAT", "older"), Base);
    PtySession s(OnTheTerminal(dir, {"C:\\S", "C:\\D"}, threads));
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    // The work ahead of the files after the question is done.
    if (threads > 0) {
      EXPECT_TRUE(WaitForCopiesAhead(s.Pid(), dir / "c/D", threads));
    }
    s.Type(keys::kEsc);
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st && st->Exited);
    seen[threads] = {s.ScreenText(), DatedTreeOf(dir / "c/D"), *st};
    EXPECT_EQ(seen[threads].Left.size(), 31u) << "30 copies and the older file";
  }
  ExpectTheSameRuns(seen);
}

// Esc while a long copy shows its status line stops that copy and ends the
// run; the copies of the small files after it, made ahead while it ran,
// never take a name. The key goes in while the program is held in the
// middle of the long copy, which the engine makes alone.
TEST(CopyAhead, EscDuringALongCopyEndsTheRunThereAndTheCopiesAheadAreGivenUp) {
  constexpr uintmax_t bigSize = uintmax_t{96} << 20;
  std::map<int, SeenRun> seen;
  for (const auto& [dst, threads] : Destinations()) {
    SCOPED_TRACE(threads);
    TempDir dir;
    if (!dir.HasFreeSpace(3 * bigSize)) GTEST_SKIP() << "needs 288 MiB free";
    for (const char* first : {"A", "Z"}) {
      for (int f = 0; f < 40; ++f)
        SetMTime(dir.WriteFile(std::string("c/S/") + first + std::to_string(100 + f) + ".DAT",
                               std::string(static_cast<size_t>(f) * 70, *first)),
                 Base + 10);
    }
    WriteFilledFile(dir / "c/S/BIG.DAT", bigSize);
    SetMTime(dir / "c/S/BIG.DAT", Base + 10);
    fs::create_directories(dir / "c/D");
    PtySession s(OnTheTerminal(dir, {"C:\\S", "C:\\D"}, threads));
    int ahead = 0;
    ASSERT_TRUE(HoldDuringTheCopy(s.Pid(), [&] {
      ahead = UnnamedFilesIn(s.Pid(), dir / "c/D");
      s.Type(keys::kEsc);
    })) << "the copy ended before it could be held";
    const auto st = s.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(st && st->Exited);
    if (threads > 0) {
      EXPECT_GT(ahead, 0) << "no copy after the long one was made ahead";
    }
    seen[threads] = {s.ScreenText(), DatedTreeOf(dir / "c/D"), *st};
    EXPECT_NE(s.Transcript().find("Copying BIG.DAT: "), std::string::npos);
    EXPECT_NE(
        seen[threads].Screen.find("Copy of C:\\S\\BIG.DAT stopped.\nCopy interrupted by user."),
        std::string::npos)
        << seen[threads].Screen;
    // The small files before it, and nothing else.
    EXPECT_EQ(seen[threads].Left.size(), 40u);
    EXPECT_EQ(seen[threads].Left.count("A139.DAT"), 1u);
  }
  ExpectTheSameRuns(seen);
}

// Sources changed from outside while the run waits at a question, after the
// copies of the files after it were made ahead: removed, replaced by rename
// with the same size and date, rewritten in place with its date put back,
// grown with a new date, and renamed over by another source. Each is copied
// as it is when the engine reaches it, as without the pool.
TEST(CopyAhead, SourcesChangedAfterTheirCopiesWereMadeAheadAreCopiedAsTheyAreThen) {
  const auto contents = [](int f, char fill) {
    return "F" + std::to_string(f) + std::string(static_cast<size_t>(f - 100) * 60, fill);
  };
  std::map<int, SeenRun> seen;
  for (const auto& [dst, threads] : Destinations()) {
    SCOPED_TRACE(threads);
    TempDir dir;
    for (int f = 100; f < 150; ++f)
      SetMTime(dir.WriteFile("c/S/F" + std::to_string(f) + ".DAT", contents(f, 'o')), Base + 10);
    SetMTime(dir.WriteFile("c/D/F120.DAT", "older"), Base);
    PtySession s(OnTheTerminal(dir, {"C:\\S", "C:\\D"}, threads));
    ASSERT_TRUE(s.WaitForText("Overwrite? (Y/N)"));
    if (threads > 0) {
      EXPECT_TRUE(WaitForCopiesAhead(s.Pid(), dir / "c/D", 29));
    }
    const fs::path src = dir / "c/S";
    fs::remove(src / "F125.DAT");
    SetMTime(dir.WriteFile("c/NEW130.DAT", contents(130, 'n')), Base + 10);
    fs::rename(dir / "c/NEW130.DAT", src / "F130.DAT");
    {
      std::ofstream rewrite(src / "F135.DAT", std::ios::binary | std::ios::in | std::ios::out);
      rewrite << contents(135, 'r');
    }
    SetMTime(src / "F135.DAT", Base + 10);
    {
      std::ofstream grow(src / "F140.DAT", std::ios::binary | std::ios::app);
      grow << "grown";
    }
    // A date of its own, the same in every run.
    SetMTime(src / "F140.DAT", Base + 20);
    fs::rename(src / "F146.DAT", src / "F145.DAT");
    s.Type("Y");
    const auto st = s.WaitForExit();
    ASSERT_TRUE(st);
    seen[threads] = {s.ScreenText(), DatedTreeOf(dir / "c/D"), *st};
    // Every copy holds what its source holds now, never what the work
    // ahead read before.
    for (const auto& [path, what] : seen[threads].Left) {
      if (!fs::exists(src / path)) continue;
      EXPECT_EQ(std::get<0>(what), TempDir::ReadFile(src / path)) << path;
    }
    EXPECT_EQ(seen[threads].Left.count("F125.DAT"), 0u);
    EXPECT_EQ(seen[threads].Left.count("F146.DAT"), 0u);
  }
  ExpectTheSameRuns(seen);
}

// Sources replaced by rename and renamed away and back while the run
// copies them, at moments no test can choose: each copy that lands holds
// one whole version of its source with that version's date, never a mix or
// a part, and what the run printed and how it ended tell what it left.
TEST(CopyAhead, SourcesRenamedInAndOutDuringTheRunLandWholeOrNotAtAll) {
  constexpr int Files = 60;
  const auto version = [](int f, int v) {
    return std::string(v == 0 ? "first " : "second ") + std::to_string(f) +
           std::string(static_cast<size_t>(f * 997 % 60000 + v * 3000), v == 0 ? 'a' : 'b');
  };
  const time_t dates[] = {Base + 10, Base + 30};
  std::mt19937 random(std::random_device{}());
  for (const int threads : PoolSizes) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, trial " << trial);
      TempDir dir;
      const auto name = [](int f) { return "F" + std::to_string(100 + f) + ".DAT"; };
      for (int f = 0; f < Files; ++f)
        SetMTime(dir.WriteFile("c/S/" + name(f), version(f, 0)), dates[0]);
      fs::create_directories(dir / "c/D");
      fs::create_directories(dir / "c/T");
      std::atomic<bool> stop{false};
      std::thread changer([&, seed = random()] {
        std::mt19937 r(seed);
        std::vector<int> shown(Files, 0);  // the version in place, -1 for none
        for (int n = 0; !stop; ++n) {
          const int f = static_cast<int>(r() % Files);
          const fs::path at = dir / "c/S" / name(f);
          const fs::path aside = dir / "c/T" / name(f);
          std::error_code ec;
          if (shown[f] >= 0 && r() % 4 == 0) {
            fs::rename(at, aside, ec);  // away for a while
            shown[f] = -1;
          } else if (shown[f] < 0) {
            fs::rename(aside, at, ec);
            shown[f] = 0;
          } else {
            const int v = 1 - shown[f];
            const fs::path fresh = dir / "c/T" / ("NEW" + std::to_string(n));
            std::ofstream(fresh, std::ios::binary) << version(f, v);
            SetMTime(fresh, dates[v]);
            fs::rename(fresh, at, ec);
            shown[f] = v;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(r() % 400));
        }
      });
      const PlainRun run = RunOf(dir, {"C:\\S", "C:\\D"}, threads);
      stop = true;
      changer.join();
      ASSERT_FALSE(run.TimedOut);
      ASSERT_TRUE(run.Status.Exited) << run.Stderr;
      const DatedTree left = DatedTreeOf(dir / "c/D");
      for (const auto& [path, what] : left) {
        const int f = std::stoi(path.substr(1)) - 100;
        ASSERT_TRUE(f >= 0 && f < Files && path == name(f)) << path;
        const int v = std::get<0>(what) == version(f, 0) ? 0 : 1;
        EXPECT_EQ(std::get<0>(what), version(f, v)) << path << " is no whole version";
        EXPECT_EQ(std::get<1>(what), dates[v]) << path;
      }
      bool failed = false;
      for (int f = 0; f < Files; ++f) {
        const bool copied =
            run.Stdout.find("  C:\\S\\" + name(f) + " ==> C:\\D\\" + name(f)) != std::string::npos;
        const bool error = run.Stdout.find("on file C:\\S\\" + name(f) + ",") != std::string::npos;
        failed = failed || error;
        EXPECT_FALSE(copied && error) << name(f) << "\n" << run.Stdout;
        EXPECT_EQ(left.count(name(f)), copied ? 1u : 0u) << name(f) << "\n" << run.Stdout;
      }
      EXPECT_EQ(run.Status.Code, failed ? 23 : 0) << run.Stdout;
    }
  }
}

// Killed at any moment, a run with the pool leaves each file whole with
// its date or with the oldest date DOS shows (until its data is on the
// disk), or absent; a next run brings the rest.
TEST(CopyAhead, AKillAtAnyMomentLeavesEachFileWholeOrAbsent) {
  std::mt19937 random(std::random_device{}());
  const time_t oldestTime = LocalTime(1980, 1, 1, 0, 0, 0);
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

// Killed at a few moments chosen by seed, each right before the run names
// one of its copies (the process stopped there, with the work ahead as far
// as it had come), a run leaves each destination file whole, with its
// source's date or dated 1980-01-01 where its batch may not have reached
// the disk, or absent, and no other name; the next run copies just the
// files absent or dated 1980, and leaves what a run never killed leaves.
TEST(CopyAhead, AKillAtSeededMomentsLeavesEachFileWholeOrAbsentAndNothingIsCopiedTwice) {
  const time_t oldestTime = LocalTime(1980, 1, 1, 0, 0, 0);
  std::vector<std::string> names;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 40; ++f) names.push_back(FileName(static_cast<char>('A' + d), f));
  }
  for (int f = 0; f < 10; ++f) names.push_back(FileName('S', f));
  const std::vector<std::string> args = {"/S", "/O", "C:\\S", "C:\\D"};
  // With the copies put on the disk in batches, none of which is full when
  // the run is killed, and without: then each copy has its date at once.
  const std::pair<unsigned, const char*> trials[] = {{11, "0"}, {23, "0"}, {37, "1"}};
  for (const auto& [seed, sync] : trials) {
    std::mt19937 random(seed);
    const std::string killedAt = names[random() % names.size()];
    // What a run never killed leaves.
    DatedTree whole;
    {
      TempDir dir;
      ManyDirectories(dir, "S", false);
      fs::create_directories(dir / "c/D");
      LaunchOptions o = OnTheTerminal(dir, args, 0);
      o.Env.emplace_back("ZELTRA_SYNC", sync);
      const PlainRun r = RunWithoutTerminal(o, {}, std::chrono::seconds(60));
      ASSERT_EQ(r.Status.Code, 0) << r.Stderr;
      whole = DatedTreeOf(dir / "c/D");
    }
    for (const auto& [dst, threads] : Destinations()) {
      SCOPED_TRACE(::testing::Message() << "killed before " << killedAt << ", " << threads
                                        << " threads, ZELTRA_SYNC=" << sync);
      TempDir dir;
      // A read-only copy left dated 1980 would be a question for the next
      // run.
      ManyDirectories(dir, "S", false);
      fs::create_directories(dir / "c/D");
      const DatedTree source = DatedTreeOf(dir / "c/S");
      LaunchOptions o = OnTheTerminal(dir, args, threads);
      o.Env.emplace_back("ZELTRA_SYNC", sync);
      const LaunchOptions next = o;
      o.Env.emplace_back("ZELTRA_TEST_STOP_BEFORE", killedAt);
      {
        PtySession s(o);
        ASSERT_TRUE(WaitUntilStopped(s.Pid())) << s.ScreenText();
        s.SendSignal(SIGKILL);
        const auto st = s.WaitForExit();
        ASSERT_TRUE(st && !st->Exited && st->Signal == SIGKILL);
      }
      // What the next run has to copy, by its DOS path.
      std::set<std::string> due;
      const DatedTree left = DatedTreeOf(dir / "c/D");
      for (const auto& [path, what] : left) {
        const auto it = source.find(path);
        ASSERT_NE(it, source.end()) << path << " is no source's copy";
        if (std::get<1>(it->second) == 0) continue;  // a directory
        EXPECT_EQ(std::get<0>(what), std::get<0>(it->second)) << path << " is not whole";
        const time_t date = std::get<1>(what);
        // DOS dates count seconds in twos.
        EXPECT_TRUE(date / 2 == std::get<1>(it->second) / 2 || date == oldestTime)
            << path << " " << date;
      }
      for (const auto& [path, what] : source) {
        if (std::get<1>(what) == 0) continue;
        const auto it = left.find(path);
        if (it == left.end() || std::get<1>(it->second) == oldestTime)
          due.insert("C:\\S\\" + Renamed(path, "/", "\\"));
      }
      // The walk's last file, TOP.DAT in the source's own directory, comes
      // after every directory below it: the work ahead, which may have
      // landed the last one's files, has not begun it before the run is
      // there.
      EXPECT_EQ(due.count("C:\\S\\TOP.DAT"), 1u) << "the run was not killed before its end";
      const PlainRun again = RunWithoutTerminal(next, {}, std::chrono::seconds(60));
      ASSERT_FALSE(again.TimedOut);
      EXPECT_EQ(again.Status.Code, 0) << again.Stdout << again.Stderr;
      std::set<std::string> copied;
      const std::regex line("  (C:\\\\S\\\\[^ ]*) ==> ");
      for (auto it = std::sregex_iterator(again.Stdout.begin(), again.Stdout.end(), line);
           it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(copied.insert((*it)[1]).second) << (*it)[1] << " is copied twice";
      }
      EXPECT_EQ(copied, due);
      EXPECT_TRUE(SameTree(DatedTreeOf(dir / "c/D"), whole));
    }
  }
}

}  // namespace
}  // namespace zeltra::testing
