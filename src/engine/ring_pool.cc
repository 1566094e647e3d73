#include "engine/ring_pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "engine/node_pool.h"
#include "engine/platform/descriptor_budget.h"
#include "engine/read_batch.h"

namespace vantrel::engine {
namespace {

// Each ring keeps one descriptor and a few pages of the kernel's memory.
// Together they stay within a sixteenth of the descriptor limit and never
// above 64 in the process; beyond that readers take the plain path.
constinit DescriptorBudget g_rings(16, 64);

void destroy_node(NativeExecutor& executor, RingNode* node) {
  if (node->owner == ::getpid()) {
    ring_destroy(executor.allocator, node->ring);
  } else {
    ring_forget(executor.allocator, node->ring);
  }
  executor.allocator.destroy(node);
  g_rings.release();
}

NodeList<RingNode> rings_of(NativeExecutor& executor) {
  return {executor.ring_head, executor.ring_count};
}

RingNode* pop(NativeExecutor& executor) { return pool_pop(executor, rings_of(executor)); }

}  // namespace

RingLease::~RingLease() {
  if (node_ == nullptr) return;
  if (!broken_ && rings_refused() == 0 && pool_push(*executor_, rings_of(*executor_), node_)) {
    return;
  }
  destroy_node(*executor_, node_);
}

RingLease ring_acquire(NativeExecutor& executor) {
  const pid_t self = ::getpid();
  // Rings the kernel has since refused for good are closed as they come.
  while (RingNode* node = pop(executor)) {
    if (node->owner == self && rings_refused() == 0) return RingLease(executor, node);
    destroy_node(executor, node);
  }
  if (!g_rings.reserve()) return {};
  auto ring = ring_create(executor.allocator, kReadBatchMax);
  if (!ring) {
    g_rings.release();
    return {};
  }
  RingNode* node = executor.allocator.make<RingNode>();
  if (node == nullptr) {
    ring_destroy(executor.allocator, *ring);
    g_rings.release();
    return {};
  }
  node->ring = *ring;
  node->owner = self;
  return RingLease(executor, node);
}

void ring_pool_drain(NativeExecutor& executor) {
  while (RingNode* node = pop(executor)) destroy_node(executor, node);
}

}  // namespace vantrel::engine
