// Making and ending NativeStore objects: allocation through the executor,
// the guard that undoes a half-made store, and the release of what a store holds.
#ifndef VANTREL_ENGINE_STORE_FILES_H_
#define VANTREL_ENGINE_STORE_FILES_H_

#include <cerrno>
#include <string_view>
#include <utility>

#include "engine/errors.h"
#include "engine/native_store.h"

namespace vantrel::engine {

// Frees the dictionaries and closes every file of the store, the tasks' own
// descriptors included. Precondition: no other call on the store is running.
void store_release(NativeStore& store);
// Frees the store through its executor's allocator, then gives up its hold on
// the executor (which may end a deferred destruction). Precondition:
// store_release has run.
void store_free(NativeStore* store);

// A store being made: allocated (holding its executor) on construction; on
// every exit that does not take it, released and freed.
class StoreGuard {
 public:
  explicit StoreGuard(NativeExecutor& executor);
  ~StoreGuard();
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;

  explicit operator bool() const { return store_ != nullptr; }
  NativeStore& operator*() const { return *store_; }
  NativeStore* operator->() const { return store_; }
  NativeStore* take() { return std::exchange(store_, nullptr); }

 private:
  NativeStore* store_;
};

// A byte string of the native interface; a null pointer stands for no bytes.
inline std::string_view bytes_view(const uint8_t* p, size_t n) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), n);
}

// errno of a failed file step: the kind that a missing file or directory
// maps to at this step, everything else an I/O failure.
inline EngineError file_error(int err, EngineError if_missing = EngineError::kIoFailed) {
  return err == ENOENT ? if_missing : EngineError::kIoFailed;
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_STORE_FILES_H_
