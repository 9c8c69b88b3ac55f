// A few worker threads that read the host details of many directory entries
// at once.
//
// A directory search reports each entry's attributes, date and size, which
// costs a stat and an extended-attribute read per entry; on a large directory
// those system calls dominate, and they overlap well. The pool runs them side
// by side for a batch of entries. The workers never touch the DOS state: they
// fill slots of the caller's batch and nothing else, and they block every
// signal, so that signals reach the main thread.
//
// A thread with nothing to do sleeps until there is work: an idle pool costs
// no processor time, which on a machine shared with other work, or one with
// two processors, matters more than the wakeup a batch pays. A small batch
// wakes only as many workers as it can keep busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zeltra {

// The processors this process may run on: those its affinity mask allows,
// fewer when a CPU quota (cgroup v2 cpu.max) grants less time than that.
unsigned UsableCores();

class StatPool {
 public:
  // Workers besides the calling thread; 0 runs everything in the caller.
  explicit StatPool(unsigned workers);
  ~StatPool();
  StatPool(const StatPool&) = delete;
  StatPool& operator=(const StatPool&) = delete;

  // Calls Fn(i) for every i below Count, on the workers and the caller, and
  // returns when all calls have returned. When a call throws, the calls not
  // yet begun are not made, and the first exception is thrown here once
  // every call has returned: no thread touches Fn after that.
  void ForEach(size_t count, const std::function<void(size_t)>& fn);

  // Starts Fn(i) for every i below Count on the workers alone and returns at
  // once; false, with nothing started, when there are no workers. Fn must not
  // throw. The batch runs until the next ForEach, Detach or Settle, or the
  // pool's end, which give it up where it stands: the calls not yet begun
  // are not made, and they return once no thread runs Fn.
  bool Detach(size_t count, std::function<void(size_t)> fn);
  void Settle() { Settle(true); }
  // Returns once the detached batch is done, the calling thread helping.
  void Finish() { Settle(false); }

 private:
  void Work();
  void RunShare();
  void Settle(bool giveUp);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  // Stop and generation change under the mutex; the counters of a batch
  // change as its indices run.
  std::atomic<bool> stop_ = false;
  std::atomic<uint64_t> generation_ = 0;
  std::atomic<size_t> finished_ = 0;
  std::atomic<unsigned> busy_ = 0;
  std::atomic<size_t> next_ = 0;
  // A call of this batch threw; Error_ holds the first exception (under the
  // mutex).
  std::atomic<bool> failed_ = false;
  std::exception_ptr error_;
  // Set by the caller while no worker is busy with a batch.
  const std::function<void(size_t)>* fn_ = nullptr;
  size_t count_ = 0;
  // The batch started by Detach, which the pool keeps; Cancel_ gives it up.
  std::function<void(size_t)> detachedFn_;
  bool detached_ = false;
  std::atomic<bool> cancel_ = false;
};

}  // namespace zeltra
