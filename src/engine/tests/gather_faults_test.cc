// Faults in some tasks' slices while the other tasks succeed: which failure
// a gather reports, what it leaves untouched, that every record of the other
// slices still arrives, and that nothing is written past the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/coding.h"
#include "engine/native_store.h"
#include "engine/platform/file.h"
#include "support/batch_store.h"

namespace vantrel::engine::testing {
namespace {

constexpr uint64_t kRecords = 16;  // four slices of four at four lanes
constexpr uint64_t kLen = 64;
constexpr uint64_t kOtherSizeId = 16;  // the one record of 48 bytes
constexpr uint64_t kLongerId = 17;     // the one record of 65 bytes
constexpr uint64_t kShorterId = 18;    // the one record of 63 bytes
constexpr uint64_t kGuard = 16;        // bytes after the destination, never written

// Fails every positional read from number `g_fail_from` on (counting from 1).
std::atomic<int> g_reads{0};
std::atomic<int> g_fail_from{0};
int failing_reads(FileOp op) {
  if (op != FileOp::kRead) return 0;
  return ++g_reads >= g_fail_from ? EIO : 0;
}

enum class FaultKind {
  kBadId,          // the id has no index entry
  kOtherSize,      // the id is that of the 48-byte record
  kLongerByOne,    // the id is that of the 65-byte record
  kShorterByOne,   // the id is that of the 63-byte record
  kShortShard,     // the shard file ends inside the record
  kCorrupt,        // bytes inside the record are spoiled
  kNoStoredBytes,  // the index entry gives a stored length of 0
  kPastCommitted,  // the index entry's extent lies beyond its shard's committed size
  kRawLenPlusOne,  // the index entry's raw length is one byte more than the frame holds
  kRawLenMinusOne, // ... one byte less
  kReadErrors,     // every record read fails (the index reads succeed)
  kNoDictionary,   // the handle holds no decompression dictionary
};
struct Fault {
  FaultKind kind;
  uint64_t at = 0;  // position in the id list
};

enum class Op {
  kDense,
  kRaggedValues,      // header_len 0
  kRaggedHeaders,     // header_len 8
  kRaggedShortDst,    // header_len 8, destination one byte short
  kRaggedValuesEarly, // header_len 8, values start inside the headers
};

// What a gather leaves in its destination besides the code.
enum class Leaves {
  kUntouched,     // nothing written at all
  kOthers,        // every record without a fault in its place
  kRawUntouched,  // raw: nothing written (refused before any read); else kOthers
};

struct Case {
  const char* what;
  Op op;
  std::vector<Fault> faults;
  int32_t codes[3];  // for the codecs raw, zstd, zstd_dict
  Leaves leaves;
};

const Case kCases[] = {
    {"bad id in the last slice, short shard in the first", Op::kDense,
     {{FaultKind::kBadId, 13}, {FaultKind::kShortShard, 0}}, {-8, -8, -8}, Leaves::kUntouched},
    {"bad id in the last slice, short shard in the first (ragged)", Op::kRaggedHeaders,
     {{FaultKind::kBadId, 13}, {FaultKind::kShortShard, 0}}, {-8, -8, -8}, Leaves::kUntouched},
    {"bad id after a record of another size", Op::kDense,
     {{FaultKind::kOtherSize, 1}, {FaultKind::kBadId, 13}}, {-8, -8, -8}, Leaves::kUntouched},
    {"bad id while every record read fails", Op::kDense,
     {{FaultKind::kBadId, 5}, {FaultKind::kReadErrors}}, {-8, -8, -8}, Leaves::kUntouched},
    // Raw: the size check comes before any read; compressed: the record's
    // read fails before it could be decoded.
    {"another size in the last slice while every record read fails", Op::kDense,
     {{FaultKind::kOtherSize, 14}, {FaultKind::kReadErrors}}, {-7, -2, -2}, Leaves::kUntouched},
    {"short shard in the first slice only", Op::kDense,
     {{FaultKind::kShortShard, 0}}, {-7, -7, -7}, Leaves::kOthers},
    {"short shard in the first slice only (ragged values)", Op::kRaggedValues,
     {{FaultKind::kShortShard, 0}}, {-7, -7, -7}, Leaves::kOthers},
    {"short shard in the first slice only (ragged headers)", Op::kRaggedHeaders,
     {{FaultKind::kShortShard, 0}}, {-7, -7, -7}, Leaves::kOthers},
    {"short shard in the first slice, corrupt record in the last", Op::kDense,
     {{FaultKind::kShortShard, 0}, {FaultKind::kCorrupt, 13}}, {-7, -7, -7}, Leaves::kOthers},
    {"corrupt record in a middle slice", Op::kRaggedHeaders,
     {{FaultKind::kCorrupt, 6}}, {0, -7, -7}, Leaves::kOthers},
    {"destination one byte short, corrupt record", Op::kRaggedShortDst,
     {{FaultKind::kCorrupt, 13}}, {-6, -6, -6}, Leaves::kUntouched},
    {"values inside the headers, short shard", Op::kRaggedValuesEarly,
     {{FaultKind::kShortShard, 0}}, {-6, -6, -6}, Leaves::kUntouched},
    {"every record read fails (ragged)", Op::kRaggedHeaders,
     {{FaultKind::kReadErrors}}, {-2, -2, -2}, Leaves::kOthers},
    // Index entries that cannot describe a committed record are refused by
    // the lookup, before any record byte is read.
    {"entry without stored bytes in a middle slice", Op::kDense,
     {{FaultKind::kNoStoredBytes, 6}}, {-8, -8, -8}, Leaves::kUntouched},
    {"entry without stored bytes (ragged values)", Op::kRaggedValues,
     {{FaultKind::kNoStoredBytes, 6}}, {-8, -8, -8}, Leaves::kUntouched},
    {"entry beyond the committed size in the last slice", Op::kDense,
     {{FaultKind::kPastCommitted, 14}}, {-8, -8, -8}, Leaves::kUntouched},
    {"entry beyond the committed size (ragged headers)", Op::kRaggedHeaders,
     {{FaultKind::kPastCommitted, 14}}, {-8, -8, -8}, Leaves::kUntouched},
    // Frames one byte longer or shorter than their slots: zstd gets exactly
    // the slot, so the slot's neighbours (and, for the last slot, the bytes
    // after the destination) keep what they hold. Raw records of another
    // length are refused before any read: as too many bytes for the
    // destination, or as a record of another size.
    {"record one byte longer in the last slot", Op::kDense,
     {{FaultKind::kLongerByOne, 15}}, {-6, -7, -7}, Leaves::kRawUntouched},
    {"record one byte shorter in the first slot", Op::kDense,
     {{FaultKind::kShorterByOne, 0}}, {-7, -7, -7}, Leaves::kRawUntouched},
    {"records one byte longer and shorter side by side", Op::kDense,
     {{FaultKind::kLongerByOne, 5}, {FaultKind::kShorterByOne, 6}}, {-7, -7, -7},
     Leaves::kRawUntouched},
    {"frame one byte longer than its entry, last record (ragged values)", Op::kRaggedValues,
     {{FaultKind::kRawLenMinusOne, 15}}, {-8, -7, -7}, Leaves::kOthers},
    {"frame one byte longer than its entry, last record (ragged headers)", Op::kRaggedHeaders,
     {{FaultKind::kRawLenMinusOne, 15}}, {-8, -7, -7}, Leaves::kOthers},
    {"frame one byte shorter than its entry (ragged headers)", Op::kRaggedHeaders,
     {{FaultKind::kRawLenPlusOne, 9}}, {-8, -7, -7}, Leaves::kOthers},
    {"frames one byte off side by side (ragged values)", Op::kRaggedValues,
     {{FaultKind::kRawLenMinusOne, 4}, {FaultKind::kRawLenPlusOne, 5}}, {-8, -7, -7},
     Leaves::kOthers},
    // Dictionary frames through a handle without the dictionary: zstd
    // refuses every one of them.
    {"handle without its dictionary", Op::kDense,
     {{FaultKind::kNoDictionary}}, {0, 0, -7}, Leaves::kOthers},
    {"handle without its dictionary (ragged headers)", Op::kRaggedHeaders,
     {{FaultKind::kNoDictionary}}, {0, 0, -7}, Leaves::kOthers},
};

class GatherFaults : public ::testing::TestWithParam<std::tuple<uint8_t, size_t>> {
 protected:
  void SetUp() override {
    executor_ = make_executor(4);
    path_ = dir_.sub("s");
    store_ = create_store(executor_.get(), path_, codec(), 2);
    ASSERT_NE(store_, nullptr);
    std::vector<Bytes> rows;
    for (uint64_t id = 0; id < kRecords; ++id) rows.push_back(record_content(id, kLen));
    ASSERT_EQ(append_dense(store_.get(), rows), 0);
    ASSERT_EQ(append_dense(store_.get(), {record_content(kOtherSizeId, 48)}),
              int64_t{kOtherSizeId});
    ASSERT_EQ(append_dense(store_.get(), {record_content(kLongerId, kLen + 1)}),
              int64_t{kLongerId});
    ASSERT_EQ(append_dense(store_.get(), {record_content(kShorterId, kLen - 1)}),
              int64_t{kShorterId});
    // Id 15 sits at position 0: of the records gathered it is the last of
    // shard 1, so cutting that shard inside it fails no other record.
    for (uint64_t at = 0; at < kRecords; ++at) {
      ids_.push_back(at == 0 ? 15 : at == 15 ? 0 : at);
    }
  }
  void TearDown() override {
    set_file_fault_hook(nullptr);
    if (ddict_ != nullptr) store_->ddict = ddict_;
  }

