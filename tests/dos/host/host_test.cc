// The host DOS services on real temporary directories: the DOS view of host
// names, searches, attributes, dates, the name of created entries, drives,
// read-only rules and the error codes the host produces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/fs.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/cp437.h"
#include "dos/host/host_class.h"
#include "dos/host/host_dos.h"
#include "dos/host/refusals.h"
#include "dos/rules/attrib.h"
#include "dos/rules/names.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The DOS attribute bits read-only 0x01, hidden 0x02, system 0x04, directory 0x10 and archive 0x20
// add up to 0x37; the volume label bit 0x08 is left out. With the directory bit in it, a search
// below the root also gives "." and "..", so tests that want files alone pass 0x27 instead.
constexpr uint8_t AllButVolume = 0x37;

// Tests work on one directory from two sides: tmp_ and plain host calls on c_ prepare or inspect
// what really lies on the disk, while the services from Make see the same entries as drive C:.
// Most checks set one side's view against the other's, or set services that have been in use
// against new ones that have read nothing yet.
class HostDosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DOS dates are local time, and the date test pairs 2001-09-09 01:46:40 with host time
    // 1000000000, which holds in UTC alone. The C library takes up the changed variable at tzset,
    // so the order of these calls matters.
    setenv("TZ", "UTC0", 1);
    tzset();
    ForgetLocalTimes();
    c_ = tmp_.MakeDir("c");
  }

  // C: is the directory c of the temporary directory unless Spec says more.
  std::unique_ptr<DosServices> Make(std::string spec = "", std::string cwd = "") {
    // An empty Spec or Cwd stands for the default, so the case of services without any drive
    // specification cannot be made through here; the drive test fills in HostDosOptions itself for
    // that.
    HostDosOptions o;
    o.DrivesSpec = spec.empty() ? "C=" + c_.string() : spec;
    o.WorkingDirectory = cwd.empty() ? c_.string() : cwd;
    o.CommandTail = "tail";
    std::string error;
    auto dos = CreateHostDos(o, error);
    EXPECT_NE(dos, nullptr) << error;
    return dos;
  }

  // Dos, after changes, finds what Fresh, made after them, finds at each of
  // Paths, and creates a file where Fresh does. True when both created it.
  static bool ExpectTheViewOfAFreshLook(DosServices& dos, DosServices& fresh,
                                        const std::vector<std::string>& paths, uint8_t mask) {
    // Both services look at the same host directory at the same moment, so any difference comes
    // from what Dos remembered from before the change.
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      DirSearchRecord seen;
      DirSearchRecord expected;
      dos.FindFirst(path, mask, seen);
      fresh.FindFirst(path, mask, expected);
      EXPECT_EQ(dos.DosError(), fresh.DosError());
      // A failed search leaves its record as it was, so the names mean something only where the
      // fresh look found an entry; the error codes are compared in both cases.
      if (fresh.DosError() == 0) {
        EXPECT_EQ(seen.Name, expected.Name);
      }
    }
    // The two files need different names because they land in the same host directory. With one
    // name the second call would open and empty the file the first had just made, and would no
    // longer test the creation of an entry.
    const FileHandle h = dos.Create("C:\\A\\B\\NEW.TXT");
    const FileHandle g = fresh.Create("C:\\A\\B\\NEW2.TXT");
    EXPECT_EQ(dos.IoResult(), fresh.IoResult());
    EXPECT_EQ(h == NoFile, g == NoFile);
    if (h != NoFile) dos.Close(h);
    if (g != NoFile) fresh.Close(g);
    // The result tells the caller whether C:\A\B can still be reached under that name, and so
    // whether listing it afterwards makes sense.
    return h != NoFile && g != NoFile;
  }

  // The names a search finds, in order.
  static std::vector<std::string> Names(DosServices& dos, std::string_view pattern,
                                        uint8_t mask = AllButVolume) {
    // FindFirst and FindNext both report through DosError, so one loop condition serves for the
    // start and the end. A search without a match ends with DosFileNotFound from the first call,
    // one that found something ends with DosNoMoreFiles; other codes, such as a path not found,
    // fail the test.
    std::vector<std::string> out;
    DirSearchRecord rec;
    dos.FindFirst(pattern, mask, rec);
    while (dos.DosError() == 0) {
      out.push_back(rec.Name);
      dos.FindNext(rec);
    }
    EXPECT_TRUE(dos.DosError() == DosFileNotFound || dos.DosError() == DosNoMoreFiles)
        << dos.DosError();
    return out;
  }

  // Gives the first match and leaves the search unfinished. A pattern with wildcards is therefore
  // useful here where the first match in DOS name order is the one meant.
  static DirSearchRecord Find(DosServices& dos, std::string_view path,
                              uint8_t mask = AllButVolume) {
    DirSearchRecord rec;
    dos.FindFirst(path, mask, rec);
    EXPECT_EQ(dos.DosError(), 0) << path;
    return rec;
  }

  // Reads blocks until Read gives 0, so files longer than the buffer come out whole, and the
  // counted append keeps NUL bytes. A failed open is recorded as a test failure and gives an empty
  // string, so the caller goes on to its own comparison.
  static std::string ReadAll(DosServices& dos, std::string_view path) {
    const FileHandle h = dos.Open(path, OpenReadDenyWrite);
    EXPECT_EQ(dos.IoResult(), 0) << path;
    if (h == NoFile) return {};
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      const uint16_t n = dos.Read(h, buf, sizeof buf);
      if (n == 0) break;
      out.append(reinterpret_cast<char*>(buf), n);
    }
    dos.Close(h);
    EXPECT_EQ(dos.IoResult(), 0);
    return out;
  }

  // Create empties a file that exists, so this also serves to overwrite. The text goes out in one
  // Write whose count has 16 bits, which limits it to 65535 bytes. The ASSERT leaves this helper
  // when the file cannot be created, not the test that called it.
  static void WriteAll(DosServices& dos, std::string_view path, std::string_view text) {
    const FileHandle h = dos.Create(path);
    ASSERT_EQ(dos.IoResult(), 0) << path;
    EXPECT_EQ(dos.Write(h, reinterpret_cast<const uint8_t*>(text.data()),
                        static_cast<uint16_t>(text.size())),
              text.size());
    dos.Close(h);
    EXPECT_EQ(dos.IoResult(), 0);
  }

  // Asks the host directly, so it shows the real spelling of the entries, which the DOS view hides
  // behind capitals and aliases.
  static std::set<std::string> HostNames(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  // Marks a directory as changed in a later clock tick than any before, as
  // a change from outside normally is.
  static void Touch(const fs::path& dir) {
    struct stat st {};
    stat(dir.c_str(), &st);
    // The first time is the access time, left alone by UTIME_OMIT; the second is the modification
    // time, put ten seconds past its present value. Without this step, a change made within the
    // same clock tick as the last reading could leave the directory's time as it was.
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
    utimensat(AT_FDCWD, dir.c_str(), times, 0);
  }

  TempDir tmp_;
  // Host path of drive C:'s directory. Tests that remove the whole tree make it anew through tmp_
  // and assign it again before they call Make.
  fs::path c_;
};

