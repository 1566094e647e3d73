// Append entry checks, staging limits, the layout a commit writes, and
// commits that fail part-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/native_store.h"
#include "engine/platform/file.h"
#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t k2G = uint64_t{1} << 31;

class AppendChecks : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    executor_ = make_executor(4);
    store_ = create_store(executor_.get(), dir_.sub("s"), GetParam(), 3);
    ASSERT_NE(store_, nullptr);
    ASSERT_EQ(append_dense(store_.get(), {record_content(0, 16), record_content(1, 16),
                                          record_content(2, 16)}),
              0);
  }
  TestDir dir_;
  ExecutorPtr executor_;
  StorePtr store_;
};

TEST_P(AppendChecks, DenseEntryChecksComeInOrder) {
  const uint8_t row[16] = {};
  struct Case {
    uint64_t record_bytes, count;
    int64_t want;
  } cases[] = {
      {0, 0, -4},                    // zero-byte records even without records
      {0, 5, -4},
      {uint64_t{1} << 32, uint64_t{1} << 32, -5},  // count x record_bytes overflows
      {16, 0, 3},                    // no records: the current length
      {1, uint64_t{1} << 61, -1},    // too many records to stage
      {k2G + 1, 1, -4},              // refused before a byte of it is read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_dense_append(store_.get(), row, c.record_bytes, c.count), c.want)
        << c.record_bytes << " x " << c.count;
  }
  EXPECT_EQ(store_length(store_.get()), 3u);
}

TEST_P(AppendChecks, RaggedRecordsOutsideTheSizeLimitsAreRefused) {
  const uint8_t byte = 7;
  struct Case {
    uint64_t header_size, values_size, decoded_total;
    int64_t want;
  } cases[] = {
      {0, 0, 0, -4},                 // an empty record
      {UINT64_MAX, 2, 1, -4},        // header and values lengths wrap around
      {k2G, 1, 1, -4},               // 2^31 + 1 bytes; nothing is read
  };
  for (const Case& c : cases) {
    RaggedAppendPart part{&byte, c.header_size, &byte, c.values_size};
    EXPECT_EQ(store_ragged_append(store_.get(), &part, 1, c.decoded_total), c.want)
        << c.header_size << " + " << c.values_size;
  }
  EXPECT_EQ(store_ragged_append(store_.get(), nullptr, 0, 0), 3);
  EXPECT_EQ(store_ragged_append(store_.get(), nullptr, uint64_t{1} << 61, 0), -1);
  EXPECT_EQ(store_length(store_.get()), 3u);
}

TEST_P(AppendChecks, RaggedDecodedTotalSizesTheStaging) {
  std::vector<RaggedRecord> records = {ragged_record(0, 1, 40), ragged_record(1, 2, 9)};
  std::vector<RaggedAppendPart> parts;
  uint64_t total = 0;
  for (const RaggedRecord& r : records) {
    parts.push_back({r.header.data(), r.header.size(), r.values.data(), r.values.size()});
    total += r.header.size() + r.values.size();
  }
  if (GetParam() == 0) {
    // Raw staging is exactly the total: one byte short cannot hold the batch.
    EXPECT_EQ(store_ragged_append(store_.get(), parts.data(), 2, total - 1), -6);
  } else {
    // The zstd bound of a total that wraps around cannot be computed.
    EXPECT_EQ(store_ragged_append(store_.get(), parts.data(), 2, UINT64_MAX), -5);
  }
  EXPECT_EQ(store_length(store_.get()), 3u);
  // A larger total is only more room.
  EXPECT_EQ(store_ragged_append(store_.get(), parts.data(), 2, total + 1000), 3);
  RaggedGathered g = gather_ragged(store_.get(), {4, 3}, 0);
  ASSERT_EQ(g.code, 0);
  Bytes want = records[1].whole();
  Bytes first = records[0].whole();
  want.insert(want.end(), first.begin(), first.end());
  EXPECT_EQ(g.values, want);
}

TEST_P(AppendChecks, StoreFullWhenTheIndexWouldPassSignedOffsets) {
  const uint64_t limit = (uint64_t{1} << 59) - 257;  // the largest record count
  store_->record_count.store(limit - 1);
  EXPECT_EQ(append_dense(store_.get(), {record_content(9, 16), record_content(9, 16)}), -5);
  EXPECT_EQ(store_length(store_.get()), limit - 1);
  store_->record_count.store(3);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AppendChecks, ::testing::Values<uint8_t>(0, 1, 2));

