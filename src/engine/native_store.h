// The engine's store object behind a store handle.
//
// Thread contract: every field but shard_sizes, record_count and meta_page
// stays as made until store_close. shard_sizes and record_count change only
// under store_lock in a commit, sizes first, then the count, each stored with
// release. Commits and store_sync read them under the lock (relaxed, the lock
// orders them); store_length and the appends read the count, and the gathers'
// snapshots the sizes, without the lock with acquire, so whoever sees a new
// value also sees what the commit wrote before it. Each size is read whole.
// meta_page changes only under store_lock in store_sync. lane_fds are set
// once each, under the lane files' lock, by the first task that reads
// through them, and read without it (see lane_files.h).
#ifndef VANTREL_ENGINE_NATIVE_STORE_H_
#define VANTREL_ENGINE_NATIVE_STORE_H_

#include <zstd.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/errors.h"
#include "engine/executor.h"
#include "engine/format.h"
#include "engine/platform/file.h"
#include "engine/platform/fork_guard.h"
#include "engine/platform/mutex.h"
#include "engine/read_batch.h"
#include "engine/store.h"

namespace vantrel::engine {
inline constexpr unsigned kLaneFileSlots = 32;
}  // namespace vantrel::engine

struct NativeStore {
  NativeExecutor* executor = nullptr;
  std::array<std::atomic<uint64_t>, vantrel::engine::kMaxDataShards> shard_sizes{};
  std::atomic<uint64_t> record_count{0};
  vantrel::engine::Fd directory;
  vantrel::engine::Fd meta_file;
  std::array<vantrel::engine::Fd, vantrel::engine::kMaxDataShards> shard_files;
  vantrel::engine::Mutex store_lock;
  uint16_t schema_len = 0;
  alignas(8) uint8_t meta_page[vantrel::engine::kMetaPageSize] = {};
  uint8_t data_shards = 0;
  uint8_t codec = 0;
  ZSTD_CDict* cdict = nullptr;
  ZSTD_DDict* ddict = nullptr;
  // How the gathers read this store's files (read_batch.h), set with its files.
  vantrel::engine::ReadPath read_path = vantrel::engine::ReadPath::kPlain;
  // The batch tasks' own descriptors, each held as descriptor + 1 so that a
  // zeroed slot is one not opened yet.
  std::array<std::atomic<int>, vantrel::engine::kLaneFileSlots> lane_fds{};
  // Made by store_create: the only kind that appends and syncs.
  bool writable = false;
  // fork_generation() of the process that made the handle.
  uint64_t made_in_generation = 0;
};

namespace vantrel::engine {

// The view one lookup or read phase of a gather works with.
struct StoreSnapshot {
  std::array<uint64_t, kMaxDataShards> shard_sizes;
  uint8_t data_shards;
  uint8_t codec;
};

// Appends and syncs pass this check before they take store_lock or write
// anything. Through a handle inherited across fork() they are refused: a
// writable one as busy (its lock is held by the parent), a read-only one
// with the I/O failure its read-only files would give anyway.
inline Status store_changes_allowed(const NativeStore& store) {
  if (store.made_in_generation == fork_generation()) return {};
  return fail(store.writable ? EngineError::kStoreBusy : EngineError::kIoFailed);
}

inline StoreSnapshot take_snapshot(const NativeStore& store) {
  StoreSnapshot s;
  for (unsigned i = 0; i < kMaxDataShards; ++i) {
    s.shard_sizes[i] = store.shard_sizes[i].load(std::memory_order_acquire);
  }
  s.data_shards = store.data_shards;
  s.codec = store.codec;
  return s;
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_NATIVE_STORE_H_
