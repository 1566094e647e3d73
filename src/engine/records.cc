// Index lookups and positional reads of stored records, fanned out over the
// executor. Every task finishes its slice; the first failure recorded wins.
#include "engine/records.h"

#include <atomic>

#include "engine/executor.h"
#include "engine/lane_files.h"
#include "engine/owned_array.h"

namespace vantrel::engine {
namespace {

constexpr uint64_t kMaxId = uint64_t{1} << 60;
constexpr uint64_t kMaxFileOffset = uint64_t{1} << 63;
constexpr uint64_t kMaxGatherRecords = uint64_t{1} << 60;

// Reads all of `buf` at `offset`; a file that ends first fails with `on_short`.
Status read_fully(int file, std::span<uint8_t> buf, uint64_t offset, EngineError on_short) {
  auto got = read_at(file, buf, offset);
  if (!got) return fail(EngineError::kIoFailed);
  if (*got < buf.size()) return fail(on_short);
  return {};
}

// Where an index phase puts each record's entry.
struct LengthSink {
  uint64_t* raw_lengths;
  uint64_t* stored_lengths;
  void put(uint64_t i, const IndexEntry& e) const {
    raw_lengths[i] = e.raw_len;
    stored_lengths[i] = e.stored_len;
  }
};
struct EntrySink {
  IndexEntry* entries;
  void put(uint64_t i, const IndexEntry& e) const { entries[i] = e; }
};

// Shared by the tasks of one index phase: inputs and snapshot read-only,
// disjoint output slots, the first error by compare-and-swap.
template <class Sink>
struct IndexJob {
  NativeStore* store = nullptr;
  const uint64_t* ids = nullptr;
  uint64_t count = 0;
  Sink sink{};
  StoreSnapshot snapshot{};
  std::atomic<int32_t> first_error{0};
};

template <class Sink>
void index_task(IndexJob<Sink>* job, uint32_t w, uint32_t n) {
  const Slice slice = task_slice(job->count, w, n);
  const int meta_file = lane_meta_file(*job->store, w);
  for (uint64_t i = slice.begin; i < slice.begin + slice.count; ++i) {
    auto entry = read_index_entry(meta_file, job->ids[i], job->snapshot);
    if (entry) {
      job->sink.put(i, *entry);
    } else {
      record_failure(job->first_error, entry.error());
    }
  }
}

// One lookup of every id, on a snapshot taken now.
template <class Sink>
Status run_index_phase(NativeStore& store, const uint64_t* ids, uint64_t count, Sink sink) {
  IndexJob<Sink> job;
  job.store = &store;
  job.ids = ids;
  job.count = count;
  job.sink = sink;
  job.snapshot = take_snapshot(store);
  fan_out(*store.executor, count, &job, task_entry<IndexJob<Sink>, index_task<Sink>>);
  return job_status(job.first_error);
}

// Shared by the tasks of one read phase; each writes only its records' places.
struct RecordReadJob {
  NativeStore* store = nullptr;
  const uint64_t* ids = nullptr;
  uint64_t count = 0;
  const IndexEntry* entries = nullptr;
  const uint64_t* value_offsets = nullptr;
  uint8_t* destination = nullptr;
  uint64_t header_len = 0;
  uint64_t values_offset = 0;
  uint8_t data_shards = 1;
  std::atomic<int32_t> first_error{0};
};

Status read_record(const RecordReadJob& job, uint32_t w, uint64_t i) {
  const int shard = lane_shard_file(*job.store, w, job.ids[i] % job.data_shards);
  const IndexEntry& e = job.entries[i];
  if (job.header_len > 0) {
    std::span<uint8_t> header{job.destination + i * job.header_len, job.header_len};
    if (auto read = read_fully(shard, header, e.offset, EngineError::kCorruptRecord); !read) {
      return read;
    }
  }
  std::span<uint8_t> values{job.destination + job.values_offset + job.value_offsets[i],
                            e.stored_len - job.header_len};
  return read_fully(shard, values, e.offset + job.header_len, EngineError::kCorruptRecord);
}

void read_record_slice(RecordReadJob* job, uint32_t w, uint32_t n) {
  const Slice slice = task_slice(job->count, w, n);
  for (uint64_t i = slice.begin; i < slice.begin + slice.count; ++i) {
    if (auto read = read_record(*job, w, i); !read) record_failure(job->first_error, read.error());
  }
}

Status spawn_record_reads(NativeExecutor& executor, RecordReadJob& job) {
  fan_out(executor, job.count, &job, task_entry<RecordReadJob, read_record_slice>);
  return job_status(job.first_error);
}

// Value offsets as running sums of (stored length - header_len); returns the
// total of the value bytes.
Result<uint64_t> place_values(std::span<const IndexEntry> entries, uint64_t header_len,
                              uint64_t* value_offsets) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < entries.size(); ++i) {
    if (entries[i].stored_len <= header_len) return fail(EngineError::kCorruptRecord);
    value_offsets[i] = sum;
    if (__builtin_add_overflow(sum, entries[i].stored_len - header_len, &sum)) {
      return fail(EngineError::kStoreFull);
    }
  }
  return sum;
}

}  // namespace

