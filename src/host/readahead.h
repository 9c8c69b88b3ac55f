// Directories read ahead of a walk, on worker threads.
//
// A caller that knows which directories it will search next says so; a few
// worker threads read those directories (their listings with the entries'
// details) meanwhile, and the next search of such a directory takes the
// reading over instead of reading the directory itself. Whether a reading is
// still good is for the taker to decide (the directory's recorded times, the
// details' change count); this only keeps the readings.
//
// A walk goes depth first, so the directories named last are wanted first:
// the queue is a stack, and among the directories named at once the first
// is read first. What is queued or read and never taken is bounded: the
// oldest queued names are dropped, and the workers wait while the readings
// that are ready hold many entries; the oldest ready reading is dropped when
// the queue would otherwise stall.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/dircache.h"

namespace zeltra {

class ReadAhead {
 public:
  // Reads one host directory on a worker thread; nullptr when it cannot be
  // read. Changes is the count given with the directory's name. A reader
  // that sees Stop set may give up at once: the program is ending. A reader
  // may throw (memory exhausted): a worker then drops that reading, and Take,
  // when it reads a name itself, passes the exception on.
  using Reader = std::function<std::unique_ptr<DirListing>(
      const std::string& hostDir, uint64_t changes, const std::atomic<bool>& stop)>;

  // At most this many names wait in the queue, and the workers stop while
  // this many readings, or readings of this many entries, are ready.
  static constexpr size_t MaxQueued = 256;
  static constexpr size_t MaxReady = 128;
  static constexpr size_t MaxReadyEntries = size_t{1} << 16;

  ReadAhead(unsigned threads, Reader read);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Queues the host directories, to be read in the order given and before
  // those queued earlier. A directory already queued, being read or ready
  // stays where it is.
  void Expect(const std::vector<std::string>& hostDirs, uint64_t changes);
  // The reading of HostDir, waiting for the worker that is reading it;
  // nullptr when there is none (a queued name is then dropped, and the
  // caller reads the directory itself).
  std::unique_ptr<DirListing> Take(const std::string& hostDir);

  // For tests: readings ready, and names queued; returns when no name is
  // queued (or none can be read for want of room) and none is being read.
  size_t ReadyCount();
  size_t QueuedCount();
  void WaitIdle();

 private:
  struct Job {
    std::string HostDir;
    uint64_t Changes = 0;
  };
  void Work();
  // Reads the job at the top of the queue, the lock released meanwhile. An
  // exception of the reader leaves it with the lock held again and the job
  // no longer being read.
  void RunOne(std::unique_lock<std::mutex>& lock);
  bool RoomToRead() const;
  // False when there was none to drop.
  bool DropOldestReady();

  Reader read_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Set under the mutex; the readers also watch it without.
  std::atomic<bool> stop_ = false;
  std::vector<Job> queued_;  // a stack: the back is read next
  std::unordered_set<std::string> reading_;
  std::unordered_map<std::string, std::unique_ptr<DirListing>> ready_;
  std::deque<std::string> readyOrder_;  // oldest first; may name taken ones
  size_t readyEntries_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace zeltra
