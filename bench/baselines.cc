/*
 * Gathers, decodes, encodes and writes are run here as plain loops: each batch method splits its
 * rows among the threads of a ParallelLoop, and every thread writes only its own rows, lane buffer
 * or shards, so the data needs no locks. Constructors set up descriptors, buffers and zstd
 * contexts once, and later calls reuse them. Codec 0 means plain copies, the others zstd, with
 * codec 2 adding a dictionary. A failed read, write or decode ends the process, so no timing is
 * reported for a broken batch.
 */
#include "baselines.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "cpu_time.h"
#include "engine/coding.h"
#include "engine/executor.h"
#include "engine/format.h"

namespace vantrel::bench {
namespace {

using engine::encode_index_entry;
using engine::get_le32;
using engine::get_le64;
using engine::kIndexEntrySize;
using engine::kMetaPageSize;
using engine::Slice;
using engine::task_slice;

// The part of an index entry that locates a record: its offset in the shard file and its stored
// length. The entry's remaining bytes are read but not decoded.
struct Entry {
  uint64_t offset;
  uint32_t stored_len;
};

void pread_all(int fd, uint8_t* buf, uint64_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, offset);
    // Zero means end of file before `len` bytes arrived. It must be fatal like an error, or the
    // loop would never advance.
    if (n <= 0) {
      std::perror("vantrel_bench: pread");
      std::exit(1);
    }
    buf += n;
    len -= n;
    offset += n;
  }
}

// Writes the buffers back to back from `offset`, IOV_MAX at a time, going on
// after short writes; the iovecs are used up.
void pwritev_all(int fd, iovec* iov, size_t count, uint64_t offset) {
  while (count > 0) {
    // The kernel rejects a call with more than IOV_MAX buffers, hence the cap.
    ssize_t n = ::pwritev(fd, iov, static_cast<int>(std::min<size_t>(count, IOV_MAX)),
                          static_cast<off_t>(offset));
    if (n <= 0) {
      std::perror("vantrel_bench: pwritev");
      std::exit(1);
    }
    offset += static_cast<uint64_t>(n);
    // Drops the buffers written in full and trims the one cut short. With three 64-byte buffers
    // and n = 100, the first goes, left becomes 36, and the second keeps its last 28 bytes.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      if (left < iov->iov_len) {
        iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
        iov->iov_len -= left;
        break;
      }
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    // Empty buffers left at the front are dropped too: a write of nothing but those returns 0,
    // which the check above takes for a failure.
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
  }
}

int create_file(const std::string& path) {
  // O_EXCL turns an existing path into an error, so offsets can start at 0 in an empty file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror(("vantrel_bench: " + path).c_str());
    std::exit(1);
  }
  return fd;
}

// Entries follow the first metadata page in id order: with 4096-byte pages and 16-byte entries, id
// 3 is read at 4096 + 48 = 4144.
Entry read_entry(int meta, uint64_t id) {
  uint8_t raw[kIndexEntrySize];
  pread_all(meta, raw, sizeof raw, kMetaPageSize + kIndexEntrySize * id);
  return {get_le64(raw), get_le32(raw + 8)};
}

}  // namespace

// Threads are numbered from 1 because the caller of run() does the work of thread 0. n must be at
// least 1, and n = 1 starts no thread.
ParallelLoop::ParallelLoop(uint32_t n) : n_(n) {
  for (uint32_t w = 1; w < n; ++w) threads_.emplace_back([this, w] { worker(w); });
}

// Workers look at stop_ only while they wait for a new generation, so this must not overlap a
// run() call.
ParallelLoop::~ParallelLoop() {
  stop_.store(true, std::memory_order_release);
  for (std::thread& t : threads_) t.join();
}

