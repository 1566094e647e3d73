/*
 * Turns failure kinds into negative codes through two tables of equal values and back through an
 * inverse one. A kind that record_failure stores in a job's slot comes out of job_status unchanged
 * only while the tables agree.
 */
#include "engine/errors.h"

#include <array>

namespace vantrel::engine {
namespace {

// Kind k sits at k - 1: kStoreFull is 2 and gives -5, and kInverse[-5 + 13] gives 2 again.
constexpr std::array<int32_t, 11> kForward32 = {-4, -5, -7, -8, -2, -1, -6, -9, -11, -12, -13};
constexpr std::array<int64_t, 11> kForward64 = {-4, -5, -7, -8, -2, -1, -6, -9, -11, -12, -13};

// Indexed by code + 13 for the codes -13..0; -10 and -3 never reach it.
constexpr std::array<uint16_t, 14> kInverse = {11, 10, 9, 0, 8, 4, 3, 7, 2, 1, 0, 5, 6, 0};

}  // namespace

int32_t to_code32(EngineError e) {
  auto k = static_cast<unsigned>(e);
  return (k >= 1 && k <= 11) ? kForward32[k - 1] : -2;
}

int64_t to_code64(EngineError e) {
  auto k = static_cast<unsigned>(e);
  return (k >= 1 && k <= 11) ? kForward64[k - 1] : -2;
}

EngineError from_code(int32_t code) {
  VANTREL_ASSERT(code >= -13 && code <= 0);
  if (code < -13 || code > 0) return EngineError::kIoFailed;
  return static_cast<EngineError>(kInverse[code + 13]);
}

void record_failure(std::atomic<int32_t>& first_error, EngineError e) {
  VANTREL_ASSERT(e != EngineError::kNone);
  int32_t expected = 0;
  // The strong form matters because there is no retry: a spurious failure would lose the error.
  first_error.compare_exchange_strong(expected, to_code32(e), std::memory_order_acq_rel,
                                      std::memory_order_relaxed);
}

}  // namespace vantrel::engine
