// The limits an engine batch is compared with, each run by `lanes` plain
// threads over the same records: memcpy of the bytes, a pread loop with the
// engine's index and record reads, zstd over the same frames, and the encode
// and the writes of an append.
#ifndef VANTREL_BENCH_BASELINES_H_
#define VANTREL_BENCH_BASELINES_H_

#include <sys/uio.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"

namespace vantrel::bench {

// Runs one function on n threads per call (the caller is thread 0), with
// spinning hand-offs so that the loop itself costs next to nothing. Idle
// threads yield in a loop: between the calls of a timed loop they burn CPU,
// so the process CPU time of a timed loop is about n times its wall time.
// With count_busy, run() also adds the CPU time every thread spends inside
// fn to busy_ns(): the CPU of the work itself, without the idle loop.
class ParallelLoop {
 public:
  explicit ParallelLoop(uint32_t n);
  ~ParallelLoop();
  ParallelLoop(const ParallelLoop&) = delete;
  ParallelLoop& operator=(const ParallelLoop&) = delete;
  uint32_t size() const { return n_; }
  void run(const std::function<void(uint32_t)>& fn, bool count_busy = false);
  uint64_t busy_ns() const { return busy_ns_.load(std::memory_order_relaxed); }

 private:
  void run_counted(const std::function<void(uint32_t)>& fn, uint32_t w);
  void worker(uint32_t w);
  uint32_t n_;
  const std::function<void(uint32_t)>* fn_ = nullptr;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint32_t> remaining_{0};
  std::atomic<bool> stop_{false};
  bool count_busy_ = false;
  std::atomic<uint64_t> busy_ns_{0};
  std::vector<std::thread> threads_;
};

// Descriptors of a store's metadata file and shards.
struct StoreFds {
  explicit StoreFds(const StoreFiles& store);
  ~StoreFds();
  StoreFds(const StoreFds&) = delete;
  StoreFds& operator=(const StoreFds&) = delete;
  int meta = -1;
  std::vector<int> shards;
};

// The stored frames of one batch, back to back, read once outside timing.
struct BatchFrames {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> ends;
};
BatchFrames read_frames(const StoreFds& fds, const std::vector<uint64_t>& ids);

// One gather's worth of each limit; dst holds kBatchRecords * size bytes.
class GatherBaselines {
 public:
  GatherBaselines(const StoreFiles& store, uint32_t lanes);
  ~GatherBaselines();
  void memcpy_batch(const Pattern& pattern, const std::vector<uint64_t>& ids, uint8_t* dst);
  // shared_fds: every thread reads through the same descriptors.
  void pread_batch(const std::vector<uint64_t>& ids, uint8_t* dst, bool shared_fds);
  // CPU time all threads spent inside pread_batch's loop body so far.
  uint64_t pread_busy_ns() const { return loop_.busy_ns(); }
  void zstd_batch(const BatchFrames& frames, uint8_t* dst);

 private:
  struct Lane {
    std::unique_ptr<StoreFds> fds;
    std::vector<uint8_t> stored;
    ZSTD_DCtx* dctx = nullptr;
  };
  const StoreFiles& store_;
  ParallelLoop loop_;
  StoreFds shared_;
  std::vector<Lane> lanes_;
  ZSTD_DDict* ddict_ = nullptr;
};

// The encode of an append batch without the store: copies for raw, one
// zstd frame per row for the zstd codecs.
class EncodeBaseline {
 public:
  EncodeBaseline(const StoreFiles& store, uint32_t lanes);
  ~EncodeBaseline();
  void encode_batch(const uint8_t* rows);

 private:
  struct Lane {
    ZSTD_CCtx* cctx = nullptr;
    std::vector<uint8_t> out;
  };
  const StoreFiles& store_;
  ParallelLoop loop_;
  std::vector<Lane> lanes_;
  ZSTD_CDict* cdict_ = nullptr;
};

// The writes of an append batch without the engine, into fresh files laid
// out as a store's: record k of the run at the end of shard k mod kShards,
// each shard's records back to back, then the batch's 16-byte index entries
// in one write at 4096 + 16 k of a metadata file. Thread w of n =
// min(lanes, kShards) writes the shards w, w + n, ...: per shard one
// vectored write straight from the rows, the fewest calls those bytes take.
class WriteBaseline {
 public:
  // Creates the files under `dir`, which must not exist; the destructor
  // removes them.
  WriteBaseline(std::string dir, uint64_t size, uint32_t lanes);
  ~WriteBaseline();
  WriteBaseline(const WriteBaseline&) = delete;
  WriteBaseline& operator=(const WriteBaseline&) = delete;
  // Writes kBatchRecords rows of `size` bytes, back to back from `rows`.
  void write_batch(const uint8_t* rows);

 private:
  std::string dir_;
  uint64_t size_;
  ParallelLoop loop_;
  int meta_ = -1;
  std::vector<int> shards_;
  std::vector<uint64_t> shard_ends_;
  uint64_t records_ = 0;
  std::vector<uint8_t> entries_;
  std::vector<std::vector<iovec>> runs_;  // one per thread
};

}  // namespace vantrel::bench

#endif  // VANTREL_BENCH_BASELINES_H_
