// store_commit: striped parallel shard writes, one index write, publication.
#include "engine/commit.h"

#include <array>
#include <atomic>
#include <mutex>

#include "engine/executor.h"
#include "engine/format.h"
#include "engine/owned_array.h"

namespace vantrel::engine {
namespace {

constexpr uint64_t kMaxFileOffset = uint64_t{1} << 63;

// Shared by the shard-write tasks of one commit. Each shard's working size
// and each entry slot have one writer (the task whose stripe holds the
// shard); the first error changes only by compare-and-swap.
struct ShardWriteJob {
  NativeStore* store = nullptr;
  uint64_t* working_sizes = nullptr;
  const RecordLength* lengths = nullptr;
  uint64_t count = 0;
  const uint8_t* staging = nullptr;
  const uint64_t* offsets = nullptr;
  uint64_t first = 0;
  uint64_t data_shards = 0;
  uint8_t* entries = nullptr;  // count encoded IndexEntry values
  std::atomic<int32_t> first_error{0};
};

// Records written by one system call: a batch of small records costs a
// handful of writes per shard instead of one each.
constexpr size_t kWriteRun = 64;

// The batch's records of shard s, in id order, from the shard's committed end.
Status write_shard(ShardWriteJob& job, uint64_t s) {
  const Fd& file = job.store->shard_files[s];
  const uint64_t d = job.data_shards;
  iovec run[kWriteRun];
  size_t in_run = 0;
  uint64_t run_offset = job.working_sizes[s];
  for (uint64_t i = (d + s - job.first % d) % d; i < job.count; i += d) {
    const RecordLength& len = job.lengths[i];
    uint64_t off = job.working_sizes[s];
    uint64_t end;
    if (__builtin_add_overflow(off, uint64_t{len.stored_len}, &end) || end >= kMaxFileOffset) {
      return fail(EngineError::kStoreFull);
    }
    job.working_sizes[s] = end;
    run[in_run++] = {const_cast<uint8_t*>(job.staging + job.offsets[i]), len.stored_len};
    encode_index_entry({off, len.stored_len, len.raw_len}, job.entries + i * kIndexEntrySize);
    if (in_run == kWriteRun) {
      if (!write_vectored_at(file, {run, in_run}, run_offset)) return fail(EngineError::kIoFailed);
      run_offset = end;
      in_run = 0;
    }
  }
  if (in_run > 0 && !write_vectored_at(file, {run, in_run}, run_offset)) {
    return fail(EngineError::kIoFailed);
  }
  return {};
}

// Task w writes the shards w, w + n, w + 2n, ...; a failure ends the task,
// the other tasks go on with their stripes.
void write_shard_records(ShardWriteJob* job, uint32_t w, uint32_t n) {
  for (uint64_t s = w; s < job->data_shards; s += n) {
    if (auto written = write_shard(*job, s); !written) {
      record_failure(job->first_error, written.error());
      return;
    }
  }
}

void write_shards(NativeExecutor& executor, ShardWriteJob& job) {
  fan_out(executor, job.data_shards, &job, task_entry<ShardWriteJob, write_shard_records>);
}

// The batch's entries form one run of the index from 4096 + 16 first.
Status write_index_entries(const Fd& meta_file, uint64_t first, const uint8_t* entries,
                           uint64_t count) {
  std::span<const uint8_t> bytes{entries, static_cast<size_t>(count * kIndexEntrySize)};
  if (!write_at(meta_file, bytes, kMetaPageSize + kIndexEntrySize * first)) {
    return fail(EngineError::kIoFailed);
  }
  return {};
}

// The index end 4096 + 16 records must stay a valid signed 64-bit offset.
bool index_end_fits(uint64_t records) {
  uint64_t bytes, end;
  return !__builtin_mul_overflow(records, kIndexEntrySize, &bytes) &&
         !__builtin_add_overflow(bytes, kMetaPageSize, &end) && end < kMaxFileOffset;
}

// Every record's stored bytes must lie inside the staging area.
Status check_staging(const StagedBatch& batch) {
  const uint64_t count = batch.lengths.size();
  if (batch.offsets.size() < count) return fail(EngineError::kBufferTooSmall);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t end;
    if (__builtin_add_overflow(batch.offsets[i], uint64_t{batch.lengths[i].stored_len}, &end)) {
      return fail(EngineError::kStoreFull);
    }
    if (end > batch.staging.size()) return fail(EngineError::kBufferTooSmall);
  }
  return {};
}

}  // namespace

Result<uint64_t> store_commit(NativeStore& store, const StagedBatch& batch) {
  const uint64_t count = batch.lengths.size();
  std::lock_guard<Mutex> hold(store.store_lock);

  const uint64_t first = store.record_count.load(std::memory_order_relaxed);
  uint64_t next;
  if (__builtin_add_overflow(first, count, &next) || !index_end_fits(next)) {
    return fail(EngineError::kStoreFull);
  }
  if (auto staged = check_staging(batch); !staged) return fail(staged.error());

  const uint64_t d = store.data_shards;
  std::array<uint64_t, kMaxDataShards> working{};
  for (uint64_t s = 0; s < d; ++s) working[s] = store.shard_sizes[s].load(std::memory_order_relaxed);

  OwnedArray<uint8_t> entries(store.executor->allocator);
  if (!entries.allocate(count * kIndexEntrySize, 8)) return fail(EngineError::kOutOfMemory);

  ShardWriteJob job;
  job.store = &store;
  job.working_sizes = working.data();
  job.lengths = batch.lengths.data();
  job.count = count;
  job.staging = batch.staging.data();
  job.offsets = batch.offsets.data();
  job.first = first;
  job.data_shards = d;
  job.entries = entries.data();
  write_shards(*store.executor, job);
  if (auto written = job_status(job.first_error); !written) return fail(written.error());

  if (auto indexed = write_index_entries(store.meta_file, first, entries.data(), count);
      !indexed) {
    return fail(indexed.error());
  }

  // Sizes first, then the count: a reader that sees the new count also sees
  // the sizes that cover its records.
  for (uint64_t s = 0; s < d; ++s) store.shard_sizes[s].store(working[s], std::memory_order_release);
  store.record_count.store(next, std::memory_order_release);
  return first;
}

}  // namespace vantrel::engine
