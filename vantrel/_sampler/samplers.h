// The batch index samplers: each batch is a pure function of (length,
// batch_size, seed, step). The fill routines run without the interpreter and
// write only the first entries that the matching *_count reports.
#ifndef VANTREL_SAMPLER_SAMPLERS_H_
#define VANTREL_SAMPLER_SAMPLERS_H_

#include <cstdint>

namespace vantrel::sampler {

inline constexpr uint64_t MIX_A = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t MIX_B = 0xD1B54A32D192ED03ull;
inline constexpr uint64_t MIX_C = 0xBF58476D1CE4E5B9ull;
inline constexpr uint64_t MIX_D = 0x94D049BB133111EBull;

uint64_t mix(uint64_t seed, uint64_t value, uint64_t round_idx);
uint64_t uniform_index(uint64_t counter_seed, uint64_t position, uint64_t length,
                       uint64_t threshold);
uint32_t half_bits(uint64_t n);
uint64_t feistel(uint64_t seed, uint32_t h, uint64_t x);
uint64_t permute(uint64_t seed, uint64_t n, uint32_t h, uint64_t x);

// How many entries a fill writes (0 when its divisor is 0).
uint64_t sequential_count(uint64_t length, uint64_t batch_size);
uint64_t iid_count(uint64_t length, uint64_t batch_size);
uint64_t cyclic_count(uint64_t length, uint64_t batch_size, uint64_t step);

// Each writes the batch into indices[0 .. count). The divisor (length for
// sequential and iid, batch_size for cyclic) must not be 0.
void sequential_batch(uint64_t length, uint64_t batch_size, uint64_t step, uint64_t* indices);
void iid_batch(uint64_t length, uint64_t batch_size, uint64_t seed, uint64_t step,
               uint64_t* indices);
void cyclic_batch(uint64_t length, uint64_t batch_size, uint64_t seed, uint64_t step,
                  uint64_t* indices);

}  // namespace vantrel::sampler

#endif  // VANTREL_SAMPLER_SAMPLERS_H_
