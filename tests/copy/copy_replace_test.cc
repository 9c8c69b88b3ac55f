// What a copy takes on besides the contents: a new file the source's
// permission bits less the umask; a file that replaces another that file's
// permission bits, owner, group and extended attributes (ACLs included),
// with the DOS attributes set anew. A symbolic link at the target leads to
// the file replaced, a hard link's other names keep the old contents, and a
// running program is replaced without "text file busy".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "copy/copy_file.h"
#include "support/copy_world.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* Src = "C:\\S\\A.TXT";
constexpr const char* Tgt = "C:\\T\\A.TXT";
// Shorter than Old on purpose: a copy that wrote over the old file without cutting it would leave
// a tail, and the comparison would fail.
const std::string New = "the new contents";
const std::string Old = "the old contents, longer than the new";

// Follows symbolic links. A failed stat is reported and yields a zeroed struct, so the caller's
// own checks then fail as well.
struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// The mask drops the file type and keeps the set-ID and sticky bits beside the nine permission
// bits.
mode_t ModeOf(const fs::path& p) { return StatOf(p).st_mode & 07777; }

// "(none)" tells a missing attribute from an empty one. A value over 256 bytes also reads as
// "(none)"; the ACL used here takes 44.
std::string Xattr(const fs::path& p, const char* name) {
  char buf[256];
  const ssize_t n = getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
}

// An access ACL that gives user 1234 read access: version 2, then tag,
// permissions and id per entry, as the kernel keeps it.
std::string ReadAcl() {
  std::string acl;
  auto u16 = [&](uint16_t v) { acl.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](uint32_t v) { acl.append(reinterpret_cast<const char*>(&v), 4); };
  u32(2);
  // The entries are owner, user 1234, owning group, mask and others, in the tag order the kernel
  // demands; a named user makes the mask entry necessary. Ids count just for named entries, so the
  // rest hold UINT32_MAX. The permissions 6, 4, 4, 4, 0 show as mode 0640, with the mask in the
  // group's place.
  const struct {
    uint16_t Tag, Perm;
    uint32_t Id;
  } entries[] = {{0x01, 6, UINT32_MAX},
                 {0x02, 4, 1234},
                 {0x04, 4, UINT32_MAX},
                 {0x10, 4, UINT32_MAX},
                 {0x20, 0, UINT32_MAX}};
  // Eight bytes per entry after the four of the version: 4 + 5 * 8 = 44.
  for (const auto& e : entries) {
    u16(e.Tag);
    u16(e.Perm);
    u32(e.Id);
  }
  return acl;
}

// Nothing but the expected names in a directory: no temporary names left.
void ExpectOnly(const fs::path& dir, std::vector<std::string> names) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names) << dir;
}

// Arrange runs once the source and the target directory exist, and Check runs after the copy. An
// ASSERT inside either one leaves just that lambda, and the test goes on.
struct Case {
  const char* Name;
  mode_t Umask;
  std::function<void(CopyWorld&)> Arrange;
  std::function<void(CopyWorld&)> Check;
  bool NeedsAcls = false;
};

// Asks the file system itself by setting an ACL on a scratch file. The probe is removed again, and
// a file that cannot be created counts as no support.
bool HoldsAcls(const fs::path& dir) {
  const fs::path probe = dir / "acl-probe";
  std::FILE* f = std::fopen(probe.c_str(), "w");
  if (f == nullptr) return false;
  std::fclose(f);
  const std::string acl = ReadAcl();
  const bool ok =
      setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  fs::remove(probe);
  return ok;
}

