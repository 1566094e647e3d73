// Gather counts at the engine's batch limits, through the entry points: each
// is refused with its code before any per-record array is asked for and
// before an id is read (the ids and destinations here hold one element).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "engine/executor.h"
#include "support/batch_store.h"
#include "support/test_allocator.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t k2to(unsigned bits) { return uint64_t{1} << bits; }

class GatherCountLimits : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    executor_ = executor_create_with(alloc_.allocator(), 2, nullptr);
    ASSERT_NE(executor_, nullptr);
    store_ = create_store(executor_, dir_.sub("s"), GetParam(), 2);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    executor_destroy(executor_);
  }

  TestAllocator alloc_;
  NativeExecutor* executor_ = nullptr;
  TestDir dir_;
  StorePtr store_;
};

TEST_P(GatherCountLimits, CountsBeyondTheirArraysAreRefusedBeforeAnyAllocation) {
  const bool raw = GetParam() == 0;
  const uint64_t id = 0;
  uint8_t byte = 0;
  uint64_t end = 0;
  const auto dense = [&](uint64_t count) -> int64_t {
    return store_dense_gather(store_.get(), &id, count, &byte, 1);
  };
  const auto plan = [&](uint64_t count) -> int64_t {
    int32_t code = 0;
    PlanPtr p(ragged_plan_create(store_.get(), &id, count, 0, &end, &code));
    return p == nullptr ? code : 0;
  };
  struct Case {
    const char* what;
    std::function<int64_t(uint64_t)> gather;
    uint64_t count;
    int64_t want;
  } cases[] = {
      // A compressed dense gather of 2^63 records counts as full; the raw one
      // is refused by its record reads.
      {"dense gather", dense, k2to(63), raw ? -1 : -5},
      {"dense gather", dense, k2to(60), -1},
      // 16 bytes of index entry per record: one record fewer is still more
      // than any object.
      {"dense gather", dense, k2to(60) - 1, -1},
      {"ragged plan", plan, k2to(61), -1},
      // 16 x 2^60 bytes of entries would wrap around to an empty array.
      {"ragged plan", plan, k2to(60), -1},
      {"ragged plan", plan, k2to(59), -1},
  };
  for (const Case& c : cases) {
    alloc_.largest_request.store(0);
    EXPECT_EQ(c.gather(c.count), c.want) << c.what << " of " << c.count;
    EXPECT_LT(alloc_.largest_request.load(), 4096u) << c.what << " of " << c.count;
  }
  EXPECT_EQ(store_length(store_.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GatherCountLimits, ::testing::Values<uint8_t>(0, 1, 2));

}  // namespace
}  // namespace vantrel::engine::testing
