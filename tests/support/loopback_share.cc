// The loopback share: sshd runs in the foreground as a child of the test
// with a configuration of its own (keys made for the test, no passwords),
// and sshfs mounts what it serves.
#include "support/loopback_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/loopback.h"

namespace zeltra::testing {
namespace {

namespace fs = std::filesystem;

constexpr long FuseMagic = 0x65735546;

}  // namespace

int RunQuietly(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LoopbackShare::LoopbackShare(const fs::path& work)
    : Remote(work / "remote"), Mount(work / "share"), work_(work) {
  fs::create_directories(Remote);
  fs::create_directories(Mount);
  if (RunQuietly({"sh", "-c", "command -v sshd || test -x /usr/sbin/sshd"}) != 0 ||
      RunQuietly({"sh", "-c", "command -v sshfs && command -v ssh-keygen"}) != 0) {
    Error = "sshd, sshfs or ssh-keygen is not installed";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    Error = "no /dev/fuse";
    return;
  }
  const std::string host = (work / "hostkey").string();
  const std::string client = (work / "clientkey").string();
  if (RunQuietly({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host}) != 0 ||
      RunQuietly({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client}) != 0) {
    Error = "ssh-keygen failed";
    return;
  }
  fs::copy_file(client + ".pub", work / "authorized_keys");
  const int port = FreeLoopbackPort();
  std::ofstream(work / "sshd_config")
      << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << host << "\nAuthorizedKeysFile "
      << (work / "authorized_keys").string()
      << "\nPermitRootLogin yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
         "StrictModes no\nUsePAM no\nPidFile none\nSubsystem sftp internal-sftp\n";
  // The privilege separation directory that sshd insists on.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  sshd_ = fork();
  if (sshd_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const std::string sshd = fs::exists("/usr/sbin/sshd") ? "/usr/sbin/sshd" : "sshd";
    const std::string config = (work / "sshd_config").string();
    execlp(sshd.c_str(), sshd.c_str(), "-D", "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Listening(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!Listening(port)) {
    Error = "the private sshd did not start";
    return;
  }
  if (RunQuietly({"sshfs", "-p", std::to_string(port), "-o",
                  "IdentityFile=" + client +
                      ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,"
                      "dir_cache=no",
                  "root@127.0.0.1:" + Remote.string(), Mount.string()}) != 0) {
    Error = "sshfs could not mount the share";
    return;
  }
  mounted_ = true;
  struct statfs sf {};
  if (statfs(Mount.c_str(), &sf) != 0 || sf.f_type != FuseMagic) Error = "not a FUSE mount";
}

LoopbackShare::~LoopbackShare() {
  if (mounted_) RunQuietly({"fusermount", "-u", "-z", Mount.string()});
  if (sshd_ > 0) {
    kill(sshd_, SIGTERM);
    waitpid(sshd_, nullptr, 0);
  }
}

std::vector<pid_t> LoopbackShare::ServerPids() const {
  std::vector<pid_t> found;
  if (sshd_ <= 0) return found;
  // Every process's parent, from /proc/PID/stat: "PID (NAME) STATE PPID ...".
  std::vector<std::pair<pid_t, pid_t>> parents;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size()) continue;
    parents.emplace_back(pid, static_cast<pid_t>(std::atoi(stat.c_str() + paren + 4)));
  }
  closedir(proc);
  found.push_back(sshd_);
  for (size_t at = 0; at < found.size(); ++at) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[at]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

}  // namespace zeltra::testing
