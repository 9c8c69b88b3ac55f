// The attribute store read where the host refuses the call relative to an
// open directory, as a seccomp filter in a container does (EPERM) or a kernel
// without the call (ENOSYS): the services read by path instead, learn it
// from the first refusal, and show the same attributes.
//
// Each case runs in a child process that installs a seccomp filter handing
// every getxattrat call to a thread of its own, which counts it and answers
// with the chosen error.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "host/host_dos.h"
#include "support/temp_dir.h"

#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464
#endif

namespace zeltra {
namespace {

using testing::TempDir;

#if defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define ZELTRA_CAN_FILTER 1
#if defined(__x86_64__)
constexpr uint32_t Arch = AUDIT_ARCH_X86_64;
#else
constexpr uint32_t Arch = AUDIT_ARCH_AARCH64;
#endif

// Installs the filter; the descriptor of its notifications, or -1.
int FilterRelativeXattrCalls() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getxattrat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// Answers every filtered call with -Error and counts it, until the process
// ends.
void AnswerCalls(int fd, int error, std::atomic<int>& count) {
  for (;;) {
    struct seccomp_notif req {};
    if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    ++count;
    struct seccomp_notif_resp resp {};
    resp.id = req.id;
    resp.error = -error;
    ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
}
#endif

// The attribute bytes that a search of C:\D shows, as "NAME=hex" lines.
std::string SearchAttributes(DosServices& dos) {
  std::string out;
  DirSearchRecord rec;
  dos.FindFirst("C:\\D\\*.*", 0x37, rec);
  while (dos.DosError() == 0) {
    char line[40];
    std::snprintf(line, sizeof line, "%s=%02x\n", rec.Name.c_str(), rec.Attr);
    out += line;
    dos.FindNext(rec);
  }
  return out;
}

std::unique_ptr<DosServices> DosOn(const TempDir& dir) {
  HostDosOptions o;
  o.DrivesSpec = "C=" + dir.Path().string();
  o.WorkingDirectory = dir.Path().string();
  o.ReadAheadThreads = 0;
  std::string error;
  return CreateHostDos(o, error);
}

TEST(AttributeStoreRefusals, TheCallByPathStandsInAndIsLearntOnce) {
#ifndef ZELTRA_CAN_FILTER
  GTEST_SKIP() << "no seccomp filter for getxattrat on this architecture";
#else
  TempDir dir;
  // Fewer entries than a batch that the worker threads share, so that the
  // calls come one after the other.
  const std::map<std::string, const char*> stored = {
      {"hidden.txt", "0x22"}, {"system.txt", "0x24"}, {"plain.txt", "0x00"},
      {"ro.txt", "0x21"},     {"all.txt", "0x27"},    {"none.txt", nullptr},
  };
  for (const auto& [name, value] : stored) {
    const auto p = dir.WriteFile("d/" + name, "x");
    if (value != nullptr) {
      ASSERT_EQ(setxattr(p.c_str(), "user.DOSATTRIB", value, 4, 0), 0);
    }
  }
  dir.MakeDir("d/hiddendir");
  ASSERT_EQ(setxattr((dir / "d/hiddendir").c_str(), "user.DOSATTRIB", "0x12", 4, 0), 0);
  const std::string expected = SearchAttributes(*DosOn(dir));
  ASSERT_NE(expected.find("HIDDEN.TXT=22"), std::string::npos) << expected;

  struct Case {
    const char* Name;
    int Error;
  };
  const Case cases[] = {{"a seccomp filter: EPERM", EPERM},
                        {"a kernel without the call: ENOSYS", ENOSYS},
                        {"a call it does not understand: EINVAL", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeFds[0]);
      std::string report;
      const int fd = FilterRelativeXattrCalls();
      if (fd < 0) {
        report = std::string("skip: no seccomp filter: ") + strerror(errno);
      } else {
        std::atomic<int> count = 0;
        std::thread(AnswerCalls, fd, c.Error, std::ref(count)).detach();
        auto dos = DosOn(dir);
        report = SearchAttributes(*dos);
        report += SearchAttributes(*dos);
        report += "relative calls: " + std::to_string(count.load()) + "\n";
      }
      const ssize_t ignored = write(pipeFds[1], report.data(), report.size());
      (void)ignored;
      _exit(0);
    }
    close(pipeFds[1]);
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    // The same attributes in both searches, and the refused call made once.
    EXPECT_EQ(report, expected + expected + "relative calls: 1\n");
  }
#endif
}

}  // namespace
}  // namespace zeltra
