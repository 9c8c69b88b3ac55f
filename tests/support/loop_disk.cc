// The loop-mounted file system: the image made with truncate and mkfs, the
// loop device taken with losetup, and the mount made by the test itself.
#include "support/loop_disk.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

namespace zeltra::testing {

namespace fs = std::filesystem;

LoopDisk::LoopDisk(const fs::path& image, const fs::path& at, const std::string& type,
                   const std::string& size, const std::string& mkfsOptions)
    : at_(at) {
  fs::create_directories(at_);
  const std::string make = "truncate -s " + size + " " + image.string() + " && mkfs." + type + " " +
                           mkfsOptions + " " + image.string() + " >/dev/null 2>&1";
  // The shell's && makes this one check cover both commands; a missing mkfs also gives a nonzero
  // status.
  if (std::system(make.c_str()) != 0) {
    error_ = "mkfs." + type + " failed or is missing";
    return;
  }
  FILE* p = popen(("losetup --find --show " + image.string() + " 2>/dev/null").c_str(), "r");
  char buf[64] = {};
  if (p != nullptr) {
    // losetup prints the path of the device it took. If it fails it prints nothing here, device_
    // stays empty and the check below reports it.
    if (fgets(buf, sizeof buf, p) != nullptr) device_ = buf;
    pclose(p);
  }
  while (!device_.empty() && device_.back() == '\n') device_.pop_back();
  if (device_.empty()) {
    error_ = "no loop device";
    return;
  }
  // From here on device_ is set, so the destructor frees the loop device even when the mount
  // fails.
  if (mount(device_.c_str(), at_.c_str(), type.c_str(), 0, nullptr) != 0) {
    error_ = "cannot mount " + type + ": " + strerror(errno);
    return;
  }
  mounted_ = true;
}

LoopDisk::~LoopDisk() {
  // The mount uses the loop device, so it goes first. MNT_DETACH takes it out of the tree even
  // while a file on it is still open.
  if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  if (!device_.empty()) {
    const int rc = std::system(("losetup -d " + device_ + " 2>/dev/null").c_str());
    (void)rc;
  }
}

}  // namespace zeltra::testing
