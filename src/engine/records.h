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
#include "engine/read_batch.h"

namespace vantrel::engine {

// A record as its lookup found it: the checked index entry, and the shard
// that holds it. Everything after the lookup works from these, so a gather
// reads each id of the caller's array exactly once, however the caller's
// threads treat that array meanwhile.
struct FoundRecord {
  IndexEntry entry;
  uint32_t shard;
};

// Looks up every record ids[i] into found[i], in parallel on a snapshot taken
// now: the entry must be readable, its lengths in range and its extent
// inside the committed size of its shard (the record count is not
// consulted). Every record is attempted; the first failure recorded is
// returned. Committed entries never change, so a gather keeps what this
// found instead of reading the index again.
Status lookup_entries(NativeStore& store, const uint64_t* ids, std::span<FoundRecord> found);

// kStoreFull when the stored lengths together overflow 64 bits.
Status check_stored_total(std::span<const FoundRecord> found);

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

// Reads the stored bytes of the found records into `destination`, in
// parallel. Lengths and places are checked before any read; then every
// record is attempted.
Status read_found_records(NativeStore& store, std::span<const FoundRecord> found,
                          std::span<uint8_t> destination, const ReadPlacement& placement);

// Both phases: lookup_entries, then read_found_records.
Status read_stored_records(NativeStore& store, const uint64_t* ids, uint64_t count,
                           std::span<uint8_t> destination, const ReadPlacement& placement);

// How a batch read ended, as a record's failure: a failed read is an I/O
// failure, a file that ends first is `on_short`.
Status outcome_status(ReadOutcome outcome, EngineError on_short);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_RECORDS_H_
