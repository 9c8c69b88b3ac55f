// A file system made in an image file and mounted on a loop device, for the
// tests that need a real disk file system of a given kind or size.
#pragma once

#include <filesystem>
#include <string>

namespace zeltra::testing {

class LoopDisk {
 public:
  // Makes an image of Size (as truncate takes it, e.g. "64M") at Image, makes
  // a file system of Type in it with mkfs.Type and its MkfsOptions, and
  // mounts it at At (made if missing). Ok() says whether all went.
  LoopDisk(const std::filesystem::path& image, const std::filesystem::path& at,
           const std::string& type, const std::string& size, const std::string& mkfsOptions);
  // Unmounts it and frees the loop device; the image stays.
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool Ok() const { return mounted_; }
  // Why it is not mounted, for a skip message.
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Root() const { return at_; }

 private:
  std::filesystem::path at_;
  std::string device_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace zeltra::testing
