// Decoding one compressed record whose frame lies whole in memory into its
// slot. zstd gets exactly the slot as its capacity, so no decode writes
// outside its record's slot.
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

// The dictionary a store's frames are decoded with: none for plain zstd, and
// none when the handle holds none.
inline const ZSTD_DDict* frame_dictionary(const NativeStore& store) {
  return store.codec == kCodecZstdDict ? store.ddict : nullptr;
}

// Decodes one whole frame, in one call, into `slot` with the node's
// decompression context; it must fill the slot exactly (kCorruptRecord
// otherwise, kOutOfMemory when the node has no context and none can be made).
Status decode_frame(ScratchNode& node, const NativeStore& store, std::span<uint8_t> slot,
                    std::span<const uint8_t> frame);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_DECODE_H_
