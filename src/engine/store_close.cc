// store_sync, store_close and the accessors.
#include <span>

#include "engine/store.h"
#include "engine/store_files.h"

namespace vantrel::engine {
namespace {

// Unlocks on every exit, which the early returns in sync_store rely on.
class LockGuard {
 public:
  explicit LockGuard(Mutex& m) : m_(m) { m_.lock(); }
  ~LockGuard() { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& m_;
};

// Cuts every shard back to its committed size, then rewrites page 0 from
// memory. Nothing is forced to stable storage.
Status sync_store(NativeStore& store) {
  // Asked before locking, so a refused handle never waits on store_lock; a fork() child may have
  // inherited that lock while it was held.
  if (auto allowed = store_changes_allowed(store); !allowed) return fail(allowed.error());
  LockGuard lock(store.store_lock);
  MetaPage meta;
  meta.record_count = store.record_count.load(std::memory_order_relaxed);
  meta.schema_len = store.schema_len;
  meta.data_shards = store.data_shards;
  meta.codec = store.codec;
  for (unsigned s = 0; s < store.data_shards; ++s) {
    meta.shard_sizes[s] = store.shard_sizes[s].load(std::memory_order_relaxed);
    // With 4096 bytes committed and 5000 in the file, the last 904 go. A failure returns with
    // earlier shards already cut and page 0 not yet written.
    if (!truncate_to(store.shard_files[s], meta.shard_sizes[s])) {
      return fail(EngineError::kIoFailed);
    }
  }
  // A view of the store's own page, not a copy: the fields are encoded into memory first, then the
  // whole page is written at offset 0.
  std::span<uint8_t, kMetaPageSize> page(store.meta_page);
  encode_meta_fields(meta, page);
  if (!write_at(store.meta_file, page, 0)) return fail(EngineError::kIoFailed);
  return {};
}

}  // namespace
}  // namespace vantrel::engine

using namespace vantrel::engine;

extern "C" int32_t store_sync(NativeStore* store) {
  if (store == nullptr) return to_code32(EngineError::kIoFailed);
  auto synced = sync_store(*store);
  return synced ? 0 : to_code32(synced.error());
}

extern "C" void store_close(NativeStore* store) {
  if (store == nullptr) return;
  // Must precede store_free, since it still works on the store.
  store_release(*store);
  store_free(store);
}

extern "C" uint64_t store_length(const NativeStore* store) {
  // Takes no lock; acquire order lets a caller that sees a count published with release order also
  // see the writes before it.
  return store == nullptr ? 0 : store->record_count.load(std::memory_order_acquire);
}

extern "C" uint8_t store_codec(const NativeStore* store) {
  return store == nullptr ? 0 : store->codec;
}

extern "C" uint8_t store_data_shards(const NativeStore* store) {
  return store == nullptr ? 0 : store->data_shards;
}
