/*
 * Produces the benchmark's bytes and ids from a seeded generator, and builds, reuses and warms the
 * stores cut from them. ensure_store trusts a store on disk only if its marker file matches;
 * otherwise it trains a dictionary where the codec needs one and has build_store write everything
 * again. The pattern comes out the same in every run, so kept stores still agree with it. The
 * marker holds just record and shard counts: after a change to the pattern, kept stores must be
 * deleted by hand.
 */
#include "bench_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/store.h"

namespace vantrel::bench {
namespace {

// Advances the caller's state and returns a mixed copy of it, so equal starting states give equal
// sequences. The unsigned arithmetic wraps by design.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vantrel_bench: %s\n", what.c_str());
  std::exit(1);
}

// A file that cannot be opened yields an empty vector, not an error.
std::vector<uint8_t> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string marker_text(uint64_t records) {
  return "records " + std::to_string(records) + " shards " + std::to_string(kShards) + "\n";
}

// A dictionary trained on records of this size, as build_dict would.
std::vector<uint8_t> train_for(uint64_t size, const Pattern& pattern) {
  // Caps the training input: 2000 whole records of 256 KiB would take 500 MiB, while 2048 bytes of
  // each come to about 4 MB.
  const uint64_t sample_len = std::min<uint64_t>(size, 2048);
  std::vector<uint8_t> samples;
  std::vector<uint64_t> sizes;
  for (uint64_t i = 0; i < 2000; ++i) {
    // The stride spreads the samples over the pattern: 64-byte samples lie 506,816 bytes apart.
    // Ids beyond the store's record count are fine, because record() wraps.
    const uint8_t* r = pattern.record(i * 7919, size);
    samples.insert(samples.end(), r, r + sample_len);
    sizes.push_back(sample_len);
  }
  std::vector<uint8_t> dict(64 << 10);
  int32_t code = -1;
  int64_t n = train_dictionary(samples.data(), samples.size(), sizes.data(), sizes.size(),
                               dict.data(), dict.size(), &code);
  if (n < 0) die("dictionary training failed with " + std::to_string(code));
  // The buffer was sized to the 64 KiB limit; n is the length actually produced.
  dict.resize(n);
  return dict;
}

void build_store(const StoreFiles& s, const Pattern& pattern) {
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "building %s (%llu records of %llu bytes)...", s.path.c_str(),
               static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.size));
  std::fflush(stderr);
  std::filesystem::remove_all(s.path);
  NativeExecutor* executor = executor_create(8, nullptr);
  if (executor == nullptr) die("executor_create failed");
  const std::string schema = "bench";
  int32_t code = -2;
  NativeStore* store = store_create(executor, reinterpret_cast<const uint8_t*>(s.path.data()),
                                    s.path.size(), s.codec, kShards, s.dict.data(), s.dict.size(),
                                    reinterpret_cast<const uint8_t*>(schema.data()), schema.size(),
                                    &code);
  if (store == nullptr) die("store_create failed with " + std::to_string(code));
  // Batches of 32 MiB start at multiples of 32 MiB of the pattern, so their
  // rows lie back to back in it.
  const uint64_t batch = std::max<uint64_t>(1, (uint64_t{32} << 20) / s.size);
  for (uint64_t first = 0; first < s.records; first += batch) {
    const uint64_t count = std::min(batch, s.records - first);
    int64_t got = store_dense_append(store, pattern.record(first, s.size), s.size, count);
    // An append returns the index of its first row, so this also catches rows that landed
    // elsewhere than expected.
    if (got != static_cast<int64_t>(first)) die("append failed with " + std::to_string(got));
  }
  if (store_sync(store) != 0) die("store_sync failed");
  store_close(store);
  executor_destroy(executor);
  // Written last, after the sync and close: a build that stops early leaves no marker, and the
  // next run starts over.
  std::ofstream(s.path + "/bench-ready") << marker_text(s.records);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, " %.1f s\n", took.count());
}

}  // namespace

// The extra 256 KiB past the period lets a record of up to that size start just before the wrap
// and still be read in one piece.
Pattern::Pattern() : bytes_(kPatternPeriod + (uint64_t{256} << 10)) {
  // Chunks of 32 bytes: a third repeat an earlier chunk, the rest are drawn
  // from 16 symbols.
  static const char kSymbols[] = "etaoinshrdlucmfw";
  uint64_t state = 42;
  for (uint64_t at = 0; at < bytes_.size(); at += 32) {
    const uint64_t n = std::min<uint64_t>(32, bytes_.size() - at);
    uint64_t r = splitmix(state);
    // The farthest copy reaches back 32 * 127 = 4064 bytes, so from 4096 on the source always lies
    // inside the buffer. It is also at least one chunk back, so source and target never overlap.
    if (at >= 4096 && r % 3 == 0) {
      const uint64_t from = at - 32 * (1 + (r >> 8) % 127);
      std::copy_n(bytes_.begin() + from, n, bytes_.begin() + at);
      continue;
    }
    for (uint64_t i = 0; i < n; ++i) {
      // Each symbol uses 4 bits, so a 64-bit draw lasts 16 symbols and a full chunk takes two,
      // besides the one that chose between copy and fresh symbols.
      if (i % 16 == 0) r = splitmix(state);
      bytes_[at + i] = kSymbols[(r >> (4 * (i % 16))) & 15];
    }
  }
}

StoreFiles ensure_store(const std::string& root, uint8_t codec, uint64_t size,
                        uint64_t store_bytes, const Pattern& pattern) {
  StoreFiles s;
  s.path = root + "/" + codec_name(codec) + "-" + std::to_string(size);
  s.codec = codec;
  s.size = size;
  // Rounds up, so 100 bytes of 64-byte records make 2 records. size must not be zero.
  s.records = (store_bytes + size - 1) / size;
  std::ifstream marker(s.path + "/bench-ready");
  std::stringstream seen;
  seen << marker.rdbuf();
  // A missing marker reads as empty text, which never matches, so an absent store and an
  // unfinished one are both rebuilt.
  if (seen.str() != marker_text(s.records)) {
    std::filesystem::create_directories(root);
    if (codec == 2) s.dict = train_for(size, pattern);
    build_store(s, pattern);
  } else if (codec == 2) {
    // The frames on disk need the very dictionary they were written with, so it is loaded from the
    // store.
    s.dict = read_whole(s.path + "/dict.qd");
  }
  return s;
}

void warm_store(const StoreFiles& store) {
  std::vector<uint8_t> chunk(8 << 20);
  for (const auto& entry : std::filesystem::directory_iterator(store.path)) {
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    // Entries that cannot be opened are skipped, since warming only affects speed.
    if (fd < 0) continue;
    for (off_t at = 0;; at += chunk.size()) {
      ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
      if (n <= 0) break;
    }
    ::close(fd);
  }
}

std::vector<std::vector<uint64_t>> random_batches(uint64_t records, int batches, uint64_t seed) {
  std::vector<std::vector<uint64_t>> out(batches);
  uint64_t state = seed;
  for (auto& b : out) {
    // Ids may repeat within a batch, and records must be above zero for the modulo.
    for (uint64_t i = 0; i < kBatchRecords; ++i) b.push_back(splitmix(state) % records);
  }
  return out;
}

// The name is part of a store's directory, so renaming a codec makes ensure_store build its stores
// anew.
const char* codec_name(uint8_t codec) {
  static const char* kNames[] = {"raw", "zstd", "zstd_dict"};
  return codec < 3 ? kNames[codec] : "?";
}

}  // namespace vantrel::bench
