/*
 * Computes the dataset indices of one training batch from length, batch size, seed and step alone.
 * No state is kept, so any step can be produced by itself and in any order. Sequential batches
 * wrap around the length, iid batches hash each absolute position and reduce it to a uniform
 * index, and cyclic batches send positions through a permutation keyed by the cycle. Each count
 * function gives the number of entries its batch function writes, so callers size the array with
 * it first. Sequential and iid batches need a nonzero length, cyclic ones a nonzero batch size.
 */
#include "samplers.h"

#include <bit>

#include "sampler_math/sampler_math.h"

namespace vantrel::sampler {
namespace {

struct CyclicPosition {
  uint64_t cycle;
  uint64_t cursor;
  uint64_t count;
};

// Where step falls in its cycle of disjoint batches over the usable prefix.
CyclicPosition cyclic_position(uint64_t length, uint64_t batch_size, uint64_t step) {
  // With length 10 and batch size 4, 8 positions are usable in 2 steps, so step 5 is cycle 2,
  // cursor 4, count 4. A length of 3 gives one short batch of 3 per cycle.
  uint64_t usable_len = length < batch_size ? length : length - length % batch_size;
  uint64_t steps_per_cycle = batch_size > usable_len ? 1 : usable_len / batch_size;
  uint64_t cursor = (step % steps_per_cycle) * batch_size;
  uint64_t left = usable_len - cursor;
  return {step / steps_per_cycle, cursor, left < batch_size ? left : batch_size};
}

}  // namespace

uint64_t mix(uint64_t seed, uint64_t value, uint64_t round_idx) {
  uint64_t z = seed ^ (value * MIX_A) ^ (round_idx * MIX_B);
  z ^= z >> 30;
  z *= MIX_C;
  z ^= z >> 27;
  z *= MIX_D;
  z ^= z >> 31;
  return z;
}

// Lemire's multiply-and-reject reduction; the tie low == threshold is accepted.
uint64_t uniform_index(uint64_t counter_seed, uint64_t position, uint64_t length,
                       uint64_t threshold) {
  for (uint64_t attempt = 0;; ++attempt) {
    uint64_t value = mix(counter_seed, position, attempt);
    // The high half of value * length is the index. Rejecting low halves under the threshold
    // removes the bias towards some indices.
    if (sm_mul_lo(value, length) >= threshold) return sm_mul_hi(value, length);
  }
}

uint32_t half_bits(uint64_t n) {
  // For n = 10, n - 1 = 9 needs 4 bits, so h is 2 and the network covers 16 values; n = 17 needs 5
  // bits and rounds up to h = 3, or 64 values.
  uint64_t v = n - 1;
  uint32_t b = static_cast<uint32_t>(std::bit_width(v));
  return (b + 1) / 2;
}

// Balanced four-round Feistel network on 2h bits.
uint64_t feistel(uint64_t seed, uint32_t h, uint64_t x) {
  uint64_t mask = (uint64_t{1} << h) - 1;
  uint64_t left = x >> h;
  uint64_t right = x & mask;
  for (uint64_t round = 0; round < 4; ++round) {
    uint64_t f = mix(seed, right, round) & mask;
    // Each round can be undone whatever mix returns, because `right` is carried over unchanged;
    // that makes the whole network a bijection.
    uint64_t next_right = left ^ f;
    left = right;
    right = next_right;
  }
  return (left << h) | right;
}

// Cycle walking keeps the Feistel bijection inside [0, n).
uint64_t permute(uint64_t seed, uint64_t n, uint32_t h, uint64_t x) {
  // `x` must be below n: the walk follows a cycle that contains x, so it is certain to come back
  // into range.
  uint64_t y = feistel(seed, h, x);
  while (y >= n) y = feistel(seed, h, y);
  return y;
}

uint64_t sequential_count(uint64_t length, uint64_t batch_size) {
  return length == 0 ? 0 : batch_size;
}

uint64_t iid_count(uint64_t length, uint64_t batch_size) { return length == 0 ? 0 : batch_size; }

uint64_t cyclic_count(uint64_t length, uint64_t batch_size, uint64_t step) {
  // The test comes first because cyclic_position takes a remainder by batch_size.
  return batch_size == 0 ? 0 : cyclic_position(length, batch_size, step).count;
}

void sequential_batch(uint64_t length, uint64_t batch_size, uint64_t step, uint64_t* indices) {
  uint64_t remainder = sm_mul_mod(step, batch_size, length);
  for (uint64_t i = 0; i < batch_size; ++i) indices[i] = sm_add_mod(remainder, i, length);
}

void iid_batch(uint64_t length, uint64_t batch_size, uint64_t seed, uint64_t step,
               uint64_t* indices) {
  // Wrapping subtraction makes this 2^64 mod length: 6 for length 10, and 0 for a power of two,
  // where nothing is rejected.
  uint64_t threshold = (0 - length) % length;
  uint64_t position_high = sm_mul_hi(step, batch_size);
  uint64_t position_low = sm_mul_lo(step, batch_size);
  uint64_t counter_seed = mix(seed, position_high, 0);
  for (uint64_t i = 0; i < batch_size; ++i) {
    indices[i] = uniform_index(counter_seed, position_low, length, threshold);
    // The position is a 128-bit product. When its low half wraps, the high half advances and the
    // seed is derived again, so positions 2^64 apart use different seeds.
    if (++position_low == 0) {
      ++position_high;
      counter_seed = mix(seed, position_high, 0);
    }
  }
}

void cyclic_batch(uint64_t length, uint64_t batch_size, uint64_t seed, uint64_t step,
                  uint64_t* indices) {
  CyclicPosition pos = cyclic_position(length, batch_size, step);
  if (pos.count == 0) return;
  uint32_t h = half_bits(length);
  uint64_t key = mix(seed, pos.cycle, 0);
  for (uint64_t i = 0; i < pos.count; ++i) {
    // A single item needs no permutation, and half_bits(1) would give a network of zero bits.
    indices[i] = length < 2 ? 0 : permute(key, length, h, pos.cursor + i);
  }
}

}  // namespace vantrel::sampler
