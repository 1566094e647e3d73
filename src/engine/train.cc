// train_dictionary: zstd's default dictionary training, on the calling thread.
#include <zdict.h>

#include "engine/errors.h"
#include "engine/limits.h"
#include "engine/store.h"

namespace vantrel::engine {
namespace {

// The cast of sizes in train_dictionary reads the same memory as size_t, which works only while
// both types have one width.
static_assert(sizeof(size_t) == sizeof(uint64_t), "sample sizes are handed to zstd as size_t");

// The samples must be described consistently before zstd sees them.
bool samples_consistent(const uint8_t* samples, size_t samples_len, const uint64_t* sizes,
                        size_t count, const uint8_t* dict_out, size_t capacity) {
  // Tested before the loop, so an excessive count is refused without touching sizes.
  if (count >= kTrainingSamplesLimit || sizes == nullptr) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    // A wrapped sum could match by accident: sizes of 2^64 - 1 and 11 would add up to 10.
    if (__builtin_add_overflow(sum, sizes[i], &sum)) return false;
  }
  if (sum != samples_len || (samples == nullptr && samples_len > 0)) return false;
  return count != 0 && capacity >= kMinDictCapacity && dict_out != nullptr;
}

}  // namespace
}  // namespace vantrel::engine

// Returns the dictionary's length and leaves code_out alone on success; each failure gives -1 and
// the same code, whether the checks or zstd refused.
extern "C" int64_t train_dictionary(const uint8_t* samples, size_t samples_len,
                                    const uint64_t* sizes, size_t count, uint8_t* dict_out,
                                    size_t capacity, int32_t* code_out) {
  using namespace vantrel::engine;
  size_t made = 0;
  if (samples_consistent(samples, samples_len, sizes, count, dict_out, capacity)) {
    // The result is either a length or an error code in the same size_t, so ZDICT_isError must
    // look at it before it is used.
    made = ZDICT_trainFromBuffer(dict_out, capacity, samples,
                                 reinterpret_cast<const size_t*>(sizes),
                                 static_cast<unsigned>(count));
    if (!ZDICT_isError(made)) return static_cast<int64_t>(made);
  }
  if (code_out != nullptr) *code_out = to_code32(EngineError::kDictTrainingFailed);
  return -1;
}
