// Open files of a process, from its descriptors' links and positions in
// /proc. An unnamed file shows as "<dir>/#<inode> (deleted)".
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
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    std::string key;
    long long pos = 0;
    if (info >> key >> pos && key == "pos:" && pos > 0) return true;
  }
  return false;
}

}  // namespace zeltra::testing