  uint8_t codec() const { return std::get<0>(GetParam()); }
  const Case& test_case() const { return kCases[std::get<1>(GetParam())]; }

  // Rewrites the index entry of the record at position `at`.
  void rewrite_entry(uint64_t at, uint64_t field_offset, uint64_t value, size_t width) {
    Bytes bytes(width);
    if (width == 8) {
      put_le64(bytes.data(), value);
    } else {
      put_le32(bytes.data(), static_cast<uint32_t>(value));
    }
    write_file_at(path_ + "/meta.qd", 4096 + 16 * ids_[at] + field_offset, bytes);
  }

  // Applies the faults to the store and the id list; true when every record
  // read is to fail.
  bool apply(const std::vector<Fault>& faults) {
    bool read_errors = false;
    for (const Fault& f : faults) {
      switch (f.kind) {
        case FaultKind::kBadId:
          ids_[f.at] = 1000;
          break;
        case FaultKind::kOtherSize:
          ids_[f.at] = kOtherSizeId;
          break;
        case FaultKind::kLongerByOne:
          ids_[f.at] = kLongerId;
          break;
        case FaultKind::kShorterByOne:
          ids_[f.at] = kShorterId;
          break;
        case FaultKind::kNoStoredBytes:
          rewrite_entry(f.at, 8, 0, 4);
          break;
        case FaultKind::kPastCommitted:
          rewrite_entry(f.at, 0, uint64_t{1} << 40, 8);
          break;
        case FaultKind::kRawLenPlusOne:
          rewrite_entry(f.at, 12, disk_entry(path_, ids_[f.at]).raw_len + 1, 4);
          break;
        case FaultKind::kRawLenMinusOne:
          rewrite_entry(f.at, 12, disk_entry(path_, ids_[f.at]).raw_len - 1, 4);
          break;
        case FaultKind::kNoDictionary:
          ddict_ = store_->ddict;
          store_->ddict = nullptr;
          break;
        case FaultKind::kShortShard: {
          DiskEntry e = disk_entry(path_, ids_[f.at]);
          truncate_file(path_ + "/data_" + std::to_string(ids_[f.at] % 2) + ".qd", e.offset + 3);
          break;
        }
        case FaultKind::kCorrupt: {
          DiskEntry e = disk_entry(path_, ids_[f.at]);
          write_file_at(path_ + "/data_" + std::to_string(ids_[f.at] % 2) + ".qd",
                        e.offset + e.stored_len / 2, Bytes(4, 0xFF));
          break;
        }
        case FaultKind::kReadErrors:
          read_errors = true;
          break;
      }
    }
    return read_errors;
  }

