// The parallel decodes of compressed gathers: the stored bytes of count
// records, back to back in a scratch buffer, become each record's raw bytes
// in its slot of a layout. zstd gets exactly the slot as its capacity, so no
// decode writes outside its record's slot.
#ifndef VANTREL_ENGINE_DECODE_H_
#define VANTREL_ENGINE_DECODE_H_

#include <cstdint>

#include "engine/errors.h"
#include "engine/native_store.h"

namespace vantrel::engine {

// Record i in [i * record_bytes, (i + 1) * record_bytes) of dst.
struct DenseDecodeTarget {
  uint8_t* dst;
  uint64_t dst_len;
  uint64_t record_bytes;
};

// Record i in [ends[i-1], ends[i]) of the values region dst.
struct RaggedValuesTarget {
  uint8_t* dst;
  uint64_t dst_len;
  const uint64_t* ends;
  uint64_t count;
};

// Record i whole (header, then values) at i * header_len + ends[i-1] of dst.
struct RaggedRecordsTarget {
  uint8_t* dst;
  uint64_t dst_len;
  const uint64_t* ends;
  uint64_t count;
  uint64_t header_len;
};

// Each returns success, kCorruptRecord or kOutOfMemory. stored_ends[i] is the
// end of record i's stored bytes in `stored`. decode_dense needs count >= 1.
Status decode_dense(NativeStore& store, const uint8_t* stored, uint64_t stored_total,
                    const uint64_t* stored_ends, uint64_t count, const DenseDecodeTarget& target);
Status decode_ragged_values(NativeStore& store, const uint8_t* stored, uint64_t stored_total,
                            const uint64_t* stored_ends, uint64_t count,
                            const RaggedValuesTarget& target);
Status decode_ragged_records(NativeStore& store, const uint8_t* stored, uint64_t stored_total,
                             const uint64_t* stored_ends, uint64_t count,
                             const RaggedRecordsTarget& target);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_DECODE_H_
