// store_commit: parallel shard writes, one index write, publication.
#include "engine/commit.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "engine/executor.h"
#include "engine/format.h"
#include "engine/owned_array.h"
#include "engine/scratch.h"
#include "engine/scratch_growth.h"

namespace vantrel::engine {
namespace {

// Where the shard-write tasks find record i's stored bytes.
enum class SourceKind : uint8_t {
  kStaging,  // a zstd frame at staging + offsets[i]
  kRows,     // the caller's row at rows + i * row_bytes
  kParts,    // the caller's header, then values, of parts[i]
};

// Shared by the shard-write tasks of one commit. Each shard's working size
// and each entry slot have one writer (the task that took the shard), and
// so has each task's part of the copy buffer; the record bytes are only
// read; the shard cursor and the first error change only atomically.
struct ShardWriteJob {
  NativeStore* store = nullptr;
  uint64_t* working_sizes = nullptr;
  const RecordLength* lengths = nullptr;
  uint64_t count = 0;
  SourceKind source = SourceKind::kStaging;
  const uint8_t* staging = nullptr;
  const uint64_t* offsets = nullptr;
  const uint8_t* rows = nullptr;
  uint64_t row_bytes = 0;
  const RaggedAppendPart* parts = nullptr;
  uint64_t first = 0;
  uint64_t data_shards = 0;
  uint8_t* entries = nullptr;  // count encoded IndexEntry values
  // Split evenly among the tasks; task w copies small pieces into part w.
  uint8_t* copies = nullptr;
  uint64_t copy_bytes = 0;
  // The next shard no task has taken yet. Relaxed suffices: it only hands
  // out distinct shards, and the writes reach the caller through the wait.
  std::atomic<uint64_t> next_shard{0};
  std::atomic<int32_t> first_error{0};
};

// Buffers handed to one vectored write at most.
constexpr size_t kWriteRun = 64;
// Caller bytes in pieces shorter than this are copied into the task's part
// of the commit's copy buffer and leave in one piece with their neighbours:
// the kernel copies many small scattered pieces far slower than one run.
// Longer pieces are written from where they lie.
constexpr uint64_t kCopyBelow = 4096;
constexpr uint64_t kCopyBytesPerTask = 256u << 10;
// The pending bytes of one shard, from `offset` on: up to kWriteRun buffers,
// pieces that touch merged into one, small ones copied into `copies` when it
// is not empty.
class WriteRun {
 public:
  WriteRun(const Fd& file, uint64_t offset, std::span<uint8_t> copies)
      : file_(file), offset_(offset), copies_(copies) {}

  Status add(const uint8_t* p, uint64_t n) {
    if (n == 0) return {};
    if (n < kCopyBelow && n <= copies_.size()) {
      if (copies_.size() - fill_ < n) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
      uint8_t* at = copies_.data() + fill_;
      std::memcpy(at, p, n);
      fill_ += n;
      p = at;
    }
    pending_ += n;
    if (count_ > 0) {
      iovec& last = iov_[count_ - 1];
      if (static_cast<const uint8_t*>(last.iov_base) + last.iov_len == p) {
        last.iov_len += n;
        return {};
      }
    }
    iov_[count_++] = {const_cast<uint8_t*>(p), static_cast<size_t>(n)};
    if (count_ == kWriteRun) return flush();
    return {};
  }

  Status flush() {
    if (count_ == 0) return {};
    if (!write_vectored_at(file_, {iov_.data(), count_}, offset_)) {
      return fail(EngineError::kIoFailed);
    }
    offset_ += pending_;
    pending_ = 0;
    count_ = 0;
    fill_ = 0;
    return {};
  }

