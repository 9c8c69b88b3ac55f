// A created file takes its name only when it is closed: until then, and for
// good when the process ends first (a signal, a kill, the services dropped),
// the name shows the old file whole or nothing. Where a temporary name of
// the services' own stands in for an unnamed file, it is never in view, and
// one that no live process holds is removed when a file is made beside it.
#include "host/commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host_dos.h"
#include "support/dos_files.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct ChildEnd {
  bool Signaled = false;
  int Signal = 0;
};

// Runs Body in a child process, which Body ends with a signal while its
// files are still open.
ChildEnd RunChildUntilSignal(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);  // not reached when the signal ends the process
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

std::unique_ptr<DosServices> DosOn(const fs::path& root, const std::string& extra = "") {
  HostDosOptions options;
  options.DrivesSpec = "C=" + root.string() + extra;
  options.WorkingDirectory = root.string();
  std::string error;
  auto dos = CreateHostDos(options, error);
  EXPECT_TRUE(dos) << error;
  return dos;
}

void Put(DosServices& dos, FileHandle h, std::string_view text) {
  dos.Write(h, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
}

std::set<std::string> HostNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::string> DosNames(DosServices& dos, const std::string& pattern) {
  std::vector<std::string> names;
  DirSearchRecord rec;
  dos.FindFirst(pattern, 0x37, rec);
  while (dos.DosError() == 0) {
    names.push_back(rec.Name);
    dos.FindNext(rec);
  }
  return names;
}

// Three files at the moment the process ends: one closed, one replacing an
// old file and one new, both still being written.
void WriteThreeAndEnd(const TempDir& dir, const std::function<void()>& end) {
  auto dos = DosOn(dir.Path());
  const FileHandle done = dos->Create("C:\\DONE.TXT");
  Put(*dos, done, "complete");
  dos->Close(done);
  const FileHandle part = dos->Create("C:\\OLD.TXT");
  Put(*dos, part, "new");
  const FileHandle fresh = dos->Create("C:\\NEW.TXT");
  Put(*dos, fresh, "new");
  end();
}

void ExpectOnlyTheClosedFileChanged(const TempDir& dir) {
  EXPECT_EQ(TempDir::ReadFile(dir / "DONE.TXT"), "complete");
  EXPECT_EQ(TempDir::ReadFile(dir / "old.txt"), "the old contents");
  EXPECT_FALSE(fs::exists(dir / "NEW.TXT"));
  EXPECT_EQ(HostNames(dir.Path()), (std::set<std::string>{"DONE.TXT", "old.txt"}));
}

TEST(CommitOnClose, ASignalOrAKillLeavesTheOldFileWholeAndNoNewOne) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGABRT, SIGKILL}) {
    SCOPED_TRACE(::testing::Message() << "signal " << sig);
    TempDir dir;
    dir.WriteFile("old.txt", "the old contents");
    const ChildEnd end = RunChildUntilSignal([&] {
      // Without a core file, which SIGQUIT and SIGABRT would write.
      const struct rlimit none {};
      setrlimit(RLIMIT_CORE, &none);
      WriteThreeAndEnd(dir, [&] { kill(getpid(), sig); });
    });
    EXPECT_TRUE(end.Signaled);
    EXPECT_EQ(end.Signal, sig) << "the signal still ends the process";
    ExpectOnlyTheClosedFileChanged(dir);
  }
}

TEST(CommitOnClose, AHandlerOfTheProgramsOwnStillRuns) {
  TempDir dir;
  dir.WriteFile("old.txt", "the old contents");
  const ChildEnd end = RunChildUntilSignal([&] {
    // Stands for the terminal's restore.
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      // Only async-signal-safe calls: leave a mark, then end as by default.
      const int fd = ::open("marker", O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) ::close(fd);
      signal(sig, SIG_DFL);
      raise(sig);
    };
    sigaction(SIGTERM, &sa, nullptr);
    if (chdir(dir.Path().c_str()) != 0) _exit(98);
    WriteThreeAndEnd(dir, [] {
      unlink("marker");
      kill(getpid(), SIGTERM);
    });
  });
  EXPECT_TRUE(end.Signaled);
  EXPECT_EQ(end.Signal, SIGTERM);
  EXPECT_TRUE(fs::exists(dir / "marker"));
  fs::remove(dir / "marker");
  ExpectOnlyTheClosedFileChanged(dir);
}

