// A private sshd on the loopback address and an sshfs mount of a directory
// it serves: a network share for tests, with a server that can be stopped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zeltra::testing {

// Runs a program and waits for it, its output thrown away; its exit status,
// -1 when it cannot run.
int RunQuietly(const std::vector<std::string>& argv);

// Work/remote served by a private sshd and mounted with sshfs on
// Work/share, for the life of the object.
class LoopbackShare {
 public:
  explicit LoopbackShare(const std::filesystem::path& work);
  ~LoopbackShare();
  LoopbackShare(const LoopbackShare&) = delete;
  LoopbackShare& operator=(const LoopbackShare&) = delete;

  bool Ok() const { return mounted_ && Error.empty(); }
  // The processes of the private sshd's sessions, that answer sshfs: a test
  // stops them (SIGSTOP) to make the share hang, as a server that stops
  // answering does. sshfs itself still answers what it can on its own (a
  // close), so that a process reading the share can still end.
  std::vector<pid_t> ServerPids() const;

  std::filesystem::path Remote;  // the served directory, as the server sees it
  std::filesystem::path Mount;   // the same through sshfs
  std::string Error;

 private:
  std::filesystem::path work_;
  pid_t sshd_ = -1;
  bool mounted_ = false;
};

}  // namespace zeltra::testing
