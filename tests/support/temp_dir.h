// A real temporary directory for a test, removed with everything in it.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace zeltra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Path below the directory, made of '/'-separated parts.
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // Writes a file (making its directories) and returns its path.
  std::filesystem::path WriteFile(std::string_view rel, std::string_view contents) const;
  std::filesystem::path MakeDir(std::string_view rel) const;
  static std::string ReadFile(const std::filesystem::path& p);
  // Whether the file system of the directory has Bytes free, for the tests
  // that write files of gigabytes.
  bool HasFreeSpace(uintmax_t bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zeltra::testing
