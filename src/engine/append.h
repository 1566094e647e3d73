// The encode stage of an append: every record of a batch becomes its stored
// bytes in a staging buffer (a copy for raw, one zstd frame otherwise) and a
// RecordLength, in parallel and without any store lock.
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

// Encodes dense records into staging. Fewer lengths or offsets than records
// is kBufferTooSmall; an empty source is success.
Status encode_records(NativeStore& store, const DenseSource& source, const StagingArea& staging);

// Encodes `count` ragged records (header bytes, then value bytes) into staging.
Status encode_ragged_records(NativeStore& store, const RaggedAppendPart* parts, uint64_t count,
                             const StagingArea& staging);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_APPEND_H_