void ParallelLoop::worker(uint32_t w) {
  // Matches the initial generation_, so a thread that gets going only after the first run() has
  // raised it to 1 still does that call's work.
  uint64_t seen = 0;
  for (;;) {
    uint64_t g;
    while ((g = generation_.load(std::memory_order_acquire)) == seen) {
      if (stop_.load(std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
    seen = g;
    run_counted(*fn_, w);
    // Hands this thread's writes to run()'s acquiring load. Once the count is zero run() may
    // return and the function may be gone, so fn_ must not be used past this point.
    remaining_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ParallelLoop::run_counted(const std::function<void(uint32_t)>& fn, uint32_t w) {
  if (!count_busy_) {
    fn(w);
    return;
  }
  const uint64_t start = thread_cpu_ns();
  fn(w);
  // Relaxed is enough for the sum: the decrement of remaining_ that follows makes it visible to a
  // caller reading busy_ns() after run().
  busy_ns_.fetch_add(thread_cpu_ns() - start, std::memory_order_relaxed);
}

// Keeps only a pointer to fn, which is valid because the call returns after every worker has
// finished. Calls must not overlap or nest, as they share these fields.
void ParallelLoop::run(const std::function<void(uint32_t)>& fn, bool count_busy) {
  fn_ = &fn;
  count_busy_ = count_busy;
  remaining_.store(n_ - 1, std::memory_order_relaxed);
  // Starts the workers, so the fields above must be set first. Were remaining_ stored later, a
  // quick worker's decrement could be overwritten and the wait below would never end.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  run_counted(fn, 0);
  while (remaining_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

StoreFds::StoreFds(const StoreFiles& store) {
  meta = ::open((store.path + "/meta.qd").c_str(), O_RDONLY | O_CLOEXEC);
  // Shard s lands at shards[s], which is what lets readers pick a descriptor with id % kShards.
  for (unsigned s = 0; s < kShards; ++s) {
    const std::string name = store.path + "/data_" + std::to_string(s) + ".qd";
    shards.push_back(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  }
}

StoreFds::~StoreFds() {
  ::close(meta);
  for (int fd : shards) ::close(fd);
}

BatchFrames read_frames(const StoreFds& fds, const std::vector<uint64_t>& ids) {
  BatchFrames f;
  for (uint64_t id : ids) {
    Entry e = read_entry(fds.meta, id);
    const uint64_t at = f.bytes.size();
    // Growing may move the buffer, so the read below takes its pointer afterwards and positions
    // are kept as offsets. Stored lengths 40 and 55 give ends of 40 and 95.
    f.bytes.resize(at + e.stored_len);
    pread_all(fds.shards[id % kShards], f.bytes.data() + at, e.stored_len, e.offset);
    f.ends.push_back(f.bytes.size());
  }
  return f;
}

GatherBaselines::GatherBaselines(const StoreFiles& store, uint32_t lanes)
    : store_(store), loop_(lanes), shared_(store), lanes_(lanes) {
  for (Lane& lane : lanes_) {
    lane.fds = std::make_unique<StoreFds>(store);
    // Room for one row more than the even share, each at zstd's worst case: 8 lanes get 256 / 8 +
    // 1 = 33 rows.
    lane.stored.resize((kBatchRecords / lanes + 1) * ZSTD_compressBound(store.size));
    // A decompression context serves one thread at a time, so each lane has its own; the
    // dictionary below is only read and is shared.
    lane.dctx = ZSTD_createDCtx();
  }
  if (store.codec == 2) ddict_ = ZSTD_createDDict(store.dict.data(), store.dict.size());
}

GatherBaselines::~GatherBaselines() {
  for (Lane& lane : lanes_) ZSTD_freeDCtx(lane.dctx);
  ZSTD_freeDDict(ddict_);
}

void GatherBaselines::memcpy_batch(const Pattern& pattern, const std::vector<uint64_t>& ids,
                                   uint8_t* dst) {
  const uint64_t size = store_.size;
  loop_.run([&](uint32_t w) {
    const Slice s = task_slice(ids.size(), w, loop_.size());
    for (uint64_t i = s.begin; i < s.begin + s.count; ++i) {
      std::memcpy(dst + i * size, pattern.record(ids[i], size), size);
    }
  });
}

// Raw records go straight to their rows in dst. Compressed ones are packed into the lane's buffer,
// overwriting the previous call's, and dst is left alone, since decoding is measured by
// zstd_batch.
void GatherBaselines::pread_batch(const std::vector<uint64_t>& ids, uint8_t* dst,
                                  bool shared_fds) {
  const uint64_t size = store_.size;
  const bool compressed = store_.codec != 0;
  loop_.run([&](uint32_t w) {
    const StoreFds& fds = shared_fds ? shared_ : *lanes_[w].fds;
    const Slice s = task_slice(ids.size(), w, loop_.size());
    // Compressed gathers look every length up before they read.
    if (compressed) {
      // The result is dropped; only the cost matters. A compressed record thus takes two index
      // reads and one data read, a raw one takes one of each.
      for (uint64_t i = s.begin; i < s.begin + s.count; ++i) read_entry(fds.meta, ids[i]);
    }
    uint64_t at = 0;
    for (uint64_t i = s.begin; i < s.begin + s.count; ++i) {
      Entry e = read_entry(fds.meta, ids[i]);
      uint8_t* into = compressed ? lanes_[w].stored.data() + at : dst + i * size;
      pread_all(fds.shards[ids[i] % kShards], into, e.stored_len, e.offset);
      at += e.stored_len;
    }
  }, /*count_busy=*/true);
}

void GatherBaselines::zstd_batch(const BatchFrames& frames, uint8_t* dst) {
  const uint64_t size = store_.size;
  loop_.run([&](uint32_t w) {
    const Slice s = task_slice(frames.ends.size(), w, loop_.size());
    ZSTD_DCtx* dctx = lanes_[w].dctx;
    for (uint64_t i = s.begin; i < s.begin + s.count; ++i) {
      const uint64_t begin = i == 0 ? 0 : frames.ends[i - 1];
      const uint8_t* src = frames.bytes.data() + begin;
      const uint64_t len = frames.ends[i] - begin;
      size_t n = ddict_ != nullptr
                     ? ZSTD_decompress_usingDDict(dctx, dst + i * size, size, src, len, ddict_)
                     : ZSTD_decompressDCtx(dctx, dst + i * size, size, src, len);
      // zstd returns errors as huge size_t values, so this one test catches both a failed decode
      // and a frame of the wrong length.
      if (n != size) {
        std::fprintf(stderr, "vantrel_bench: a frame did not decode\n");
        std::exit(1);
      }
    }
  });
}

EncodeBaseline::EncodeBaseline(const StoreFiles& store, uint32_t lanes)
    : store_(store), loop_(lanes), lanes_(lanes) {
  if (store.codec == 2) {
    cdict_ = ZSTD_createCDict(store.dict.data(), store.dict.size(), engine::kZstdLevel);
  }
  for (Lane& lane : lanes_) {
    lane.out.resize((kBatchRecords / lanes + 1) * ZSTD_compressBound(store.size));
    lane.cctx = ZSTD_createCCtx();
    // The reference stays with the context across ZSTD_compress2 calls, so encode_batch never
    // passes the dictionary. It also means cdict_ must outlive the contexts' use, and the
    // destructor frees it last.
    if (cdict_ != nullptr) ZSTD_CCtx_refCDict(lane.cctx, cdict_);
  }
}

EncodeBaseline::~EncodeBaseline() {
  for (Lane& lane : lanes_) ZSTD_freeCCtx(lane.cctx);
  ZSTD_freeCDict(cdict_);
}

void EncodeBaseline::encode_batch(const uint8_t* rows) {
  const uint64_t size = store_.size;
  loop_.run([&](uint32_t w) {
    const Slice s = task_slice(kBatchRecords, w, loop_.size());
    Lane& lane = lanes_[w];
    if (store_.codec == 0) {
      // Rows are contiguous, so a raw slice is a single copy.
      std::memcpy(lane.out.data(), rows + s.begin * size, s.count * size);
      return;
    }
    uint64_t at = 0;
    for (uint64_t i = s.begin; i < s.begin + s.count; ++i) {
      // Frames are packed one after another, and the capacity passed shrinks by what is already
      // used.
      at += ZSTD_compress2(lane.cctx, lane.out.data() + at, lane.out.size() - at, rows + i * size,
                           size);
    }
  });
}

// Threads own whole shards, so more than kShards of them would leave some idle. runs_ is sized
// from loop_, which must therefore stay declared before it.
WriteBaseline::WriteBaseline(std::string dir, uint64_t size, uint32_t lanes)
    : dir_(std::move(dir)),
      size_(size),
      loop_(std::min<uint32_t>(lanes, kShards)),
      shard_ends_(kShards, 0),
      entries_(kBatchRecords * kIndexEntrySize),
      runs_(loop_.size()) {
  // Fails if the directory exists, which keeps the destructor from deleting one that was not made
  // here.
  if (::mkdir(dir_.c_str(), 0777) != 0) {
    std::perror(("vantrel_bench: " + dir_).c_str());
    std::exit(1);
  }
  meta_ = create_file(dir_ + "/meta.qd");
  for (unsigned s = 0; s < kShards; ++s) {
    shards_.push_back(create_file(dir_ + "/data_" + std::to_string(s) + ".qd"));
  }
  // Page 0 as a store's creation leaves it; appends never touch it.
  std::vector<uint8_t> page(kMetaPageSize, 0);
  iovec one{page.data(), page.size()};
  pwritev_all(meta_, &one, 1, 0);
}

WriteBaseline::~WriteBaseline() {
  ::close(meta_);
  for (int fd : shards_) ::close(fd);
  std::filesystem::remove_all(dir_);
}

void WriteBaseline::write_batch(const uint8_t* rows) {
  const uint64_t first = records_;
  loop_.run([&](uint32_t w) {
    std::vector<iovec>& run = runs_[w];
    // One thread handles a given shard, so its shard_ends_ element needs no lock.
    for (uint64_t s = w; s < kShards; s += loop_.size()) {
      run.clear();
      const uint64_t begin = shard_ends_[s];
      uint64_t end = begin;
      // Finds the first row of the batch that belongs to shard s. If first % 16 were 4, shard 1
      // would start at (16 + 1 - 4) % 16 = 13; as first grows by 256, i starts at s.
      for (uint64_t i = (kShards + s - first % kShards) % kShards; i < kBatchRecords;
           i += kShards) {
        run.push_back({const_cast<uint8_t*>(rows + i * size_), size_});
        // The offset is where the row will land in the shard, since the write below starts at
        // `begin` and keeps this order.
        encode_index_entry({end, static_cast<uint32_t>(size_), static_cast<uint32_t>(size_)},
                           entries_.data() + i * kIndexEntrySize);
        end += size_;
      }
      if (run.empty()) continue;
      pwritev_all(shards_[s], run.data(), run.size(), begin);
      shard_ends_[s] = end;
    }
  });
  // After every shard byte, as a commit orders them.
  iovec index{entries_.data(), entries_.size()};
  pwritev_all(meta_, &index, 1, kMetaPageSize + kIndexEntrySize * first);
  records_ = first + kBatchRecords;
}

}  // namespace vantrel::bench
