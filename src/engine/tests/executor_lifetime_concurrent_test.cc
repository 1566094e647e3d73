// Closes of the last stores race executor_destroy: exactly one of them
// destroys the executor, whatever the interleaving. And a destroy that comes
// right after the last batch returned finds no worker still using the
// executor.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "engine/executor.h"
#include "support/store_ops.h"
#include "support/test_allocator.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using namespace testing;

// Tears executors down under contention and takes the allocator's count of live blocks, which must
// return to 0, as proof that everything was freed. In the first test four closes and one destroy
// leave a barrier together, and whichever finishes last has to free the executor. In the second,
// callers run short batches and are joined, and the destroy follows at once.
TEST(ExecutorLifetimeConcurrent, ExactlyOneDestroyerAmongRacingCloses) {
  constexpr int kStores = 4, kRounds = 40;
  TestDir dir;
  for (int round = 0; round < kRounds; ++round) {
    TestAllocator alloc;
    NativeExecutor* ex = executor_create_with(alloc.allocator(), 2, nullptr);
    ASSERT_NE(ex, nullptr);
    std::vector<NativeStore*> stores;
    for (int i = 0; i < kStores; ++i) {
      std::string path = dir.sub(std::to_string(round) + "_" + std::to_string(i));
      auto r = create(ex, path);
      ASSERT_NE(r.store, nullptr);
      // Ownership passes to the thread that closes the store.
      stores.push_back(r.store.release());
    }
    std::barrier start(kStores + 1);
    std::vector<std::thread> threads;
    for (NativeStore* s : stores) {
      threads.emplace_back([&start, s] {
        start.arrive_and_wait();
        store_close(s);
      });
    }
    threads.emplace_back([&start, ex] {
      start.arrive_and_wait();
      executor_destroy(ex);
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(alloc.live_blocks.load(), 0) << "round " << round;
  }
}

struct SumJob {
  std::atomic<uint64_t> sum{0};
};

// Adding w + 1 instead of w makes task 0 count as well; otherwise its loss would not change the
// sum.
void add_index_body(SumJob* job, uint32_t w, uint32_t) { job->sum.fetch_add(w + 1); }

TEST(ExecutorLifetimeConcurrent, DestroyRightAfterTheLastBatchesReturn) {
  constexpr uint32_t kLanes = 4;
  for (int callers : {1, 3}) {
    for (int round = 0; round < 60; ++round) {
      TestAllocator alloc;
      NativeExecutor* ex = executor_create_with(alloc.allocator(), kLanes, nullptr);
      ASSERT_NE(ex, nullptr);
      std::atomic<int> wrong{0};
      std::barrier start(callers);
      std::vector<std::thread> threads;
      for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          // With 4 lanes, 2 to 7 items give 2, 3 and then 4 tasks, so each batch has work beyond
          // the caller's own task.
          for (uint64_t items = 2; items < 8; ++items) {
            // The job lives on the caller's stack, so fan_out must not return while a task still
            // uses it.
            SumJob job;
            const uint32_t n = fan_out(*ex, items, &job, task_entry<SumJob, add_index_body>);
            // Four tasks must add up to 1 + 2 + 3 + 4 = 10, which is 4 * 5 / 2.
            if (job.sum.load() != uint64_t{n} * (n + 1) / 2) wrong.fetch_add(1);
          }
        });
      }
      for (auto& t : threads) t.join();
      // Workers may still be turning idle after their last task.
      executor_destroy(ex);
      EXPECT_EQ(wrong.load(), 0) << callers << " callers, round " << round;
      EXPECT_EQ(alloc.live_blocks.load(), 0) << callers << " callers, round " << round;
    }
  }
}

}  // namespace
}  // namespace vantrel::engine
