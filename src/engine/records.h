// Record index lookups and stored-record reads of the gathers. None of them
// takes store_lock, writes a file or decodes anything; each lookup works with
// its own snapshot of the committed shard sizes. Every positional read goes
// through read_batch, up to kReadBatchMax requests at a time per task.
#ifndef VANTREL_ENGINE_RECORDS_H_
#define VANTREL_ENGINE_RECORDS_H_

#include <cstdint>
#include <span>

#include "engine/errors.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "engine/platform/file.h"
#include "engine/read_batch.h"

namespace vantrel::engine {

// The entry of record `id`, read through a descriptor of "meta.qd" and
// checked against the snapshot: readable, lengths in range, and the extent
// inside the committed size of its shard. The record count is not consulted.
Result<IndexEntry> read_index_entry(int meta_file, uint64_t id,
                                    const StoreSnapshot& snapshot);

// The checked entry of every record ids[i] into entries[i], looked up in
// parallel on a snapshot taken now. Every record is attempted; the first
// failure recorded is returned. Committed entries never change, so a gather
// keeps what this read instead of reading it again.
Status lookup_entries(NativeStore& store, const uint64_t* ids, std::span<IndexEntry> entries);

// Raw and stored length of every record ids[i], looked up in parallel.
Status lookup_record_lengths(NativeStore& store, const uint64_t* ids, uint64_t count,
                             std::span<uint64_t> raw_lengths, std::span<uint64_t> stored_lengths);

// Sum of the stored lengths; kStoreFull when it overflows.
Result<uint64_t> stored_total(std::span<const IndexEntry> entries);

// Where the stored bytes of records go: with header_len 0 back to back from
// values_offset; otherwise record i's first header_len bytes go to
// i * header_len and the rest follow each other from values_offset. A
// non-zero exact_len refuses, before any record byte is read, every record
// whose stored length is not exactly exact_len.
struct ReadPlacement {
  uint64_t header_len = 0;
  uint64_t values_offset = 0;
  uint64_t exact_len = 0;
};

// Reads the stored bytes of the records whose entries were looked up
// (entries[i] belongs to ids[i]) into `destination`, in parallel. Lengths
// and places are checked before any read; then every record is attempted.
Status read_looked_up_records(NativeStore& store, const uint64_t* ids,
                              std::span<const IndexEntry> entries,
                              std::span<uint8_t> destination, const ReadPlacement& placement);

// Both phases: lookup_entries, then read_looked_up_records.
Status read_stored_records(NativeStore& store, const uint64_t* ids, uint64_t count,
                           std::span<uint8_t> destination, const ReadPlacement& placement);

// How a batch read ended, as a record's failure: a failed read is an I/O
// failure, a file that ends first is `on_short`.
Status outcome_status(ReadOutcome outcome, EngineError on_short);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_RECORDS_H_
