// An array allocated through an executor's allocator and freed on every exit.
#ifndef VANTREL_ENGINE_OWNED_ARRAY_H_
#define VANTREL_ENGINE_OWNED_ARRAY_H_

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "engine/contract.h"
#include "engine/limits.h"
#include "engine/platform/allocator.h"

namespace vantrel::engine {

// Owns `count` uninitialised elements of a trivial type. Not shared between
// threads by itself; tasks write disjoint elements through the raw pointer.
template <class T>
class OwnedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit OwnedArray(Allocator allocator) : allocator_(allocator) {}
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() { reset(); }

  // False when the allocation fails (the array then stays empty); an array
  // larger than any object is refused without asking the allocator.
  bool allocate(uint64_t count, size_t align = alignof(T)) {
    reset();
    if (count == 0) return true;
    if (count > kMaxObjectBytes / sizeof(T)) return false;
    void* p = allocator_.allocate(count * sizeof(T), align);
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    count_ = count;
    align_ = align;
    return true;
  }

  // Hands the elements to a new owner, which frees them with release_owned.
  T* release() {
    count_ = 0;
    return std::exchange(data_, nullptr);
  }

  void reset() {
    if (data_ != nullptr) allocator_.free(data_, count_ * sizeof(T), align_);
    data_ = nullptr;
    count_ = 0;
  }

  T* data() const { return data_; }
  uint64_t size() const { return count_; }
  std::span<T> span() const { return {data_, static_cast<size_t>(count_)}; }
  // Precondition: i < size().
  T& operator[](uint64_t i) const {
    VANTREL_ASSERT(i < count_);
    return data_[i];
  }

 private:
  Allocator allocator_;
  T* data_ = nullptr;
  uint64_t count_ = 0;
  size_t align_ = alignof(T);
};

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_OWNED_ARRAY_H_