// The shard files and index entries a raw commit writes.
TEST(AppendLayout, RecordsLieBackToBackInTheirShards) {
  struct Case {
    uint8_t shards;
    std::vector<uint64_t> shard_sizes;
    std::vector<uint64_t> offsets;  // per record
  } cases[] = {
      {1, {13}, {0, 5, 6}},
      {2, {12, 1}, {0, 0, 5}},
      {4, {5, 1, 7, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    ScratchStore db(0, c.shards, 2);
    ASSERT_NE(db.store, nullptr);
    std::vector<RaggedRecord> records = {{{}, record_content(0, 5)}, {{}, record_content(1, 1)},
                                         {{}, record_content(2, 7)}};
    ASSERT_EQ(append_ragged(db.get(), records), 0);
    ASSERT_EQ(store_sync(db.get()), 0);
    EXPECT_EQ(file_length(db.path + "/meta.qd"), 4096u + 48);
    for (uint8_t s = 0; s < c.shards; ++s) {
      EXPECT_EQ(file_length(db.path + "/data_" + std::to_string(s) + ".qd"), c.shard_sizes[s]);
    }
    for (uint64_t id = 0; id < 3; ++id) {
      DiskEntry e = disk_entry(db.path, id);
      EXPECT_EQ(e.offset, c.offsets[id]) << "shards " << int{c.shards} << " id " << id;
      EXPECT_EQ(e.stored_len, records[id].values.size());
      EXPECT_EQ(e.raw_len, records[id].values.size());
    }
  }
}

TEST(AppendLayout, BatchStartingMidStripeContinuesTheShards) {
  ScratchStore db(0, 2, 1);
  ASSERT_NE(db.store, nullptr);
  ASSERT_EQ(append_dense(db.get(), {record_content(0, 4)}), 0);
  ASSERT_EQ(append_dense(db.get(), {record_content(1, 4), record_content(2, 4),
                                       record_content(3, 4)}),
            1);
  ASSERT_EQ(store_sync(db.get()), 0);
  Bytes shard0 = read_file(db.path + "/data_0.qd");
  Bytes shard1 = read_file(db.path + "/data_1.qd");
  Bytes want0 = record_content(0, 4), want1 = record_content(1, 4);
  Bytes r2 = record_content(2, 4), r3 = record_content(3, 4);
  want0.insert(want0.end(), r2.begin(), r2.end());
  want1.insert(want1.end(), r3.begin(), r3.end());
  EXPECT_EQ(shard0, want0);
  EXPECT_EQ(shard1, want1);
  EXPECT_EQ(disk_entry(db.path, 3).offset, 4u);
}

// Appends through a handle from store_open encode and then fail in the commit.
TEST(AppendReadOnly, FailsWithIoAndChangesNothing) {
  for (uint8_t codec : {0, 1, 2}) {
    ScratchStore db(codec, 3, 4);
    ASSERT_NE(db.store, nullptr);
    ASSERT_EQ(append_dense(db.get(), {record_content(0, 32), record_content(1, 32)}), 0);
    ASSERT_EQ(store_sync(db.get()), 0);
    db.store.reset();
    std::vector<Bytes> before;
    for (const char* name : {"meta.qd", "data_0.qd", "data_1.qd", "data_2.qd"}) {
      before.push_back(read_file(db.path + "/" + name));
    }
    StorePtr reader = open_store(db.executor.get(), db.path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(append_dense(reader.get(), {record_content(5, 32), record_content(6, 32),
                                          record_content(7, 32)}),
              -2);
    EXPECT_EQ(append_ragged(reader.get(), {ragged_record(8, 1, 20)}), -2);
    EXPECT_EQ(store_length(reader.get()), 2u);
    int i = 0;
    for (const char* name : {"meta.qd", "data_0.qd", "data_1.qd", "data_2.qd"}) {
      EXPECT_EQ(read_file(db.path + "/" + name), before[i++]) << name << " codec " << int{codec};
    }
  }
}

// Swaps a descriptor of the store for a read-only one of the same file for
// one scope, so that writes through it fail.
class ReadOnlyDescriptor {
 public:
  ReadOnlyDescriptor(const Fd& target, const std::string& path) : fd_(target.get()) {
    saved_ = ::dup(fd_);
    int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(ro, fd_);
    ::close(ro);
  }
  ~ReadOnlyDescriptor() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// A failed commit publishes nothing; the next one reuses its ids and writes
// over whatever the failed one left past the committed ends.
TEST(AppendFailedCommit, NextCommitReusesIdsOverStaleBytes) {
  for (bool fail_index : {false, true}) {
    ScratchStore db(1, 2, 4);
    ASSERT_NE(db.store, nullptr);
    ASSERT_EQ(append_dense(db.get(), {record_content(0, 50)}), 0);
    {
      ReadOnlyDescriptor broken(fail_index ? db.store->meta_file : db.store->shard_files[1],
                                db.path + (fail_index ? "/meta.qd" : "/data_1.qd"));
      EXPECT_EQ(append_dense(db.get(), {record_content(70, 50), record_content(71, 50),
                                           record_content(72, 50)}),
                -2);
    }
    EXPECT_EQ(store_length(db.get()), 1u);
    ASSERT_EQ(append_dense(db.get(), {record_content(1, 50), record_content(2, 50)}), 1);
    const std::vector<uint64_t> ids = {0, 1, 2};
    Bytes dst(150);
    ASSERT_EQ(store_dense_gather(db.get(), ids.data(), 3, dst.data(), 50), 0);
    for (uint64_t id : ids) {
      EXPECT_EQ(Bytes(dst.begin() + id * 50, dst.begin() + (id + 1) * 50), record_content(id, 50))
          << "index write failed: " << fail_index;
    }
  }
}

// Raw records of mixed shapes: tiny and empty headers and values, pieces on
// both sides of the size from which the commit writes caller bytes where they
// lie instead of copying them, and enough of them per shard that copies fill
// the task's buffer and the vectored writes their length more than once.
// With small_only every piece is copied, and copies alone fill the buffer.
std::vector<RaggedRecord> mixed_raw_records(uint64_t first_id, uint64_t count,
                                            bool small_only = false) {
  static const uint64_t header_sizes[] = {8, 0, 24, 4095, 4096, 16};
  static const uint64_t values_sizes[] = {1, 300, 0, 4095, 20000, 4096, 9};
  std::vector<RaggedRecord> records;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t id = first_id + i;
    uint64_t h = header_sizes[id % 6], v = values_sizes[id % 7];
    if (small_only) {
      h %= 4096;
      v %= 4096;
    }
    if (h + v == 0) v = 1;
    records.push_back({record_content(id, h), record_content(id + 1000000, v)});
  }
  return records;
}

// Each shard file holds its records' bytes back to back in id order, from
// where the shard ended, and every index entry says where.
void expect_raw_layout(const ScratchStore& db, uint8_t shards,
                       const std::vector<RaggedRecord>& records) {
  ASSERT_EQ(store_sync(db.get()), 0);
  const Bytes meta = read_file(db.path + "/meta.qd");
  ASSERT_GE(meta.size(), 4096 + 16 * records.size());
  std::vector<Bytes> want(shards);
  for (uint64_t id = 0; id < records.size(); ++id) {
    Bytes& shard = want[id % shards];
    DiskEntry e;
    std::memcpy(&e, meta.data() + 4096 + 16 * id, sizeof e);
    const Bytes whole = records[id].whole();
    EXPECT_EQ(e.offset, shard.size()) << "id " << id;
    EXPECT_EQ(e.stored_len, whole.size()) << "id " << id;
    EXPECT_EQ(e.raw_len, whole.size()) << "id " << id;
    shard.insert(shard.end(), whole.begin(), whole.end());
  }
  for (uint8_t s = 0; s < shards; ++s) {
    EXPECT_TRUE(read_file(db.path + "/data_" + std::to_string(s) + ".qd") == want[s])
        << "shard " << int{s};
  }
}

TEST(AppendRawLayout, ShardsHoldTheCallersBytesExactly) {
  struct Case {
    uint8_t shards;
    uint32_t lanes;
    std::vector<uint64_t> batches;  // records per append
    bool small_only = false;
  } cases[] = {
      {1, 1, {500}},       // one shard: every piece in one stream of writes
      {1, 2, {400}, true},
      {1, 4, {7, 300}},
      {3, 2, {2, 100}},    // the second batch starts mid-stripe
      {5, 8, {1, 3, 90}},  // more tasks than stripes hold shards for
      {16, 4, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "shards " << int{c.shards} << " lanes " << c.lanes);
    ScratchStore db(0, c.shards, c.lanes);
    ASSERT_NE(db.store, nullptr);
    std::vector<RaggedRecord> all;
    for (uint64_t n : c.batches) {
      std::vector<RaggedRecord> batch = mixed_raw_records(all.size(), n, c.small_only);
      ASSERT_EQ(append_ragged(db.get(), batch), static_cast<int64_t>(all.size()));
      all.insert(all.end(), batch.begin(), batch.end());
    }
    expect_raw_layout(db, c.shards, all);
  }
}

// Dense rows lie back to back in the caller's array; in a one-shard store
// those of a batch touch each other in the file as well.
TEST(AppendRawLayout, DenseRowsOfEverySizeLandInOrder) {
  struct Case {
    uint8_t shards;
    uint64_t row, count;
  } cases[] = {
      {1, 40, 8000}, {1, 4096, 300}, {1, 100000, 30}, {4, 1, 777}, {4, 5000, 200}, {7, 4095, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "shards " << int{c.shards} << " row " << c.row);
    ScratchStore db(0, c.shards, 4);
    ASSERT_NE(db.store, nullptr);
    std::vector<Bytes> rows;
    std::vector<RaggedRecord> as_ragged;
    for (uint64_t id = 0; id < c.count; ++id) {
      rows.push_back(record_content(id, c.row));
      as_ragged.push_back({{}, rows.back()});
    }
    ASSERT_EQ(append_dense(db.get(), rows), 0);
    expect_raw_layout(db, c.shards, as_ragged);
  }
}

// Fails the k-th write of the whole process (counting from 1), once.
std::atomic<int> g_writes{0};
std::atomic<int> g_fail_at{0};
int fail_one_write(FileOp op) {
  if (op != FileOp::kWrite) return 0;
  return g_writes.fetch_add(1) + 1 == g_fail_at.load() ? EIO : 0;
}

// A raw commit writes the caller's bytes from several tasks; whichever write
// fails, in whichever task's stripe or in the index, nothing is published and
// the next append takes the same ids and leaves a readable store.
TEST(AppendRawFaults, AnyFailedWritePublishesNothing) {
  for (bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "ragged");
    ScratchStore db(0, 5, 3);
    ASSERT_NE(db.store, nullptr);
    std::vector<RaggedRecord> first = mixed_raw_records(0, 4);
    ASSERT_EQ(append_ragged(db.get(), first), 0);
    std::vector<RaggedRecord> batch = mixed_raw_records(4, 120);
    std::vector<Bytes> rows;
    for (uint64_t i = 0; i < batch.size(); ++i) rows.push_back(record_content(4 + i, 5000));
    if (dense) {
      for (uint64_t i = 0; i < batch.size(); ++i) batch[i] = {{}, rows[i]};
    }
    int64_t got = -2;
    int failures = 0;
    for (int k = 1; got == -2 && k < 1000; ++k) {
      g_writes.store(0);
      g_fail_at.store(k);
      set_file_fault_hook(fail_one_write);
      got = dense ? append_dense(db.get(), rows) : append_ragged(db.get(), batch);
      set_file_fault_hook(nullptr);
      if (got == -2) {
        ++failures;
        ASSERT_EQ(store_length(db.get()), 4u) << "write " << k;
      }
    }
    ASSERT_EQ(got, 4);
    // Five shard streams and the index: at least one failure per stream.
    EXPECT_GE(failures, 6);
    std::vector<RaggedRecord> all = first;
    all.insert(all.end(), batch.begin(), batch.end());
    std::vector<uint64_t> ids;
    for (uint64_t id = 0; id < all.size(); ++id) ids.push_back(id);
    RaggedGathered g = gather_ragged(db.get(), ids, 0);
    ASSERT_EQ(g.code, 0);
    Bytes want;
    for (const RaggedRecord& r : all) {
      Bytes w = r.whole();
      want.insert(want.end(), w.begin(), w.end());
    }
    EXPECT_TRUE(g.values == want);
    expect_raw_layout(db, 5, all);
  }
}

}  // namespace
}  // namespace vantrel::engine::testing
