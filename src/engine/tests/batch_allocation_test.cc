// Allocation failures of appends and gathers: each is out of memory, leaves
// the store as it was and leaks nothing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/executor.h"
#include "support/batch_store.h"
#include "support/test_allocator.h"

namespace vantrel::engine::testing {
namespace {

class BatchAllocation : public ::testing::TestWithParam<std::tuple<uint8_t, uint32_t>> {
 protected:
  void SetUp() override {
    executor_ = executor_create_with(alloc_.allocator(), std::get<1>(GetParam()), nullptr);
    ASSERT_NE(executor_, nullptr);
    store_ = create_store(executor_, dir_.sub("s"), std::get<0>(GetParam()), 3);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    executor_destroy(executor_);
    EXPECT_EQ(alloc_.live_blocks.load(), 0);
  }

  // Runs op with every allocation from the k-th on failing, k = 0, 1, ...,
  // until it succeeds; returns the codes of the failed runs.
  template <class Op>
  std::vector<int64_t> walk(Op op) {
    std::vector<int64_t> codes;
    for (int64_t k = 0; k < 100; ++k) {
      alloc_.fail_from.store(alloc_.calls.load() + k);
      const int64_t code = op();
      alloc_.fail_from.store(INT64_MAX);
      if (code >= 0) return codes;
      codes.push_back(code);
    }
    ADD_FAILURE() << "never succeeded";
    return codes;
  }

  TestAllocator alloc_;
  NativeExecutor* executor_ = nullptr;
  TestDir dir_;
  StorePtr store_;
};

TEST_P(BatchAllocation, EveryFailureIsOutOfMemoryAndChangesNothing) {
  std::vector<Bytes> rows;
  std::vector<RaggedRecord> ragged;
  for (uint64_t id = 0; id < 7; ++id) {
    rows.push_back(record_content(id, 40));
    ragged.push_back(ragged_record(7 + id, 2, 30 + id));
  }
  const std::vector<uint64_t> dense_ids = {6, 0, 3, 1, 2};
  Bytes dense_want;
  for (uint64_t id : dense_ids) dense_want.insert(dense_want.end(), rows[id].begin(), rows[id].end());
  Bytes dst(dense_want.size());
  struct Step {
    const char* what;
    std::function<int64_t()> op;
    uint64_t records_added;  // by the one run that succeeds
  } steps[] = {
      {"dense append", [&] { return append_dense(store_.get(), rows); }, 7},
      {"ragged append", [&] { return append_ragged(store_.get(), ragged); }, 7},
      {"dense gather",
       [&] {
         return int64_t{store_dense_gather(store_.get(), dense_ids.data(), dense_ids.size(),
                                           dst.data(), 40)};
       },
       0},
      {"ragged gather", [&] { return int64_t{gather_ragged(store_.get(), {13, 7, 9, 8}, 16).code}; },
       0},
  };
  for (const Step& step : steps) {
    const uint64_t length = store_length(store_.get());
    const std::vector<int64_t> codes = walk(step.op);
    EXPECT_FALSE(codes.empty()) << step.what << " allocates nothing";
    for (int64_t code : codes) EXPECT_EQ(code, -1) << step.what;
    EXPECT_EQ(store_length(store_.get()), length + step.records_added) << step.what;
  }
  EXPECT_EQ(dst, dense_want);
  RaggedGathered g = gather_ragged(store_.get(), {13, 7}, 0);
  ASSERT_EQ(g.code, 0);
  Bytes want = ragged[6].whole(), second = ragged[0].whole();
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(g.values, want);
}

INSTANTIATE_TEST_SUITE_P(CodecsAndLanes, BatchAllocation,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2),
                                            ::testing::Values<uint32_t>(1, 3)));

// A plan is allocated before any index entry is read: without memory for it
// the ids are never looked at.
TEST(RaggedPlanAllocation, ComesBeforeTheLookup) {
  TestAllocator alloc;
  NativeExecutor* executor = executor_create_with(alloc.allocator(), 1, nullptr);
  ASSERT_NE(executor, nullptr);
  {
    TestDir dir;
    StorePtr store = create_store(executor, dir.sub("s"), 0, 1);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(append_dense(store.get(), {record_content(0, 8)}), 0);
    struct Case {
      std::vector<uint64_t> ids;
      std::vector<int32_t> codes;  // with allocations failing from the k-th on
    } cases[] = {
        {{0, 5}, {-1, -1, -8}},  // stored ends, then the plan, then id 5 is looked up
        {{}, {-1, 0}},           // an empty plan has no stored ends
    };
    for (const Case& c : cases) {
      std::vector<uint64_t> ends(c.ids.size());
      for (size_t k = 0; k < c.codes.size(); ++k) {
        int32_t code = 0;
        alloc.fail_from.store(alloc.calls.load() + static_cast<int64_t>(k));
        PlanPtr plan(ragged_plan_create(store.get(), c.ids.data(), c.ids.size(), 0, ends.data(),
                                        &code));
        alloc.fail_from.store(INT64_MAX);
        EXPECT_EQ(plan == nullptr, c.codes[k] != 0) << c.ids.size() << " ids, k " << k;
        EXPECT_EQ(code, c.codes[k]) << c.ids.size() << " ids, k " << k;
      }
    }
  }
  executor_destroy(executor);
  EXPECT_EQ(alloc.live_blocks.load(), 0);
}

}  // namespace
}  // namespace vantrel::engine::testing
