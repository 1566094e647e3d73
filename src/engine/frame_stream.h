// Decoding one zstd frame whose stored bytes arrive in pieces, for frames too
// large to read whole into a task's scratch. The result is that of decoding
// the whole frame in one call into the same place: the place must be filled
// exactly, and any frame that one call would decode is decoded.
#ifndef VANTREL_ENGINE_FRAME_STREAM_H_
#define VANTREL_ENGINE_FRAME_STREAM_H_

#include <zstd.h>

#include <cstdint>
#include <span>

#include "engine/errors.h"

namespace vantrel::engine {

// Hands out the frame's stored bytes in order: the next piece, empty once
// every byte was handed out, or the failure that stops the decode.
struct PieceSource {
  Result<std::span<const uint8_t>> (*next)(void* ctx);
  void* ctx;
};

// Decodes the frame into `out`. kCorruptRecord when the frame is damaged or
// decodes to more or fewer bytes than `out` holds, kOutOfMemory when zstd
// cannot have the little memory it needs; a failure of the source is
// returned as it is. The context is left reset to its defaults.
Status decode_frame_in_pieces(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict, std::span<uint8_t> out,
                              PieceSource source);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_FRAME_STREAM_H_
