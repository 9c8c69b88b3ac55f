// The calls about drives: their current directories and the room on them.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <algorithm>

#include "host/host_class.h"

namespace zeltra {

bool HostDos::CurrentDirectory(uint8_t drive, std::string& dir) {
  if (drive == 0) drive = drives_.Current();
  if (!drives_.Mapped(drive - 1)) return false;
  dir = drives_.CurrentDir(drive - 1);
  return true;
}

void HostDos::SetCurrentDirectory(int drive, const std::string& dir) {
  drives_.SetCurrentDir(drive, dir);
}

namespace {

// The most that the answer for free space shows.
constexpr uint64_t MostRoomShown = 2147483647;
// A drive found with at least this much more room than the answer can show
// still shows the most, for a while, unless the services wrote as much.
constexpr uint64_t RoomMargin = 1ull << 30;
constexpr int64_t RoomLifetime = 1'000'000'000;

}  // namespace

int32_t HostDos::FreeSpace(uint8_t drive) {
  if (drive == 0) drive = drives_.Current();
  if (!drives_.Mapped(drive - 1)) return -1;
  // A copy asks before every file; on a network share each question is a
  // round trip. A drive with far more room than the answer can show gives
  // the same answer for a moment without being asked again.
  KnownRoom& room = room_[drive - 1];
  const int64_t now = cache_.Time->SteadyNanos();
  if (room.At != 0 && now - room.At < RoomLifetime && written_ - room.Written < RoomMargin &&
      room.Bytes >= MostRoomShown + RoomMargin) {
    return static_cast<int32_t>(MostRoomShown);
  }
  struct statvfs vfs {};
  struct stat st {};
  const std::string& root = drives_.Root(drive - 1);
  // A drive's directory that has a listing was a directory at its last
  // look; one that is gone fails statvfs too.
  if (PeekListing(cache_, root) == nullptr &&
      (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return -1;
  if (statvfs(root.c_str(), &vfs) != 0) return -1;
  // A file system that keeps no count of its blocks (ramfs, some FUSE
  // mounts) reports none at all: its room is unknown, not nil, and a write
  // that finds it full still tells so.
  if (vfs.f_blocks == 0) return static_cast<int32_t>(MostRoomShown);
  // The room that copies made ahead of the run took is room the run itself
  // has not used yet.
  const unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) *
                                       static_cast<unsigned long long>(vfs.f_frsize) +
                                   (copies_.Workers.empty() ? 0 : BytesAhead(copies_));
  room = KnownRoom{bytes, now, written_};
  return bytes > MostRoomShown ? static_cast<int32_t>(MostRoomShown) : static_cast<int32_t>(bytes);
}

uint32_t HostDos::RoomNeeded(std::string_view source, std::string_view target, uint32_t size) {
  ResolvedPath from;
  ResolvedPath to;
  struct stat st {};
  struct stat dir {};
  uint32_t room = size;
  if (Resolve(source, from) == 0 && from.Entry != nullptr && Resolve(target, to) == 0 &&
      stat(EntryHostPath(from).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      stat(to.ParentHost.c_str(), &dir) == 0) {
    // A file system that shares data between files (btrfs, XFS) gives the
    // copy its source's data: no room until one of the two changes. An XFS
    // made without shared data refused a copy's first block already.
    struct statfs fs {};
    const bool shares = dir.st_dev == st.st_dev && !noShareDevs_.Has(dir.st_dev) &&
                        statfs(to.ParentHost.c_str(), &fs) == 0 &&
                        (fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC);
    const uint64_t allocated = static_cast<uint64_t>(std::max<blkcnt_t>(st.st_blocks, 0)) * 512;
    if (shares) {
      room = 0;
    } else if (allocated < size) {
      room = static_cast<uint32_t>(allocated);
    }
  }
  return room;
}

}  // namespace zeltra
