// The process-wide allocator: small blocks come from the C library's
// thread-caching heap, large ones are anonymous mappings that mremap can grow
// or shrink in place. Which kind a block is follows from its length, so a
// block never changes kind in place.
#include "engine/platform/allocator.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace vantrel::engine {
namespace {

// Blocks of at least this many bytes are mappings of their own.
constexpr size_t kMapThreshold = size_t{1} << 20;
constexpr size_t kPageSize = 4096;
constexpr size_t kHeapAlign = alignof(std::max_align_t);

bool is_mapped(size_t len) { return len >= kMapThreshold; }

size_t page_round(size_t len) { return (len + kPageSize - 1) & ~(kPageSize - 1); }

void* map_block(size_t len, size_t align) {
  if (align > kPageSize || len > SIZE_MAX - kPageSize) return nullptr;
  void* p = mmap(nullptr, page_round(len), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* heap_block(size_t len, size_t align) {
  if (len == 0) len = 1;
  if (align <= kHeapAlign) return std::malloc(len);
  void* p = nullptr;
  return posix_memalign(&p, align, len) == 0 ? p : nullptr;
}

void* process_allocate(void*, size_t len, size_t align) {
  return is_mapped(len) ? map_block(len, align) : heap_block(len, align);
}

bool process_resize(void*, void* ptr, size_t old_len, size_t new_len, size_t) {
  if (is_mapped(old_len) != is_mapped(new_len)) return false;
  if (!is_mapped(new_len)) {
    // A heap block stays where it is when the new length fits what it already has.
    return new_len <= malloc_usable_size(ptr);
  }
  if (new_len > SIZE_MAX - kPageSize) return false;
  size_t old_pages = page_round(old_len), new_pages = page_round(new_len);
  if (old_pages == new_pages) return true;
  return mremap(ptr, old_pages, new_pages, 0) != MAP_FAILED;
}

void process_free(void*, void* ptr, size_t len, size_t) {
  if (is_mapped(len)) {
    munmap(ptr, page_round(len));
  } else {
    std::free(ptr);
  }
}

constexpr AllocatorOps kProcessOps = {process_allocate, process_resize, process_free};

}  // namespace

Allocator process_allocator() { return Allocator{nullptr, &kProcessOps}; }

}  // namespace vantrel::engine
