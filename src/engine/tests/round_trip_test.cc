// Appends and gathers every codec, layout, shard count and lane count,
// through the creating handle and again after a sync and reopen.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

// Both ragged layouts share one append and gather path and differ in ndim(), 0 or 2. case_name
// uses the enumerator values as indexes into its layouts array, so the two orders must match.
enum class Layout { kDense, kRaggedValues, kRaggedHeaders };

using RoundTripParam = std::tuple<uint8_t, uint8_t, uint32_t, Layout>;

class RoundTrip : public ::testing::TestWithParam<RoundTripParam> {
 protected:
  uint8_t codec() const { return std::get<0>(GetParam()); }
  uint8_t shards() const { return std::get<1>(GetParam()); }
  uint32_t lanes() const { return std::get<2>(GetParam()); }
  Layout layout() const { return std::get<3>(GetParam()); }
  // Two dimensions give 16 header bytes per record, since expect_gathered asks for 8 * ndim().
  // With 0 the gathered header slices are empty.
  uint64_t ndim() const { return layout() == Layout::kRaggedHeaders ? 2 : 0; }

  // Record `id` as this case appends it (dense records are 100 bytes).
  RaggedRecord record(uint64_t id) const {
    if (layout() == Layout::kDense) return {{}, record_content(id, 100)};
    // The last argument runs from 1 to 300 and follows from the id alone: id 0 gives 1, id 5 gives
    // 186, id 39 gives 244.
    return ragged_record(id, ndim(), 1 + (id * 37) % 300);
  }

  // Appends ids first to first + count - 1 as one batch. Contents depend on the id and the layout,
  // so the gathers can rebuild what to expect instead of storing it. The helper's result passes
  // through; the test expects the first id of the batch, such as 23 for the second.
  int64_t append(NativeStore* store, uint64_t first, uint64_t count) const {
    std::vector<RaggedRecord> records;
    std::vector<Bytes> rows;
    for (uint64_t id = first; id < first + count; ++id) {
      records.push_back(record(id));
      rows.push_back(records.back().whole());
    }
    return layout() == Layout::kDense ? append_dense(store, rows) : append_ragged(store, records);
  }

  // Gathers `ids` and compares every record with what was appended.
  void expect_gathered(NativeStore* store, const std::vector<uint64_t>& ids) const {
    if (layout() == Layout::kDense) {
      // The 0xEE fill makes a slot that the gather left unwritten show up in the comparison.
      Bytes dst(ids.size() * 100, 0xEE);
      ASSERT_EQ(store_dense_gather(store, ids.data(), ids.size(), dst.data(), 100), 0);
      for (size_t i = 0; i < ids.size(); ++i) {
        Bytes want = record(ids[i]).values;
        ASSERT_EQ(Bytes(dst.begin() + i * 100, dst.begin() + (i + 1) * 100), want) << "slot " << i;
      }
      return;
    }
    const uint64_t header_len = 8 * ndim();
    RaggedGathered g = gather_ragged(store, ids, header_len);
    ASSERT_EQ(g.code, 0);
    // The ends are running totals over all values, so a record starts where the one before it
    // ended. Value sizes of 3 and 5 would give ends 3 and 8, with the second record at 3..8.
    uint64_t prev = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      RaggedRecord want = record(ids[i]);
      ASSERT_EQ(g.ends[i] - prev, want.values.size()) << "record " << i;
      ASSERT_EQ(Bytes(g.values.begin() + prev, g.values.begin() + g.ends[i]), want.values);
      ASSERT_EQ(Bytes(g.headers.begin() + i * header_len, g.headers.begin() + (i + 1) * header_len),
                want.header);
      prev = g.ends[i];
    }
  }
};

TEST_P(RoundTrip, GathersWhatWasAppendedBeforeAndAfterReopen) {
  TestDir dir;
  const std::string path = dir.sub("store");
  ExecutorPtr executor = make_executor(lanes());
  // Out of order, repeated, across both batches and every shard of a small store.
  const std::vector<uint64_t> ids = {39, 0, 5, 5, 22, 23, 1, 39, 17, 30, 2, 2, 38};
  {
    // The inner scope closes this handle before the same path is opened again; the executor
    // outlives both handles.
    StorePtr store = create_store(executor.get(), path, codec(), shards());
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(append(store.get(), 0, 23), 0);
    ASSERT_EQ(append(store.get(), 23, 17), 23);
    ASSERT_EQ(store_length(store.get()), 40u);
    expect_gathered(store.get(), ids);
    ASSERT_EQ(store_sync(store.get()), 0);
    // Appended after the last sync: gone after the reopen.
    ASSERT_EQ(append(store.get(), 40, 5), 40);
  }
  StorePtr reopened = open_store(executor.get(), path);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(store_length(reopened.get()), 40u);
  expect_gathered(reopened.get(), ids);
  // Id 42 is one of 40..44, appended after the sync. Both paths must refuse it with -8: the dense
  // gather returns the code, the ragged plan returns null and sets it through the pointer.
  const uint64_t unsynced = 42;
  uint8_t dst[100];
  uint64_t ends[1];
  int32_t code = 0;
  if (layout() == Layout::kDense) {
    EXPECT_EQ(store_dense_gather(reopened.get(), &unsynced, 1, dst, 100), -8);
  } else {
    EXPECT_EQ(ragged_plan_create(reopened.get(), &unsynced, 1, 8 * ndim(), ends, &code), nullptr);
    EXPECT_EQ(code, -8);
  }
}

// Builds names such as zstd_shards255_lanes4_ragged_headers. All four parameters go in because
// googletest needs every case name to be unique.
std::string case_name(const ::testing::TestParamInfo<RoundTripParam>& info) {
  static const char* codecs[] = {"raw", "zstd", "zstd_dict"};
  static const char* layouts[] = {"dense", "ragged_values", "ragged_headers"};
  return std::string(codecs[std::get<0>(info.param)]) + "_shards" +
         std::to_string(std::get<1>(info.param)) + "_lanes" + std::to_string(std::get<2>(info.param)) +
         "_" + layouts[static_cast<int>(std::get<3>(info.param))];
}

// 3 codecs, 2 shard counts, 3 lane counts and 3 layouts make 54 cases. With 255 shards, the
// largest uint8_t, there are more shards than the 40 records checked.
INSTANTIATE_TEST_SUITE_P(AllCodecs, RoundTrip,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2),
                                            ::testing::Values<uint8_t>(1, 255),
                                            ::testing::Values<uint32_t>(1, 4, 64),
                                            ::testing::Values(Layout::kDense, Layout::kRaggedValues,
                                                              Layout::kRaggedHeaders)),
                         case_name);

}  // namespace
}  // namespace vantrel::engine::testing
