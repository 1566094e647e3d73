#include "engine/zstd_memory.h"

#include <cstdint>
#include <cstring>

namespace vantrel::engine {
namespace {

// Room for the block's length ahead of the bytes zstd gets; it keeps them
// aligned as malloc's would be.
constexpr size_t kHeader = 16;

const Allocator& allocator_of(void* opaque) { return *static_cast<const Allocator*>(opaque); }

void* zstd_allocate(void* opaque, size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* block = static_cast<uint8_t*>(allocator_of(opaque).allocate(size + kHeader, kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kHeader;
}

void zstd_free(void* opaque, void* address) {
  if (address == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(address) - kHeader;
  size_t size;
  std::memcpy(&size, block, sizeof size);
  allocator_of(opaque).free(block, size + kHeader, kHeader);
}

}  // namespace

ZSTD_customMem zstd_memory(const Allocator* allocator) {
  return ZSTD_customMem{zstd_allocate, zstd_free, const_cast<Allocator*>(allocator)};
}

}  // namespace vantrel::engine