TEST(CommitOnClose, DroppingTheServicesOrAbandoningKeepsTheName) {
  TempDir dir;
  dir.WriteFile("old.txt", "the old contents");
  {
    auto dos = DosOn(dir.Path());
    const FileHandle done = dos->Create("C:\\DONE.TXT");
    Put(*dos, done, "complete");
    // Until it is closed, the name shows what it showed before.
    EXPECT_FALSE(fs::exists(dir / "DONE.TXT"));
    EXPECT_EQ(DosNames(*dos, "C:\\*.*"), std::vector<std::string>{"OLD.TXT"});
    dos->Close(done);
    EXPECT_EQ(dos->IoResult(), 0);
    EXPECT_EQ(DosNames(*dos, "C:\\*.*"), (std::vector<std::string>{"DONE.TXT", "OLD.TXT"}));

    const FileHandle given = dos->Create("C:\\OLD.TXT");
    Put(*dos, given, "new contents");
    dos->Abandon(given);
    EXPECT_EQ(dos->IoResult(), 0);
    EXPECT_EQ(TempDir::ReadFile(dir / "old.txt"), "the old contents");
    dos->Abandon(given);
    EXPECT_EQ(dos->IoResult(), DosInvalidHandle);

    const FileHandle part = dos->Create("C:\\OLD.TXT");
    Put(*dos, part, "new");
    const FileHandle fresh = dos->Create("C:\\NEW.TXT");
    Put(*dos, fresh, "new");
  }
  ExpectOnlyTheClosedFileChanged(dir);
}

TEST(CommitOnClose, AbandoningAnOpenedFileClosesIt) {
  TempDir dir;
  dir.WriteFile("f.txt", "abc");
  auto dos = DosOn(dir.Path());
  const FileHandle h = dos->Open("C:\\F.TXT", OpenReadWrite);
  ASSERT_NE(h, NoFile);
  Put(*dos, h, "x");
  dos->Abandon(h);
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(TempDir::ReadFile(dir / "f.txt"), "xbc");
  dos->Close(h);
  EXPECT_EQ(dos->IoResult(), DosInvalidHandle);
}

std::string PartName(char digit) { return std::string(PartPrefix) + std::string(16, digit); }

