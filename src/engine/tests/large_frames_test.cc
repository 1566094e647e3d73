// Compressed gathers whose frames do not fit a task's scratch: many frames
// per slice, and single frames and records larger than 4 MiB, decoded in
// pieces. The bytes must be exact and no gather may take a buffer that the
// pool would not keep.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/executor.h"
#include "engine/format.h"
#include "support/batch_store.h"
#include "support/test_allocator.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t kPoolKeeps = uint64_t{4} << 20;
constexpr uint64_t kLarge = (uint64_t{5} << 20) + 3;  // a frame of more than 4 MiB

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class LargeFrames : public ::testing::TestWithParam<std::tuple<uint8_t, uint32_t>> {
 protected:
  void SetUp() override {
    executor_ = executor_create_with(alloc_.allocator(), lanes(), nullptr);
    ASSERT_NE(executor_, nullptr);
    path_ = dir_.sub("s");
    store_ = create_store(executor_, path_, std::get<0>(GetParam()), 2);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    executor_destroy(executor_);
    EXPECT_EQ(alloc_.live_blocks.load(), 0);
  }
  uint32_t lanes() const { return std::get<1>(GetParam()); }

  // Runs a gather twice after the appends: neither run may ask for a block
  // the pool would free, and with one lane the second run finds its scratch
  // in the pool and allocates at most `steady_allocations` blocks.
  template <class Gather>
  void expect_pooled(Gather gather, int64_t steady_allocations) {
    alloc_.largest_request = 0;
    gather();
    const int64_t calls = alloc_.calls.load();
    gather();
    if (lanes() == 1) {
      EXPECT_LE(alloc_.calls.load() - calls, steady_allocations);
    }
    EXPECT_LE(alloc_.largest_request.load(), kPoolKeeps);
  }

  TestAllocator alloc_;
  NativeExecutor* executor_ = nullptr;
  TestDir dir_;
  std::string path_;
  StorePtr store_;
};

TEST_P(LargeFrames, ManyFramesBeyondATasksScratch) {
  constexpr uint64_t kLen = 256 << 10;
  std::vector<Bytes> rows;
  for (uint64_t id = 0; id < 40; ++id) rows.push_back(incompressible_content(id, kLen));
  ASSERT_EQ(append_dense(store_.get(), rows), 0);
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 40; ++k) ids.push_back((k * 7) % 40);
  ids.push_back(3);  // twice
  std::vector<Bytes> want;
  for (uint64_t id : ids) want.push_back(rows[id]);
  Bytes dst(ids.size() * kLen);
  expect_pooled(
      [&] {
        std::memset(dst.data(), 0, dst.size());
        ASSERT_EQ(store_dense_gather(store_.get(), ids.data(), ids.size(), dst.data(), kLen), 0);
        EXPECT_TRUE(dst == joined(want));
      },
      1);  // the entries
}

TEST_P(LargeFrames, FramesLargerThanTheScratchDecodeInPieces) {
  std::vector<Bytes> rows;
  for (uint64_t id = 0; id < 3; ++id) rows.push_back(incompressible_content(id, kLarge));
  ASSERT_EQ(append_dense(store_.get(), rows), 0);
  const std::vector<uint64_t> ids = {2, 0, 1};
  Bytes dst(3 * kLarge);
  expect_pooled(
      [&] {
        std::memset(dst.data(), 0, dst.size());
        ASSERT_EQ(store_dense_gather(store_.get(), ids.data(), 3, dst.data(), kLarge), 0);
        EXPECT_TRUE(dst == joined({rows[2], rows[0], rows[1]}));
      },
      1);

  // Slots one byte short or long: every frame decodes to another size, and
  // nothing is written beyond the slots.
  for (uint64_t slot : {kLarge - 1, kLarge + 1}) {
    Bytes guarded(3 * slot + 64, 0xEE);
    EXPECT_EQ(store_dense_gather(store_.get(), ids.data(), 3, guarded.data(), slot), -7) << slot;
    EXPECT_EQ(Bytes(guarded.end() - 64, guarded.end()), Bytes(64, 0xEE)) << slot;
  }

  // Record 1's frame no longer starts with a frame's magic number: that
  // record fails, the others still arrive.
  const DiskEntry spoiled = disk_entry(path_, 1);
  write_file_at(path_ + "/data_1.qd", spoiled.offset, Bytes(4, 0xFF));
  std::memset(dst.data(), 0, dst.size());
  EXPECT_EQ(store_dense_gather(store_.get(), ids.data(), 3, dst.data(), kLarge), -7);
  EXPECT_TRUE(Bytes(dst.begin(), dst.begin() + 2 * kLarge) == joined({rows[2], rows[0]}));

  // Shard 0 ends in the middle of record 2's frame: that record is a short
  // read, the others still arrive.
  DiskEntry e = disk_entry(path_, 2);
  truncate_file(path_ + "/data_0.qd", e.offset + e.stored_len / 2);
  std::memset(dst.data(), 0, dst.size());
  EXPECT_EQ(store_dense_gather(store_.get(), ids.data(), 3, dst.data(), kLarge), -7);
  EXPECT_TRUE(Bytes(dst.begin() + kLarge, dst.begin() + 2 * kLarge) == rows[0]);
}