TEST(CopyReplace, WhatTheCopyKeepsAndTakes) {
  const std::vector<Case> cases = {
      {"a new file from a private source stays private", 022,
       [](CopyWorld& w) { chmod(w.HostPath("c/s/a.txt").c_str(), 0600); },
       [](CopyWorld& w) { EXPECT_EQ(ModeOf(w.HostPath("c/t/a.txt")), 0600u); }},
      {"a new file from an executable stays executable", 022,
       [](CopyWorld& w) { chmod(w.HostPath("c/s/a.txt").c_str(), 0775); },
       [](CopyWorld& w) { EXPECT_EQ(ModeOf(w.HostPath("c/t/a.txt")), 0755u); }},
      {"a new file loses what the umask takes", 027,
       [](CopyWorld& w) { chmod(w.HostPath("c/s/a.txt").c_str(), 0666); },
       [](CopyWorld& w) { EXPECT_EQ(ModeOf(w.HostPath("c/t/a.txt")), 0640u); }},
      {"a new file from a read-only source is read-only", 022,
       [](CopyWorld& w) { chmod(w.HostPath("c/s/a.txt").c_str(), 0444); },
       [](CopyWorld& w) {
         EXPECT_EQ(ModeOf(w.HostPath("c/t/a.txt")), 0444u);
         EXPECT_EQ(w.Attr(Tgt), 0x21);
       }},
      {"a new file never takes set-user-ID", 022,
       [](CopyWorld& w) { chmod(w.HostPath("c/s/a.txt").c_str(), 04755); },
       [](CopyWorld& w) { EXPECT_EQ(ModeOf(w.HostPath("c/t/a.txt")), 0755u); }},
      {"a replaced file keeps its permission bits, owner and group", 022,
       [](CopyWorld& w) {
         w.Write("c/t/a.txt", Old);
         chmod(w.HostPath("c/t/a.txt").c_str(), 0640);
         ASSERT_EQ(chown(w.HostPath("c/t/a.txt").c_str(), 1234, 2345), 0);
         // A source they may all read: one they may not read is not handed
         // to them.
         chmod(w.HostPath("c/s/a.txt").c_str(), 0644);
       },
       [](CopyWorld& w) {
         const struct stat st = StatOf(w.HostPath("c/t/a.txt"));
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         EXPECT_EQ(st.st_uid, 1234u);
         EXPECT_EQ(st.st_gid, 2345u);
       }},
      {"a replaced set-user-ID program keeps the bit with its owner", 022,
       [](CopyWorld& w) {
         w.Write("c/t/a.txt", Old);
         ASSERT_EQ(chown(w.HostPath("c/t/a.txt").c_str(), 1234, 2345), 0);
         chmod(w.HostPath("c/t/a.txt").c_str(), 04755);
       },
       [](CopyWorld& w) {
         const struct stat st = StatOf(w.HostPath("c/t/a.txt"));
         EXPECT_EQ(st.st_mode & 07777, 04755u);
         EXPECT_EQ(st.st_uid, 1234u);
       }},
      {"a replaced file keeps its extended attributes; the DOS ones are set anew", 022,
       [](CopyWorld& w) {
         w.Write("c/t/a.txt", Old);
         ASSERT_EQ(setxattr(w.HostPath("c/t/a.txt").c_str(), "user.origin", "master", 6, 0), 0);
         w.SetAttr(Tgt, 0x22);
       },
       [](CopyWorld& w) {
         EXPECT_EQ(Xattr(w.HostPath("c/t/a.txt"), "user.origin"), "master");
         EXPECT_EQ(w.Attr(Tgt), 0x20);
       }},
      {"a replaced file keeps its access ACL", 022,
       [](CopyWorld& w) {
         w.Write("c/t/a.txt", Old);
         const std::string acl = ReadAcl();
         ASSERT_EQ(setxattr(w.HostPath("c/t/a.txt").c_str(), "system.posix_acl_access", acl.data(),
                            acl.size(), 0),
                   0);
       },
       [](CopyWorld& w) {
         EXPECT_EQ(Xattr(w.HostPath("c/t/a.txt"), "system.posix_acl_access"), ReadAcl());
       },
       true},
      {"a symbolic link at the target: the file it leads to is replaced there", 022,
       [](CopyWorld& w) {
         w.Write("c/elsewhere/real.txt", Old);
         fs::create_symlink("../elsewhere/real.txt", w.HostPath("c/t/a.txt"));
       },
       [](CopyWorld& w) {
         EXPECT_TRUE(fs::is_symlink(w.HostPath("c/t/a.txt")));
         EXPECT_EQ(w.Read("c/elsewhere/real.txt"), New);
         ExpectOnly(w.HostPath("c/elsewhere"), {"real.txt"});
       }},
      {"a hard link's other names keep the old contents", 022,
       [](CopyWorld& w) {
         w.Write("c/t/a.txt", Old);
         fs::create_hard_link(w.HostPath("c/t/a.txt"), w.HostPath("c/t/other.txt"));
       },
       [](CopyWorld& w) {
         EXPECT_EQ(w.Read("c/t/other.txt"), Old);
         EXPECT_EQ(fs::hard_link_count(w.HostPath("c/t/a.txt")), 1u);
         ExpectOnly(w.HostPath("c/t"), {"a.txt", "other.txt"});
       }},
  };
  bool acls = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const mode_t before = umask(c.Umask);
    {
      CopyWorld w;
      if (c.NeedsAcls && !(acls = HoldsAcls(w.Dir.Path()))) {
        umask(before);
        continue;
      }
      w.Write("c/s/a.txt", New);
      w.Dir.MakeDir("c/t");
      c.Arrange(w);
      EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2), CopyDone);
      EXPECT_EQ(w.Read("c/t/a.txt"), New);
      c.Check(w);
      if (!fs::is_symlink(w.HostPath("c/t/a.txt")) && !fs::exists(w.HostPath("c/t/other.txt"))) {
        ExpectOnly(w.HostPath("c/t"), {"a.txt"});
      }
    }
    umask(before);
  }
  if (!acls) GTEST_SKIP() << "the ACL case needs a file system that holds ACLs";
}

TEST(CopyReplace, ARunningProgramIsReplacedWithoutTextFileBusy) {
  CopyWorld w;
  w.Dir.MakeDir("c/t");
  const fs::path program = w.HostPath("c/t/a.txt");
  fs::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  w.Write("c/s/a.txt", New);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    // Reached when execl fails. _exit ends the child without running the test program's cleanup a
    // second time.
    _exit(127);
  }
  // Kills and collects the child on every return, a failed ASSERT included. Being declared after
  // w, it is destroyed first, so the program has ended before the temporary directory goes.
  struct Reaper {
    pid_t Pid;
    ~Reaper() {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  } reaper{pid};
  // Until the program runs, its file is busy for writing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Until execl takes effect, the child's exe link names the test program. The error code keeps a
  // failed read from throwing; the loop then just tries again.
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Shows that the file cannot be opened for writing now, so the copy below succeeds only by
  // putting a new file under the name.
  ASSERT_EQ(::open(program.c_str(), O_WRONLY), -1) << "the program should be running";
  EXPECT_EQ(errno, ETXTBSY);

  EXPECT_EQ(CopyFile(w.io, Src, Tgt, 2), CopyDone);
  EXPECT_EQ(w.Read("c/t/a.txt"), New);
  // The bits come from the program that was replaced, not from the source.
  EXPECT_EQ(ModeOf(program), 0755u);
  // With WNOHANG, 0 means the child has not ended: it keeps running from the old file, which no
  // longer has this name.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the running program goes on";
}

}  // namespace
}  // namespace zeltra::testing
