/*
 * Turns one in-memory zstd frame into a record's raw bytes, using the node's context and the
 * store's dictionary if it has one.
 */
#include "engine/decode.h"

#include <zstd.h>

namespace vantrel::engine {

Status decode_frame(ScratchNode& node, const NativeStore& store, std::span<uint8_t> slot,
                    std::span<const uint8_t> frame) {
  auto dctx = node_dctx(node);
  if (!dctx) return fail(dctx.error());
  const ZSTD_DDict* ddict = frame_dictionary(store);
  // A one-call decode buffers nothing: the slot itself is the window.
  const size_t got =
      ddict != nullptr
          ? ZSTD_decompress_usingDDict(*dctx, slot.data(), slot.size(), frame.data(), frame.size(),
                                       ddict)
          : ZSTD_decompressDCtx(*dctx, slot.data(), slot.size(), frame.data(), frame.size());
  // zstd reports overflow as an error but not a short result: 90 bytes decoded for a 100-byte slot
  // fail only the size comparison.
  if (ZSTD_isError(got) || got != slot.size()) return fail(EngineError::kCorruptRecord);
  return {};
}

}  // namespace vantrel::engine
