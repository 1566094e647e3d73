// Compressed gathers whose frames do not fit a task's scratch: many frames
// per slice, and single frames and records larger than 4 MiB, decoded in
// pieces. The bytes must be exact; no gather may take a buffer that the pool
// would not keep, but for one of the size of a record split into header and
// values; and what the executor keeps afterwards is what its pooled nodes
// may keep, whatever window a frame header declares.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/executor.h"
#include "engine/format.h"
#include "engine/scratch.h"
#include "support/batch_store.h"
#include "support/test_allocator.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t kPoolKeeps = uint64_t{4} << 20;
constexpr uint64_t kLarge = (uint64_t{5} << 20) + 3;  // a frame of more than 4 MiB

// What an executor may hold beyond its pooled scratch nodes after a gather:
// the nodes' own records, io_uring ring records and the headers that carry
// the lengths of zstd's blocks.
constexpr uint64_t kBookkeeping = 64 << 10;

// Every pooled node keeps at most kPoolKeeps of buffer and of each context,
// and the executor's allocator holds nothing more than the pool (and what
// it held at `live_before`).
void expect_kept_by_the_rule(NativeExecutor& executor, const TestAllocator& alloc,
                             int64_t live_before) {
  uint64_t pooled = 0;
  for (ScratchNode* node = executor.pool_head; node != nullptr; node = node->next) {
    const uint64_t dctx = node->dctx == nullptr ? 0 : ZSTD_sizeof_DCtx(node->dctx);
    const uint64_t cctx = node->cctx == nullptr ? 0 : ZSTD_sizeof_CCtx(node->cctx);
    EXPECT_LE(node->capacity, kPoolKeeps);
    EXPECT_LE(dctx, kPoolKeeps);
    EXPECT_LE(cctx, kPoolKeeps);
    pooled += node->capacity + dctx + cctx;
  }
  EXPECT_LE(alloc.live_bytes.load() - live_before,
            static_cast<int64_t>(pooled + kBookkeeping * (executor.lanes + 2)));
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  uint64_t total = 0;
  for (const Bytes& p : parts) total += p.size();
  out.reserve(total);
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A store on an executor whose allocator counts every block (and refuses
// those a test asks it to), made by each test's SetUp.
template <class Param>
class CountedStore : public ::testing::TestWithParam<Param> {
 protected:
  void make_store(uint8_t codec, uint32_t lanes) {
    executor_ = executor_create_with(alloc_.allocator(), lanes, nullptr);
    ASSERT_NE(executor_, nullptr);
    path_ = dir_.sub("s");
    store_ = create_store(executor_, path_, codec, 2);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    executor_destroy(executor_);
    EXPECT_EQ(alloc_.live_blocks.load(), 0);
  }

  TestAllocator alloc_;
  NativeExecutor* executor_ = nullptr;
  TestDir dir_;
  std::string path_;
  StorePtr store_;
};

class LargeFrames : public CountedStore<std::tuple<uint8_t, uint32_t>> {
 protected:
  void SetUp() override { make_store(std::get<0>(GetParam()), lanes()); }
  uint32_t lanes() const { return std::get<1>(GetParam()); }

  // Runs a gather twice after the appends: neither run may ask for a block
  // larger than the pool keeps or than `largest_record` (the largest record
  // split into header and values), what is kept after each run follows the
  // pool's rule, and with one lane the second run finds its scratch in the
  // pool and allocates at most `steady_allocations` blocks.
  template <class Gather>
  void expect_pooled(Gather gather, int64_t steady_allocations, uint64_t largest_record = 0) {
    const int64_t live_before = alloc_.live_bytes.load();
    alloc_.largest_request = 0;
    gather();
    expect_kept_by_the_rule(*executor_, alloc_, live_before);
    const int64_t calls = alloc_.calls.load();
    gather();
    expect_kept_by_the_rule(*executor_, alloc_, live_before);
    if (lanes() == 1) {
      EXPECT_LE(alloc_.calls.load() - calls, steady_allocations);
    }
    EXPECT_LE(alloc_.largest_request.load(), std::max(kPoolKeeps, largest_record));
  }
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
    // Records split after a header are decoded whole first: the 5 MiB one
    // in a buffer of its own, once per task and gather.
    expect_pooled(
        [&] {
          RaggedGathered g = gather_ragged(store_.get(), ids, header_len);
          ASSERT_EQ(g.code, 0) << header_len;
          const SplitRecords want = split_records(records, ids, header_len);
          EXPECT_TRUE(g.headers == want.headers) << header_len;
          EXPECT_TRUE(g.values == want.values) << header_len;
        },
        header_len == 0 ? 2 : 3,  // the plan, its records and the large record's buffer
        header_len == 0 ? 0 : kLarge);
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

// The bytes of `record` as a frame that declares no content size and a
// 2 GiB window, the format's largest; its blocks need no more than 4 MiB of
// it, so it decodes in one call.
Bytes frame_declaring_a_2g_window(const Bytes& record) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 22);
  Bytes frame(ZSTD_compressBound(record.size()));
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{record.data(), record.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  EXPECT_EQ(ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  EXPECT_EQ(frame[4], 0) << "no content size, not a single segment";
  frame[5] = (31 - 10) << 3;  // window descriptor: 2^31 bytes
  return frame;
}

// The engine's own frame of a record, its header damaged to declare no
// content size and a 2 GiB window: what followed the header no longer parses.
Bytes damaged_into_a_2g_window(Bytes frame) {
  frame[4] = 0;
  frame[5] = (31 - 10) << 3;
  return frame;
}

enum class Declared { kValidFrame, kDamagedHeader };

// Frames that declare a 2 GiB window and no content size, gathered through
// an executor whose allocator refuses every block above 8 MiB, as a limit
// of the address space would: valid ones decode, damaged ones are -7, and
// neither leaves a reservation behind.
struct Batch {
  uint64_t record_len;
  uint64_t count;
  uint32_t lanes;
};

class DeclaredWindows : public CountedStore<std::tuple<Declared, Batch>> {
 protected:
  void SetUp() override {
    make_store(1, lanes());
    if (HasFatalFailure()) return;
    for (uint64_t id = 0; id < count(); ++id) {
      RaggedRecord r = ragged_record(id, 2, 1);
      r.values = incompressible_content(id, record_len() - r.header.size());
      records_.push_back(r);
    }
    ASSERT_EQ(append_ragged(store_.get(), records_), 0);
    for (uint64_t id = 0; id < count(); ++id) {
      const DiskEntry e = disk_entry(path_, id);
      const std::string shard = path_ + "/data_" + std::to_string(id % 2) + ".qd";
      const Bytes frame =
          valid() ? frame_declaring_a_2g_window(records_[id].whole())
                  : damaged_into_a_2g_window(read_file_at(shard, e.offset, e.stored_len));
      ZSTD_frameHeader header;
      ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
      ASSERT_EQ(header.windowSize, uint64_t{1} << 31);
      ASSERT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
      // Incompressible content: the frame without a content size is a few
      // bytes shorter, so it fits the record's extent.
      ASSERT_LE(frame.size(), e.stored_len);
      write_file_at(shard, e.offset, frame);
      Bytes stored_len(4);
      const uint32_t len = static_cast<uint32_t>(frame.size());
      std::memcpy(stored_len.data(), &len, 4);
      write_file_at(path_ + "/meta.qd", kMetaPageSize + 16 * id + 8, stored_len);
    }
  }
  bool valid() const { return std::get<0>(GetParam()) == Declared::kValidFrame; }
  uint64_t record_len() const { return std::get<1>(GetParam()).record_len; }
  uint64_t count() const { return std::get<1>(GetParam()).count; }
  uint32_t lanes() const { return std::get<1>(GetParam()).lanes; }

  std::vector<RaggedRecord> records_;
};

TEST_P(DeclaredWindows, DecodeWithinTheRecordsOwnSize) {
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < count(); ++k) ids.push_back(count() - 1 - k);
  const int64_t live_before = alloc_.live_bytes.load();
  alloc_.fail_above = 8 << 20;
  alloc_.largest_request = 0;
  for (uint64_t header_len : {uint64_t{16}, uint64_t{0}}) {
    RaggedGathered g = gather_ragged(store_.get(), ids, header_len);
    ASSERT_EQ(g.code, valid() ? 0 : -7) << header_len;
    if (valid()) {
      const SplitRecords want = split_records(records_, ids, header_len);
      EXPECT_TRUE(g.headers == want.headers) << header_len;
      EXPECT_TRUE(g.values == want.values) << header_len;
    }
    expect_kept_by_the_rule(*executor_, alloc_, live_before);
  }
  Bytes dst(count() * record_len());
  ASSERT_EQ(store_dense_gather(store_.get(), ids.data(), ids.size(), dst.data(), record_len()),
            valid() ? 0 : -7);
  if (valid()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(Bytes(dst.begin() + i * record_len(), dst.begin() + (i + 1) * record_len()) ==
                  records_[ids[i]].whole())
          << i;
    }
  }
  expect_kept_by_the_rule(*executor_, alloc_, live_before);
  // A record split into header and values is decoded whole, in a buffer of
  // its size when it is larger than what a task keeps for one.
  EXPECT_LE(alloc_.largest_request.load(), std::max(kPoolKeeps, record_len()));
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndSizes, DeclaredWindows,
    ::testing::Combine(::testing::Values(Declared::kValidFrame, Declared::kDamagedHeader),
                       // 16 records of 3 MiB on 8 lanes: each split record
                       // in pieces, dense and value frames read whole; of
                       // 5 MiB: every layout in pieces.
                       ::testing::Values(Batch{uint64_t{3} << 20, 16, 8}, Batch{kLarge, 3, 2})));

}  // namespace
}  // namespace vantrel::engine::testing