TEST(CommitOnClose, PartNamesAreExactlyThoseOfTheServices) {
  struct Case {
    std::string Name;
    bool Part;
  };
  const std::vector<Case> cases = {
      {PartName('0'), true},
      {std::string(PartPrefix) + "0123456789abcdef", true},
      {std::string(PartPrefix) + "0123456789ABCDEF", false},
      {std::string(PartPrefix) + "0123456789abcde", false},
      {std::string(PartPrefix) + "0123456789abcdef0", false},
      {std::string(PartPrefix) + "0123456789abcdeg", false},
      {"zeltra-part-0123456789abcdef", false},
      {".zeltra-part", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPartName(c.Name), c.Part) << c.Name;
}

// Holds an flock on a file in a child process until the object goes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      flock(fd, LOCK_EX);
      char c = 1;
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
    }
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A part left behind is removed only where a file is made, on a writable
// drive: a listing, of a source or of a read-only drive, changes nothing.
TEST(CommitOnClose, PartsAreNeverInViewAndOnlyAFileMadeBesideThemRemovesThem) {
  TempDir dir;
  dir.WriteFile("c/a.txt", "a");
  dir.WriteFile("c/" + PartName('1'), "left by a kill");
  dir.WriteFile("c/" + PartName('2'), "being written elsewhere");
  dir.WriteFile("c/sub/" + PartName('4'), "left in another directory");
  dir.WriteFile("r/" + PartName('3'), "on a read-only drive");
  const LockHolder holder(dir / "c" / PartName('2'));
  auto dos = DosOn(dir / "c", ";R=ro:" + (dir / "r").string());
  EXPECT_EQ(DosNames(*dos, "C:\\*.*"), (std::vector<std::string>{"A.TXT", "SUB"}));
  EXPECT_EQ(DosNames(*dos, "C:\\SUB\\*.*"), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(DosNames(*dos, "R:\\*.*"), std::vector<std::string>{});
  EXPECT_EQ(dos->Create("R:\\NEW.TXT"), NoFile);
  EXPECT_EQ(dos->IoResult(), DosWriteProtected);
  EXPECT_EQ(HostNames(dir / "c"),
            (std::set<std::string>{"a.txt", "sub", PartName('1'), PartName('2')}));
  EXPECT_EQ(HostNames(dir / "r"), std::set<std::string>{PartName('3')});
  testing::WriteWholeFile(*dos, "C:\\B.TXT", "b");
  EXPECT_EQ(HostNames(dir / "c"), (std::set<std::string>{"B.TXT", "a.txt", "sub", PartName('2')}));
  EXPECT_EQ(HostNames(dir / "c" / "sub"), std::set<std::string>{PartName('4')});
  EXPECT_EQ(HostNames(dir / "r"), std::set<std::string>{PartName('3')});
  // The listing is read once more after the removal, and shows the same.
  EXPECT_EQ(DosNames(*dos, "C:\\*.*"), (std::vector<std::string>{"A.TXT", "B.TXT", "SUB"}));
}

// New files are made and named through a descriptor of their directory,
// held while the directory's path was seen to lead there a moment ago:
// when the directory on the way is renamed and another put in its place
// from outside, the next files go to the new one, and those that went to
// the old one stay whole there.
TEST(CommitOnClose, ADirectoryPutInThePlaceOfAnotherGetsTheNextFiles) {
  TempDir dir;
  fs::create_directories(dir / "A" / "SUB");
  auto dos = DosOn(dir.Path());
  auto write = [&](const std::string& path, std::string_view text) {
    testing::WriteWholeFile(*dos, path, text);
  };
  for (int i = 0; i < 3; ++i) write("C:\\A\\SUB\\F" + std::to_string(i) + ".TXT", "before");
  fs::rename(dir / "A", dir / "OLD");
  fs::create_directories(dir / "A" / "SUB");
  usleep(100'000);
  write("C:\\A\\SUB\\NEXT.TXT", "after");
  EXPECT_EQ(HostNames(dir / "A" / "SUB"), std::set<std::string>{"NEXT.TXT"});
  EXPECT_EQ(HostNames(dir / "OLD" / "SUB"), (std::set<std::string>{"F0.TXT", "F1.TXT", "F2.TXT"}));
  EXPECT_EQ(TempDir::ReadFile(dir / "OLD" / "SUB" / "F2.TXT"), "before");
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Files made in two directories at once each keep their own directory: the
// one held for the next file moves on, and neither a naming nor giving up
// leaves a descriptor behind.
TEST(CommitOnClose, FilesMadeInTwoDirectoriesAtOnceLandInTheirOwn) {
  TempDir dir;
  fs::create_directories(dir / "X");
  fs::create_directories(dir / "Y");
  auto dos = DosOn(dir.Path());
  dos->Close(dos->Create("C:\\X\\FIRST.TXT"));
  const int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    const FileHandle x = dos->Create("C:\\X\\X" + n + ".TXT");
    const FileHandle y = dos->Create("C:\\Y\\Y" + n + ".TXT");
    const FileHandle gone = dos->Create("C:\\X\\GONE.TXT");
    ASSERT_NE(x, NoFile);
    ASSERT_NE(y, NoFile);
    ASSERT_NE(gone, NoFile);
    Put(*dos, x, "x");
    Put(*dos, y, "y");
    dos->Abandon(gone);
    dos->Close(x);
    dos->Close(y);
    EXPECT_EQ(dos->IoResult(), 0);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(HostNames(dir / "X").size(), 21u);
  EXPECT_EQ(HostNames(dir / "Y").size(), 20u);
  EXPECT_EQ(TempDir::ReadFile(dir / "X" / "X19.TXT"), "x");
  EXPECT_EQ(TempDir::ReadFile(dir / "Y" / "Y19.TXT"), "y");
  EXPECT_EQ(DosNames(*dos, "C:\\Y\\*.*").size(), 22u) << "with . and ..";
}

// A copy takes a name only as the caller decided on it: a name found free
// while it is free, a file to be replaced while it is that file, when the
// copy is created and again when it takes the name. Whatever another
// process put there stays, and nothing of the copy is left.
TEST(CommitOnClose, ACopyTakesTheNameOnlyAsItWasDecidedOn) {
  enum class When { BeforeCreate, BeforeClose };
  struct Case {
    std::string Name;
    bool Exists;         // the name holds a file when the caller decides
    bool Decided;        // the caller tells the services what it saw
    When At;             // when another process changes the name
    int Change;          // 0 none, 1 a new file put in place, 2 written to in place
    std::string Left;    // what the name holds afterwards
    std::string Reason;  // what the failure's reason says; empty: no failure
  };
  const std::vector<Case> cases = {
      {"a free name taken before the create", false, true, When::BeforeCreate, 1, "theirs",
       "was made by someone else since the run found the name free"},
      {"a free name taken before the close", false, true, When::BeforeClose, 1, "theirs",
       "was made by someone else since the run found the name free"},
      {"a file swapped before the create", true, true, When::BeforeCreate, 1, "theirs",
       "was replaced by another file since the run decided to replace it"},
      {"a file swapped before the close", true, true, When::BeforeClose, 1, "theirs",
       "was replaced by another file since the run decided to replace it"},
      {"a file written to before the create", true, true, When::BeforeCreate, 2, "old, more",
       "changed its size since the run decided to replace it"},
      {"a file written to before the close", true, true, When::BeforeClose, 2, "old, more",
       "changed its size since the run decided to replace it"},
      {"a file swapped before the close, nothing decided", true, false, When::BeforeClose, 1,
       "theirs", "was replaced by another file since the run decided to replace it"},
      {"a file left as it was", true, true, When::BeforeClose, 0, "copy", ""},
      {"a free name left free", false, true, When::BeforeClose, 0, "copy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    if (c.Exists) dir.WriteFile("A.TXT", "old");
    dir.WriteFile("OTHER.TXT", "other");
    auto dos = DosOn(dir.Path());
    DirSearchRecord seen;
    dos->FindFirst("C:\\A.TXT", 0x27, seen);
    ASSERT_EQ(dos->DosError() == 0, c.Exists);
    if (c.Decided) dos->DecideTarget("C:\\A.TXT", c.Exists ? &seen : nullptr);
    const auto change = [&] {
      if (c.Change == 1) {
        dir.WriteFile("aside", "theirs");
        fs::rename(dir / "aside", dir / "A.TXT");
      } else if (c.Change == 2) {
        std::ofstream(dir / "A.TXT", std::ios::app) << ", more";
      }
    };
    if (c.At == When::BeforeCreate) change();
    const FileHandle h = dos->Create("C:\\A.TXT");
    if (h == NoFile) {
      EXPECT_EQ(c.At, When::BeforeCreate);
    } else {
      Put(*dos, h, "copy");
      if (c.At == When::BeforeClose) change();
      dos->Close(h);
    }
    const int result = dos->IoResult();
    EXPECT_EQ(result, c.Reason.empty() ? 0 : DosAccessDenied);
    if (!c.Reason.empty()) {
      const HostFailure f = dos->DescribeFailure("C:\\A.TXT");
      EXPECT_EQ(f.HostPath, (dir / "A.TXT").string());
      EXPECT_EQ(f.Reason.rfind("it " + c.Reason, 0), 0u) << f.Reason;
    }
    EXPECT_EQ(TempDir::ReadFile(dir / "A.TXT"), c.Left);
    EXPECT_EQ(HostNames(dir.Path()), (std::set<std::string>{"A.TXT", "OTHER.TXT"}));
  }
}

// A part is its maker's only once the maker holds its lock and the name
// still leads to it: a removal of parts left behind that opened it first
// keeps it, and the maker makes another.
TEST(CommitOnClose, APartIsItsMakersOnlyOnceItIsLockedUnderItsName) {
  enum class Before { Nothing, LockedElsewhere, NameMoved };
  for (const Before b : {Before::Nothing, Before::LockedElsewhere, Before::NameMoved}) {
    SCOPED_TRACE(static_cast<int>(b));
    TempDir dir;
    const std::string name = PartName('7');
    const fs::path path = dir / name;
    const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0);
    const int tidier = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(tidier, 0);
    if (b == Before::LockedElsewhere) {
      ASSERT_EQ(flock(tidier, LOCK_EX | LOCK_NB), 0);
    }
    if (b == Before::NameMoved) {
      fs::rename(path, dir / "elsewhere");
      dir.WriteFile(name, "another file");
    }
    const int dirFd = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY);
    EXPECT_EQ(LockNewPart(made, dirFd, name), b == Before::Nothing);
    if (b == Before::Nothing) {
      EXPECT_NE(flock(tidier, LOCK_EX | LOCK_NB), 0) << "the maker holds it";
      RemoveIfStale(dirFd, name);
      EXPECT_TRUE(fs::exists(path));
    }
    ::close(dirFd);
    ::close(tidier);
    ::close(made);
  }
}

}  // namespace
}  // namespace zeltra
