// Compressed gathers in one fan-out: once every record is found, each task
// reads its slice's frames into scratch of its own and decodes them into
// their places. A task's pooled scratch stays within what the pool keeps;
// larger frames are decoded in pieces, and a record split into header and
// values that is too large for that scratch is decoded into a buffer of its
// own size first.
#ifndef VANTREL_ENGINE_COMPRESSED_GATHER_H_
#define VANTREL_ENGINE_COMPRESSED_GATHER_H_

#include <cstdint>
#include <span>

#include "engine/decode.h"
#include "engine/errors.h"
#include "engine/native_store.h"
#include "engine/records.h"

namespace vantrel::engine {

// Record i's first header_len raw bytes at headers + i * header_len, the
// rest at values + ends[i-1].
struct RaggedSplitTarget {
  uint8_t* headers;
  uint8_t* values;
  const uint64_t* ends;
  uint64_t count;
  uint64_t header_len;
};

// Record i of the target is found[i]. Every record is attempted; the first
// failure recorded wins (kIoFailed, kCorruptRecord or kOutOfMemory).
Status gather_frames(NativeStore& store, std::span<const FoundRecord> found,
                     const DenseDecodeTarget& target);
Status gather_frames(NativeStore& store, std::span<const FoundRecord> found,
                     const RaggedValuesTarget& target);
Status gather_frames(NativeStore& store, std::span<const FoundRecord> found,
                     const RaggedSplitTarget& target);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_COMPRESSED_GATHER_H_
