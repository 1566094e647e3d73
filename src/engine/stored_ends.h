// Stored lengths turned into the cumulative ends that gathers read records by.
#ifndef VANTREL_ENGINE_STORED_ENDS_H_
#define VANTREL_ENGINE_STORED_ENDS_H_

#include <cstdint>
#include <span>

#include "engine/errors.h"

namespace vantrel::engine {

// Running sum in place; returns the total, kStoreFull on overflow.
inline Result<uint64_t> to_stored_ends(std::span<uint64_t> lengths) {
  uint64_t sum = 0;
  for (uint64_t& v : lengths) {
    if (__builtin_add_overflow(sum, v, &sum)) return fail(EngineError::kStoreFull);
    v = sum;
  }
  return sum;
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_STORED_ENDS_H_
