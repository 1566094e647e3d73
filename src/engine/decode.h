// Decoding compressed records into their slots: one frame at a time
// (decode_frame, which the gathers' tasks use), and the parallel decodes of
// the stored bytes of count records held back to back in memory. zstd gets
// exactly the slot as its capacity, so no decode writes outside its
// record's slot.
#ifndef VANTREL_ENGINE_DECODE_H_
#define VANTREL_ENGINE_DECODE_H_

#include <zstd.h>

#include <cstdint>
#include <span>

#include "engine/errors.h"
#include "engine/native_store.h"
#include "engine/scratch.h"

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

// e(i - 1): the end of the previous record's values, 0 for the first.
inline uint64_t previous_end(const uint64_t* ends, uint64_t i) { return i == 0 ? 0 : ends[i - 1]; }

// Record i's slot: where its raw bytes go and exactly how many there are.
inline std::span<uint8_t> slot_of(const DenseDecodeTarget& t, uint64_t i) {
  return {t.dst + i * t.record_bytes, static_cast<size_t>(t.record_bytes)};
}
inline std::span<uint8_t> slot_of(const RaggedValuesTarget& t, uint64_t i) {
  const uint64_t begin = previous_end(t.ends, i);
  return {t.dst + begin, static_cast<size_t>(t.ends[i] - begin)};
}
inline std::span<uint8_t> slot_of(const RaggedRecordsTarget& t, uint64_t i) {
  const uint64_t begin = previous_end(t.ends, i);
  return {t.dst + i * t.header_len + begin, static_cast<size_t>(t.header_len + t.ends[i] - begin)};
}

// The dictionary a store's frames are decoded with: none for plain zstd, and
// none when the handle holds none.
inline const ZSTD_DDict* frame_dictionary(const NativeStore& store) {
  return store.codec == kCodecZstdDict ? store.ddict : nullptr;
}

// The node's decompression context, made on first use (kOutOfMemory when it
// cannot be; a later record tries again).
Result<ZSTD_DCtx*> node_dctx(ScratchNode& node);

// Decodes one whole frame, in one call, into `slot`; it must fill the slot
// exactly (kCorruptRecord otherwise). zstd writes nothing beyond the slot.
Status decode_frame(ScratchNode& node, const NativeStore& store, std::span<uint8_t> slot,
                    std::span<const uint8_t> frame);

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
