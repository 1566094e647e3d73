// The encode tasks of a zstd append and their two dispatchers, and the
// length pass of a raw ragged append, whose records are written as they lie.
#include <zstd.h>

#include <atomic>
#include <cstring>
#include <type_traits>

#include "engine/append.h"
#include "engine/executor.h"
#include "engine/format.h"
#include "engine/scratch_growth.h"

namespace vantrel::engine {
namespace {

// Shared by the encode tasks of one append. Inputs are read-only; each
// record's length, offset and staging slot have exactly one writer; the
// cursor and the first error change only by compare-and-swap.
struct EncodeJob {
  NativeStore* store = nullptr;
  const uint8_t* src = nullptr;  // dense: first byte of the first row
  uint64_t record_bytes = 0;
  const RaggedAppendPart* parts = nullptr;  // ragged: one part per record
  uint64_t count = 0;
  RecordLength* lengths = nullptr;
  uint64_t* offsets = nullptr;
  uint8_t* staging = nullptr;
  uint64_t capacity = 0;
  std::atomic<uint64_t> cursor{0};  // staging bytes reserved so far
  std::atomic<int32_t> first_error{0};
};

enum class Codec { kZstd, kZstdDict };

void copy_bytes(uint8_t* dst, const uint8_t* src, uint64_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}

uint64_t slot_size(uint64_t raw_len) { return ZSTD_compressBound(raw_len); }

// Rows of one size read straight from the caller's array.
struct DenseRows {
  static uint64_t raw_len(const EncodeJob& job, uint64_t) { return job.record_bytes; }
  static const uint8_t* row(const EncodeJob& job, uint64_t i) {
    return job.src + i * job.record_bytes;
  }
};

// Header and values of each part; a length sum that wraps around counts as
// too large.
struct RaggedParts {
  static uint64_t raw_len(const EncodeJob& job, uint64_t i) {
    const RaggedAppendPart& p = job.parts[i];
    uint64_t len;
    return __builtin_add_overflow(p.header_size, p.values_size, &len) ? UINT64_MAX : len;
  }
};

// The bytes zstd compresses for record i: the row itself for dense records;
// for ragged ones the values alone when there is no header, else header and
// values joined in the task's gather buffer.
template <class Source>
Result<const uint8_t*> compress_input(const EncodeJob& job, uint64_t i, uint64_t raw_len,
                                      ScratchNode& gather) {
  if constexpr (std::is_same_v<Source, DenseRows>) {
    return DenseRows::row(job, i);
  } else {
    const RaggedAppendPart& p = job.parts[i];
    if (p.header_size == 0) return p.values_ptr;
    if (auto grown = scratch_grow_discarding(gather, raw_len); !grown) {
      return fail(grown.error());
    }
    copy_bytes(gather.buffer, p.header_ptr, p.header_size);
    copy_bytes(gather.buffer + p.header_size, p.values_ptr, p.values_size);
    return gather.buffer;
  }
}

// Compresses record i into its slot; returns the frame's length.
template <class Source>
Result<uint64_t> encode_one(const EncodeJob& job, uint64_t i, uint64_t raw_len, uint8_t* slot,
                            ScratchNode& local) {
  auto input = compress_input<Source>(job, i, raw_len, local);
  if (!input) return fail(input.error());
  size_t frame = ZSTD_compress2(local.cctx, slot, slot_size(raw_len), *input, raw_len);
  if (ZSTD_isError(frame)) return fail(EngineError::kOutOfMemory);
  if (frame > kMaxRecordLen) return fail(EngineError::kRecordTooLarge);
  return frame;
}

// Makes the task's compression context (through the executor's allocator);
// the dictionary codec references the store's compression dictionary.
template <Codec kCodec>
Status prepare_context(const EncodeJob& job, ScratchNode& local) {
  auto cctx = node_cctx(local);
  if (!cctx) return fail(cctx.error());
  if constexpr (kCodec == Codec::kZstdDict) {
    if (ZSTD_isError(ZSTD_CCtx_refCDict(*cctx, job.store->cdict))) {
      return fail(EngineError::kOutOfMemory);
    }
  }
  return {};
}

// Claims `sum` bytes of staging for the whole slice with one compare-and-swap.
// The cursor only hands out disjoint ranges, so relaxed ordering suffices:
// the bytes become visible to the dispatcher through the group wait.
Result<uint64_t> reserve_staging(EncodeJob& job, uint64_t sum) {
  uint64_t base = job.cursor.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t end;
    if (__builtin_add_overflow(base, sum, &end)) return fail(EngineError::kStoreFull);
    if (end > job.capacity) return fail(EngineError::kBufferTooSmall);
    if (job.cursor.compare_exchange_weak(base, end, std::memory_order_relaxed)) return base;
  }
}

template <class Source, Codec kCodec>
Status encode_slice(EncodeJob& job, Slice slice) {
  TaskLocalScratch local(job.store->executor->allocator);
  if (auto ready = prepare_context<kCodec>(job, local.node()); !ready) return ready;

  uint64_t sum = 0;
  for (uint64_t i = slice.begin; i < slice.begin + slice.count; ++i) {
    uint64_t len = Source::raw_len(job, i);
    if (len == 0 || len > kMaxRecordLen) return fail(EngineError::kRecordTooLarge);
    if (__builtin_add_overflow(sum, slot_size(len), &sum)) {
      return fail(EngineError::kStoreFull);
    }
  }
  auto base = reserve_staging(job, sum);
  if (!base) return fail(base.error());

  uint64_t p = 0;
  for (uint64_t i = slice.begin; i < slice.begin + slice.count; ++i) {
    uint64_t len = Source::raw_len(job, i);
    job.offsets[i] = *base + p;
    auto stored = encode_one<Source>(job, i, len, job.staging + *base + p, local.node());
    if (!stored) return fail(stored.error());
    job.lengths[i] = {static_cast<uint32_t>(len), static_cast<uint32_t>(*stored)};
    p += slot_size(len);
  }
  return {};
}

template <class Source, Codec kCodec>
void encode_task(EncodeJob* job, uint32_t w, uint32_t n) {
  Slice slice = task_slice(job->count, w, n);
  if (slice.count == 0) return;
  if (auto done = encode_slice<Source, kCodec>(*job, slice); !done) {
    record_failure(job->first_error, done.error());
  }
}

// The task of a codec: 1 zstd, anything else the dictionary codec.
template <class Source>
TaskEntry pick_task(uint8_t codec) {
  if (codec == kCodecZstd) return task_entry<EncodeJob, encode_task<Source, Codec::kZstd>>;
  return task_entry<EncodeJob, encode_task<Source, Codec::kZstdDict>>;
}

Status run_encode(NativeStore& store, EncodeJob& job, const StagingArea& staging, bool ragged) {
  if (staging.lengths.size() < job.count || staging.offsets.size() < job.count) {
    return fail(EngineError::kBufferTooSmall);
  }
  job.store = &store;
  job.lengths = staging.lengths.data();
  job.offsets = staging.offsets.data();
  job.staging = staging.buffer.data();
  job.capacity = staging.buffer.size();
  fan_out(*store.executor, job.count, &job,
          ragged ? pick_task<RaggedParts>(store.codec) : pick_task<DenseRows>(store.codec));
  return job_status(job.first_error);
}

}  // namespace

