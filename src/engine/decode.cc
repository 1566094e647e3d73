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

template <class Target>
void decode_task(DecodeJob<Target>* job, uint32_t w, uint32_t n) {
  const Slice slice = task_slice(job->count, w, n);
  if (slice.count == 0) return;
  with_task_node(*job->store->executor, job->first_error, [&](ScratchNode& node) {
    for (uint64_t i = slice.begin; i < slice.begin + slice.count; ++i) {
      const uint64_t begin = previous_end(job->stored_ends, i);
      auto decoded = decode_frame(node, *job->store, slot_of(job->target, i),
                                  {job->stored + begin, job->stored_ends[i] - begin});
      if (!decoded) record_failure(job->first_error, decoded.error());
    }
  });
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
  fan_out(*store.executor, count, &job, task_entry<DecodeJob<Target>, decode_task<Target>>);
  return job_status(job.first_error);
}

}  // namespace

Result<ZSTD_DCtx*> node_dctx(ScratchNode& node) {
  if (node.dctx == nullptr) {
    node.dctx = ZSTD_createDCtx();
    if (node.dctx == nullptr) return fail(EngineError::kOutOfMemory);
  }
  return node.dctx;
}

Status decode_frame(ScratchNode& node, const NativeStore& store, std::span<uint8_t> slot,
                    std::span<const uint8_t> frame) {
  auto dctx = node_dctx(node);
  if (!dctx) return fail(dctx.error());
  const ZSTD_DDict* ddict = frame_dictionary(store);
  const size_t got =
      ddict != nullptr
          ? ZSTD_decompress_usingDDict(*dctx, slot.data(), slot.size(), frame.data(), frame.size(),
                                       ddict)
          : ZSTD_decompressDCtx(*dctx, slot.data(), slot.size(), frame.data(), frame.size());
  if (ZSTD_isError(got) || got != slot.size()) return fail(EngineError::kCorruptRecord);
  return {};
}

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
