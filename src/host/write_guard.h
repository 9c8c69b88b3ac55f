// The write guard: where the host services may change anything, and the
// checked directory descriptors that every change goes through
// (write_guard.cc says how a place is judged).
#pragma once

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "host/dircache.h"
#include "host/drive_table.h"

namespace zeltra {

// An entry of the mount table: the mount point, the directory of its file
// system that it shows, and the device ("major:minor") of that file system.
struct MountPlace {
  std::string Point;
  std::string Root;
  std::string Dev;
};
// The process's mount table; empty where it cannot be read.
std::vector<MountPlace> ReadMountTable();
// Where the real path Real lies in its file system: the device and the
// path within it. False where no mount holds it.
bool PlaceInFileSystem(const std::vector<MountPlace>& mounts, std::string_view real,
                       std::string& dev, std::string& path);

// A directory opened for changes in it and checked where it lies: its
// descriptor (O_PATH), lent where another keeps it open, and its real path
// at the check.
struct DirRef {
  int Fd = -1;
  bool Lent = false;
  std::string Real;
  DirRef() = default;
  DirRef(const DirRef&) = delete;
  DirRef& operator=(const DirRef&) = delete;
  ~DirRef() { Reset(); }
  void Reset() {
    if (Fd >= 0 && !Lent) close(Fd);
    Fd = -1;
    Lent = false;
    Real.clear();
  }
  // Hands the descriptor over to a new owner.
  int Release() {
    const int fd = Fd;
    Fd = -1;
    return fd;
  }
};

class WriteGuard {
 public:
  // Drives: the table whose drives the guard keeps changes inside; it
  // outlives the guard.
  explicit WriteGuard(const DriveTable& drives);
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

  // Resolves the roots of drives not found yet: at the start, and before
  // the real path of each further directory is found.
  void FindRealRoots();
  // Where a change of the host path Dir/Name (Dir alone for an empty Name)
  // may be made, Dir having every symbolic link resolved: 0 where the
  // deepest drive whose root holds it is writable, in its own path and in
  // the paths of read-only drives that reach the same place of its file
  // system; 150 where one of those is read-only; 5 outside every drive.
  int ChangeCodeAt(std::string_view realDir, std::string_view name);
  int ChangeCodeAt(std::string_view realPath);
  // The same for a change of the entry Name of the directory of L, or of
  // the directory itself for an empty Name, keeping the directory pinned
  // for the check in D. Link: the entry is a symbolic link, whose target is
  // the one changed. HeldFd: see PinDirectory.
  int ChangeCodeIn(DirListing& l, const std::string& name, bool link, DirRef& d, int heldFd);
  // The same for moving the directory Name of the real directory Dir
  // elsewhere, which also moves every drive root below it.
  int MoveCodeAt(const std::string& realDir, const std::string& name);
  // The same for a change of the file open as Fd, by the path it was opened
  // through.
  int ChangeCodeOfFile(int fd);
  // Opens L's directory for the changes made in it (D.Fd, O_PATH) and finds
  // where it lies (D.Real, every link resolved): 0, or the DOS code of the
  // failure. The descriptor must show the directory that L lists. HeldFd:
  // a descriptor of that directory that another keeps open, lent to D; -1
  // for none.
  int PinDirectory(DirListing& l, DirRef& d, int heldFd);
  // The descriptor of L's directory, pinned and checked for a change of its
  // entry Name: 0 with D set, or the DOS code (the descriptor then closed).
  int PinForChange(DirListing& l, const std::string& name, DirRef& d, int heldFd);
  // The same for the host directory Dir (every link on its path resolved
  // by the kernel) and its entry Name.
  int PinHostDirectory(const std::string& dir, const std::string& name, DirRef& d);
  // Right before a change of the entry Name through the directory open as
  // Fd, checked where it lay at Real: where it lies now, if it moved (Real
  // then follows), answers the change's code.
  int RecheckDirectory(int fd, std::string& real, std::string_view name);
  // A hook of test builds: stops the process right before a change of the
  // entry Name, once its directory was checked.
  static void StopBeforeChange(std::string_view name);
  // What the latest check of a place refused (150, 5) since the last
  // ForgetRefused, 0 for none: the failure it leads to has that reason.
  int Refused() const { return refused_; }
  void ForgetRefused() { refused_ = 0; }

 private:
  int PlaceCode(std::string_view realDir, std::string_view name);
  int PlaceCodeOf(std::string_view realDir, std::string_view name);
  // The deepest-drive rule for the real path Dir/Name alone.
  int DeepestDriveCode(std::string_view realDir, std::string_view name) const;

  const DriveTable& drives_;
  // Where a drive's root lies: its path with every symbolic link on the way
  // resolved; where the root (or a directory above it) does not exist yet,
  // what exists of it resolved and the rest as written, looked at again until
  // it is found (RealRootFound).
  struct DrivePlace {
    std::string RealRoot;
    bool RealRootFound = false;
    // Where RealRoot lies in its file system (ReadMountTable): the mount's
    // device and the directory of the file system; empty where unknown.
    std::string FsDev;
    std::string FsRoot;
  };

  std::array<DrivePlace, DriveTable::Count> places_{};
  // The mount table, read at the start and again when a drive's root is
  // found later.
  std::vector<MountPlace> mounts_;
  bool mountsRead_ = false;
  // /proc/self/fd, held open for the looks at where descriptors lie.
  int procFds_ = -1;
  // The verdict of the place check for the real directory Dir, which holds
  // for all its entries (no drive root below it); the drives and the mount
  // table stand still while it is kept.
  struct PlaceVerdict {
    bool Known = false;
    std::string Dir;
    int Code = 0;
  };
  PlaceVerdict placeKnown_;
  int refused_ = 0;
};

}  // namespace zeltra
