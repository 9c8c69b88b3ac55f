// The attribute store of files about to be copied, read ahead on the
// worker threads.
//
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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace zeltra
