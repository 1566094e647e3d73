// The ragged gather plan: totals, layout limits and placement for every codec.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

// Checks a two-step gather of variable-length records, where a plan is created from ids and a
// header length and then executed into a caller's buffer. Creating the plan fills one running end
// per record; the same ends go back in at execution, along with the offset where values begin.
// Headers land packed from byte 0 and values back to back from that offset. The fixture gives
// every test a fresh five-record store of the codec under test.
class RaggedPlan : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    executor_ = make_executor(3);
    store_ = create_store(executor_.get(), dir_.sub("s"), GetParam(), 2);
    ASSERT_NE(store_, nullptr);
    // A header is 16 bytes here and values grow by 11, so records 0 to 4 are 19, 30, 41, 52 and 63
    // bytes long.
    for (uint64_t id = 0; id < 5; ++id) records_.push_back(ragged_record(id, 2, 3 + 11 * id));
    // Append returns the first new id; 0 means that ids match indexes into records_.
    ASSERT_EQ(append_ragged(store_.get(), records_), 0);
  }

  // Sizes ends to the ids before the call, because the plan writes one end per id through the bare
  // pointer. On refusal the result is null and the reason is in code.
  PlanPtr plan(const std::vector<uint64_t>& ids, uint64_t header_len, std::vector<uint64_t>& ends,
               int32_t* code) {
    ends.assign(ids.size(), 0);
    return PlanPtr(ragged_plan_create(store_.get(), ids.data(), ids.size(), header_len,
                                      ends.data(), code));
  }

  // Members are destroyed in reverse order: the store goes before its executor, and the directory
  // last.
  TestDir dir_;
  ExecutorPtr executor_;
  StorePtr store_;
  std::vector<RaggedRecord> records_;
};

TEST_P(RaggedPlan, EndsAndTotals) {
  // The repeated id counts twice: whole records end at 63, 93 and 123.
  const std::vector<uint64_t> ids = {4, 1, 1};
  std::vector<uint64_t> ends;
  int32_t code = 1;
  PlanPtr whole = plan(ids, 0, ends, &code);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(code, 1);  // untouched on success
  uint64_t sum = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    sum += records_[ids[i]].whole().size();
    EXPECT_EQ(ends[i], sum);
  }
  EXPECT_EQ(ragged_plan_data_total(whole.get()), sum);

  // With 16 header bytes split off, ends count values only: 47, 61 and 75.
  PlanPtr split = plan(ids, 16, ends, &code);
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(ends.back(), ragged_plan_data_total(split.get()));
  EXPECT_EQ(ends[0], records_[4].values.size());

  // Record 0 is 19 bytes: a header of all of it leaves no values.
  EXPECT_EQ(plan({4, 0}, 19, ends, &code), nullptr);
  EXPECT_EQ(code, -7);
  code = 1;
  // Ids stop at 4, so 5 names no record.
  EXPECT_EQ(plan({0, 5}, 0, ends, &code), nullptr);
  EXPECT_EQ(code, -8);
}

TEST_P(RaggedPlan, LayoutLimitsComeBeforeAnyRead) {
  const std::vector<uint64_t> ids = {2, 0, 3};
  std::vector<uint64_t> ends;
  int32_t code = 0;
  PlanPtr p = plan(ids, 16, ends, &code);
  ASSERT_NE(p, nullptr);
  // Values of 25, 3 and 36 bytes make 64, so dst is 64 + 64 = 128 bytes.
  const uint64_t values_total = ragged_plan_data_total(p.get());
  const uint64_t values_offset = 64;  // 48 header bytes, then a gap
  Bytes dst(values_offset + values_total, 0xEE);
  // Three 16-byte headers fill 48 bytes, so values at 47 would overlap them.
  EXPECT_EQ(ragged_plan_execute(p.get(), dst.data(), dst.size(), 47, ends.data()), -6);
  EXPECT_EQ(ragged_plan_execute(p.get(), dst.data(), dst.size() - 1, values_offset, ends.data()),
            -6);
  EXPECT_EQ(ragged_plan_execute(p.get(), dst.data(), 40, 0, ends.data()), -6);
  // Adding the values' total to this offset would overflow 64 bits, which has its own code.
  EXPECT_EQ(ragged_plan_execute(p.get(), dst.data(), dst.size(), UINT64_MAX, ends.data()), -5);
  EXPECT_EQ(dst, Bytes(dst.size(), 0xEE));

  ASSERT_EQ(ragged_plan_execute(p.get(), dst.data(), dst.size(), values_offset, ends.data()), 0);
  uint64_t prev = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const RaggedRecord& r = records_[ids[i]];
    EXPECT_EQ(Bytes(dst.begin() + 16 * i, dst.begin() + 16 * (i + 1)), r.header);
    EXPECT_EQ(Bytes(dst.begin() + values_offset + prev, dst.begin() + values_offset + ends[i]),
              r.values);
    prev = ends[i];
  }
  EXPECT_EQ(Bytes(dst.begin() + 48, dst.begin() + values_offset), Bytes(16, 0xEE));
  // A plan may run again.
  Bytes again(dst.size(), 0);
  ASSERT_EQ(ragged_plan_execute(p.get(), again.data(), again.size(), values_offset, ends.data()),
            0);
  // The gap is left out of the comparison: it holds 0 here but 0xEE in dst.
  EXPECT_EQ(Bytes(again.begin(), again.begin() + 48), Bytes(dst.begin(), dst.begin() + 48));
  EXPECT_EQ(Bytes(again.begin() + values_offset, again.end()),
            Bytes(dst.begin() + values_offset, dst.end()));
}