Result<IndexEntry> read_index_entry(int meta_file, uint64_t id,
                                    const StoreSnapshot& snapshot) {
  if (id >= kMaxId) return fail(EngineError::kInvalidFormat);
  uint64_t position;
  if (__builtin_add_overflow(kMetaPageSize, id * kIndexEntrySize, &position) ||
      position >= kMaxFileOffset) {
    return fail(EngineError::kInvalidFormat);
  }
  uint8_t bytes[kIndexEntrySize];
  if (auto read = read_fully(meta_file, bytes, position, EngineError::kInvalidFormat); !read) {
    return fail(read.error());
  }
  const IndexEntry e = decode_index_entry(bytes);
  if (e.stored_len == 0) return fail(EngineError::kInvalidFormat);
  if (static_cast<int32_t>(e.raw_len - 1) < 0) return fail(EngineError::kInvalidFormat);
  if (snapshot.codec == kCodecRaw && e.stored_len != e.raw_len) {
    return fail(EngineError::kInvalidFormat);
  }
  uint64_t end;
  if (snapshot.data_shards == 0 || __builtin_add_overflow(e.offset, uint64_t{e.stored_len}, &end) ||
      end > snapshot.shard_sizes[id % snapshot.data_shards]) {
    return fail(EngineError::kInvalidFormat);
  }
  return e;
}

Status lookup_record_lengths(NativeStore& store, const uint64_t* ids, uint64_t count,
                             std::span<uint64_t> raw_lengths, std::span<uint64_t> stored_lengths) {
  if (raw_lengths.size() < count || stored_lengths.size() < count) {
    return fail(EngineError::kBufferTooSmall);
  }
  if (count == 0) return {};
  return run_index_phase(store, ids, count, LengthSink{raw_lengths.data(), stored_lengths.data()});
}

Status read_stored_records(NativeStore& store, const uint64_t* ids, uint64_t count,
                           std::span<uint8_t> destination, const ReadPlacement& placement) {
  const uint64_t header_len = placement.header_len;
  uint64_t header_region;
  if (__builtin_mul_overflow(count, header_len, &header_region)) {
    return fail(EngineError::kStoreFull);
  }
  if (count >= kMaxGatherRecords) return fail(EngineError::kOutOfMemory);
  if (count == 0) {
    if (placement.values_offset > destination.size()) return fail(EngineError::kBufferTooSmall);
    return {};
  }

  OwnedArray<IndexEntry> entries(store.executor->allocator);
  OwnedArray<uint64_t> value_offsets(store.executor->allocator);
  if (!entries.allocate(count, 8) || !value_offsets.allocate(count, 8)) {
    return fail(EngineError::kOutOfMemory);
  }
  if (auto found = run_index_phase(store, ids, count, EntrySink{entries.data()}); !found) {
    return found;
  }

  auto values_total = place_values(entries.span(), header_len, value_offsets.data());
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
    for (const IndexEntry& e : entries.span()) {
      if (e.stored_len != placement.exact_len) return fail(EngineError::kCorruptRecord);
    }
  }

  RecordReadJob job;
  job.store = &store;
  job.ids = ids;
  job.count = count;
  job.entries = entries.data();
  job.value_offsets = value_offsets.data();
  job.destination = destination.data();
  job.header_len = header_len;
  job.values_offset = placement.values_offset;
  job.data_shards = store.data_shards;
  return spawn_record_reads(*store.executor, job);
}

}  // namespace vantrel::engine
