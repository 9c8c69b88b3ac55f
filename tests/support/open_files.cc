// Open files of a process, from its descriptors' links in /proc and the
// sizes of the files they lead to. An unnamed file shows as "<dir>/#<inode> (deleted)".
#include "support/open_files.h"

#include <fstream>
#include <string>
#include <system_error>

namespace zeltra::testing {

bool WritesInto(pid_t pid, const std::filesystem::path& dir) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string prefix = dir.string() + "/";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || to.rfind(prefix, 0) != 0) continue;
    // The file's size through the descriptor's link: the program writes at
    // positions of its own, so the descriptor's position stays at 0.
    if (std::filesystem::file_size(e.path(), ec) > 0 && !ec) return true;
  }
  return false;
}

}  // namespace zeltra::testing