Status encode_records(NativeStore& store, const DenseSource& source, const StagingArea& staging) {
  if (source.record_bytes == 0) return fail(EngineError::kRecordTooLarge);
  EncodeJob job;
  job.src = source.src;
  job.record_bytes = source.record_bytes;
  job.count = source.total / source.record_bytes;
  if (job.count == 0) return {};
  return run_encode(store, job, staging, false);
}

Status encode_ragged_records(NativeStore& store, const RaggedAppendPart* parts, uint64_t count,
                             const StagingArea& staging) {
  if (count == 0) return {};
  EncodeJob job;
  job.parts = parts;
  job.count = count;
  return run_encode(store, job, staging, true);
}

Status raw_part_lengths(const RaggedAppendPart* parts, uint64_t count, uint64_t decoded_total,
                        std::span<RecordLength> lengths) {
  if (lengths.size() < count) return fail(EngineError::kBufferTooSmall);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const RaggedAppendPart& p = parts[i];
    uint64_t len;
    if (__builtin_add_overflow(p.header_size, p.values_size, &len) || len == 0 ||
        len > kMaxRecordLen) {
      return fail(EngineError::kRecordTooLarge);
    }
    if (__builtin_add_overflow(sum, len, &sum)) return fail(EngineError::kStoreFull);
    lengths[i] = {static_cast<uint32_t>(len), static_cast<uint32_t>(len)};
  }
  // decoded_total is the room the batch was declared to need.
  if (sum > decoded_total) return fail(EngineError::kBufferTooSmall);
  return {};
}

}  // namespace vantrel::engine
