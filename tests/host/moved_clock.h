// The system's clocks as a test moves them on: what the directory cache and
// the searches take for time passed, without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "host/dircache.h"

namespace zeltra::testing {

class MovedClock : public CacheClock {
 public:
  int64_t SteadyNanos() const override { return SystemClock()->SteadyNanos() + ahead_; }
  int64_t WallNanos() const override { return SystemClock()->WallNanos() + ahead_; }
  // Both clocks show By more from now on.
  void Advance(std::chrono::nanoseconds by) { ahead_ += by.count(); }

 private:
  std::atomic<int64_t> ahead_{0};
};

}  // namespace zeltra::testing