TEST_P(RaggedPlan, RecordsSplitAfterTheirHeadersLandBackToBack) {
  // Records of 24, 40 and 24 raw bytes with 16 header bytes each: value ends
  // 8, 32 and 40; headers at 0, 16 and 32, values at values_offset + 0, + 8
  // and + 32, and nothing written between or after the regions.
  const std::vector<RaggedRecord> three = {ragged_record(20, 2, 8), ragged_record(21, 2, 24),
                                           ragged_record(22, 2, 8)};
  ASSERT_EQ(append_ragged(store_.get(), three), 5);
  std::vector<uint64_t> ends;
  int32_t code = 0;
  PlanPtr p = plan({5, 6, 7}, 16, ends, &code);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ends, (std::vector<uint64_t>{8, 32, 40}));
  ASSERT_EQ(ragged_plan_data_total(p.get()), 40u);
  constexpr uint64_t kValuesOffset = 64;
  // The last 8 bytes lie beyond the capacity passed below and reveal any overrun.
  Bytes dst(kValuesOffset + 40 + 8, 0xEE);
  ASSERT_EQ(ragged_plan_execute(p.get(), dst.data(), kValuesOffset + 40, kValuesOffset,
                                ends.data()),
            0);
  const uint64_t value_starts[] = {0, 8, 32};
  for (size_t i = 0; i < three.size(); ++i) {
    EXPECT_EQ(Bytes(dst.begin() + 16 * i, dst.begin() + 16 * (i + 1)), three[i].header) << i;
    auto values = dst.begin() + kValuesOffset + value_starts[i];
    EXPECT_EQ(Bytes(values, values + three[i].values.size()), three[i].values) << i;
  }
  EXPECT_EQ(Bytes(dst.begin() + 48, dst.begin() + kValuesOffset), Bytes(16, 0xEE));
  EXPECT_EQ(Bytes(dst.end() - 8, dst.end()), Bytes(8, 0xEE));
}

TEST_P(RaggedPlan, EndsThatAreNotThePlansAreRefusedWhenTheyPlaceRecords) {
  const std::vector<uint64_t> ids = {1, 2};
  std::vector<uint64_t> ends;
  int32_t code = 0;
  PlanPtr p = plan(ids, 0, ends, &code);
  ASSERT_NE(p, nullptr);
  Bytes dst(ragged_plan_data_total(p.get()));
  // The true ends are 30 and 71; these are 130 and 71.
  std::vector<uint64_t> shifted = {ends[0] + 100, ends[1]};  // not increasing
  // Raw records are placed by their index entries, compressed ones by ends.
  EXPECT_EQ(ragged_plan_execute(p.get(), dst.data(), dst.size(), 0, shifted.data()),
            GetParam() == 0 ? 0 : -7);
}

TEST_P(RaggedPlan, EmptyPlanAndNullHandles) {
  std::vector<uint64_t> ends;
  int32_t code = 0;
  PlanPtr p = plan({}, 8, ends, &code);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ragged_plan_data_total(p.get()), 0u);
  uint8_t byte = 0;
  EXPECT_EQ(ragged_plan_execute(p.get(), &byte, 0, 0, nullptr), 0);
  // Even with nothing to place, values may not start beyond the capacity of 0.
  EXPECT_EQ(ragged_plan_execute(p.get(), &byte, 0, 1, nullptr), -6);
  EXPECT_EQ(ragged_plan_execute(nullptr, &byte, 1, 0, nullptr), -2);
  EXPECT_EQ(ragged_plan_data_total(nullptr), 0u);
  ragged_plan_release(nullptr);
  EXPECT_EQ(ragged_plan_create(nullptr, nullptr, 0, 0, nullptr, &code), nullptr);
  EXPECT_EQ(code, -2);
  code = 0;
  // 2^61 ids of 8 bytes would be 2^64 bytes, wrapping to 0; the count is refused although ids is
  // null.
  EXPECT_EQ(ragged_plan_create(store_.get(), nullptr, uint64_t{1} << 61, 0, nullptr, &code),
            nullptr);
  EXPECT_EQ(code, -1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RaggedPlan, ::testing::Values<uint8_t>(0, 1, 2));

}  // namespace
}  // namespace vantrel::engine::testing
