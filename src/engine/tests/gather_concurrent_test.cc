// Compressed gathers from several threads on one executor at once: more
// tasks than the pool keeps nodes, frames read whole and in pieces, records
// split into header and values; every gather gets exactly its records.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

class GatherConcurrent : public ::testing::TestWithParam<uint8_t> {};

TEST_P(GatherConcurrent, ThreadsSharingThePoolGetTheirOwnRecords) {
  TestDir dir;
  ExecutorPtr executor = make_executor(3);
  StorePtr store = create_store(executor.get(), dir.sub("s"), GetParam(), 2);
  ASSERT_NE(store, nullptr);
  std::vector<RaggedRecord> records;
  for (uint64_t id = 0; id < 14; ++id) {
    RaggedRecord r = ragged_record(id, 2, 1);
    const uint64_t len = id % 7 == 3 ? (uint64_t{5} << 20) : (id % 2 == 0 ? 150 << 10 : 9000);
    r.values = id % 2 == 0 ? incompressible_content(id, len) : record_content(id, len);
    records.push_back(r);
  }
  ASSERT_EQ(append_ragged(store.get(), records), 0);

  constexpr int kThreads = 3, kRounds = 3;
  std::barrier start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t> ids;
      for (uint64_t k = 0; k < 14; ++k) ids.push_back((k * 5 + t) % 14);
      for (int round = 0; round < kRounds; ++round) {
        const uint64_t header_len = (round + t) % 2 == 0 ? 16 : 0;
        start.arrive_and_wait();
        RaggedGathered g = gather_ragged(store.get(), ids, header_len);
        const SplitRecords want = split_records(records, ids, header_len);
        if (g.code != 0 || g.headers != want.headers || g.values != want.values) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GatherConcurrent, ::testing::Values<uint8_t>(1, 2));

}  // namespace
}  // namespace vantrel::engine::testing
