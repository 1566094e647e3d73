// Allocation, release and freeing of NativeStore objects.
#include "engine/store_files.h"

#include "engine/contract.h"
#include "engine/lane_files.h"

namespace vantrel::engine {
namespace {

void close_store_files(NativeStore& store) {
  close_lane_files(store);
  for (Fd& f : store.shard_files) f.reset();
  // Releases the lock once no process holds this open file any more: the
  // close in a child of fork() leaves the parent's lock in place.
  store.meta_file.reset();
  store.directory.reset();
}

}  // namespace

void store_release(NativeStore& store) {
  ZSTD_freeCDict(store.cdict);
  ZSTD_freeDDict(store.ddict);
  store.cdict = nullptr;
  store.ddict = nullptr;
  close_store_files(store);
}

void store_free(NativeStore* store) {
  if (store == nullptr) return;
  VANTREL_ASSERT(!store->meta_file.valid() && store->cdict == nullptr && store->ddict == nullptr);
  NativeExecutor* executor = store->executor;
  executor->allocator.destroy(store);
  // Last: this may destroy the executor whose allocator freed the store.
  executor_release_store(executor);
}

StoreGuard::StoreGuard(NativeExecutor& executor)
    : store_(executor.allocator.make<NativeStore>()) {
  if (store_ == nullptr) return;
  store_->executor = &executor;
  store_->made_in_generation = fork_generation();
  executor_retain_store(executor);
}

StoreGuard::~StoreGuard() {
  if (store_ == nullptr) return;
  store_release(*store_);
  store_free(store_);
}

}  // namespace vantrel::engine
