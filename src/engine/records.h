// Record index lookups and stored-record reads of the gathers. None of them
// takes store_lock, writes a file or decodes anything; each call works with
// its own snapshot of the committed shard sizes.
#ifndef VANTREL_ENGINE_RECORDS_H_
#define VANTREL_ENGINE_RECORDS_H_

#include <cstdint>
#include <span>

#include "engine/errors.h"
#include "engine/format.h"
#include "engine/native_store.h"
#include "engine/platform/file.h"

namespace vantrel::engine {

// The entry of record `id`, read through a descriptor of "meta.qd" and
// checked against the snapshot: readable, lengths in range, and the extent
// inside the committed size of its shard. The record count is not consulted.
Result<IndexEntry> read_index_entry(int meta_file, uint64_t id,
                                    const StoreSnapshot& snapshot);

// Raw and stored length of every record ids[i], looked up in parallel.
// Every record is attempted; the first failure recorded is returned.
Status lookup_record_lengths(NativeStore& store, const uint64_t* ids, uint64_t count,
                             std::span<uint64_t> raw_lengths, std::span<uint64_t> stored_lengths);

// Where read_stored_records puts the records: with header_len 0 the stored
// bytes of the records lie back to back from values_offset; otherwise record
// i's first header_len bytes go to i * header_len and the rest follow each
// other from values_offset. A non-zero exact_len refuses, before any record
// byte is read, every record whose stored length is not exactly exact_len.
struct ReadPlacement {
  uint64_t header_len = 0;
  uint64_t values_offset = 0;
  uint64_t exact_len = 0;
};

// Reads the stored bytes of every record ids[i] into `destination`, in
// parallel. Checks of ids, lengths and places come before any read; in the
// read phase every record is attempted.
Status read_stored_records(NativeStore& store, const uint64_t* ids, uint64_t count,
                           std::span<uint8_t> destination, const ReadPlacement& placement);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_RECORDS_H_
