// The worker threads of the entry details: one batch at a time, indices
// handed out in small runs through an atomic counter; a thread with nothing
// to do sleeps on a condition variable.
#include "host/statpool.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace zeltra {
namespace {

// Indices taken per turn: enough to keep the lock out of the way, few
// enough to share a batch of a hundred entries.
constexpr size_t RunLength = 8;
// Entries that make waking one more sleeping worker worth it: a wakeup
// costs both threads about as much processor time as a few dozen entries'
// details, more in a virtual machine.
constexpr size_t MinPerWorker = 64;

}  // namespace

unsigned UsableCores() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = std::max(1, CPU_COUNT(&set));
  }
  // "max 100000" or "QUOTA PERIOD", in microseconds.
  std::ifstream quotaFile("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long period = 0;
  if (quotaFile >> quota >> period && quota != "max" && period > 0) {
    char* end = nullptr;
    const long q = std::strtol(quota.c_str(), &end, 10);
    if (end != quota.c_str() && q > 0) {
      const auto granted = static_cast<unsigned>(std::max(1L, (q + period - 1) / period));
      cores = std::min(cores, granted);
    }
  }
  return cores;
}

StatPool::StatPool(unsigned workers) {
  // A thread that cannot be started (a limit on processes or on memory)
  // leaves the pool smaller, down to none: the caller does it all then.
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

StatPool::~StatPool() {
  Settle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void StatPool::RunShare() {
  // Runs are claimed without the lock: a thread only gets here while the
  // caller keeps the batch (its function and count) as it is.
  const std::function<void(size_t)>& fn = *fn_;
  for (;;) {
    const size_t begin = next_.fetch_add(RunLength);
    if (begin >= count_) return;
    const size_t end = std::min(count_, begin + RunLength);
    // Once a call has thrown, the runs still claimed are counted without
    // being run, so that the batch ends soon; the first exception goes to
    // the caller once no thread touches the batch any more.
    if (!failed_.load(std::memory_order_relaxed) && !cancel_.load(std::memory_order_relaxed)) {
      try {
        for (size_t i = begin; i < end; ++i) fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_ = true;
      }
    }
    finished_ += end - begin;
  }
}

void StatPool::Work() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // A batch may be over by the time a thread gets here; the caller
      // then no longer counts on it.
      if (next_ >= count_) continue;
      ++busy_;
    }
    RunShare();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
    done_.notify_all();
  }
}

void StatPool::ForEach(size_t count, const std::function<void(size_t)>& fn) {
  Settle();
  if (count == 0) return;
  if (threads_.empty()) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fn_ = &fn;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  // A small batch is not worth waking every worker for.
  const size_t helpers = std::min(threads_.size(), count / MinPerWorker);
  for (size_t i = 0; i < helpers; ++i) wake_.notify_one();
  RunShare();
  // The batch is done when every index has run and no worker still holds
  // this batch's function.
  auto over = [&] { return finished_ == count_ && busy_ == 0; };
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, over);
  fn_ = nullptr;
  count_ = 0;
  next_ = 0;
  failed_ = false;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

bool StatPool::Detach(size_t count, std::function<void(size_t)> fn) {
  Settle();
  if (threads_.empty() || count == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detachedFn_ = std::move(fn);
    fn_ = &detachedFn_;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    cancel_ = false;
    detached_ = true;
    ++generation_;
  }
  const size_t helpers = std::clamp<size_t>(count / MinPerWorker, 1, threads_.size());
  for (size_t i = 0; i < helpers; ++i) wake_.notify_one();
  return true;
}

void StatPool::Settle(bool giveUp) {
  if (!detached_) return;
  cancel_ = giveUp;
  // The runs no worker claimed yet are run here, or only counted.
  RunShare();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_ && busy_ == 0; });
  fn_ = nullptr;
  count_ = 0;
  next_ = 0;
  cancel_ = false;
  failed_ = false;
  error_ = nullptr;
  detached_ = false;
  lock.unlock();
  detachedFn_ = nullptr;
}

}  // namespace zeltra
