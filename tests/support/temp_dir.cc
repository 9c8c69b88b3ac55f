// Temporary directories for tests. Read-only entries are made writable again
// before removal, so a test may leave them behind.
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zeltra::testing {

// Gives a test its own directory under the system's temporary path and deletes it when the object
// dies. The constructor creates it and keeps the name in path_, from which the other members build
// their paths or query the file system. WriteFile and MakeDir create missing parents first, while
// ReadFile and SetMTime accept any path.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zeltra-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::none, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so links are skipped to leave their targets alone. A directory gets
    // 0700 before the increment descends into it, so one left at mode 0 can still be listed.
    if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::WriteFile(std::string_view rel, std::string_view contents) const {
  std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return p;
}

std::filesystem::path TempDir::MakeDir(std::string_view rel) const {
  std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p);
  return p;
}

bool TempDir::HasFreeSpace(uintmax_t bytes) const {
  std::error_code ec;
  const std::filesystem::space_info info = std::filesystem::space(path_, ec);
  // On failure available holds the largest uintmax_t, which would pass the comparison, so ec is
  // tested first.
  return !ec && info.available >= bytes;
}

std::string TempDir::ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zeltra::testing
