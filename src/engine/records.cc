// Index lookups and positional reads of stored records, fanned out over the
// executor. Every task finishes its slice; the first failure recorded wins.
#include "engine/records.h"

#include <algorithm>
#include <atomic>

#include "engine/executor.h"
#include "engine/lane_files.h"
#include "engine/owned_array.h"

namespace vantrel::engine {
namespace {

static_assert(kReadBatchMax >= 2, "a record with a header needs two reads in one batch");

// Where the entry of `id` lies in "meta.qd"; ids that cannot have one are
// invalid before anything is read.
Result<uint64_t> entry_position(uint64_t id) {
  if (id >= kRecordCountLimit) return fail(EngineError::kInvalidFormat);
  auto position = index_offset(id);
  if (!position) return fail(EngineError::kInvalidFormat);
  return *position;
}

// The one read of a caller's id: the rest of the gather works from this
// copy. A relaxed atomic load, so that a caller's thread rewriting the array
// meanwhile makes the gather see the old or the new id, never a torn mix.
uint64_t read_id(const uint64_t* ids, uint64_t i) {
  return __atomic_load_n(&ids[i], __ATOMIC_RELAXED);
}

// The entry's own checks, and its extent against the snapshot.
Result<FoundRecord> check_index_entry(const uint8_t* bytes, uint64_t id,
                                      const StoreSnapshot& snapshot) {
  const IndexEntry e = decode_index_entry(bytes);
  if (e.stored_len == 0) return fail(EngineError::kInvalidFormat);
  if (static_cast<int32_t>(e.raw_len - 1) < 0) return fail(EngineError::kInvalidFormat);
  if (snapshot.codec == kCodecRaw && e.stored_len != e.raw_len) {
    return fail(EngineError::kInvalidFormat);
  }
  if (snapshot.data_shards == 0) return fail(EngineError::kInvalidFormat);
  const uint32_t shard = static_cast<uint32_t>(id % snapshot.data_shards);
  uint64_t end;
  if (__builtin_add_overflow(e.offset, uint64_t{e.stored_len}, &end) ||
      end > snapshot.shard_sizes[shard]) {
    return fail(EngineError::kInvalidFormat);
  }
  return FoundRecord{e, shard};
}

// Shared by the tasks of one index phase: inputs and snapshot read-only,
// disjoint output slots, the first error by compare-and-swap.
struct IndexJob {
  NativeStore* store = nullptr;
  const uint64_t* ids = nullptr;
  uint64_t count = 0;
  FoundRecord* found = nullptr;
  StoreSnapshot snapshot{};
  std::atomic<int32_t> first_error{0};
};

// Entries of records [first, first + chunk) read as one batch; failures are
// recorded in id-list order.
void lookup_chunk(IndexJob& job, int meta_file, uint64_t first, uint64_t chunk) {
  ReadRequest requests[kReadBatchMax];
  ReadOutcome outcomes[kReadBatchMax];
  uint8_t bytes[kReadBatchMax][kIndexEntrySize];
  uint64_t ids[kReadBatchMax];
  Status placed[kReadBatchMax];
  size_t issued = 0;
  for (uint64_t k = 0; k < chunk; ++k) {
    ids[k] = read_id(job.ids, first + k);
    auto position = entry_position(ids[k]);
    if (!position) {
      placed[k] = fail(position.error());
      continue;
    }
    placed[k] = {};
    requests[issued++] = {meta_file, bytes[k], kIndexEntrySize, *position};
  }
  read_batch(*job.store->executor, {requests, issued}, {outcomes, issued}, job.store->read_path);
  size_t r = 0;
  for (uint64_t k = 0; k < chunk; ++k) {
    Status status = placed[k];
    if (status) status = outcome_status(outcomes[r++], EngineError::kInvalidFormat);
    if (status) {
      auto record = check_index_entry(bytes[k], ids[k], job.snapshot);
      if (record) {
        job.found[first + k] = *record;
        continue;
      }
      status = fail(record.error());
    }
    record_failure(job.first_error, status.error());
  }
}

void index_task(IndexJob* job, uint32_t w, uint32_t n) {
  const Slice slice = task_slice(job->count, w, n);
  const int meta_file = lane_meta_file(*job->store, w);
  const uint64_t end = slice.begin + slice.count;
  for (uint64_t first = slice.begin; first < end; first += kReadBatchMax) {
    lookup_chunk(*job, meta_file, first, std::min<uint64_t>(kReadBatchMax, end - first));
  }
}

// Shared by the tasks of one read phase; each writes only its records' places.
struct RecordReadJob {
  NativeStore* store = nullptr;
  uint64_t count = 0;
  const FoundRecord* found = nullptr;
  const uint64_t* value_offsets = nullptr;
  uint8_t* destination = nullptr;
  uint64_t header_len = 0;
  uint64_t values_offset = 0;
  std::atomic<int32_t> first_error{0};
};

// Records [first, first + chunk) as one batch: a header read (with headers)
// and a values read each. A record's failure is that of its first failing read.
void read_record_chunk(RecordReadJob& job, uint32_t w, uint64_t first, uint64_t chunk) {
  ReadRequest requests[kReadBatchMax];
  ReadOutcome outcomes[kReadBatchMax];
  const uint64_t header_len = job.header_len;
  size_t issued = 0;
  for (uint64_t i = first; i < first + chunk; ++i) {
    const FoundRecord& r = job.found[i];
    const int shard = lane_shard_file(*job.store, w, r.shard);
    if (header_len > 0) {
      requests[issued++] = {shard, job.destination + i * header_len, header_len, r.entry.offset};
    }
    requests[issued++] = {shard, job.destination + job.values_offset + job.value_offsets[i],
                          r.entry.stored_len - header_len, r.entry.offset + header_len};
  }
  read_batch(*job.store->executor, {requests, issued}, {outcomes, issued}, job.store->read_path);
  const size_t per_record = header_len > 0 ? 2 : 1;
  for (uint64_t k = 0; k < chunk; ++k) {
    for (size_t r = k * per_record; r < (k + 1) * per_record; ++r) {
      if (auto read = outcome_status(outcomes[r], EngineError::kCorruptRecord); !read) {
        record_failure(job.first_error, read.error());
        break;
      }
    }
  }
}

void read_record_slice(RecordReadJob* job, uint32_t w, uint32_t n) {
  const Slice slice = task_slice(job->count, w, n);
  const uint64_t per_chunk = job->header_len > 0 ? kReadBatchMax / 2 : kReadBatchMax;
  const uint64_t end = slice.begin + slice.count;
  for (uint64_t first = slice.begin; first < end; first += per_chunk) {
    read_record_chunk(*job, w, first, std::min(per_chunk, end - first));
  }
}

// Value offsets as running sums of (stored length - header_len); returns the
// total of the value bytes.
Result<uint64_t> place_values(std::span<const FoundRecord> found, uint64_t header_len,
                              uint64_t* value_offsets) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < found.size(); ++i) {
    const uint64_t stored_len = found[i].entry.stored_len;
    if (stored_len <= header_len) return fail(EngineError::kCorruptRecord);
    value_offsets[i] = sum;
    if (__builtin_add_overflow(sum, stored_len - header_len, &sum)) {
      return fail(EngineError::kStoreFull);
    }
  }
  return sum;
}

