// Index entry checks and stored-record reads, and the gathers' failures:
// damaged stores, mismatched sizes, destination limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/coding.h"
#include "engine/native_store.h"
#include "engine/records.h"
#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t k2G = uint64_t{1} << 31;

// Writes `entry` as the index entry of record `id` of the store at `path`.
void write_entry(const std::string& path, uint64_t id, const IndexEntry& entry) {
  Bytes bytes(16);
  put_le64(&bytes[0], entry.offset);
  put_le32(&bytes[8], entry.stored_len);
  put_le32(&bytes[12], entry.raw_len);
  write_file_at(path + "/meta.qd", 4096 + 16 * id, bytes);
}

// One lookup of one id; the found record, or the failure.
Result<FoundRecord> look_up(NativeStore& store, uint64_t id) {
  FoundRecord found{};
  if (auto done = lookup_entries(store, &id, {&found, 1}); !done) return fail(done.error());
  return found;
}

TEST(LookupEntries, ChecksEveryFieldAgainstTheSnapshot) {
  struct Case {
    IndexEntry entry;
    uint8_t codec;
    bool valid;
  } cases[] = {
      {{0, 10, 10}, 0, true},
      {{0, 0, 10}, 1, false},              // no stored bytes
      {{0, 10, 0}, 1, false},              // empty record
      {{0, k2G, k2G}, 0, true},            // the largest record
      {{0, 10, k2G + 1}, 1, false},        // one byte over
      {{0, 9, 10}, 0, false},              // raw stores keep records as they are
      {{0, 9, 10}, 1, true},
      {{UINT64_MAX - 4, 10, 10}, 1, false},  // extent wraps around
      {{k2G - 10, 10, 10}, 1, true},       // ends exactly at the committed size
      {{k2G - 9, 10, 10}, 1, false},       // one byte past it
  };
  for (uint8_t codec : {0, 1}) {
    ScratchStore db(codec, 1, 2);
    ASSERT_NE(db.store, nullptr);
    for (size_t id = 0; id < std::size(cases); ++id) write_entry(db.path, id, cases[id].entry);
    db.store->shard_sizes[0].store(k2G);
    for (size_t id = 0; id < std::size(cases); ++id) {
      if (cases[id].codec != codec) continue;
      auto got = look_up(*db.store, id);
      EXPECT_EQ(got.has_value(), cases[id].valid) << "case " << id;
      if (got) {
        EXPECT_EQ(got->entry.offset, cases[id].entry.offset) << "case " << id;
        EXPECT_EQ(got->entry.stored_len, cases[id].entry.stored_len) << "case " << id;
        EXPECT_EQ(got->entry.raw_len, cases[id].entry.raw_len) << "case " << id;
        EXPECT_EQ(got->shard, 0u);
      } else {
        EXPECT_EQ(got.error(), EngineError::kInvalidFormat) << "case " << id;
      }
    }
    // No entry in the file, or none that the file could hold.
    for (uint64_t id : {uint64_t{std::size(cases)}, (uint64_t{1} << 59) - 256, uint64_t{1} << 60,
                        UINT64_MAX}) {
      auto got = look_up(*db.store, id);
      ASSERT_FALSE(got.has_value()) << id;
      EXPECT_EQ(got.error(), EngineError::kInvalidFormat) << id;
    }
    db.store->shard_sizes[0].store(0);
  }
}

TEST(LookupEntries, ExtentsAreCheckedAgainstTheShardOfTheirId) {
  ScratchStore db(1, 3, 2);
  ASSERT_NE(db.store, nullptr);
  // Committed shard sizes 100, 0 and 50; every entry lies at 40..50.
  for (uint64_t id = 0; id < 6; ++id) write_entry(db.path, id, {40, 10, 10});
  db.store->shard_sizes[0].store(100);
  db.store->shard_sizes[2].store(50);
  for (uint64_t id = 0; id < 6; ++id) {
    auto got = look_up(*db.store, id);
    EXPECT_EQ(got.has_value(), id % 3 != 1) << id;
    if (got) {
      EXPECT_EQ(got->shard, id % 3) << id;
    }
  }
  db.store->shard_sizes[0].store(0);
  db.store->shard_sizes[2].store(0);
}

class GatherFailures : public ::testing::TestWithParam<std::tuple<uint8_t, uint32_t>> {
 protected:
  void SetUp() override {
    executor_ = make_executor(std::get<1>(GetParam()));
    path_ = dir_.sub("s");
    store_ = create_store(executor_.get(), path_, std::get<0>(GetParam()), 2);
    ASSERT_NE(store_, nullptr);
    std::vector<Bytes> rows;
    for (uint64_t id = 0; id < 10; ++id) rows.push_back(record_content(id, 64));
    ASSERT_EQ(append_dense(store_.get(), rows), 0);
  }
  uint8_t codec() const { return std::get<0>(GetParam()); }