 private:
  const Fd& file_;
  uint64_t offset_;
  std::span<uint8_t> copies_;
  std::array<iovec, kWriteRun> iov_;
  size_t count_ = 0;
  uint64_t pending_ = 0;
  size_t fill_ = 0;
};

// Record i's stored bytes, in order.
Status add_record(const ShardWriteJob& job, uint64_t i, WriteRun& run) {
  const uint64_t stored = job.lengths[i].stored_len;
  switch (job.source) {
    case SourceKind::kStaging:
      return run.add(job.staging + job.offsets[i], stored);
    case SourceKind::kRows:
      return run.add(job.rows + i * job.row_bytes, stored);
    case SourceKind::kParts: {
      const RaggedAppendPart& part = job.parts[i];
      if (auto added = run.add(part.header_ptr, part.header_size); !added) return added;
      return run.add(part.values_ptr, part.values_size);
    }
  }
  return {};
}

// The batch's records of shard s, in id order, from the shard's committed end.
Status write_shard(ShardWriteJob& job, uint64_t s, std::span<uint8_t> copies) {
  const uint64_t d = job.data_shards;
  WriteRun run(job.store->shard_files[s], job.working_sizes[s], copies);
  for (uint64_t i = (d + s - job.first % d) % d; i < job.count; i += d) {
    const RecordLength& len = job.lengths[i];
    uint64_t off = job.working_sizes[s];
    uint64_t end;
    if (__builtin_add_overflow(off, uint64_t{len.stored_len}, &end) || end > kMaxFileOffset) {
      return fail(EngineError::kStoreFull);
    }
    job.working_sizes[s] = end;
    encode_index_entry({off, len.stored_len, len.raw_len}, job.entries + i * kIndexEntrySize);
    if (auto added = add_record(job, i, run); !added) return added;
  }
  return run.flush();
}

// Each task takes the next shard nobody has taken until none is left, so a
// task whose thread starts late leaves its share to the others; a failure
// ends the task, the other tasks go on with the remaining shards.
void write_shard_records(ShardWriteJob* job, uint32_t w, uint32_t n) {
  const uint64_t part = job->copy_bytes / n;
  const std::span<uint8_t> copies{job->copies + w * part, static_cast<size_t>(part)};
  for (;;) {
    const uint64_t s = job->next_shard.fetch_add(1, std::memory_order_relaxed);
    if (s >= job->data_shards) return;
    if (auto written = write_shard(*job, s, copies); !written) {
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
bool index_end_fits(uint64_t records) { return index_offset(records).has_value(); }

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

// Steps shared by both kinds of batch once the lock is held and the batch's
// own checks have passed: `job` carries the source of the record bytes.
Result<uint64_t> commit_locked(NativeStore& store, std::span<const RecordLength> lengths,
                               uint64_t first, uint64_t next, ShardWriteJob& job) {
  const uint64_t count = lengths.size();
  const uint64_t d = store.data_shards;
  std::array<uint64_t, kMaxDataShards> working{};
  for (uint64_t s = 0; s < d; ++s) working[s] = store.shard_sizes[s].load(std::memory_order_relaxed);

  OwnedArray<uint8_t> entries(store.executor->allocator);
  if (!entries.allocate(count * kIndexEntrySize, 8)) return fail(EngineError::kOutOfMemory);

  // Only caller bytes are copied: frames in staging were just written there.
  // Without a buffer every piece is written from where it lies.
  std::optional<ScratchLease> copies;
  if (job.source != SourceKind::kStaging &&
      (job.source == SourceKind::kParts || job.row_bytes < kCopyBelow)) {
    const uint64_t tasks = std::min<uint64_t>(store.executor->lanes, d);
    const uint64_t bytes = std::min(tasks * kCopyBytesPerTask, kScratchKeepLimit);
    if (auto node = scratch_acquire(*store.executor)) {
      copies.emplace(*store.executor, *node, ScratchLease::Mode::kReturn);
      if (scratch_grow_discarding(copies->node(), bytes)) {
        job.copies = copies->node().buffer;
        job.copy_bytes = bytes;
      }
    }
  }

  job.store = &store;
  job.working_sizes = working.data();
  job.lengths = lengths.data();
  job.count = count;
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

// The ids the batch gets: first, and the count after it.
struct IdRange {
  uint64_t first;
  uint64_t next;
};

Result<IdRange> assign_ids(const NativeStore& store, uint64_t count) {
  const uint64_t first = store.record_count.load(std::memory_order_relaxed);
  uint64_t next;
  if (__builtin_add_overflow(first, count, &next) || !index_end_fits(next)) {
    return fail(EngineError::kStoreFull);
  }
  return IdRange{first, next};
}

}  // namespace

Result<uint64_t> store_commit(NativeStore& store, const StagedBatch& batch) {
  if (auto allowed = store_changes_allowed(store); !allowed) return fail(allowed.error());
  std::lock_guard<Mutex> hold(store.store_lock);
  auto ids = assign_ids(store, batch.lengths.size());
  if (!ids) return fail(ids.error());
  if (auto staged = check_staging(batch); !staged) return fail(staged.error());
  ShardWriteJob job;
  job.source = SourceKind::kStaging;
  job.staging = batch.staging.data();
  job.offsets = batch.offsets.data();
  return commit_locked(store, batch.lengths, ids->first, ids->next, job);
}

Result<uint64_t> store_commit(NativeStore& store, const RawBatch& batch) {
  if (auto allowed = store_changes_allowed(store); !allowed) return fail(allowed.error());
  std::lock_guard<Mutex> hold(store.store_lock);
  auto ids = assign_ids(store, batch.lengths.size());
  if (!ids) return fail(ids.error());
  ShardWriteJob job;
  if (batch.rows != nullptr) {
    job.source = SourceKind::kRows;
    job.rows = batch.rows;
    job.row_bytes = batch.lengths.empty() ? 0 : batch.lengths[0].raw_len;
  } else {
    job.source = SourceKind::kParts;
    job.parts = batch.parts;
  }
  return commit_locked(store, batch.lengths, ids->first, ids->next, job);
}

}  // namespace vantrel::engine
