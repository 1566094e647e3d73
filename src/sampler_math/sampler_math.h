// Exact 128-bit helpers for the batch samplers: products and sums that may
// exceed 64 bits are formed in full before they are reduced.
#ifndef VANTREL_SAMPLER_MATH_SAMPLER_MATH_H_
#define VANTREL_SAMPLER_MATH_SAMPLER_MATH_H_

#include <cstdint>

namespace vantrel::sampler {

using u128 = unsigned __int128;

// High 64 bits of a * b.
inline uint64_t sm_mul_hi(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<u128>(a) * b) >> 64);
}

// Low 64 bits of a * b.
inline uint64_t sm_mul_lo(uint64_t a, uint64_t b) { return a * b; }

// (a * b) mod m from the exact product; m must not be 0.
inline uint64_t sm_mul_mod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>((static_cast<u128>(a) * b) % m);
}

// (a + b) mod m from the exact sum; m must not be 0.
inline uint64_t sm_add_mod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>((static_cast<u128>(a) + b) % m);
}

}  // namespace vantrel::sampler

#endif  // VANTREL_SAMPLER_MATH_SAMPLER_MATH_H_
