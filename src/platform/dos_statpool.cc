// The worker threads of the entry details: one batch at a time, indices
// handed out in small runs under one lock.
#include "platform/dos_statpool.h"

#include <signal.h>

#include <algorithm>

namespace zeltra {
namespace {

// Indices taken per turn: enough to keep the lock out of the way, few
// enough to share a batch of a hundred entries.
constexpr size_t RunLength = 8;
// Entries that make waking one more worker worth it.
constexpr size_t MinPerWorker = 16;

}  // namespace

StatPool::StatPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

StatPool::~StatPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void StatPool::RunShare() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (next_ < count_) {
    const size_t begin = next_;
    const size_t end = std::min(count_, begin + RunLength);
    next_ = end;
    const std::function<void(size_t)>& fn = *fn_;
    lock.unlock();
    for (size_t i = begin; i < end; ++i) fn(i);
    lock.lock();
    finished_ += end - begin;
  }
  if (finished_ == count_) done_.notify_all();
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
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_ && busy_ == 0; });
  fn_ = nullptr;
  count_ = 0;
  next_ = 0;
}

}  // namespace zeltra
