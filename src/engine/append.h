// The encode stage of an append, without any store lock: under the zstd
// codecs every record of a batch becomes one frame in a staging buffer and a
// RecordLength, in parallel; raw records are stored as they are, so they only
// get their RecordLength and the commit writes them from the caller's memory.
#ifndef VANTREL_ENGINE_APPEND_H_
#define VANTREL_ENGINE_APPEND_H_

#include <cstdint>
#include <span>

#include "engine/errors.h"
#include "engine/native_store.h"
#include "engine/store.h"

namespace vantrel::engine {

// Per record: bytes before encoding and bytes in staging and in its shard.
struct RecordLength {
  uint32_t raw_len;
  uint32_t stored_len;
};

// Records of one size, back to back from src; count = total / record_bytes.
struct DenseSource {
  const uint8_t* src;
  uint64_t total;
  uint64_t record_bytes;
};

// Where the encoders put a batch: one length and one staging offset per
// record, and the staging area (its length is the capacity K).
struct StagingArea {
  std::span<RecordLength> lengths;
  std::span<uint64_t> offsets;
  std::span<uint8_t> buffer;
};

// Compresses dense records into staging; the store's codec is a zstd one.
// Fewer lengths or offsets than records is kBufferTooSmall; an empty source
// is success.
Status encode_records(NativeStore& store, const DenseSource& source, const StagingArea& staging);

// Compresses `count` ragged records (header bytes, then value bytes) into
// staging; the store's codec is a zstd one.
Status encode_ragged_records(NativeStore& store, const RaggedAppendPart* parts, uint64_t count,
                             const StagingArea& staging);

// The lengths of `count` raw ragged records: each must be 1 to 2^31 bytes
// (kRecordTooLarge), and together no more than decoded_total
// (kBufferTooSmall; kStoreFull when their sum overflows).
Status raw_part_lengths(const RaggedAppendPart* parts, uint64_t count, uint64_t decoded_total,
                        std::span<RecordLength> lengths);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_APPEND_H_