TEST_F(HostDosTest, HostNamesAndTheirDosView) {
  struct Case {
    std::vector<std::string> Hosts;
    // Expected DOS names; "PRE~*.EXT" stands for an alias of that shape.
    std::vector<std::string> Dos;
  };
  // An 8.3 name is just put in capitals, with é (0x82 in code page 437) becoming É (0x90). Other
  // names get three characters and a tilde: blanks and extra dots drop out, the last dot starts
  // the extension, and each character or byte without a DOS form becomes "_", so two of them give
  // "__~". Where names differ in case alone, the one already in capitals keeps the plain name.
  const std::vector<Case> cases = {
      {{"readme.txt"}, {"README.TXT"}},
      {{"Makefile"}, {"MAKEFILE"}},
      {{"caf\xC3\xA9.txt"}, {"CAF\x90.TXT"}},
      {{"README.TXT", "readme.txt"}, {"README.TXT", "REA~*.TXT"}},
      {{"a long name.txt"}, {"ALO~*.TXT"}},
      {{"with blank"}, {"WIT~*"}},
      {{".profile"}, {"PRO~*"}},
      {{"a.b.c"}, {"AB~*.C"}},
      {{"\xE6\x97\xA5\xE6\x9C\xAC.txt"}, {"__~*.TXT"}},
      {{"\xFF\xFE.bin"}, {"__~*.BIN"}},
      {{"Big.Txt", "big.txt", "BIG.TXT"}, {"BIG.TXT", "BIG~*.TXT", "BIG~*.TXT"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    // The file's content is its own host name, which lets the read-back below tell which host
    // entry a DOS name leads to.
    for (const std::string& h : c.Hosts) tmp_.WriteFile("c/" + dir + "/" + h, h);
    auto dos = Make();
    std::vector<std::string> names = Names(*dos, "C:\\" + UpCaseStringCP437(dir) + "\\*.*", 0x27);
    ASSERT_EQ(names.size(), c.Dos.size()) << dir;
    std::multiset<std::string> shapes;
    for (const std::string& name : names) {
      EXPECT_TRUE(IsValidDosName(name)) << name;
      const size_t tilde = name.find('~');
      // The characters after the tilde are not laid down here, so they are replaced by "*" up to
      // the dot: REA~ABCD.TXT becomes REA~*.TXT, and a name without an extension ends at the star.
      shapes.insert(
          tilde == std::string::npos
              ? name
              : name.substr(0, tilde + 1) + "*" +
                    (name.find('.') == std::string::npos ? "" : name.substr(name.find('.'))));
    }
    // A multiset, because two entries may have the same shape: of Big.Txt, big.txt and BIG.TXT,
    // two come out as BIG~*.TXT, and a set would hide a missing one.
    EXPECT_EQ(shapes, std::multiset<std::string>(c.Dos.begin(), c.Dos.end())) << dir;
    // Every host entry is reached under exactly one of the names.
    std::multiset<std::string> contents;
    // Reading through each name and comparing the contents with the host names shows that no two
    // names lead to one file and that no file is left out.
    for (const std::string& name : names) {
      contents.insert(ReadAll(*dos, "C:\\" + UpCaseStringCP437(dir) + "\\" + name));
    }
    EXPECT_EQ(contents, std::multiset<std::string>(c.Hosts.begin(), c.Hosts.end())) << dir;
  }
}

// An alias that meets no clash depends on the host name alone, not on the neighbours in the
// directory. A program may therefore carry the name found in one directory over to another, as the
// last line does with the name from ONE.
TEST_F(HostDosTest, AliasesAreTheSameInEveryDirectory) {
  tmp_.WriteFile("c/one/Quarterly Report.doc", "1");
  tmp_.WriteFile("c/two/Quarterly Report.doc", "2");
  tmp_.WriteFile("c/two/other file name.doc", "3");
  auto dos = Make();
  const auto one = Names(*dos, "C:\\ONE\\*.DOC");
  const auto two = Names(*dos, "C:\\TWO\\QUA*.DOC");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one, two);
  EXPECT_EQ(ReadAll(*dos, "c:\\two\\" + UpCaseStringCP437(one[0])), "2");
}

// The order is bytewise on the DOS name: "." sorts before letters, so A.TXT precedes AB.C, and "_"
// sorts after the capitals, so _X comes last.
TEST_F(HostDosTest, SearchesAreSortedWithDotsFirstBelowTheRoot) {
  for (const char* f : {"b.txt", "A.TXT", "c", "_x", "ab.c"})
    tmp_.WriteFile(std::string("c/sub/") + f, "");
  tmp_.MakeDir("c/sub/dir");
  tmp_.WriteFile("c/top.txt", "");
  auto dos = Make();
  EXPECT_EQ(Names(*dos, "C:\\SUB\\*.*"),
            (std::vector<std::string>{".", "..", "A.TXT", "AB.C", "B.TXT", "C", "DIR", "_X"}));
  // Without the directory bit in the mask, DIR and both dot entries disappear together.
  EXPECT_EQ(Names(*dos, "C:\\SUB\\*.*", 0x27),
            (std::vector<std::string>{"A.TXT", "AB.C", "B.TXT", "C", "_X"}));
  // A "?" at the end of the name part also matches nothing, so A.TXT is found along with AB.C. In
  // the next search, "*" without a dot asks for an empty extension and finds just the names that
  // have none.
  EXPECT_EQ(Names(*dos, "C:\\SUB\\A?.*"), (std::vector<std::string>{"A.TXT", "AB.C"}));
  EXPECT_EQ(Names(*dos, "C:\\SUB\\*"), (std::vector<std::string>{".", "..", "C", "DIR", "_X"}));
  EXPECT_EQ(Names(*dos, "C:\\*.*"), (std::vector<std::string>{"SUB", "TOP.TXT"}));
  // Without a drive and a leading backslash, the pattern starts at the current directory, which
  // Make has set to the root of C:.
  EXPECT_EQ(Names(*dos, "sub\\*.txt"), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  EXPECT_EQ(Names(*dos, "C:\\SUB\\DIR\\..\\..\\SUB\\b.TXT"), (std::vector<std::string>{"B.TXT"}));
  // ".." above the root stays at the root.
  EXPECT_EQ(Names(*dos, "C:\\..\\..\\TOP.TXT"), (std::vector<std::string>{"TOP.TXT"}));
}

TEST_F(HostDosTest, AttributeMasksFindSpecialEntriesOnlyWhenAsked) {
  tmp_.WriteFile("c/PLAIN", "");
  tmp_.WriteFile("c/RO", "");
  chmod((c_ / "RO").c_str(), 0444);
  // The hidden and system bits have no counterpart in the host's permission bits, so they are put
  // into the attribute store; RO above gets its bit from the missing write permission.
  for (auto [name, value] : {std::pair{"HID", "0x22"}, {"SYS", "0x24"}, {"HS", "0x26"}}) {
    tmp_.WriteFile(std::string("c/") + name, "");
    setxattr((c_ / name).c_str(), "user.DOSATTRIB", value, strlen(value), 0);
  }
  tmp_.MakeDir("c/DIR");
  tmp_.MakeDir("c/.HDIR");
  auto dos = Make();
  // The hidden, system and directory bits of an entry must all be in the mask for it to be found:
  // HS (0x26) appears with 0x06 but not with 0x02 or 0x04, and the hidden directory .HDIR needs
  // 0x12. The read-only and archive bits in the mask change nothing, and 0x08 gives the plain
  // files.
  const std::vector<std::pair<uint8_t, std::vector<std::string>>> cases = {
      {0x00, {"PLAIN", "RO"}},        {0x01, {"PLAIN", "RO"}},
      {0x20, {"PLAIN", "RO"}},        {0x02, {"HID", "PLAIN", "RO"}},
      {0x04, {"PLAIN", "RO", "SYS"}}, {0x06, {"HID", "HS", "PLAIN", "RO", "SYS"}},
      {0x10, {"DIR", "PLAIN", "RO"}}, {0x12, {"DIR", "HDI~", "HID", "PLAIN", "RO"}},
      {0x08, {"PLAIN", "RO"}},        {0x37, {"DIR", "HID", "HS", "HDI~", "PLAIN", "RO", "SYS"}},
  };
  for (const auto& [mask, want] : cases) {
    std::vector<std::string> got = Names(*dos, "C:\\*.*", mask);
    // The alias of .HDIR is cut after its tilde, to HDI~, as its tail is not laid down here. The
    // shortened name may sort elsewhere, so both lists are sorted before they are compared.
    for (std::string& n : got) {
      if (n.find('~') != std::string::npos) n = n.substr(0, 4);
    }
    std::sort(got.begin(), got.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << int(mask);
  }
  EXPECT_EQ(Find(*dos, "C:\\RO").Attr, 0x21);
  EXPECT_EQ(Find(*dos, "C:\\HS").Attr, 0x26);
  EXPECT_EQ(Find(*dos, "C:\\DIR").Attr, 0x10);
  DirSearchRecord rec;
  // Giving the exact name does not help: a hidden file stays out of view as long as the mask lacks
  // the hidden bit.
  dos->FindFirst("C:\\HID", 0x21, rec);
  EXPECT_EQ(dos->DosError(), DosFileNotFound);
}

TEST_F(HostDosTest, SpecialFilesAndBrokenLinksAreNotInView) {
  tmp_.WriteFile("c/real.txt", "12345");
  tmp_.MakeDir("c/realdir");
  tmp_.WriteFile("c/realdir/inner", "x");
  ASSERT_EQ(mkfifo((c_ / "fifo").c_str(), 0644), 0);
  fs::create_symlink(c_ / "missing", c_ / "broken");
  fs::create_symlink(c_ / "real.txt", c_ / "link.txt");
  fs::create_symlink(c_ / "realdir", c_ / "linkdir");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (c_ / "sock").string();
  // A socket address has a short fixed array for its path, which must also hold the closing NUL. A
  // temporary directory with a long name would overrun it in the copy below, so the test stops
  // here instead.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto dos = Make();
  EXPECT_EQ(Names(*dos, "C:\\*.*"),
            (std::vector<std::string>{"LINK.TXT", "LINKDIR", "REAL.TXT", "REALDIR"}));
  // Links are followed: the size 5 is that of the target's "12345", and a link to a directory is
  // shown with the plain directory attribute and can be walked through.
  EXPECT_EQ(Find(*dos, "C:\\LINK.TXT").Size, 5u);
  EXPECT_EQ(Find(*dos, "C:\\LINKDIR").Attr, AttrDirectory);
  EXPECT_EQ(ReadAll(*dos, "C:\\LINKDIR\\INNER"), "x");
  // A plain host open of a FIFO for reading waits until a writer comes. The service must answer
  // that there is no such file, or the test would hang here.
  dos->Open("C:\\FIFO", OpenRead);
  EXPECT_EQ(dos->IoResult(), DosFileNotFound);
  close(sock);
}

TEST_F(HostDosTest, SearchErrorsAndTheRecordLeftAsItWas) {
  tmp_.WriteFile("c/file.txt", "");
  tmp_.MakeDir("c/empty");
  auto dos = Make("C=" + c_.string() + ";D=" + (tmp_ / "nothing").string());
  struct Case {
    std::string Pattern;
    int Code;
  };
  // Where the fault lies decides the code: a last part that is malformed or absent gives file not
  // found, while a bad, missing or non-directory part on the way gives path not found, as does an
  // empty last part. An unknown drive counts as a path not found here, whereas a known drive
  // without its directory is not ready.
  const std::vector<Case> cases = {
      {"C:\\NONE.TXT", DosFileNotFound},
      {"C:\\EMPTY\\*.TXT", DosFileNotFound},
      {"C:\\EMPTY\\X", DosFileNotFound},
      {"C:\\NODIR\\*.*", DosPathNotFound},
      {"C:\\FILE.TXT\\*.*", DosPathNotFound},
      {"C:\\EMPTY\\", DosPathNotFound},
      {"C:\\", DosPathNotFound},
      {"C:\\A+B", DosFileNotFound},
      {"C:\\A|B\\*.*", DosPathNotFound},
      {"C:\\A.B.C", DosFileNotFound},
      {"C:\\TOOLONGNAME.TXT", DosFileNotFound},
      {"C:\\*.*\\*.*", DosPathNotFound},
      {"Q:\\*.*", DosPathNotFound},
      {"1:\\*.*", DosPathNotFound},
      {"D:\\*.*", DosDriveNotReady},
      {"C:\\" + std::string(200, 'A'), DosFileNotFound},
      {"C:\\" + std::string(200, '\\') + "X", DosPathNotFound},
      {std::string("C:\\A\0B", 6), DosPathNotFound},
  };
  for (const Case& c : cases) {
    DirSearchRecord rec;
    // The record is filled with marks beforehand, since a DOS program may go on using its old
    // record after a failed search. The error is cleared as well, so the code checked comes from
    // this call.
    rec.Name = "UNTOUCHED";
    rec.Attr = 0x55;
    dos->SetDosError(0);
    dos->FindFirst(c.Pattern, AllButVolume, rec);
    EXPECT_EQ(dos->DosError(), c.Code) << c.Pattern;
    EXPECT_EQ(rec.Name, "UNTOUCHED");
    EXPECT_EQ(rec.Attr, 0x55);
  }
  // The pattern is cut to 79 characters: what follows cannot matter.
  const std::string at79 = "C:\\FILE.TXT" + std::string(68, ' ');
  EXPECT_EQ(at79.size(), 79u);
  DirSearchRecord rec;
  dos->FindFirst("C:\\FILE.TXT", AllButVolume, rec);
  EXPECT_EQ(dos->DosError(), 0);
  dos->FindNext(rec);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
  DirSearchRecord junk;
  // A record that no search has filled must not be taken for a running one; FindNext on it simply
  // reports the end.
  junk.Reserved.fill(0xA5);
  dos->FindNext(junk);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
}

TEST_F(HostDosTest, FindNextGoesOnAcrossChangesAndManySearches) {
  for (const char* f : {"A", "C", "E"}) tmp_.WriteFile(std::string("c/d/") + f, "");
  auto dos = Make();
  DirSearchRecord rec;
  // A search keeps its place by DOS name rather than by number. After A, the new entry 0 sorts
  // before the place and is passed over, C comes next, and D, made meanwhile, still takes its turn
  // although E was deleted.
  dos->FindFirst("C:\\D\\*.*", 0x27, rec);
  ASSERT_EQ(rec.Name, "A");
  WriteAll(*dos, "C:\\D\\0", "");  // before the position: not seen
  tmp_.WriteFile("c/d/D", "");     // a change from outside, after it
  Touch(c_ / "d");
  dos->FindNext(rec);
  EXPECT_EQ(rec.Name, "C");
  dos->Delete("C:\\D\\E");
  dos->FindNext(rec);
  EXPECT_EQ(rec.Name, "D");
  dos->FindNext(rec);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);

  // A search that waits while many others run to their end (a tree walk)
  // goes on where it was.
  DirSearchRecord outer;
  dos->FindFirst("C:\\D\\*.*", 0x27, outer);
  // Searches that ran to their end give up their place in the table, so 500 of them do not push
  // out the one that waits.
  for (int i = 0; i < 500; ++i) Names(*dos, "C:\\D\\*.*", 0x27);
  dos->FindNext(outer);
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_EQ(outer.Name, "A");

  // Searches left unfinished are kept in a bounded table; the least
  // recently used one goes first.
  std::vector<DirSearchRecord> recs(100);
  // One hundred unfinished searches are more than the table holds: both the older search and the
  // first of these are gone and report the end, while the newest still goes on.
  for (auto& r : recs) dos->FindFirst("C:\\D\\*.*", 0x27, r);
  dos->FindNext(outer);
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
  dos->FindNext(recs.front());
  EXPECT_EQ(dos->DosError(), DosNoMoreFiles);
  dos->FindNext(recs.back());
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_EQ(recs.back().Name, "A");
  for (int i = 0; i < 100; ++i) tmp_.WriteFile("c/many/f" + std::to_string(1000 + i), "");
  DirSearchRecord kept;
  dos->FindFirst("C:\\MANY\\*.*", 0x27, kept);
  // The search starts at F1000, and 99 further steps take it to F1099. Against the 99 searches
  // abandoned on the way it survives because each FindNext makes it the most recently used again.
  for (int i = 1; i < 100; ++i) {
    DirSearchRecord abandoned;
    dos->FindFirst("C:\\D\\*.*", 0x27, abandoned);
    dos->FindNext(kept);  // in use all the time: never the one given up
    ASSERT_EQ(dos->DosError(), 0) << i;
    EXPECT_EQ(kept.Name, "F" + std::to_string(1000 + i));
  }
}

TEST_F(HostDosTest, SameHostFileGivesTheSameIdentityBytes) {
  tmp_.WriteFile("c/dir/a.txt", "a");
  tmp_.WriteFile("c/dir/b.txt", "b");
  ASSERT_EQ(link((c_ / "dir/a.txt").c_str(), (c_ / "dir/hard.txt").c_str()), 0);
  fs::create_symlink(c_ / "dir/a.txt", c_ / "dir/soft.txt");
  fs::create_symlink(c_ / "dir", c_ / "alias");
  // E: is a directory inside C:, so the same file can be reached through two drives.
  auto dos = Make("C=" + c_.string() + ";E=" + (c_ / "dir").string());
  auto identity = [](const DirSearchRecord& r) { return IdentityOf(r); };
  // The identity must not depend on how the file was reached: another mask, a hard or symbolic
  // link, a linked directory, another drive or a wildcard all give the same bytes. Another file or
  // the directory itself gives different ones.
  const SearchIdentity a = identity(Find(*dos, "C:\\DIR\\A.TXT", 0x21));
  EXPECT_EQ(identity(Find(*dos, "C:\\DIR\\A.TXT", 0x3F)), a);
  EXPECT_EQ(identity(Find(*dos, "C:\\DIR\\HARD.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "C:\\DIR\\SOFT.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "C:\\ALIAS\\A.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "E:\\A.TXT")), a);
  EXPECT_EQ(identity(Find(*dos, "E:\\A*.*")), a);
  EXPECT_NE(identity(Find(*dos, "C:\\DIR\\B.TXT")), a);
  EXPECT_NE(identity(Find(*dos, "C:\\DIR")), a);
}

TEST_F(HostDosTest, AttributesRoundTripThroughTheExtendedAttribute) {
  tmp_.WriteFile("c/f.txt", "");
  tmp_.WriteFile("c/.hidden", "");
  tmp_.MakeDir("c/d");
  auto dos = Make();
  // Without an attribute store, a file counts as changed since the last backup and gets the
  // archive bit, a directory does not, and a leading dot in the host name adds the hidden bit.
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, AttrArchive);
  EXPECT_EQ(Find(*dos, "C:\\D").Attr, AttrDirectory);
  EXPECT_EQ(Find(*dos, "C:\\" + Names(*dos, "C:\\HID*.*")[0]).Attr, AttrArchive | AttrHidden);

  // Reads the stored bytes directly from the host, to check what was written apart from what the
  // services read back. An absent attribute gives "(none)", which is different from an empty one.
  auto xattr = [&](const char* name) {
    char buf[64];
    const ssize_t n = getxattr((c_ / name).c_str(), "user.DOSATTRIB", buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
  };
  // The values without the archive bit matter most: since a file without a store is shown with
  // 0x20, even 0x00 has to be written out to be told apart from no store at all.
  for (uint8_t attr : {0x27, 0x21, 0x06, 0x00, 0x20, 0x02}) {
    dos->SetAttributes("C:\\F.TXT", attr);
    EXPECT_EQ(dos->DosError(), 0);
    EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, attr);
    EXPECT_EQ(ParseDosAttrib(xattr("f.txt")), attr);
    struct stat st {};
    stat((c_ / "f.txt").c_str(), &st);
    // Read-only is kept in two places. Setting it takes the write permission from owner, group and
    // others; clearing it must give at least the owner's back, or the file would still be shown as
    // read-only.
    if (attr & AttrReadOnly) {
      EXPECT_EQ(st.st_mode & 0222, 0u) << int(attr);
    } else {
      EXPECT_NE(st.st_mode & S_IWUSR, 0u) << int(attr);
    }
  }
  // A directory is given its new attributes without the directory bit, which the service adds
  // itself: 0x02 is stored as 0x12. Passing 0x10, or the volume bit 0x08 for a file, is refused.
  dos->SetAttributes("C:\\D", 0x02);
  EXPECT_EQ(dos->DosError(), 0);
  EXPECT_EQ(Find(*dos, "C:\\D").Attr, AttrDirectory | AttrHidden);
  EXPECT_EQ(xattr("d"), "0x12");
  dos->SetAttributes("C:\\D", 0x10);
  EXPECT_EQ(dos->DosError(), DosAccessDenied);
  dos->SetAttributes("C:\\F.TXT", 0x08);
  EXPECT_EQ(dos->DosError(), DosAccessDenied);
  dos->SetAttributes("C:\\NONE", 0x20);
  EXPECT_EQ(dos->DosError(), DosFileNotFound);
  dos->SetAttributes("C:\\NODIR\\NONE", 0x20);
  EXPECT_EQ(dos->DosError(), DosPathNotFound);
  // The unknown drive gives DosInvalidDrive here, while a search on such a drive reports a path
  // not found.
  dos->SetAttributes("Q:\\F.TXT", 0x20);
  EXPECT_EQ(dos->DosError(), DosInvalidDrive);

  // Samba's binary form, and values that are neither form.
  const std::string samba("\0\0\x05\0\x05\0\0\0\x11\0\0\0\x23\0\0\0\0\0\0\0\0\0\0\0", 24);
  // The value holds NUL bytes, so its length has to be passed along; taken as a C string it would
  // end at the first byte.
  setxattr((c_ / "f.txt").c_str(), "user.DOSATTRIB", samba.data(), samba.size(), 0);
  chmod((c_ / "f.txt").c_str(), 0644);
  // Its read-only bit counts although the permission bits are writable.
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, 0x23);
  setxattr((c_ / "f.txt").c_str(), "user.DOSATTRIB", "0x04", 5, 0);  // with its NUL
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, 0x04);
  // A value that cannot be read counts as none: the permission bits decide on read-only, and the
  // archive bit comes back as for a file without a store.
  setxattr((c_ / "f.txt").c_str(), "user.DOSATTRIB", "rubbish", 7, 0);
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Attr, AttrArchive);
}

TEST_F(HostDosTest, ReadOnlyEntriesAreRefusedEvenToRoot) {
  tmp_.WriteFile("c/ro.txt", "keep");
  tmp_.MakeDir("c/rodir");
  // Permission bits do not stop root, and deleting or renaming depends on the directory's
  // permissions rather than the file's. The refusals below therefore have to come from the
  // services' own check of the read-only bit.
  chmod((c_ / "ro.txt").c_str(), 0444);
  auto dos = Make();
  EXPECT_EQ(dos->Open("C:\\RO.TXT", OpenReadWrite), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  EXPECT_EQ(dos->Create("C:\\RO.TXT"), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Delete("C:\\RO.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Rename("C:\\RO.TXT", "C:\\OTHER.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  EXPECT_EQ(ReadAll(*dos, "C:\\RO.TXT"), "keep");
  EXPECT_EQ(TempDir::ReadFile(c_ / "ro.txt"), "keep");
  // A refused call must leave no trace: no OTHER.TXT, no half-made file, and the old names still
  // there.
  EXPECT_EQ(HostNames(c_), (std::set<std::string>{"ro.txt", "rodir"}));
  // Clearing the bit is how a DOS program gets through.
  dos->SetAttributes("C:\\RO.TXT", 0x20);
  // SetAttributes reports through DosError, while Open, Create, Delete and Rename report through
  // IoResult; asking the wrong one would miss a failure.
  ASSERT_EQ(dos->DosError(), 0);
  WriteAll(*dos, "C:\\RO.TXT", "new");
  EXPECT_EQ(TempDir::ReadFile(c_ / "ro.txt"), "new");
  // Directories: a read-only one cannot be renamed either.
  dos->SetAttributes("C:\\RODIR", 0x01);
  dos->Rename("C:\\RODIR", "C:\\X");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
}

// Read-only as Samba keeps it: an SMB client's setmode +r writes the bit into
// the attribute store and leaves the permission bits writable. The entry is
// read-only all the same, and clearing the bit clears it in both places.
TEST_F(HostDosTest, ReadOnlyInTheAttributeStoreAlone) {
  using namespace std::string_literals;
  // Stored is a std::string with a counted length because two of the values contain NUL bytes,
  // which the s suffix on the literals keeps.
  struct Case {
    const char* Name;
    std::string Stored;
    uint8_t Attr;
  };
  const std::vector<Case> cases = {
      {"hex text", "0x21", 0x21},
      {"hex text with its NUL", "0x27\0"s, 0x27},
      // setmode +rhs: version 5, attributes in the record's second word
      {"Samba's binary form", "\0\0\x05\0\x05\0\0\0\x11\0\0\0\x27\0\0\0\0\0\0\0\0\0\0\0"s, 0x27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The end of each round leaves the file writable and with new content, so the directory is
    // removed and the file made again before the next form is tried.
    fs::remove_all(c_ / "d");
    tmp_.WriteFile("c/d/ro.txt", "keep");
    const std::string host = (c_ / "d/ro.txt").string();
    // Write permission is given on purpose, so that the stored bit alone can be the reason for the
    // refusals that follow.
    chmod(host.c_str(), 0644);
    ASSERT_EQ(setxattr(host.c_str(), "user.DOSATTRIB", c.Stored.data(), c.Stored.size(), 0), 0);
    auto dos = Make();
    EXPECT_EQ(Find(*dos, "C:\\D\\RO.TXT").Attr, c.Attr);
    EXPECT_EQ(dos->Open("C:\\D\\RO.TXT", OpenReadWrite), NoFile);
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    EXPECT_EQ(dos->Create("C:\\D\\RO.TXT"), NoFile);
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    dos->Delete("C:\\D\\RO.TXT");
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    dos->Rename("C:\\D\\RO.TXT", "C:\\D\\OTHER.TXT");
    EXPECT_EQ(dos->IoResult(), DosAccessDenied);
    EXPECT_EQ(TempDir::ReadFile(c_ / "d/ro.txt"), "keep");
    // Clearing read-only clears the stored bit and gives write permission.
    dos->SetAttributes("C:\\D\\RO.TXT", c.Attr & ~AttrReadOnly);
    // Just the read-only bit goes: 0x21 becomes 0x20 and 0x27 becomes 0x26, so hidden and system
    // survive the call.
    ASSERT_EQ(dos->DosError(), 0);
    EXPECT_EQ(Find(*dos, "C:\\D\\RO.TXT").Attr, c.Attr & ~AttrReadOnly);
    char buf[64];
    const ssize_t n = getxattr(host.c_str(), "user.DOSATTRIB", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The stored value is parsed instead of compared as text, so the check holds whichever
    // readable form the service writes back.
    EXPECT_EQ(ParseDosAttrib(std::string_view(buf, static_cast<size_t>(n))),
              uint32_t{c.Attr} & ~uint32_t{AttrReadOnly});
    WriteAll(*dos, "C:\\D\\RO.TXT", "new");
    EXPECT_EQ(TempDir::ReadFile(c_ / "d/ro.txt"), "new");
  }
}

TEST_F(HostDosTest, FileServicesAndTheirErrors) {
  tmp_.WriteFile("c/a.txt", "hello");
  tmp_.MakeDir("c/dir");
  auto dos = Make();
  // Reading, in blocks, to the end.
  const FileHandle h = dos->Open("c:\\A.txt", OpenRead);
  ASSERT_NE(h, NoFile);
  uint8_t buf[8];
  // The file holds five bytes: three, then the remaining two although eight were asked for, then 0
  // as the sign of the end. A short count is thus no error.
  EXPECT_EQ(dos->Read(h, buf, 3), 3);
  EXPECT_EQ(dos->Read(h, buf, 8), 2);
  EXPECT_EQ(dos->Read(h, buf, 8), 0);
  EXPECT_EQ(dos->Write(h, buf, 1), 0);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Close(h);
  EXPECT_EQ(dos->IoResult(), 0);
  // A closed handle is known to be closed: a second Close and a Read both give DosInvalidHandle
  // and do not reach any other file.
  dos->Close(h);
  EXPECT_EQ(dos->IoResult(), DosInvalidHandle);
  EXPECT_EQ(dos->Read(h, buf, 1), 0);
  EXPECT_EQ(dos->IoResult(), DosInvalidHandle);

  struct Case {
    std::string Path;
    int Open, Create, Delete, MakeDir;
  };
  // The numbers are the IoResult codes expected from each call, with 0 for success. The order of
  // the rows counts: the row that uses A.TXT as if it were a directory has to come before the row
  // for A.TXT itself, which ends by deleting that file.
  const std::vector<Case> cases = {
      {"C:\\NONE.TXT", 2, 0, 2, 0},     {"C:\\NODIR\\X.TXT", 3, 3, 3, 3},
      {"C:\\A.TXT\\X.TXT", 3, 3, 3, 3}, {"C:\\DIR", 5, 5, 5, 5},
      {"C:\\A.TXT", 0, 0, 0, 5},        {"C:\\DIR\\", 3, 3, 3, 5},
      {"C:\\*.TXT", 2, 3, 2, 3},        {"C:\\A<B", 2, 3, 2, 3},
      {"Q:\\A.TXT", 15, 15, 15, 15},    {"C:\\" + std::string(130, 'X'), 3, 3, 3, 3},
  };
  for (const Case& c : cases) {
    const FileHandle o = dos->Open(c.Path, OpenRead);
    EXPECT_EQ(dos->IoResult(), c.Open) << "open " << c.Path;
    if (o != NoFile) dos->Close(o);
    // The directory is tried before the file, since Create would leave a file in its way. The one
    // row where it succeeds is checked, cleaned up through the host and left, so its Create and
    // Delete columns are not reached.
    dos->MakeDirectory(c.Path);
    EXPECT_EQ(dos->IoResult(), c.MakeDir) << "mkdir " << c.Path;
    if (c.MakeDir == 0) {
      EXPECT_EQ(Find(*dos, c.Path).Attr, AttrDirectory);
      dos->Delete(c.Path);  // a directory: refused
      EXPECT_EQ(dos->IoResult(), DosAccessDenied);
      EXPECT_EQ(rmdir((c_ / "NONE.TXT").c_str()), 0);
      continue;
    }
    const FileHandle f = dos->Create(c.Path);
    EXPECT_EQ(dos->IoResult(), c.Create) << "create " << c.Path;
    if (f != NoFile) dos->Close(f);
    dos->Delete(c.Path);
    EXPECT_EQ(dos->IoResult(), c.Delete) << "delete " << c.Path;
  }
  // The result is kept until read, whatever succeeds in between.
  EXPECT_EQ(dos->Open("C:\\NONE.TXT", OpenRead), NoFile);
  const FileHandle n = dos->Create("C:\\DIR\\..\\NEW.TXT");
  EXPECT_NE(n, NoFile);
  dos->Close(n);
  EXPECT_EQ(dos->IoResult(), DosFileNotFound);
  EXPECT_EQ(dos->IoResult(), 0);
}

// A rename neither replaces an existing target nor moves data between drives; within one drive it
// may move an entry to another directory or rename a whole directory.
TEST_F(HostDosTest, RenameKeepsWhatExistsAndStaysOnItsDrive) {
  tmp_.WriteFile("c/a.txt", "a");
  tmp_.WriteFile("c/b.txt", "b");
  tmp_.MakeDir("c/sub");
  auto dos = Make("C=" + c_.string() + ";D=" + tmp_.MakeDir("d").string());
  dos->Rename("C:\\A.TXT", "C:\\B.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Rename("C:\\A.TXT", "D:\\A.TXT");
  EXPECT_EQ(dos->IoResult(), DosNotSameDevice);
  dos->Rename("C:\\NONE", "C:\\X");
  EXPECT_EQ(dos->IoResult(), DosFileNotFound);
  dos->Rename("C:\\A.TXT", "C:\\SUB\\MOVED.TXT");
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(ReadAll(*dos, "C:\\SUB\\MOVED.TXT"), "a");
  EXPECT_EQ(TempDir::ReadFile(c_ / "sub/MOVED.TXT"), "a");
  dos->Rename("C:\\SUB", "C:\\SUB2");
  EXPECT_EQ(dos->IoResult(), 0);
  EXPECT_EQ(Names(*dos, "C:\\*.*"), (std::vector<std::string>{"B.TXT", "SUB2"}));
  EXPECT_EQ(TempDir::ReadFile(c_ / "b.txt"), "b");
}

TEST_F(HostDosTest, CreatedEntriesTakeTheRightHostName) {
  tmp_.WriteFile("c/src/Makefile", "m");
  tmp_.WriteFile("c/src/A Long Name.Txt", "l");
  tmp_.MakeDir("c/src/Sub Dir");
  tmp_.WriteFile("c/dst/ReadMe.Txt", "old");
  auto dos = Make();
  // A listing search remembers the spellings of the directories it finds; a
  // file's is remembered when it is searched for by its name (as a copy
  // does before it creates the file) or opened.
  Names(*dos, "C:\\SRC\\*.*");
  // Both aliases are taken from the search instead of being written out, since the part after the
  // tilde is not fixed here.
  const std::string longName = Find(*dos, "C:\\SRC\\A*.TXT").Name;
  const std::string subName = Find(*dos, "C:\\SRC\\SUB*.*").Name;
  // These two searches by exact name are what makes the services remember the host spelling of
  // each file; without them the copies in DST could not come out as "Makefile" and "A Long
  // Name.Txt".
  Find(*dos, "C:\\SRC\\MAKEFILE");
  Find(*dos, "C:\\SRC\\" + longName);
  WriteAll(*dos, "C:\\DST\\MAKEFILE", "m");
  WriteAll(*dos, "C:\\DST\\" + longName, "l");
  dos->MakeDirectory("C:\\DST\\" + subName);
  EXPECT_EQ(dos->IoResult(), 0);
  // README.TXT already leads to ReadMe.Txt, so Create empties that file and keeps its spelling
  // instead of adding a second entry that differs in case alone.
  WriteAll(*dos, "C:\\DST\\README.TXT", "new");  // the existing entry
  WriteAll(*dos, "C:\\DST\\new.txt", "n");       // as given
  WriteAll(*dos, "C:\\DST\\CAF\x82.TXT", "c");   // code page 437 as UTF-8
  WriteAll(*dos, "C:\\DST\\c$cpy%%.tmp", "t");
  EXPECT_EQ(HostNames(c_ / "dst"),
            (std::set<std::string>{"Makefile", "A Long Name.Txt", "Sub Dir", "ReadMe.Txt",
                                   "new.txt", "CAF\xC3\xA9.TXT", "c$cpy%%.tmp"}));
  EXPECT_EQ(TempDir::ReadFile(c_ / "dst/ReadMe.Txt"), "new");
  // The new file is found under the alias it was created by, because the remembered long name
  // gives the same alias in DST as in SRC.
  EXPECT_EQ(Find(*dos, "C:\\DST\\" + longName).Name, longName);
  // A rename to a remembered name takes that spelling as well.
  dos->Delete("C:\\DST\\" + longName);
  Find(*dos, "C:\\SRC\\" + longName);
  dos->Rename("C:\\DST\\c$cpy%%.tmp", "C:\\DST\\" + longName);
  EXPECT_EQ(dos->IoResult(), 0);
  // The content "t" comes from the temporary file, which shows that the renamed file itself, not a
  // leftover of the deleted one, carries the long name.
  EXPECT_EQ(TempDir::ReadFile(c_ / "dst/A Long Name.Txt"), "t");
}

TEST_F(HostDosTest, DatesFollowTheModificationTime) {
  tmp_.WriteFile("c/f.txt", "x");
  tmp_.WriteFile("c/old", "");
  tmp_.WriteFile("c/big", "");
  struct timespec times[2] = {{0, UTIME_OMIT}, {315532799, 0}};  // 1979-12-31 23:59:59
  utimensat(AT_FDCWD, (c_ / "old").c_str(), times, 0);
  // The file is extended without data being written. Its 5,000,000,000 bytes do not fit the 32-bit
  // size of a search record, which must stop at 4294967295; cut to 32 bits it would read as
  // 705032704.
  ASSERT_EQ(truncate((c_ / "big").c_str(), 5'000'000'000), 0);
  auto dos = Make();
  // DOS dates begin in 1980, so the last second of 1979 is shown as the first moment a DOS date
  // can hold.
  EXPECT_EQ(Find(*dos, "C:\\OLD").Time, PackDateTime({1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(Find(*dos, "C:\\BIG").Size, 4294967295u);

  // In UTC this is second 1000000000 of host time. The seconds are even because a DOS time counts
  // in steps of two, so the date comes back unchanged.
  const PackedDateTime when = PackDateTime({2001, 9, 9, 1, 46, 40});
  const FileHandle h = dos->Open("C:\\F.TXT", OpenReadWrite);
  dos->SetFileDateTime(h, when);
  EXPECT_EQ(dos->DosError(), 0);
  const uint8_t more[] = {'y'};
  dos->Write(h, more, 1);  // the date set stays when the file is closed
  dos->Close(h);
  EXPECT_EQ(dos->IoResult(), 0);
  struct stat st {};
  stat((c_ / "f.txt").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(Find(*dos, "C:\\F.TXT").Time, when);
  dos->SetFileDateTime(h, when);
  EXPECT_EQ(dos->DosError(), DosInvalidHandle);
}

TEST_F(HostDosTest, DrivesAndTheCurrentDirectory) {
  const fs::path deep = tmp_.MakeDir("c/sub dir/deeper");
  tmp_.MakeDir("d");
  const std::string spec =
      "C=" + c_.string() + ";D=" + (c_ / "sub dir").string() + ";E=" + (tmp_ / "missing").string();
  {
    // The working directory lies below both C: and D:. The drive whose directory is nearest above
    // it is taken, so the current drive is 4 (D:) and its current directory DEEPER, while C: stays
    // at its root.
    auto dos = Make(spec, deep.string());
    EXPECT_EQ(dos->CurrentDrive(), 4);
    std::string dir = "?";
    EXPECT_TRUE(dos->CurrentDirectory(4, dir));
    EXPECT_EQ(dir, "DEEPER");
    EXPECT_TRUE(dos->CurrentDirectory(3, dir));
    EXPECT_EQ(dir, "");
    EXPECT_FALSE(dos->CurrentDirectory(6, dir));
    EXPECT_TRUE(dos->CurrentDirectory(5, dir));  // not ready, but a drive
    EXPECT_EQ(ExpandFullPath(*dos, "x"), "D:\\DEEPER\\X");
    EXPECT_EQ(dos->CommandTail(), "tail");
  }
  {
    // With C: alone, the same directory is described from C:'s root, and "sub dir", having a
    // blank, appears under its alias in the current directory too.
    auto dos = Make("C=" + c_.string(), deep.string());
    std::string dir;
    EXPECT_EQ(dos->CurrentDrive(), 3);
    EXPECT_TRUE(dos->CurrentDirectory(3, dir));
    EXPECT_EQ(dir.substr(0, 4), "SUB~");
    EXPECT_EQ(dir.substr(dir.size() - 7), "\\DEEPER");
  }
  {
    auto dos = Make("D=" + (tmp_ / "d").string() + ";C=" + c_.string(), tmp_.Path().string());
    EXPECT_EQ(dos->CurrentDrive(), 4);  // none holds it: the first listed
  }
  {
    // With no drives given, the services still provide C:, and they start in its root.
    HostDosOptions o;
    o.WorkingDirectory = deep.string();
    std::string error;
    auto dos = CreateHostDos(o, error);
    ASSERT_NE(dos, nullptr);
    EXPECT_EQ(dos->CurrentDrive(), 3);
    std::string dir = "?";
    dos->CurrentDirectory(3, dir);
    EXPECT_EQ(dir, "");
  }
  {
    // Eight names of 7 characters with 7 backslashes between them make 63 characters, which still
    // works. One more level, "\AB", makes 66, and the services are refused with a message that
    // names the limit.
    std::string rel = "c";
    for (int i = 0; i < 8; ++i) rel += "/level" + std::to_string(i) + "x";
    const fs::path far = tmp_.MakeDir(rel);  // 8 levels of 7 characters: 63
    auto ok = Make("C=" + c_.string(), far.string());
    ASSERT_NE(ok, nullptr);
    const fs::path further = tmp_.MakeDir(rel + "/ab");
    HostDosOptions o;
    o.DrivesSpec = "C=" + c_.string();
    o.WorkingDirectory = further.string();
    std::string error;
    EXPECT_EQ(CreateHostDos(o, error), nullptr);
    EXPECT_NE(error.find("64"), std::string::npos) << error;
  }
  auto dos = Make(spec);
  EXPECT_EQ(dos->FreeSpace(6), -1);  // invalid
  EXPECT_EQ(dos->FreeSpace(5), -1);  // not ready
  EXPECT_GT(dos->FreeSpace(3), 0);
  // Drive 0 stands for the current drive, which is C: here because Make used c_ as the working
  // directory.
  EXPECT_EQ(dos->FreeSpace(0), dos->FreeSpace(3));
  dos->Open("E:\\X", OpenRead);
  EXPECT_EQ(dos->IoResult(), DosDriveNotReady);
  dos->MakeDirectory("E:\\X");
  EXPECT_EQ(dos->IoResult(), DosDriveNotReady);
  dos->SetAttributes("E:\\X", 0);
  EXPECT_EQ(dos->DosError(), DosDriveNotReady);
  // E: is listed but lacks its directory and is not ready; F: is not listed at all and is an
  // invalid drive. The two must stay apart, as they do for MakeDirectory and SetAttributes above.
  dos->Open("F:\\X", OpenRead);
  EXPECT_EQ(dos->IoResult(), DosInvalidDrive);
  // A drive whose directory is a file is not ready either.
  tmp_.WriteFile("plain", "");
  auto filed = Make("C=" + c_.string() + ";G=" + (tmp_ / "plain").string());
  DirSearchRecord rec;
  filed->FindFirst("G:\\*.*", AllButVolume, rec);
  EXPECT_EQ(filed->DosError(), DosDriveNotReady);
}

TEST_F(HostDosTest, ReadOnlyDrivesRefuseEveryChange) {
  tmp_.WriteFile("c/f.txt", "keep");
  // The "ro:" before the path makes the drive read-only, although the host would allow the
  // changes.
  auto dos = Make("C=ro:" + c_.string());
  EXPECT_EQ(ReadAll(*dos, "C:\\F.TXT"), "keep");
  ExpectEveryChangeRefused(*dos);
  // Looks at the host itself, as a call might report a refusal and still have changed something.
  EXPECT_EQ(HostNames(c_), std::set<std::string>{"f.txt"});
  EXPECT_EQ(TempDir::ReadFile(c_ / "f.txt"), "keep");
}

TEST_F(HostDosTest, TooManyOpenFiles) {
  tmp_.WriteFile("c/f", "");
  auto dos = Make();
  std::vector<FileHandle> open;
  for (;;) {
    const FileHandle h = dos->Open("C:\\F", OpenRead);
    if (h == NoFile) break;
    open.push_back(h);
    // Stops the loop if the services set no limit of their own, so the test fails instead of
    // opening files without end.
    ASSERT_LT(open.size(), 1000u);
  }
  EXPECT_EQ(dos->IoResult(), DosTooManyOpenFiles);
  for (FileHandle h : open) dos->Close(h);
  EXPECT_EQ(dos->IoResult(), 0);
  // The host's own limit gives the same code.
  struct rlimit saved {};
  getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit low = saved;
  // The host gives out descriptor numbers below the limit alone. With 0, 1 and 2 taken by the
  // standard streams, a limit of 3 leaves none for the file.
  low.rlim_cur = 3;
  setrlimit(RLIMIT_NOFILE, &low);
  const FileHandle h = dos->Open("C:\\F", OpenRead);
  const int code = dos->IoResult();
  // The limit is put back before anything is checked, so that reporting a failure is not hindered
  // by it. Lowering just the soft limit is what allows it to be raised again.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(h, NoFile);
  EXPECT_EQ(code, DosTooManyOpenFiles);
}

TEST_F(HostDosTest, DeviceInformationOfStandardHandles) {
  auto dos = Make();
  const int saved = dup(0);
  // Puts a descriptor in the place of standard input and closes the first copy, so handle 0 alone
  // holds it when the services are asked.
  auto onStdin = [&](int fd) {
    dup2(fd, 0);
    close(fd);
    return dos->DeviceInformation(0);
  };
  // Character devices give 0x80; the null device adds 0x04 and a terminal adds 0x03. Files and
  // pipes give 0, which lets a program tell redirected input from a keyboard.
  EXPECT_EQ(onStdin(open("/dev/null", O_RDONLY)), 0x84);
  EXPECT_EQ(onStdin(open("/dev/zero", O_RDONLY)), 0x80);
  EXPECT_EQ(onStdin(open(tmp_.WriteFile("c/f", "").c_str(), O_RDONLY)), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[1]);
  EXPECT_EQ(onStdin(pipeFds[0]), 0);
  int master = -1, slave = -1;
  // A terminal pair may not be available in a restricted environment; the terminal case is then
  // left out and the rest still runs.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    EXPECT_EQ(onStdin(slave), 0x83);
    close(master);
  }
  // Closing handle 0 shows that a missing descriptor gives -1. The saved copy is put back right
  // after, since the test program goes on using its standard input.
  close(0);
  EXPECT_EQ(dos->DeviceInformation(0), -1);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(dos->DeviceInformation(7), -1);
}

TEST_F(HostDosTest, HeapIsABudget) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + c_.string();
  o.WorkingDirectory = c_.string();
  o.HeapTotal = 1000;
  std::string error;
  auto dos = CreateHostDos(o, error);
  EXPECT_EQ(dos->HeapFree(), 1000u);
  // After 600 of 1000 bytes, 400 are left: a request for 401 is refused with a null pointer and
  // takes nothing, while 400 fits exactly. HeapRelease is told the size by the caller, so it must
  // match the size asked for, or the budget would no longer add up.
  uint8_t* a = dos->HeapAllocate(600);
  ASSERT_NE(a, nullptr);
  a[599] = 1;
  EXPECT_EQ(dos->HeapFree(), 400u);
  EXPECT_EQ(dos->HeapAllocate(401), nullptr);
  uint8_t* b = dos->HeapAllocate(400);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(dos->HeapFree(), 0u);
  dos->HeapRelease(a, 600);
  dos->HeapRelease(b, 400);
  EXPECT_EQ(dos->HeapFree(), 1000u);
  Make();
  EXPECT_EQ(Make()->HeapFree(), 16u << 20);
}

}  // namespace
}  // namespace zeltra

namespace zeltra {
namespace {

TEST_F(HostDosTest, OwnChangesKeepTheViewAFreshReadingGives) {
  // Names that clash by case, so that removing one hands its name on.
  const std::vector<std::string> hosts = {"README.TXT",     "readme.txt",     "ReadMe.txt",
                                          "a long one.txt", "A LONG ONE.TXT", "plain.c",
                                          "Plain.C"};
  // Each file holds its own host name, so a DOS name that is given to the wrong entry shows up as
  // a difference in content.
  for (const std::string& h : hosts) tmp_.WriteFile("c/d/" + h, h);
  auto dos = Make();
  auto view = [&](DosServices& d) {
    std::map<std::string, std::string> out;
    for (const std::string& name : Names(d, "C:\\D\\*.*", 0x27)) {
      out[name] = ReadAll(d, "C:\\D\\" + name);
    }
    return out;
  };
  EXPECT_EQ(view(*dos).size(), hosts.size());
  // The twelve steps repeat in threes, a deletion, a rename and a creation. The seven entries thus
  // go to six, stay at six and return to seven, and the directory does not run empty.
  for (int step = 0; step < 12; ++step) {
    const auto before = view(*dos);
    ASSERT_FALSE(before.empty());
    // Alternately delete the first entry, rename the last, create a new one.
    if (step % 3 == 0) {
      dos->Delete("C:\\D\\" + before.begin()->first);
    } else if (step % 3 == 1) {
      dos->Rename("C:\\D\\" + before.rbegin()->first, "C:\\D\\R" + std::to_string(step));
    } else {
      WriteAll(*dos, "C:\\D\\n" + std::to_string(step) + ".txt", "new");
    }
    ASSERT_EQ(dos->IoResult(), 0) << step;
    // The services in use have kept up their listing through their own changes; new ones read the
    // directory for the first time. Equal maps mean the same DOS names leading to the same
    // contents.
    EXPECT_EQ(view(*dos), view(*Make())) << "step " << step;
  }
  // The name a removed entry held goes to the entry that wanted it.
  auto fresh = Make();
  tmp_.WriteFile("c/e/README.TXT", "upper");
  tmp_.WriteFile("c/e/readme.txt", "lower");
  // Reading first makes the services take in the directory while README.TXT holds the plain name.
  // The deletion then has to hand that name to readme.txt, which had an alias until then.
  EXPECT_EQ(ReadAll(*fresh, "C:\\E\\README.TXT"), "upper");
  fresh->Delete("C:\\E\\README.TXT");
  EXPECT_EQ(Names(*fresh, "C:\\E\\*.*", 0x27), std::vector<std::string>{"README.TXT"});
  EXPECT_EQ(ReadAll(*fresh, "C:\\E\\README.TXT"), "lower");
}

TEST_F(HostDosTest, ChangesFromOutsideAreSeen) {
  tmp_.WriteFile("c/d/a", "");
  auto dos = Make();
  EXPECT_EQ(Names(*dos, "C:\\D\\*.*", 0x27), std::vector<std::string>{"A"});
  tmp_.WriteFile("c/d/b", "");
  fs::remove(c_ / "d/a");
  Touch(c_ / "d");
  EXPECT_EQ(Names(*dos, "C:\\D\\*.*", 0x27), std::vector<std::string>{"B"});
  // A directory replaced by another of the same name.
  fs::rename(c_ / "d", c_ / "old");
  tmp_.WriteFile("c/d/c", "");
  EXPECT_EQ(Names(*dos, "C:\\D\\*.*", 0x27), std::vector<std::string>{"C"});
}

// The calls of one step read a file's status once; what the services change
// in between (its read-only bit, its data, its date) shows in the next call.
TEST_F(HostDosTest, AStatusReadOnceFollowsTheServicesOwnChanges) {
  auto dos = Make();
  WriteAll(*dos, "C:\\NEW.TXT", "abc");
  // The steps build on each other: the file can be written again only because the step before
  // cleared its read-only bit, and the size of 6 carries over into the last step.
  struct Step {
    const char* Name;
    std::function<void(DosServices&)> Change;
    uint8_t ReadOnly;
    uint32_t Size;
  };
  const std::vector<Step> steps = {
      {"read-only set", [](DosServices& d) { d.SetAttributes("C:\\NEW.TXT", 0x21); }, 1, 3},
      {"read-only cleared", [](DosServices& d) { d.SetAttributes("C:\\NEW.TXT", 0x20); }, 0, 3},
      {"written again", [](DosServices& d) { WriteAll(d, "C:\\NEW.TXT", "abcdef"); }, 0, 6},
      {"read-only again", [](DosServices& d) { d.SetAttributes("C:\\NEW.TXT", 0x01); }, 1, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    DirSearchRecord before;
    // Reads the status before the change, so that an outdated copy would be there to show up in
    // the searches after it.
    dos->FindFirstFor(SearchUse::NamesAndDates, "C:\\NEW.TXT", 0x27, before);
    step.Change(*dos);
    for (SearchUse use : {SearchUse::NamesAndDates, SearchUse::Everything}) {
      DirSearchRecord rec;
      dos->FindFirstFor(use, "C:\\NEW.TXT", 0x27, rec);
      ASSERT_EQ(dos->DosError(), 0);
      EXPECT_EQ(rec.Attr & AttrReadOnly, step.ReadOnly);
      EXPECT_EQ(rec.Size, step.Size);
    }
  }
}

// The services find a path's directories through their cached listings; a
// directory on the way that changed from outside still gives what a fresh
// look gives, whatever became of it.
TEST_F(HostDosTest, ChangesFromOutsideOnTheWayAreSeen) {
  struct Case {
    const char* Name;
    std::function<void(const TempDir& tmp, const fs::path& c)> Change;
  };
  const std::vector<Case> cases = {
      {"renamed", [](const TempDir&, const fs::path& c) { fs::rename(c / "a", c / "z"); }},
      {"renamed within its DOS name",
       [](const TempDir&, const fs::path& c) { fs::rename(c / "a", c / "A"); }},
      {"replaced by another directory",
       [](const TempDir& tmp, const fs::path& c) {
         fs::rename(c / "a", c / "z");
         tmp.WriteFile("c/a/b/other", "x");
       }},
      {"replaced below by another directory",
       [](const TempDir& tmp, const fs::path& c) {
         fs::rename(c / "a/b", c / "z");
         tmp.WriteFile("c/a/b/other", "x");
       }},
      {"removed", [](const TempDir&, const fs::path& c) { fs::remove_all(c / "a"); }},
      {"replaced by a file",
       [](const TempDir& tmp, const fs::path& c) {
         fs::remove_all(c / "a");
         tmp.WriteFile("c/a", "x");
       }},
      {"the drive's directory removed",
       [](const TempDir&, const fs::path& c) { fs::remove_all(c); }},
  };
  // The tree is made anew in every round, because each change leaves it renamed, replaced or gone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(c_);
    fs::remove_all(tmp_ / "z");
    c_ = tmp_.MakeDir("c");
    tmp_.WriteFile("c/a/b/f.txt", "file");
    auto dos = Make();
    // Walks the path once before the change, so that the services hold listings of the directories
    // on the way. Without this there would be nothing outdated to find.
    EXPECT_EQ(Names(*dos, "C:\\A\\B\\*.*", 0x27), std::vector<std::string>{"F.TXT"});
    c.Change(tmp_, c_);
    // Made after the change, so its view comes from the host as it now is and serves as the
    // measure.
    auto fresh = Make();
    ExpectTheViewOfAFreshLook(*dos, *fresh, {"C:\\A\\B\\*.*", "C:\\A\\B\\F.TXT", "C:\\A\\B\\OTHER"},
                              0x27);
  }
}

// The services' own changes of directories on a path's way: a call that
// names a directory in the same words as the calls before it still finds
// what a fresh look finds, whichever directory now has the name.
TEST_F(HostDosTest, OwnChangesOnTheWayAreSeen) {
  struct Case {
    const char* Name;
    std::function<void(DosServices& dos)> Change;
  };
  const std::vector<Case> cases = {
      {"renamed", [](DosServices& d) { d.Rename("C:\\A", "C:\\Z"); }},
      {"renamed below", [](DosServices& d) { d.Rename("C:\\A\\B", "C:\\A\\Y"); }},
      {"moved away and made again",
       [](DosServices& d) {
         d.Rename("C:\\A\\B", "C:\\GONE");
         d.MakeDirectory("C:\\A\\B");
       }},
      {"another directory moved to the name",
       [](DosServices& d) {
         d.Rename("C:\\A\\B", "C:\\A\\Y");
         d.Rename("C:\\OTHER", "C:\\A\\B");
       }},
      {"the name handed on to a directory that wanted it",
       [](DosServices& d) { d.Rename("C:\\README", "C:\\GONE"); }},
  };
  const std::vector<std::string> paths = {"C:\\A\\B\\*.*", "C:\\A\\B\\F.TXT", "C:\\A\\B\\H.TXT",
                                          "C:\\README\\*.*", "C:\\README\\G.TXT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(c_);
    c_ = tmp_.MakeDir("c");
    tmp_.WriteFile("c/a/b/f.txt", "file");
    tmp_.WriteFile("c/other/h.txt", "other");
    // README and Readme want the same DOS name, and README has it. Once README is renamed away,
    // C:\README must lead to the mixed-case directory, where K.TXT lies and G.TXT does not.
    tmp_.WriteFile("c/README/g.txt", "upper");
    tmp_.WriteFile("c/Readme/k.txt", "mixed");
    auto dos = Make();
    // Names each directory in the words used again after the change, so that whatever the services
    // remember about these paths is in place.
    for (const std::string& path : paths) {
      DirSearchRecord rec;
      dos->FindFirst(path, 0x37, rec);
    }
    c.Change(*dos);
    // A failed result is kept until it is read, so this one check covers both calls of the changes
    // that make two.
    ASSERT_EQ(dos->IoResult(), 0);
    auto fresh = Make();
    // Where C:\A\B is gone, its listing would end in a path not found, which Names counts as a
    // failure. The listings are compared only where both services could create a file there.
    if (ExpectTheViewOfAFreshLook(*dos, *fresh, paths, 0x37)) {
      EXPECT_EQ(Names(*dos, "C:\\A\\B\\*.*", 0x37), Names(*Make(), "C:\\A\\B\\*.*", 0x37));
    }
  }
}

}  // namespace
}  // namespace zeltra

namespace zeltra {
namespace {

TEST_F(HostDosTest, ArbitraryPathsGiveDosCodesOnly) {
  tmp_.WriteFile("c/a.txt", "a");
  tmp_.MakeDir("c/dir");
  auto dos = Make("C=" + c_.string() + ";D=" + (tmp_ / "missing").string());
  const std::string alphabet =
      "AB.\\:*?. \"+,/;<=>[]|~\x82\xE1\x01"
      "CD";
  uint64_t seed = 12345;
  auto next = [&]() {
    // A fixed seed makes every run try the same paths, so a failure can be repeated. The upper
    // bits are used because the low bits of such a generator repeat after few steps.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  // The codes that may come out, with 0 for success. Code 4 for too many open files and 6 for an
  // invalid handle are missing on purpose: every handle opened here is closed at once, so either
  // would show a handle lost on the way.
  const std::set<int> allowed = {0, 2, 3, 5, 15, 17, 18, 152};
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    const uint32_t len = next() % 24;
    // Half the paths get a drive; of these three in four go to C: and one in four to D:, whose
    // directory is missing. The rest start at the current directory or at whatever drive the
    // random characters spell.
    if (next() % 2) path = next() % 4 ? "C:" : "D:";
    for (uint32_t k = 0; k < len; ++k) path.push_back(alphabet[next() % alphabet.size()]);
    DirSearchRecord rec;
    dos->FindFirst(path, static_cast<uint8_t>(next()), rec);
    EXPECT_TRUE(allowed.count(dos->DosError())) << path << " " << dos->DosError();
    if (dos->DosError() == 0) {
      EXPECT_TRUE(IsValidDosName(rec.Name) || rec.Name == "." || rec.Name == "..") << rec.Name;
    }
    switch (next() % 6) {
      case 0: {
        const FileHandle h = dos->Open(path, OpenRead);
        if (h != NoFile) dos->Close(h);
        break;
      }
      case 1: {
        const FileHandle h = dos->Create(path);
        if (h != NoFile) dos->Close(h);
        break;
      }
      case 2:
        dos->MakeDirectory(path);
        break;
      case 3:
        dos->Delete(path);
        break;
      case 4:
        dos->Rename(path, "C:\\R" + std::to_string(i));
        break;
      default:
        dos->SetAttributes(path, static_cast<uint8_t>(next() & 0x27));
        EXPECT_TRUE(allowed.count(dos->DosError())) << path << " " << dos->DosError();
        break;
    }
    // Read once per round, which also clears it, so that a code cannot be blamed on the next path.
    // SetAttributes reports through DosError and was checked in its own branch.
    const int code = dos->IoResult();
    EXPECT_TRUE(allowed.count(code)) << path << " " << code;
  }
  // Whatever happened, everything there is still in view under one name.
  std::set<std::string> hosts;
  for (const auto& e : fs::directory_iterator(c_)) hosts.insert(e.path().filename().string());
  // The mask takes in hidden entries and directories, and the root has no dot entries, so the two
  // counts must agree. A smaller count would mean a host entry that no DOS name reaches.
  EXPECT_EQ(Names(*dos, "C:\\*.*", 0x37).size(), hosts.size());
}

}  // namespace
}  // namespace zeltra

namespace zeltra {
namespace {

// Sets or clears the immutable flag, which stops root as well (EPERM).
bool SetImmutable(const fs::path& p, bool on) {
  // O_NONBLOCK keeps the open from waiting should the path be a FIFO.
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first and one bit is changed, so the file's other flags stay. If
  // reading fails, nothing is set. The result is false where the file system lacks such flags or
  // the right to set this one is missing.
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(HostDosTest, HostRefusalsThatStopRootToo) {
  tmp_.WriteFile("c/fixed.txt", "keep");
  if (!SetImmutable(c_ / "fixed.txt", true)) {
    GTEST_SKIP() << "this file system has no immutable flag";
  }
  auto dos = Make();
  // The file's permission bits and attributes allow writing, so the services' own read-only check
  // does not apply; the refusal comes from the host and has to be turned into the same DOS code.
  EXPECT_EQ(dos->Open("C:\\FIXED.TXT", OpenReadWrite), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  EXPECT_EQ(dos->Create("C:\\FIXED.TXT"), NoFile);
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->Delete("C:\\FIXED.TXT");
  EXPECT_EQ(dos->IoResult(), DosAccessDenied);
  dos->SetAttributes("C:\\FIXED.TXT", 0x21);
  EXPECT_EQ(dos->DosError(), DosAccessDenied);
  EXPECT_EQ(ReadAll(*dos, "C:\\FIXED.TXT"), "keep");
  // The flag has to go before the test ends, or the fixture could not remove the file. The checks
  // above are EXPECTs, which go on after a failure, so this line is still reached.
  SetImmutable(c_ / "fixed.txt", false);
}

TEST_F(HostDosTest, AHostPathTooLongIsPathNotFoundButChangesGoThroughTheDirectory) {
  // A drive root of 4090 characters, made step by step: the root itself can
  // be read, every path below it is too long for the host. A change is made
  // through the directory by the entry's name alone, which the length of
  // the directory's path does not concern.
  constexpr size_t RootLength = PATH_MAX - 6;
  int dir = open(c_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string root = c_.string();
  std::vector<std::pair<int, std::string>> made;  // parent and name, for the clean-up
  while (root.size() < RootLength) {
    const std::string part(std::min<size_t>(200, RootLength - root.size() - 1), 'd');
    ASSERT_EQ(mkdirat(dir, part.c_str(), 0755), 0);
    made.emplace_back(dir, part);
    dir = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    root += "/" + part;
  }
  ASSERT_EQ(root.size(), RootLength);
  close(openat(dir, "ab.txt", O_CREAT | O_WRONLY, 0644));
  auto dos = Make("C=" + root, root);
  EXPECT_EQ(dos->Open("C:\\AB.TXT", OpenRead), NoFile);
  EXPECT_EQ(dos->IoResult(), DosPathNotFound);
  dos->MakeDirectory("C:\\NEWDIR");
  EXPECT_EQ(dos->IoResult(), 0);
  struct stat st {};
  EXPECT_EQ(fstatat(dir, "NEWDIR", &st, 0), 0);
  // Clean up from the inside out: the paths are too long for the fixture.
  unlinkat(dir, "NEWDIR", AT_REMOVEDIR);
  unlinkat(dir, "ab.txt", 0);
  close(dir);
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    unlinkat(it->first, it->second.c_str(), AT_REMOVEDIR);
    close(it->first);
  }
}

}  // namespace
}  // namespace zeltra

namespace zeltra {
namespace {

TEST_F(HostDosTest, RandomChangesKeepTheViewAFreshReadingGives) {
  // Host names that clash by case and long names with aliases, changed from
  // outside and through the services in a random order.
  const std::vector<std::string> outside = {"README.TXT",      "readme.txt", "ReadMe.Txt",
                                            "notes",           "NOTES",      "a long name.txt",
                                            "A LONG NAME.TXT", "x y z",      ".hidden"};
  const std::vector<std::string> inside = {"README.TXT", "NOTES", "NEW.TXT", "c$cpy%%.tmp",
                                           "OTHER"};
  tmp_.MakeDir("c/d");
  auto dos = Make();
  auto view = [&](DosServices& d) {
    std::map<std::string, std::string> out;
    for (const std::string& name : Names(d, "C:\\D\\*.*", 0x27)) {
      out[name] = ReadAll(d, "C:\\D\\" + name);
    }
    return out;
  };
  uint64_t seed = 99;
  // Gives a number from 0 to n - 1, so n must not be 0; the branch that picks among existing
  // entries leaves the step beforehand when there are none.
  auto next = [&](size_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((seed >> 33) % n);
  };
  for (int step = 0; step < 150; ++step) {
    // Besides supplying names to pick from, this makes the services hold a current listing just
    // before the change, which that change could leave outdated.
    const auto before = view(*dos);
    std::string what;
    switch (next(5)) {
      case 0: {
        const std::string& h = outside[next(outside.size())];
        tmp_.WriteFile("c/d/" + h, h);
        Touch(c_ / "d");
        what = "outside " + h;
        break;
      }
      case 1:
        what = "create " + inside[next(inside.size())];
        // The label starts with the seven characters of "create ", so the rest is the file name.
        // The whole label becomes the content, which sets the file apart from those written from
        // outside.
        if (const FileHandle h = dos->Create("C:\\D\\" + what.substr(7)); h != NoFile) {
          dos->Write(h, reinterpret_cast<const uint8_t*>(what.data()),
                     static_cast<uint16_t>(what.size()));
          dos->Close(h);
        }
        // A refusal is fine here, for example where a directory has the name. The result is read
        // just to clear it; what counts is that both views agree afterwards.
        dos->IoResult();
        break;
      case 2:
      case 3:
        if (before.empty()) continue;
        what = std::next(before.begin(), static_cast<long>(next(before.size())))->first;
        if (next(2) == 0) {
          dos->Delete("C:\\D\\" + what);
          what = "delete " + what;
        } else {
          dos->Rename("C:\\D\\" + what, "C:\\D\\" + inside[next(inside.size())]);
          what = "rename " + what;
        }
        dos->IoResult();
        break;
      default:
        what = "mkdir";
        // Directories do not appear in the view, whose mask lacks their bit, but they take DOS
        // names and so can push files that want the same name to an alias.
        dos->MakeDirectory("C:\\D\\" + inside[next(inside.size())]);
        dos->IoResult();
        break;
    }
    // Compared after each change rather than at the end, so the message names the very step and
    // action at which the kept listing parted from the host.
    ASSERT_EQ(view(*dos), view(*Make())) << "step " << step << ": " << what;
  }
}

}  // namespace
}  // namespace zeltra
