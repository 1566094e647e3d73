// store_dense_append and store_ragged_append: entry checks, the staging
// buffer and encode stage of the zstd codecs, and the commit.
#include <zstd.h>

#include "engine/append.h"
#include "engine/commit.h"
#include "engine/format.h"
#include "engine/owned_array.h"
#include "engine/scratch.h"
#include "engine/scratch_growth.h"

namespace vantrel::engine {
namespace {

// Staging bytes for a zstd batch of `total` raw bytes: a bound above the sum
// of the records' compress bounds.
Result<uint64_t> staging_capacity(uint64_t total, uint64_t count) {
  // The overflow builtins below do not cover the product 128 * count, which is computed before
  // they see it, so count has to be bounded first.
  if (count >= kStagingRecordsLimit) return fail(EngineError::kStoreFull);
  uint64_t k;
  // For 1,000,000 bytes in 10 records: 1,000,000 + 3,906 + (1,280 + 64) = 1,005,250.
  if (__builtin_add_overflow(total, total / 256, &k) ||
      __builtin_add_overflow(k, 128 * count + 64, &k)) {
    return fail(EngineError::kStoreFull);
  }
  return k;
}

// A raw batch: its stored bytes are the caller's, written from where they lie.
Result<uint64_t> append_raw(NativeStore& store, const DenseSource* dense,
                            const RaggedAppendPart* parts, uint64_t count, uint64_t total) {
  OwnedArray<RecordLength> lengths(store.executor->allocator);
  if (!lengths.allocate(count)) return fail(EngineError::kOutOfMemory);
  if (dense != nullptr) {
    // The cast relies on store_dense_append having refused sizes above kMaxRecordLen.
    const auto len = static_cast<uint32_t>(dense->record_bytes);
    // Nothing is encoded, so the raw and stored lengths are equal.
    for (uint64_t i = 0; i < count; ++i) lengths[i] = {len, len};
    return store_commit(store, RawBatch{lengths.span(), dense->src, nullptr});
  }
  // Ragged records differ in size, so each one is measured here, with total as the upper limit for
  // their sum.
  if (auto measured = raw_part_lengths(parts, count, total, lengths.span()); !measured) {
    return fail(measured.error());
  }
  return store_commit(store, RawBatch{lengths.span(), nullptr, parts});
}

// The sequence both appends share once their own checks have passed.
Result<uint64_t> append_batch(NativeStore& store, const DenseSource* dense,
                              const RaggedAppendPart* parts, uint64_t count, uint64_t total) {
  // Raw batches branch off before a scratch node is acquired, as they need no staging buffer.
  if (store.codec == kCodecRaw) return append_raw(store, dense, parts, count, total);
  NativeExecutor& executor = *store.executor;
  OwnedArray<RecordLength> lengths(executor.allocator);
  OwnedArray<uint64_t> offsets(executor.allocator);
  if (!lengths.allocate(count) || !offsets.allocate(count)) {
    return fail(EngineError::kOutOfMemory);
  }
  auto node = scratch_acquire(executor);
  if (!node) return fail(EngineError::kOutOfMemory);
  // The lease has to last until store_commit returns, because the staged batch refers to bytes in
  // this node's buffer.
  ScratchLease lease(executor, *node, ScratchLease::Mode::kReturn);

  auto capacity = staging_capacity(total, count);
  if (!capacity) return fail(capacity.error());
  if (auto grown = scratch_grow_discarding(lease.node(), *capacity); !grown) {
    return fail(grown.error());
  }
  // Built only after the growth step, which may replace the buffer pointer. The span ends at the
  // computed capacity, which is the limit the encoders see.
  StagingArea staging{lengths.span(), offsets.span(),
                      {lease.node().buffer, static_cast<size_t>(*capacity)}};
  Status encoded = dense != nullptr ? encode_records(store, *dense, staging)
                                    : encode_ragged_records(store, parts, count, staging);
  if (!encoded) return fail(encoded.error());
  return store_commit(store, StagedBatch{staging.lengths, staging.offsets, staging.buffer});
}

// Folds value and error into the single int64_t that the C interface returns.
int64_t append_result(const Result<uint64_t>& r) {
  return r ? static_cast<int64_t>(*r) : to_code64(r.error());
}

}  // namespace
}  // namespace vantrel::engine

using namespace vantrel::engine;

// The order of the checks decides what an empty call gets: a record size of 0 fails even when
// count is 0, while a null src with count 0 succeeds.
extern "C" int64_t store_dense_append(NativeStore* store, const uint8_t* src,
                                      size_t record_bytes, size_t count) {
  if (store == nullptr) return to_code64(EngineError::kIoFailed);
  if (record_bytes == 0) return to_code64(EngineError::kRecordTooLarge);
  uint64_t total;
  // For example, 2^40 records of 2^24 bytes would need 2^64 bytes, which wraps to 0 in 64 bits.
  if (__builtin_mul_overflow(uint64_t{count}, uint64_t{record_bytes}, &total)) {
    return to_code64(EngineError::kStoreFull);
  }
  // An empty append commits nothing and reports the store's current record count.
  if (count == 0) {
    return static_cast<int64_t>(store->record_count.load(std::memory_order_acquire));
  }
  // Tested before append_batch allocates its per-record arrays, so an excessive count is refused
  // without trying that allocation.
  if (count >= kAppendRecordsLimit) return to_code64(EngineError::kOutOfMemory);
  // Refused before the staging buffer is sized, so an oversized row never
  // costs an allocation of its size.
  if (record_bytes > kMaxRecordLen) return to_code64(EngineError::kRecordTooLarge);
  if (src == nullptr) return to_code64(EngineError::kIoFailed);
  DenseSource source{src, total, record_bytes};
  return append_result(append_batch(*store, &source, nullptr, count, total));
}

// Takes decoded_total from the caller instead of deriving it from the parts. A raw store checks
// the measured lengths against it, and a zstd store sizes its staging buffer from it.
extern "C" int64_t store_ragged_append(NativeStore* store, const RaggedAppendPart* parts,
                                       size_t count, size_t decoded_total) {
  if (store == nullptr) return to_code64(EngineError::kIoFailed);
  if (count == 0) {
    return static_cast<int64_t>(store->record_count.load(std::memory_order_acquire));
  }
  if (count >= kAppendRecordsLimit) return to_code64(EngineError::kOutOfMemory);
  // Comes after the empty case, so null parts are accepted when count is 0.
  if (parts == nullptr) return to_code64(EngineError::kIoFailed);
  return append_result(append_batch(*store, nullptr, parts, count, decoded_total));
}