  void fail_reads_from(int first) {
    g_reads = 0;
    g_fail_from = first;
    set_file_fault_hook(failing_reads);
  }

  TestDir dir_;
  std::string path_;
  ExecutorPtr executor_;
  StorePtr store_;
  std::vector<uint64_t> ids_;
  ZSTD_DDict* ddict_ = nullptr;  // the handle's own, while a fault hides it
};

TEST_P(GatherFaults, FirstFailureByPhaseAndTheOtherSlicesArrive) {
  const Case& c = test_case();
  const bool read_errors = apply(c.faults);
  const int32_t want = c.codes[codec()];
  const bool no_dictionary = ddict_ != nullptr;
  const bool untouched =
      c.leaves == Leaves::kUntouched || (c.leaves == Leaves::kRawUntouched && codec() == 0);
  std::vector<uint64_t> faulty;
  for (const Fault& f : c.faults) faulty.push_back(f.at);
  auto is_faulty = [&](uint64_t at) {
    return read_errors || (no_dictionary && codec() == 2) ||
           std::find(faulty.begin(), faulty.end(), at) != faulty.end();
  };

  if (c.op == Op::kDense) {
    Bytes dst(kRecords * kLen + kGuard, 0xEE);
    if (read_errors) fail_reads_from(static_cast<int>(kRecords) + 1);  // after the index reads
    EXPECT_EQ(store_dense_gather(store_.get(), ids_.data(), kRecords, dst.data(), kLen), want);
    set_file_fault_hook(nullptr);
    EXPECT_EQ(Bytes(dst.end() - kGuard, dst.end()), Bytes(kGuard, 0xEE)) << "past the slots";
    if (untouched) {
      EXPECT_EQ(dst, Bytes(dst.size(), 0xEE));
      return;
    }
    for (uint64_t at = 0; at < kRecords; ++at) {
      if (is_faulty(at)) continue;
      EXPECT_EQ(Bytes(dst.begin() + at * kLen, dst.begin() + (at + 1) * kLen),
                record_content(ids_[at], kLen))
          << "position " << at;
    }
    return;
  }

  const uint64_t header_len = c.op == Op::kRaggedValues ? 0 : 8;
  std::vector<uint64_t> ends(kRecords);
  int32_t code = 0;
  PlanPtr plan(ragged_plan_create(store_.get(), ids_.data(), kRecords, header_len, ends.data(),
                                  &code));
  if (plan == nullptr) {
    EXPECT_EQ(code, want);
    return;
  }
  const uint64_t header_region = kRecords * header_len;
  const uint64_t values_offset = c.op == Op::kRaggedValuesEarly ? header_region - 1
                                                                : header_region + 16;
  uint64_t dst_len = values_offset + ragged_plan_data_total(plan.get());
  if (c.op == Op::kRaggedShortDst) --dst_len;
  Bytes dst(header_region + 16 + ragged_plan_data_total(plan.get()) + kGuard, 0xEE);
  if (read_errors) fail_reads_from(1);
  EXPECT_EQ(ragged_plan_execute(plan.get(), dst.data(), dst_len, values_offset, ends.data()), want);
  set_file_fault_hook(nullptr);
  EXPECT_EQ(Bytes(dst.end() - kGuard, dst.end()), Bytes(kGuard, 0xEE)) << "past the values";
  if (untouched) {
    EXPECT_EQ(dst, Bytes(dst.size(), 0xEE));
    return;
  }
  EXPECT_EQ(Bytes(dst.begin() + header_region, dst.begin() + values_offset), Bytes(16, 0xEE));
  for (uint64_t at = 0; at < kRecords; ++at) {
    if (is_faulty(at)) continue;
    const Bytes whole = record_content(ids_[at], kLen);
    const uint64_t begin = at == 0 ? 0 : ends[at - 1];
    EXPECT_EQ(Bytes(dst.begin() + at * header_len, dst.begin() + (at + 1) * header_len),
              Bytes(whole.begin(), whole.begin() + header_len))
        << "header at " << at;
    EXPECT_EQ(Bytes(dst.begin() + values_offset + begin, dst.begin() + values_offset + ends[at]),
              Bytes(whole.begin() + header_len, whole.end()))
        << "values at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CodecsAndCases, GatherFaults,
    ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2),
                       ::testing::Range<size_t>(0, std::size(kCases))),
    [](const ::testing::TestParamInfo<GatherFaults::ParamType>& info) {
      return "codec" + std::to_string(std::get<0>(info.param)) + "_case" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
}  // namespace vantrel::engine::testing
