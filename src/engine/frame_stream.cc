// Streaming decompression fed piece by piece into one stable output: zstd
// decodes straight into it and keeps its window there, so it reserves no
// window of its own whatever a frame header declares, and accepts every
// window that a one-call decode accepts.
#include "engine/frame_stream.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

namespace vantrel::engine {
namespace {

// Calls in a row that move no byte after which the frame counts as stuck: a
// frame that ends early ends so.
constexpr int kMaxIdleCalls = 16;

EngineError failure_of(size_t zstd_result) {
  return ZSTD_getErrorCode(zstd_result) == ZSTD_error_memory_allocation
             ? EngineError::kOutOfMemory
             : EngineError::kCorruptRecord;
}

// Fills `out` through one zstd context.
class OutputDecoder {
 public:
  OutputDecoder(ZSTD_DCtx* dctx, std::span<uint8_t> out)
      : dctx_(dctx), out_{out.data(), out.size(), 0} {}

  Status step(ZSTD_inBuffer& in) {
    const size_t in_before = in.pos, out_before = out_.pos;
    hint_ = ZSTD_decompressStream(dctx_, &out_, &in);
    if (ZSTD_isError(hint_)) return fail(failure_of(hint_));
    idle_ = in.pos == in_before && out_.pos == out_before ? idle_ + 1 : 0;
    if (idle_ >= kMaxIdleCalls) return fail(EngineError::kCorruptRecord);
    return {};
  }

  // zstd has more to decode or flush for the current frame.
  bool pending() const { return hint_ != 0; }
  bool filled() const { return out_.pos == out_.size; }

 private:
  ZSTD_DCtx* dctx_;
  ZSTD_outBuffer out_;  // never changed but by zstd: the buffer is stable
  size_t hint_ = 1;     // nothing decoded yet
  int idle_ = 0;
};

// zstd decodes into the stable output and keeps its window there, so the
// largest window a one-call decode accepts is accepted here too. A library
// that cannot keep the output stable would buffer a window as large as a
// frame header declares: the frame is refused instead.
Status prepare(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict) {
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX))) {
    return fail(EngineError::kCorruptRecord);
  }
  if (ddict != nullptr && ZSTD_isError(ZSTD_DCtx_refDDict(dctx, ddict))) {
    return fail(EngineError::kCorruptRecord);
  }
  return {};
}

Status decode_pieces(ZSTD_DCtx* dctx, std::span<uint8_t> out, PieceSource source) {
  OutputDecoder decoder(dctx, out);
  for (;;) {
    auto piece = source.next(source.ctx);
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    ZSTD_inBuffer in{piece->data(), piece->size(), 0};
    while (in.pos < in.size) {
      if (auto stepped = decoder.step(in); !stepped) return stepped;
    }
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (decoder.pending()) {
    if (auto stepped = decoder.step(none); !stepped) return stepped;
  }
  return decoder.filled() ? Status{} : fail(EngineError::kCorruptRecord);
}

}  // namespace

Status decode_frame_in_pieces(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict, std::span<uint8_t> out,
                              PieceSource source) {
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  Status done = prepare(dctx, ddict);
  if (done) done = decode_pieces(dctx, out, source);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  return done;
}

}  // namespace vantrel::engine
