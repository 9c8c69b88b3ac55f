// The attributes as a real Samba server keeps them: a private smbd on a free
// loopback port shares a directory that the host services also see as a
// drive. What an SMB client sets with setmode is what the services read, and
// what the services set is what the client's allinfo shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_dos.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zeltra {
namespace {

using testing::TempDir;

constexpr const char* Smbd = "/usr/sbin/smbd";
constexpr const char* Smbclient = "/usr/bin/smbclient";

std::string Tail(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

class SambaShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(Smbd, X_OK) != 0 || access(Smbclient, X_OK) != 0) {
      GTEST_SKIP() << "samba and smbclient are not installed (scripts/install-deps.sh installs "
                      "them)";
    }
    if (geteuid() != 0) GTEST_SKIP() << "a private smbd that shares as root needs root";
    share_ = tmp_.MakeDir("share");
    for (const char* d : {"priv", "lock", "state", "cache", "pid", "log"}) tmp_.MakeDir(d);
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    conf_ = tmp_ / "smb.conf";
    const std::string t = tmp_.Path().string();
    std::ofstream(conf_) << "[global]\n"
                         << "server role = standalone server\n"
                         << "smb ports = " << port_ << "\n"
                         << "interfaces = 127.0.0.1\n"
                         << "bind interfaces only = yes\n"
                         << "private dir = " << t << "/priv\n"
                         << "lock directory = " << t << "/lock\n"
                         << "state directory = " << t << "/state\n"
                         << "cache directory = " << t << "/cache\n"
                         << "pid directory = " << t << "/pid\n"
                         << "ncalrpc dir = " << t << "/state/ncalrpc\n"
                         << "log file = " << t << "/log/smbd.log\n"
                         << "passdb backend = tdbsam:" << t << "/priv/passdb.tdb\n"
                         << "load printers = no\n"
                         << "printcap name = /dev/null\n"
                         << "disable spoolss = yes\n"
                         << "map to guest = Bad User\n"
                         << "[dst]\n"
                         << "path = " << share_.string() << "\n"
                         << "read only = no\n"
                         << "guest ok = yes\n"
                         << "force user = root\n";
    const std::string confArg = "--configfile=" + conf_.string();
    std::vector<std::string> args = {Smbd, "--foreground", "--debug-stdout", confArg};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (tmp_ / "log/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // smbd makes itself a session of its own, whose process group holds the
    // helpers it starts, so that they all end together.
    const int rc = posix_spawn(&pid_, Smbd, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      GTEST_SKIP() << "smbd cannot be started: " << strerror(rc);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Listening(port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        GTEST_SKIP() << "smbd ended at start:\n" << Tail(tmp_ / "log/stdout");
      }
      if (std::chrono::steady_clock::now() > until) {
        GTEST_SKIP() << "smbd does not listen on port " << port_ << ":\n"
                     << Tail(tmp_ / "log/stdout");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    HostDosOptions o;
    o.DrivesSpec = "S=" + share_.string();
    o.WorkingDirectory = share_.string();
    std::string error;
    dos_ = CreateHostDos(o, error);
    ASSERT_NE(dos_, nullptr) << error;
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Runs smbclient's commands on the share; its output.
  std::string Client(const std::string& commands) {
    const std::string cmd = std::string(Smbclient) + " //127.0.0.1/dst -N -p " +
                            std::to_string(port_) + " --configfile=" + conf_.string() + " -c '" +
                            commands + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  // The attribute bits that allinfo shows ("attributes: RA (21)"), or -1.
  int ClientAttributes(const std::string& name) {
    const std::string out = Client("allinfo " + name);
    const size_t at = out.find("attributes: ");
    if (at == std::string::npos) return -1;
    const size_t open = out.find('(', at);
    if (open == std::string::npos) return -1;
    return static_cast<int>(std::stoul(out.substr(open + 1), nullptr, 16)) & 0x37;
  }

  int ServicesAttributes(const std::string& dosPath) {
    DirSearchRecord rec;
    dos_->FindFirst(dosPath, 0x37, rec);
    return dos_->DosError() == 0 ? rec.Attr : -1;
  }

  TempDir tmp_;
  std::filesystem::path share_;
  std::filesystem::path conf_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<DosServices> dos_;
};

TEST_F(SambaShare, WhatAClientSetsIsWhatTheServicesSee) {
  // Modes that setmode adds to a plain file, one file each.
  const std::vector<std::string> modes = {"+r", "+h", "+s", "+a", "+rhs", "+rh", "+rsa"};
  for (size_t i = 0; i < modes.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    tmp_.WriteFile("share/" + name, "x");
    Client("setmode " + name + " " + modes[i]);
  }
  for (size_t i = 0; i < modes.size(); ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    SCOPED_TRACE(modes[i]);
    const int shown = ClientAttributes(name);
    ASSERT_GE(shown, 0) << Client("allinfo " + name);
    EXPECT_EQ(ServicesAttributes("S:\\F" + std::to_string(i) + ".TXT"), shown);
    // Read-only as a client set it: the permission bits stay writable, and
    // the services refuse to write the file all the same.
    if (modes[i].find('r') != std::string::npos) {
      struct stat st {};
      ASSERT_EQ(stat((share_ / name).c_str(), &st), 0);
      EXPECT_NE(st.st_mode & S_IWUSR, 0u);
      EXPECT_EQ(dos_->Open("S:\\F" + std::to_string(i) + ".TXT", OpenReadWrite), NoFile);
      EXPECT_EQ(dos_->IoResult(), DosAccessDenied);
    }
  }
}

TEST_F(SambaShare, WhatTheServicesSetIsWhatAClientSees) {
  tmp_.WriteFile("share/g.txt", "x");
  // Each value after the one before, so that setting and clearing read-only,
  // hidden and system are all seen; the last one clears what a client set.
  for (uint8_t attr : {0x21, 0x01, 0x06, 0x27, 0x20, 0x00, 0x02}) {
    SCOPED_TRACE(int(attr));
    dos_->SetAttributes("S:\\G.TXT", attr);
    ASSERT_EQ(dos_->DosError(), 0);
    EXPECT_EQ(ClientAttributes("g.txt"), attr);
  }
  Client("setmode g.txt +r");
  ASSERT_EQ(ServicesAttributes("S:\\G.TXT") & 0x01, 0x01);
  dos_->SetAttributes("S:\\G.TXT", 0x20);
  ASSERT_EQ(dos_->DosError(), 0);
  EXPECT_EQ(ClientAttributes("g.txt"), 0x20);
  EXPECT_EQ(ServicesAttributes("S:\\G.TXT"), 0x20);
}

}  // namespace
}  // namespace zeltra
