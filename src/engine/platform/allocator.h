// The allocator interface through which the engine allocates every object and
// buffer: a context and a table of three operations, each taking the byte
// length and the alignment (a power of two).
#ifndef VANTREL_ENGINE_PLATFORM_ALLOCATOR_H_
#define VANTREL_ENGINE_PLATFORM_ALLOCATOR_H_

#include <cstddef>
#include <new>
#include <utility>

namespace vantrel::engine {

struct AllocatorOps {
  // Returns null on failure.
  void* (*allocate)(void* ctx, size_t len, size_t align);
  // Grows or shrinks in place; false when the block cannot stay where it is.
  bool (*resize)(void* ctx, void* ptr, size_t old_len, size_t new_len, size_t align);
  void (*free)(void* ctx, void* ptr, size_t len, size_t align);
};

struct Allocator {
  void* ctx = nullptr;
  const AllocatorOps* ops = nullptr;

  void* allocate(size_t len, size_t align) const { return ops->allocate(ctx, len, align); }
  bool resize(void* p, size_t old_len, size_t new_len, size_t align) const {
    return ops->resize(ctx, p, old_len, new_len, align);
  }
  void free(void* p, size_t len, size_t align) const {
    if (p != nullptr) ops->free(ctx, p, len, align);
  }

  // Typed helpers for engine records: construct in place, destroy and free.
  template <class T, class... Args>
  T* make(Args&&... args) const {
    void* p = allocate(sizeof(T), alignof(T));
    return p == nullptr ? nullptr : new (p) T(std::forward<Args>(args)...);
  }
  template <class T>
  void destroy(T* p) const {
    if (p == nullptr) return;
    p->~T();
    free(p, sizeof(T), alignof(T));
  }
};

// The process-wide general-purpose allocator.
Allocator process_allocator();

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_ALLOCATOR_H_