  // Gathers ids 0..9 and expects `code`, with every slot but `bad` correct.
  void expect_only_bad_slots(int32_t code, const std::vector<uint64_t>& bad,
                             bool others_filled = true) {
    std::vector<uint64_t> ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes dst(640, 0xEE);
    ASSERT_EQ(store_dense_gather(store_.get(), ids.data(), ids.size(), dst.data(), 64), code);
    if (!others_filled) return;
    for (uint64_t id : ids) {
      if (std::find(bad.begin(), bad.end(), id) != bad.end()) continue;
      EXPECT_EQ(Bytes(dst.begin() + id * 64, dst.begin() + (id + 1) * 64), record_content(id, 64))
          << "slot " << id;
    }
  }

  TestDir dir_;
  std::string path_;
  ExecutorPtr executor_;
  StorePtr store_;
};

TEST_P(GatherFailures, DamagedRecordFailsAndEveryOtherSlotIsFilled) {
  // Record 3 lies in shard 1; spoil its bytes in the middle of its extent.
  DiskEntry e = disk_entry(path_, 3);
  write_file_at(path_ + "/data_1.qd", e.offset + 5, Bytes(8, 0xFF));
  expect_only_bad_slots(codec() == 0 ? 0 : -7, {3});
}

TEST_P(GatherFailures, TruncatedShardFailsTheRecordsItNoLongerHolds) {
  // Shard 0 holds records 0, 2, 4, 6, 8; cut it inside record 6. Raw records
  // are read into place, so the others arrive; compressed ones never reach
  // the decode.
  DiskEntry e = disk_entry(path_, 6);
  truncate_file(path_ + "/data_0.qd", e.offset + 1);
  expect_only_bad_slots(-7, {6, 8}, codec() == 0);
}

TEST_P(GatherFailures, IdsBeyondTheMetadataFileAreInvalid) {
  for (uint64_t id : {uint64_t{10}, uint64_t{1} << 60}) {
    Bytes dst(64);
    EXPECT_EQ(store_dense_gather(store_.get(), &id, 1, dst.data(), 64), -8) << id;
  }
}

TEST_P(GatherFailures, RecordsOfAnotherSizeNeverFillDenseSlotsSilently) {
  const std::vector<uint64_t> ids = {1, 2};
  // Asked for shorter slots: the raw records do not fit the destination at
  // all; compressed ones fail to decode to the slot size.
  Bytes small(2 * 32, 0xEE);
  EXPECT_EQ(store_dense_gather(store_.get(), ids.data(), 2, small.data(), 32),
            codec() == 0 ? -6 : -7);
  // Asked for longer slots: the records would land packed; refused before
  // anything is read.
  Bytes large(2 * 100, 0xEE);
  EXPECT_EQ(store_dense_gather(store_.get(), ids.data(), 2, large.data(), 100), -7);
  if (codec() == 0) {
    EXPECT_EQ(large, Bytes(200, 0xEE));
  }
}

TEST_P(GatherFailures, DenseGatherLimits) {
  const uint64_t id = 1;
  EXPECT_EQ(store_dense_gather(store_.get(), nullptr, 0, nullptr, 64), 0);
  EXPECT_EQ(store_dense_gather(store_.get(), &id, uint64_t{1} << 40, nullptr, uint64_t{1} << 30), -5);
  EXPECT_EQ(store_dense_gather(nullptr, &id, 1, nullptr, 64), -2);
}

TEST_P(GatherFailures, IdsBeyondTheCountInsideCommittedSizesAreRead) {
  ASSERT_EQ(store_sync(store_.get()), 0);
  store_.reset();
  // A page that counts 6 records while the sizes still cover all ten.
  Bytes count(8);
  put_le64(count.data(), 6);
  write_file_at(path_ + "/meta.qd", 0, count);
  store_ = open_store(executor_.get(), path_);
  ASSERT_NE(store_, nullptr);
  ASSERT_EQ(store_length(store_.get()), 6u);
  expect_only_bad_slots(0, {});
}

INSTANTIATE_TEST_SUITE_P(CodecsAndLanes, GatherFailures,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2),
                                            ::testing::Values<uint32_t>(1, 4)));

