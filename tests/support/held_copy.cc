// Holding a copy: the bytes read come from /proc/PID/io, and the hold is a
// SIGSTOP and a SIGCONT.
#include "support/held_copy.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zeltra::testing {

void WriteFilledFile(const std::filesystem::path& path, uintmax_t size) {
  const std::string block(1 << 20, 'x');
  std::ofstream file(path, std::ios::binary);
  // Only whole blocks are written, so a size of 1.5 MiB would give a file of 2 MiB.
  for (uintmax_t at = 0; at < size; at += block.size()) file.write(block.data(), block.size());
}

int64_t BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  // The file holds pairs of a name with its colon and a number. When it cannot be opened the loop
  // body does not run and the result is -1.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

bool HoldDuringTheCopy(pid_t pid, const std::function<void()>& whileStopped) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const int64_t read = BytesRead(pid);
    if (read < 0) return false;
    if (read >= ReadBeforeHold) {
      // The signal is sent without waiting for it to take effect; the sleep that follows also
      // gives the process time to stop before the callback looks.
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      if (whileStopped) whileStopped();
      kill(pid, SIGCONT);
      return true;
    }
    // A short pause keeps the copy from running far past the threshold between two looks.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

}  // namespace zeltra::testing
