// One decode shape for three layouts: check the stored ends, fan out, one
// pooled decompression context per task, one zstd call per record.
#include "engine/decode.h"

#include <zstd.h>

#include <atomic>

#include "engine/executor.h"
#include "engine/format.h"
#include "engine/scratch.h"

namespace vantrel::engine {
namespace {

struct Slot {
  uint8_t* begin;
  uint64_t size;
};

// e(i - 1): the end of the previous record's values, 0 for the first.
uint64_t previous_end(const uint64_t* ends, uint64_t i) { return i == 0 ? 0 : ends[i - 1]; }

Slot slot_of(const DenseDecodeTarget& t, uint64_t i) {
  return {t.dst + i * t.record_bytes, t.record_bytes};
}
Slot slot_of(const RaggedValuesTarget& t, uint64_t i) {
  uint64_t begin = previous_end(t.ends, i);
  return {t.dst + begin, t.ends[i] - begin};
}
Slot slot_of(const RaggedRecordsTarget& t, uint64_t i) {
  uint64_t begin = previous_end(t.ends, i);
  return {t.dst + i * t.header_len + begin, t.header_len + t.ends[i] - begin};
}

// Shared by the tasks of one decode: everything read-only but the first
// error; each task writes only its own records' slots.
template <class Target>
struct DecodeJob {
  NativeStore* store = nullptr;
  const uint8_t* stored = nullptr;
  uint64_t stored_total = 0;
  const uint64_t* stored_ends = nullptr;
  uint64_t count = 0;
  Target target{};
  std::atomic<int32_t> first_error{0};
};

// Decodes one record into its slot; it must fill the slot exactly.
template <bool kDict>
Status decode_record(ScratchNode& node, const ZSTD_DDict* ddict, Slot slot, const uint8_t* src,
                     uint64_t src_len) {
  if (node.dctx == nullptr) {
    node.dctx = ZSTD_createDCtx();
    if (node.dctx == nullptr) return fail(EngineError::kOutOfMemory);
  }
  size_t got = kDict ? ZSTD_decompress_usingDDict(node.dctx, slot.begin, slot.size, src, src_len,
                                                  ddict)
                     : ZSTD_decompressDCtx(node.dctx, slot.begin, slot.size, src, src_len);
  if (ZSTD_isError(got) || got != slot.size) return fail(EngineError::kCorruptRecord);
  return {};
}

template <class Target, bool kDict>
void decode_task(DecodeJob<Target>* job, uint32_t w, uint32_t n) {
  const Slice slice = task_slice(job->count, w, n);
  if (slice.count == 0) return;
  NativeExecutor& executor = *job->store->executor;
  auto node = scratch_acquire(executor);
  if (!node) {
    record_failure(job->first_error, EngineError::kOutOfMemory);
    return;
  }
  ScratchLease lease(executor, *node, ScratchLease::Mode::kRelease);
  for (uint64_t i = slice.begin; i < slice.begin + slice.count; ++i) {
    uint64_t begin = previous_end(job->stored_ends, i);
    auto decoded = decode_record<kDict>(lease.node(), job->store->ddict, slot_of(job->target, i),
                                        job->stored + begin, job->stored_ends[i] - begin);
    if (!decoded) record_failure(job->first_error, decoded.error());
  }
}

// The stored ends must not decrease, stay within the stored bytes and end
// exactly at their total.
Status check_stored_ends(const uint64_t* stored_ends, uint64_t count, uint64_t stored_total) {
  uint64_t prev = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (stored_ends[i] < prev || stored_ends[i] > stored_total) {
      return fail(EngineError::kCorruptRecord);
    }
    prev = stored_ends[i];
  }
  if (prev != stored_total) return fail(EngineError::kCorruptRecord);
  return {};
}

template <class Target>
Status run_decode(NativeStore& store, const uint8_t* stored, uint64_t stored_total,
                  const uint64_t* stored_ends, uint64_t count, const Target& target) {
  if (count == 0) {
    return stored_total == 0 ? Status{} : fail(EngineError::kCorruptRecord);
  }
  if (auto ends_ok = check_stored_ends(stored_ends, count, stored_total); !ends_ok) return ends_ok;
  DecodeJob<Target> job;
  job.store = &store;
  job.stored = stored;
  job.stored_total = stored_total;
  job.stored_ends = stored_ends;
  job.count = count;
  job.target = target;
  TaskEntry entry = store.codec == kCodecZstdDict
                        ? task_entry<DecodeJob<Target>, decode_task<Target, true>>
                        : task_entry<DecodeJob<Target>, decode_task<Target, false>>;
  fan_out(*store.executor, count, &job, entry);
  return job_status(job.first_error);
}

}  // namespace

Status decode_dense(NativeStore& store, const uint8_t* stored, uint64_t stored_total,
                    const uint64_t* stored_ends, uint64_t count, const DenseDecodeTarget& target) {
  return run_decode(store, stored, stored_total, stored_ends, count, target);
}

Status decode_ragged_values(NativeStore& store, const uint8_t* stored, uint64_t stored_total,
                            const uint64_t* stored_ends, uint64_t count,
                            const RaggedValuesTarget& target) {
  return run_decode(store, stored, stored_total, stored_ends, count, target);
}

Status decode_ragged_records(NativeStore& store, const uint8_t* stored, uint64_t stored_total,
                             const uint64_t* stored_ends, uint64_t count,
                             const RaggedRecordsTarget& target) {
  return run_decode(store, stored, stored_total, stored_ends, count, target);
}

}  // namespace vantrel::engine
