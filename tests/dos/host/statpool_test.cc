// The worker threads of the entry details run every index of a batch exactly
// once, batch after batch, with any number of workers.
#include "dos/host/statpool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace zeltra
