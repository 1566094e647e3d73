// Streaming decompression fed piece by piece. A single output place is
// handed to zstd as a stable buffer, so zstd decodes straight into it and
// keeps no window of its own; a record split into two places goes through
// zstd's own buffer. The window limit is raised to the format's maximum,
// because a one-call decode has none.
#include "engine/frame_stream.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

namespace vantrel::engine {
namespace {

// Calls in a row that move no byte after which the frame counts as stuck: a
// frame that decodes to more than its places hold, or ends early, ends so.
constexpr int kMaxIdleCalls = 16;

// Fills the places in order through one zstd context.
class PlacesDecoder {
 public:
  PlacesDecoder(ZSTD_DCtx* dctx, std::span<const std::span<uint8_t>> places)
      : dctx_(dctx), places_(places), out_{places[0].data(), places[0].size(), 0} {}

  Status step(ZSTD_inBuffer& in) {
    while (out_.pos == out_.size && place_ + 1 < places_.size()) {
      ++place_;
      out_ = {places_[place_].data(), places_[place_].size(), 0};
    }
    const size_t in_before = in.pos, out_before = out_.pos;
    hint_ = ZSTD_decompressStream(dctx_, &out_, &in);
    if (ZSTD_isError(hint_)) return fail(EngineError::kCorruptRecord);
    idle_ = in.pos == in_before && out_.pos == out_before ? idle_ + 1 : 0;
    if (idle_ >= kMaxIdleCalls) return fail(EngineError::kCorruptRecord);
    return {};
  }

  // zstd has more to decode or flush for the current frame.
  bool pending() const { return hint_ != 0; }
  bool filled() const { return place_ + 1 == places_.size() && out_.pos == out_.size; }

 private:
  ZSTD_DCtx* dctx_;
  std::span<const std::span<uint8_t>> places_;
  ZSTD_outBuffer out_;
  size_t place_ = 0;
  size_t hint_ = 1;  // nothing decoded yet
  int idle_ = 0;
};

Status prepare(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict, bool one_place) {
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX))) {
    return fail(EngineError::kCorruptRecord);
  }
  // A library without stable buffers decodes through its own buffer instead.
  if (one_place) ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1);
  if (ddict != nullptr && ZSTD_isError(ZSTD_DCtx_refDDict(dctx, ddict))) {
    return fail(EngineError::kCorruptRecord);
  }
  return {};
}

Status decode_pieces(ZSTD_DCtx* dctx, std::span<const std::span<uint8_t>> places,
                     PieceSource source) {
  PlacesDecoder decoder(dctx, places);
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

Status decode_frame_in_pieces(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict,
                              std::span<const std::span<uint8_t>> places, PieceSource source) {
  if (places.empty() || places.size() > 2) return fail(EngineError::kCorruptRecord);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  Status done = prepare(dctx, ddict, places.size() == 1);
  if (done) done = decode_pieces(dctx, places, source);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  return done;
}

}  // namespace vantrel::engine
