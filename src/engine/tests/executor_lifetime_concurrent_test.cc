// Closes of the last stores race executor_destroy: exactly one of them
// destroys the executor, whatever the interleaving.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::engine
