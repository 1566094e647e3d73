// Temporary arrays from the process heap, freed on every exit.
#ifndef VANTREL_STORE_HEAP_ARRAY_H_
#define VANTREL_STORE_HEAP_ARRAY_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vantrel::store {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

// `count` elements (at least one byte is asked for), or null when the heap
// cannot provide them or the size does not fit in 64 bits.
template <class T>
HeapArray<T> make_heap_array(uint64_t count) {
  uint64_t bytes;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) return nullptr;
  return HeapArray<T>(static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

}  // namespace vantrel::store

#endif  // VANTREL_STORE_HEAP_ARRAY_H_
