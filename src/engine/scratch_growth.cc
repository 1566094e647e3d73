/*
 * Gets a node enough room by the cheapest route that works: keep the buffer, stretch it in place,
 * or swap it.
 */
#include "engine/scratch_growth.h"

namespace vantrel::engine {

Status scratch_grow_discarding(ScratchNode& node, uint64_t size) {
  if (node.capacity >= size) return {};
  if (node.buffer != nullptr && node.allocator.resize(node.buffer, node.capacity, size, 1)) {
    node.capacity = size;
    return {};
  }
  // Allocated before the old block is freed, so both briefly coexist.
  auto* fresh = static_cast<uint8_t*>(node.allocator.allocate(size, 1));
  if (fresh == nullptr) return fail(EngineError::kOutOfMemory);
  if (node.buffer != nullptr) node.allocator.free(node.buffer, node.capacity, 1);
  node.buffer = fresh;
  node.capacity = size;
  return {};
}

}  // namespace vantrel::engine
