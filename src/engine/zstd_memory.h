// zstd's allocations routed through an engine allocator, so that the memory
// of compression and decompression contexts counts against the same rules
// (and test allocators) as every other engine buffer.
#ifndef VANTREL_ENGINE_ZSTD_MEMORY_H_
#define VANTREL_ENGINE_ZSTD_MEMORY_H_

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_customMem
#endif
#include <zstd.h>

#include "engine/platform/allocator.h"

namespace vantrel::engine {

// The custom memory of a context made with ZSTD_create*_advanced. zstd frees
// without telling the length, so each block carries it in a small header.
// `allocator` must outlive every context made with the result.
ZSTD_customMem zstd_memory(const Allocator* allocator);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_ZSTD_MEMORY_H_
