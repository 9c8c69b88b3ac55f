// The read-ahead queue: one mutex over the queue and the readings; the
// reading itself runs outside it.
#include "host/readahead.h"

#include <signal.h>

#include <algorithm>
#include <system_error>

namespace zeltra {

ReadAhead::ReadAhead(unsigned threads, Reader read) : read_(std::move(read)) {
  // A thread that cannot be started leaves fewer, down to none: the walk
  // then reads every directory itself.
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool ReadAhead::RoomToRead() const {
  return ready_.size() < MaxReady && readyEntries_ < MaxReadyEntries;
}

bool ReadAhead::DropOldestReady() {
  while (!readyOrder_.empty()) {
    const std::string dir = std::move(readyOrder_.front());
    readyOrder_.pop_front();
    auto it = ready_.find(dir);
    if (it == ready_.end()) continue;  // taken already
    readyEntries_ -= it->second->Entries.size();
    ready_.erase(it);
    return true;
  }
  return false;
}

void ReadAhead::Expect(const std::vector<std::string>& hostDirs, uint64_t changes) {
  if (threads_.empty() || hostDirs.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first names can stay in the queue: those are read first.
    const size_t kept = std::min(hostDirs.size(), MaxQueued);
    for (auto it = hostDirs.rend() - static_cast<std::ptrdiff_t>(kept); it != hostDirs.rend();
         ++it) {
      const std::string& dir = *it;
      if (reading_.count(dir) != 0 || ready_.count(dir) != 0) continue;
      if (std::any_of(queued_.begin(), queued_.end(),
                      [&](const Job& job) { return job.HostDir == dir; })) {
        continue;
      }
      queued_.push_back(Job{dir, changes});
    }
    if (queued_.size() > MaxQueued) {
      queued_.erase(queued_.begin(),
                    queued_.begin() + static_cast<std::ptrdiff_t>(queued_.size() - MaxQueued));
    }
    // Readings that nobody took must not keep the newest names from being
    // read: make room for at least one.
    while (!RoomToRead() && DropOldestReady()) {
    }
  }
  wake_.notify_all();
}

std::unique_ptr<DirListing> ReadAhead::Take(const std::string& hostDir) {
  if (threads_.empty()) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  while (reading_.count(hostDir) != 0) {
    // Rather than wait for the worker, read the next directory queued: when
    // the workers are few, the walk would otherwise wait on them at every
    // directory.
    if (!queued_.empty() && RoomToRead()) {
      RunOne(lock);
    } else {
      done_.wait(lock);
    }
  }
  if (auto it = ready_.find(hostDir); it != ready_.end()) {
    std::unique_ptr<DirListing> listing = std::move(it->second);
    ready_.erase(it);
    readyEntries_ -= listing->Entries.size();
    const bool wasFull = !RoomToRead();
    lock.unlock();
    if (wasFull) wake_.notify_all();
    return listing;
  }
  std::erase_if(queued_, [&](const Job& job) { return job.HostDir == hostDir; });
  return nullptr;
}

void ReadAhead::Work() {
  // Signals are for the main thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (!queued_.empty() && RoomToRead()); });
    if (stop_) return;
    try {
      RunOne(lock);
    } catch (...) {
      // The reading is lost (memory ran out, say): the walk reads the
      // directory itself when it gets there, and meets the trouble there.
    }
  }
}

void ReadAhead::RunOne(std::unique_lock<std::mutex>& lock) {
  Job job = std::move(queued_.back());
  queued_.pop_back();
  reading_.insert(job.HostDir);
  lock.unlock();
  std::unique_ptr<DirListing> listing;
  try {
    listing = read_(job.HostDir, job.Changes, stop_);
  } catch (...) {
    // Never left marked as being read: a taker would wait for it forever.
    lock.lock();
    reading_.erase(job.HostDir);
    done_.notify_all();
    throw;
  }
  lock.lock();
  reading_.erase(job.HostDir);
  if (listing) {
    readyEntries_ += listing->Entries.size();
    readyOrder_.push_back(job.HostDir);
    ready_[job.HostDir] = std::move(listing);
    // The order also names readings taken since; drop those now and then.
    if (readyOrder_.size() > 2 * ready_.size() + 64) {
      std::erase_if(readyOrder_, [&](const std::string& dir) { return ready_.count(dir) == 0; });
    }
  }
  done_.notify_all();
}

size_t ReadAhead::ReadyCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_.size();
}

size_t ReadAhead::QueuedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size();
}

void ReadAhead::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return reading_.empty() && (queued_.empty() || !RoomToRead()); });
}

}  // namespace zeltra