TEST_P(LargeFrames, RaggedRecordsWithAndWithoutHeaders) {
  // Small records around one whose frame exceeds the scratch and one too
  // large to decode into a task's scratch before its header is split off.
  std::vector<RaggedRecord> records;
  const uint64_t sizes[] = {300 << 10, kLarge, 100 << 10, 3 << 20, 300 << 10, 100 << 10};
  for (uint64_t id = 0; id < 18; ++id) {
    RaggedRecord r = ragged_record(id, 2, 1);
    r.values = incompressible_content(id, sizes[id % 6] - r.header.size());
    uint64_t dim = r.values.size();
    std::memcpy(r.header.data(), &dim, 8);
    records.push_back(r);
  }
  ASSERT_EQ(append_ragged(store_.get(), records), 0);
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 18; ++k) ids.push_back(17 - k);
  ids.push_back(1);
  for (uint64_t header_len : {uint64_t{0}, uint64_t{16}}) {
    expect_pooled(
        [&] {
          RaggedGathered g = gather_ragged(store_.get(), ids, header_len);
          ASSERT_EQ(g.code, 0) << header_len;
          Bytes headers, values;
          for (uint64_t id : ids) {
            const Bytes whole = records[id].whole();
            headers.insert(headers.end(), whole.begin(), whole.begin() + header_len);
            values.insert(values.end(), whole.begin() + header_len, whole.end());
          }
          EXPECT_TRUE(g.headers == headers) << header_len;
          EXPECT_TRUE(g.values == values) << header_len;
        },
        2);  // the plan and its entries
  }
  // A damaged frame among them fails whether its record is split or not.
  const DiskEntry spoiled = disk_entry(path_, 1);
  write_file_at(path_ + "/data_1.qd", spoiled.offset, Bytes(4, 0xFF));
  for (uint64_t header_len : {uint64_t{0}, uint64_t{16}}) {
    EXPECT_EQ(gather_ragged(store_.get(), ids, header_len).code, -7) << header_len;
  }
}

INSTANTIATE_TEST_SUITE_P(CodecsAndLanes, LargeFrames,
                         ::testing::Combine(::testing::Values<uint8_t>(1, 2),
                                            ::testing::Values<uint32_t>(1, 3)));

// A frame whose header asks for a window beyond zstd's streaming default
// decodes in one call; decoded in pieces it must decode just the same.
TEST(LargeFrameWindow, BeyondTheStreamingDefaultStillDecodes) {
  ScratchStore db(1, 1, 1);
  ASSERT_NE(db.store, nullptr);
  const Bytes record = incompressible_content(7, kLarge);
  ASSERT_EQ(append_dense(db.get(), {record}), 0);

  // The same content with a 256 MiB window and no content size, so the
  // window is not shrunk to the content: a few bytes shorter than the
  // engine's frame, so it fits the record's extent.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 28);
  Bytes frame(ZSTD_compressBound(record.size()));
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{record.data(), record.size(), 0};
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  ASSERT_EQ(header.windowSize, uint64_t{1} << 28);
  Bytes check(record.size());
  ASSERT_EQ(ZSTD_decompress(check.data(), check.size(), frame.data(), frame.size()),
            record.size());

  DiskEntry e = disk_entry(db.path, 0);
  ASSERT_LE(frame.size(), e.stored_len);
  write_file_at(db.path + "/data_0.qd", e.offset, frame);
  Bytes stored_len(4);
  const uint32_t len = static_cast<uint32_t>(frame.size());
  std::memcpy(stored_len.data(), &len, 4);
  write_file_at(db.path + "/meta.qd", kMetaPageSize + 8, stored_len);

  const uint64_t id = 0;
  Bytes dst(record.size());
  ASSERT_EQ(store_dense_gather(db.get(), &id, 1, dst.data(), dst.size()), 0);
  EXPECT_TRUE(dst == record);
  // Split into header and values, through zstd's own buffer.
  RaggedGathered g = gather_ragged(db.get(), {0}, 16);
  ASSERT_EQ(g.code, 0);
  EXPECT_TRUE(g.headers == Bytes(record.begin(), record.begin() + 16));
  EXPECT_TRUE(g.values == Bytes(record.begin() + 16, record.end()));
}

}  // namespace
}  // namespace vantrel::engine::testing