TEST(ReadStoredRecords, EmptyBatchesAndHeaderLimits) {
  ScratchStore db(0, 2, 2);
  ASSERT_NE(db.store, nullptr);
  ASSERT_EQ(append_dense(db.get(), {record_content(0, 8), record_content(1, 8)}), 0);
  uint8_t dst[32];
  std::memset(dst, 0xEE, sizeof dst);
  EXPECT_TRUE(read_stored_records(*db.store, nullptr, 0, {dst, 4}, {.values_offset = 4}));
  EXPECT_EQ(read_stored_records(*db.store, nullptr, 0, {dst, 4}, {.values_offset = 5}).error(),
            EngineError::kBufferTooSmall);
  const uint64_t ids[] = {0, 1};
  // A record that is nothing but header.
  EXPECT_EQ(read_stored_records(*db.store, ids, 2, {dst, 32}, {.header_len = 8, .values_offset = 16})
                .error(),
            EngineError::kCorruptRecord);
  // Headers of 3 bytes at 0 and 3, values from 8: the values end at 18.
  EXPECT_EQ(read_stored_records(*db.store, ids, 2, {dst, 17}, {.header_len = 3, .values_offset = 8})
                .error(),
            EngineError::kBufferTooSmall);
  EXPECT_EQ(read_stored_records(*db.store, ids, 2, {dst, 32}, {.header_len = 3, .values_offset = 5})
                .error(),
            EngineError::kBufferTooSmall);
  EXPECT_EQ(Bytes(dst, dst + 32), Bytes(32, 0xEE));
  ASSERT_TRUE(read_stored_records(*db.store, ids, 2, {dst, 18}, {.header_len = 3, .values_offset = 8}));
  Bytes r0 = record_content(0, 8), r1 = record_content(1, 8);
  EXPECT_EQ(Bytes(dst, dst + 3), Bytes(r0.begin(), r0.begin() + 3));
  EXPECT_EQ(Bytes(dst + 3, dst + 6), Bytes(r1.begin(), r1.begin() + 3));
  EXPECT_EQ(Bytes(dst + 6, dst + 8), Bytes(2, 0xEE));
  EXPECT_EQ(Bytes(dst + 8, dst + 13), Bytes(r0.begin() + 3, r0.end()));
  EXPECT_EQ(Bytes(dst + 13, dst + 18), Bytes(r1.begin() + 3, r1.end()));
}

// Fails the positional reads from number `fail_from` on (counting from 1).
std::atomic<int> g_reads{0};
std::atomic<int> g_fail_from{0};
int failing_reads(FileOp op) {
  if (op != FileOp::kRead) return 0;
  return ++g_reads >= g_fail_from ? EIO : 0;
}

TEST(GatherReadErrors, AreFileFailuresAndEveryOtherRecordIsStillRead) {
  ScratchStore db(0, 1, 1);
  ASSERT_NE(db.store, nullptr);
  ASSERT_EQ(append_dense(db.get(), {record_content(0, 8), record_content(1, 8),
                                       record_content(2, 8)}),
            0);
  const uint64_t ids[] = {0, 1, 2};
  // One task: three index reads, then one read per record in id order.
  for (int fail_from : {1, 3, 4, 6}) {
    Bytes dst(24, 0xEE);
    g_reads = 0;
    g_fail_from = fail_from;
    set_file_fault_hook(failing_reads);
    const int32_t code = store_dense_gather(db.get(), ids, 3, dst.data(), 8);
    set_file_fault_hook(nullptr);
    EXPECT_EQ(code, -2) << "failing from read " << fail_from;
    if (fail_from == 6) {
      EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 8), record_content(0, 8));
      EXPECT_EQ(Bytes(dst.begin() + 8, dst.begin() + 16), record_content(1, 8));
    }
  }
  std::vector<uint64_t> ends(3);
  int32_t code = 0;
  g_reads = 0;
  g_fail_from = 2;
  set_file_fault_hook(failing_reads);
  EXPECT_EQ(ragged_plan_create(db.get(), ids, 3, 0, ends.data(), &code), nullptr);
  set_file_fault_hook(nullptr);
  EXPECT_EQ(code, -2);
}

TEST(NullHandles, AreRefusedWithoutATouch) {
  const uint8_t byte = 1;
  RaggedAppendPart part{&byte, 0, &byte, 1};
  EXPECT_EQ(store_dense_append(nullptr, &byte, 1, 1), -2);
  EXPECT_EQ(store_ragged_append(nullptr, &part, 1, 1), -2);
  ScratchStore db(1, 1, 1);
  ASSERT_NE(db.store, nullptr);
  EXPECT_EQ(store_dense_append(db.get(), nullptr, 1, 1), -2);
  EXPECT_EQ(store_ragged_append(db.get(), nullptr, 1, 1), -2);
  uint64_t id = 0;
  EXPECT_EQ(store_dense_gather(db.get(), nullptr, 1, nullptr, 1), -2);
  EXPECT_EQ(store_dense_gather(db.get(), &id, 1, nullptr, 1), -6);
  EXPECT_EQ(store_length(db.get()), 0u);
}

}  // namespace
}  // namespace vantrel::engine::testing
