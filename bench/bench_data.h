// The benchmark's data: a resident pattern that every record is cut from,
// the stores built from it (kept between runs), random id batches, and the
// warming of store files before they are timed.
#ifndef VANTREL_BENCH_BENCH_DATA_H_
#define VANTREL_BENCH_BENCH_DATA_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::bench {

inline constexpr uint64_t kBatchRecords = 256;
inline constexpr uint8_t kShards = 16;

// Partly compressible bytes (about 3:1 under zstd level 3). Record k of size
// s is the s bytes at (k * s) mod kPatternPeriod.
class Pattern {
 public:
  static constexpr uint64_t kPatternPeriod = uint64_t{64} << 20;
  Pattern();
  const uint8_t* record(uint64_t id, uint64_t size) const {
    return bytes_.data() + (id * size) % kPatternPeriod;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// One store of `records` records of `size` bytes under codec `codec`.
struct StoreFiles {
  std::string path;
  uint8_t codec;
  uint64_t size;
  uint64_t records;
  std::vector<uint8_t> dict;  // the dictionary of a zstd_dict store
};

// Builds the store unless a complete one of the same shape is there.
// Prints what it does; exits the process on failure.
StoreFiles ensure_store(const std::string& root, uint8_t codec, uint64_t size,
                        uint64_t store_bytes, const Pattern& pattern);

// Reads every file of the store once, so that timed reads hit the page cache.
void warm_store(const StoreFiles& store);

// `batches` batches of kBatchRecords ids drawn uniformly from [0, records).
std::vector<std::vector<uint64_t>> random_batches(uint64_t records, int batches, uint64_t seed);

const char* codec_name(uint8_t codec);

}  // namespace vantrel::bench

#endif  // VANTREL_BENCH_BENCH_DATA_H_
