// The worker threads of the entry details run every index of a batch exactly
// once, batch after batch, with any number of workers, and cost nothing
// while they wait for the next batch.
#include "host/statpool.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace zeltra {
namespace {

TEST(StatPool, EveryIndexRunsExactlyOnce) {
  for (unsigned workers : {0u, 1u, 7u}) {
    StatPool pool(workers);
    for (size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{10000}}) {
      for (int batch = 0; batch < 3; ++batch) {
        std::vector<std::atomic<int>> runs(count);
        pool.ForEach(count, [&](size_t i) { runs[i].fetch_add(1); });
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(runs[i].load(), 1) << "workers " << workers << " count " << count << " i " << i;
        }
      }
    }
  }
}

double CpuSeconds(clockid_t clock) {
  struct timespec t {};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Workers that watched for the next batch between the batches of a walk
// would burn a processor each for as long as the walk spends elsewhere.
TEST(StatPool, WorkersWaitingBetweenBatchesTakeNoProcessorTime) {
  StatPool pool(7);
  std::atomic<size_t> sum = 0;
  const double threadBefore = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double processBefore = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (int batch = 0; batch < 20; ++batch) {
    pool.ForEach(256, [&](size_t i) { sum += i; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double workers = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) -
                         (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadBefore);
  EXPECT_EQ(sum.load(), size_t{20} * 255 * 256 / 2);
  // Twenty wakeups of seven threads take well under a millisecond each;
  // watching for half a millisecond after each batch would take 70.
  EXPECT_LT(workers, 0.035) << "seconds of processor time on the workers";
}

// Work that throws (memory exhausted): the exception reaches the caller only
// once no thread runs the work any more, no call starts after it, and the
// pool goes on serving batches.
TEST(StatPool, AnExceptionLeavesOnlyWhenNoThreadTouchesTheWork) {
  constexpr size_t Count = 2000;
  struct Case {
    const char* Name;
    std::function<bool(size_t)> Throws;
  };
  const std::vector<Case> cases = {
      {"the first index", [](size_t i) { return i == 0; }},
      {"one in the middle", [](size_t i) { return i == Count / 2; }},
      {"the last index", [](size_t i) { return i == Count - 1; }},
      {"every index", [](size_t) { return true; }},
      {"every seventh", [](size_t i) { return i % 7 == 3; }},
  };
  for (unsigned workers : {0u, 1u, 3u, 7u}) {
    StatPool pool(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.Name << ", workers " << workers);
      std::atomic<int> active = 0;
      std::atomic<bool> returned = false;
      std::atomic<int> late = 0;
      bool thrown = false;
      try {
        pool.ForEach(Count, [&](size_t i) {
          if (returned) ++late;
          ++active;
          // Slow enough that the other threads are still at work when one
          // call throws.
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          if (c.Throws(i)) {
            --active;
            throw std::bad_alloc();
          }
          --active;
        });
      } catch (const std::bad_alloc&) {
        thrown = true;
        returned = true;
        EXPECT_EQ(active.load(), 0);
      }
      EXPECT_TRUE(thrown);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(late.load(), 0);
      EXPECT_EQ(active.load(), 0);
      std::vector<std::atomic<int>> runs(Count);
      pool.ForEach(Count, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < Count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
  }
}

// A detached batch runs on the workers while the caller goes on: finished,
// every index has run once and none on the caller's thread; given up, no
// call starts once the settle returned, and no call is running then; the
// next batch, detached or not, runs in full.
TEST(StatPool, ADetachedBatchRunsOnTheWorkersUntilSettled) {
  StatPool alone(0);
  EXPECT_FALSE(alone.Detach(10, [](size_t) { ADD_FAILURE() << "no worker to run it"; }));

  constexpr size_t Count = 3000;
  const std::thread::id caller = std::this_thread::get_id();
  for (unsigned workers : {1u, 3u, 7u}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    // Outlives the pool, whose end gives up the batch left to it.
    std::atomic<int> leftToTheEnd = 0;
    StatPool pool(workers);
    std::vector<std::atomic<int>> runs(Count);
    std::atomic<int> onCaller = 0;
    ASSERT_TRUE(pool.Detach(Count, [&](size_t i) {
      if (std::this_thread::get_id() == caller) ++onCaller;
      runs[i].fetch_add(1);
    }));
    // Until the caller helps, only the workers run it.
    while (runs[Count - 1].load() == 0) std::this_thread::yield();
    pool.Finish();
    for (size_t i = 0; i < Count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(onCaller.load(), 0);

    std::atomic<int> started = 0;
    std::atomic<int> active = 0;
    std::atomic<bool> settled = false;
    std::atomic<int> late = 0;
    ASSERT_TRUE(pool.Detach(Count, [&](size_t) {
      if (settled) ++late;
      ++started;
      ++active;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --active;
    }));
    while (started.load() == 0) std::this_thread::yield();
    pool.Settle();
    settled = true;
    EXPECT_EQ(active.load(), 0);
    EXPECT_LT(started.load(), static_cast<int>(Count)) << "the rest was given up";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(late.load(), 0);

    // A batch detached and left to the pool's next batch, then to its end.
    std::vector<std::atomic<int>> again(Count);
    ASSERT_TRUE(pool.Detach(Count, [&](size_t i) { again[i].fetch_add(1); }));
    std::vector<std::atomic<int>> next(Count);
    pool.ForEach(Count, [&](size_t i) { next[i].fetch_add(1); });
    for (size_t i = 0; i < Count; ++i) {
      ASSERT_LE(again[i].load(), 1) << i;
      ASSERT_EQ(next[i].load(), 1) << i;
    }
    ASSERT_TRUE(pool.Detach(Count, [&](size_t) { ++leftToTheEnd; }));
  }
}

}  // namespace
}  // namespace zeltra
