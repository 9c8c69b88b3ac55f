// The attributes of host entries: the attribute byte that the permission
// bits and the attribute store (user.DOSATTRIB) give, the stores read
// ahead, the attributes kept for names and the losses told.
//
// The attribute store of files about to be copied is read ahead on the
// worker threads.
// The copy engine looks each source up by its path just before it copies
// it; that look reports the attributes, which only the attribute store
// holds. Once the scan says which files its search will have copied, the
// workers read their stores meanwhile, and the look takes the value read
// instead of asking the host again where the file's fresh status shows the
// very file the search saw, its status unchanged since: any change of the
// store, and a replacement of the file, moves the status-change time. A
// file changed so shortly before the search read it that a further change
// in the same clock tick would leave that time as it is, and a file system
// that may show a status older than its store (a network share, FUSE), are
// not read ahead.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "host/commit.h"

namespace zeltra {

struct StoreAhead {
  struct Slot {
    std::string Name;  // the file's host name
    // Its status as the search read it, before the store was read.
    uint64_t Dev = 0;
    uint64_t Ino = 0;
    int64_t Ctime = 0;  // nanoseconds
    // Set (release) once Value is; a slot whose read failed for a reason
    // that may not last is never Read.
    std::atomic<bool> Read{false};
    std::optional<uint32_t> Value;
  };
  std::string HostDir;
  // The version of the directory's listing whose entries the slots are,
  // and the slot of each entry by its index there (-1: none).
  uint64_t Version = 0;
  std::vector<int32_t> SlotOf;
  std::unique_ptr<Slot[]> Slots;
  size_t Count = 0;
};

// Whether a file whose status changed at Ctime (nanoseconds) may have its
// store read ahead at Now (wall clock, nanoseconds): a change in the same
// clock tick as its last one could no longer come.
bool SettledForStoreAhead(int64_t ctime, int64_t now);
// Reads the store of slot I, on any thread.
void ReadStoreOfSlot(StoreAhead& ahead, size_t i);
// The value that Slot read ahead, when the file's fresh status St shows
// the file it was read for, unchanged since.
bool TakeStoreAhead(const StoreAhead::Slot& slot, const struct stat& st,
                    std::optional<uint32_t>& value);

// Whether the host answers the attribute store's call relative to an open
// directory. Learnt from the first refusal that the call by path does not
// share (a kernel without the call, a seccomp filter that refuses it); from
// then on the store is read by path. Shared by the threads that read the
// details of entries.
struct AttributeStoreCalls {
  std::atomic<bool> RelativeRefused{false};
};

// The attribute byte and details of a host entry reached by path.
// Ahead: the file's store read ahead, which answers where the status shows
// the file as it was then (Taken then set).
// HideDotFiles: a name beginning with a full stop is hidden where the store
// holds nothing.
bool StatHostEntry(const std::string& path, const std::string& hostName, struct stat& st,
                   uint8_t& attr, const StoreAhead::Slot* ahead = nullptr, bool* taken = nullptr,
                   bool hideDotFiles = true);
// The same for the entry HostName of the directory HostDir, open as DirFd
// (or -1 when it could not be opened). Without WithStore the attribute store
// is not read, and the byte holds what the host entry itself shows. Calls,
// when given, learns whether the store can be read relative to DirFd.
bool StatHostEntryAt(int dirFd, const std::string& hostDir, const std::string& hostName,
                     struct stat& st, uint8_t& attr, bool withStore = true,
                     AttributeStoreCalls* calls = nullptr, bool hideDotFiles = true);
// Whether a host name that shows no attribute store is hidden.
inline bool DotNameHidden(std::string_view hostName, bool hideDotFiles) {
  return hideDotFiles && !hostName.empty() && hostName[0] == '.';
}
// Whether the attribute store of the host entry at Path holds a value.
bool HoldsStoredAttributes(const std::string& path);

// An entry opened for a change of its attributes: for reading where it may
// be read, else as a mere handle (O_PATH), changed through /proc's link to
// it.
struct EntryForChange {
  int Fd = -1;
  bool HandleOnly = false;
  int Code = 0;
  EntryForChange() = default;
  EntryForChange(const EntryForChange&) = delete;
  EntryForChange& operator=(const EntryForChange&) = delete;
  ~EntryForChange() {
    if (Fd >= 0) close(Fd);
  }
  // The attribute store set to Value, and the permission bits to Mode:
  // 0, or -1 with errno.
  int SetStore(const std::string& value) const;
  int SetMode(mode_t mode) const;
};

// The attributes that a call cleared on a file with other hard links,
// kept for the name (its host path) instead of on the file, which those
// other names share: the services show them for the name, a replacement
// of the name gives them to the new file, a removal drops them. A few are
// kept, the oldest given up first.
class ClearedNames {
 public:
  struct Entry {
    std::string Host;
    dev_t Dev = 0;
    ino_t Ino = 0;
    uint8_t Attr = 0;
  };
  bool Empty() const { return kept_.empty(); }
  // The attributes kept for the name Host while it names the file Dev, Ino;
  // null when none are.
  const Entry* For(const std::string& host, uint64_t dev, uint64_t ino) const;
  void Forget(const std::string& host);
  void Keep(const std::string& host, dev_t dev, ino_t ino, uint8_t attr);
  // The name From was renamed To.
  void Renamed(const std::string& from, const std::string& to);

 private:
  static constexpr size_t ClearedKept = 16;
  std::vector<Entry> kept_;
};

// Where attributes could not be stored: the devices whose file system
// refused the attribute store, which are not asked again, and the drives
// that lost attribute bits, each told once.
class AttributeLosses {
 public:
  bool StoreRefused(dev_t dev) const { return noStore_.Has(dev); }
  void NoteStoreRefused(dev_t dev) { noStore_.Add(dev); }
  // Drive (0 = A) lost the bits Lost: told unless it was told already.
  void NoteLoss(int drive, uint8_t lost);
  // The next loss told and not yet taken.
  bool Take(AttributeLoss& loss);

 private:
  DeviceSet noStore_;
  std::array<bool, 26> told_{};
  std::vector<AttributeLoss> pending_;
};

}  // namespace zeltra