// The read phase once the records are found: places and lengths are checked
// before any read, then every record is read.
Status read_into_places(NativeStore& store, std::span<const FoundRecord> found,
                        uint64_t* value_offsets, std::span<uint8_t> destination,
                        const ReadPlacement& placement) {
  const uint64_t header_len = placement.header_len;
  const uint64_t header_region = found.size() * header_len;  // checked by the callers
  auto values_total = place_values(found, header_len, value_offsets);
  if (!values_total) return fail(values_total.error());
  uint64_t values_end;
  if (__builtin_add_overflow(placement.values_offset, *values_total, &values_end)) {
    return fail(EngineError::kStoreFull);
  }
  if (header_region > destination.size() || values_end > destination.size() ||
      (header_region > 0 && placement.values_offset < header_region)) {
    return fail(EngineError::kBufferTooSmall);
  }
  if (placement.exact_len != 0) {
    for (const FoundRecord& r : found) {
      if (r.entry.stored_len != placement.exact_len) return fail(EngineError::kCorruptRecord);
    }
  }

  RecordReadJob job;
  job.store = &store;
  job.count = found.size();
  job.found = found.data();
  job.value_offsets = value_offsets;
  job.destination = destination.data();
  job.header_len = header_len;
  job.values_offset = placement.values_offset;
  fan_out(*store.executor, job.count, &job, task_entry<RecordReadJob, read_record_slice>);
  return job_status(job.first_error);
}

}  // namespace

Status outcome_status(ReadOutcome outcome, EngineError on_short) {
  switch (outcome) {
    case ReadOutcome::kDone:
      return {};
    case ReadOutcome::kShort:
      return fail(on_short);
    case ReadOutcome::kFailed:
      break;
  }
  return fail(EngineError::kIoFailed);
}

Status lookup_entries(NativeStore& store, const uint64_t* ids, std::span<FoundRecord> found) {
  if (found.empty()) return {};
  IndexJob job;
  job.store = &store;
  job.ids = ids;
  job.count = found.size();
  job.found = found.data();
  job.snapshot = take_snapshot(store);
  fan_out(*store.executor, job.count, &job, task_entry<IndexJob, index_task>);
  return job_status(job.first_error);
}

Status check_stored_total(std::span<const FoundRecord> found) {
  uint64_t sum = 0;
  for (const FoundRecord& r : found) {
    if (__builtin_add_overflow(sum, uint64_t{r.entry.stored_len}, &sum)) {
      return fail(EngineError::kStoreFull);
    }
  }
  return {};
}

Status read_found_records(NativeStore& store, std::span<const FoundRecord> found,
                          std::span<uint8_t> destination, const ReadPlacement& placement) {
  uint64_t header_region;
  if (__builtin_mul_overflow(uint64_t{found.size()}, placement.header_len, &header_region)) {
    return fail(EngineError::kStoreFull);
  }
  OwnedArray<uint64_t> value_offsets(store.executor->allocator);
  if (!value_offsets.allocate(found.size(), 8)) return fail(EngineError::kOutOfMemory);
  return read_into_places(store, found, value_offsets.data(), destination, placement);
}

Status read_stored_records(NativeStore& store, const uint64_t* ids, uint64_t count,
                           std::span<uint8_t> destination, const ReadPlacement& placement) {
  uint64_t header_region;
  if (__builtin_mul_overflow(count, placement.header_len, &header_region)) {
    return fail(EngineError::kStoreFull);
  }
  if (count >= kGatherRecordsLimit) return fail(EngineError::kOutOfMemory);
  if (count == 0) {
    if (placement.values_offset > destination.size()) return fail(EngineError::kBufferTooSmall);
    return {};
  }
  OwnedArray<FoundRecord> found(store.executor->allocator);
  OwnedArray<uint64_t> value_offsets(store.executor->allocator);
  if (!found.allocate(count, 8) || !value_offsets.allocate(count, 8)) {
    return fail(EngineError::kOutOfMemory);
  }
  if (auto looked_up = lookup_entries(store, ids, found.span()); !looked_up) return looked_up;
  return read_into_places(store, found.span(), value_offsets.data(), destination, placement);
}

}  // namespace vantrel::engine
