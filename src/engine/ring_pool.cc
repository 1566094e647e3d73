#include "engine/ring_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "engine/read_batch.h"

namespace vantrel::engine {
namespace {

// Each ring keeps one descriptor and a few pages of the kernel's memory.
// Together they stay within a sixteenth of the descriptor limit and never
// above 64 in the process; beyond that readers take the plain path.
constinit std::atomic<int> g_rings_live{0};
constexpr rlim_t kMaxRingsInProcess = 64;

bool reserve_ring() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const int budget = static_cast<int>(std::min(limit.rlim_cur / 16, kMaxRingsInProcess));
  int live = g_rings_live.load(std::memory_order_relaxed);
  do {
    if (live >= budget) return false;
  } while (!g_rings_live.compare_exchange_weak(live, live + 1, std::memory_order_relaxed));
  return true;
}

void release_ring() { g_rings_live.fetch_sub(1, std::memory_order_relaxed); }

void destroy_node(NativeExecutor& executor, RingNode* node) {
  if (node->owner == ::getpid()) {
    ring_destroy(executor.allocator, node->ring);
  } else {
    ring_forget(executor.allocator, node->ring);
  }
  executor.allocator.destroy(node);
  release_ring();
}

uint32_t pool_limit(uint32_t lanes) { return lanes == UINT32_MAX ? UINT32_MAX : lanes + 1; }

RingNode* pop(NativeExecutor& executor) {
  executor.pool_mutex.lock();
  RingNode* node = executor.ring_head;
  if (node != nullptr) {
    executor.ring_head = node->next;
    --executor.ring_count;
  }
  executor.pool_mutex.unlock();
  if (node != nullptr) node->next = nullptr;
  return node;
}

}  // namespace

RingLease::~RingLease() {
  if (node_ == nullptr) return;
  if (!broken_) {
    executor_->pool_mutex.lock();
    if (executor_->ring_count < pool_limit(executor_->lanes)) {
      node_->next = executor_->ring_head;
      executor_->ring_head = node_;
      ++executor_->ring_count;
      executor_->pool_mutex.unlock();
      return;
    }
    executor_->pool_mutex.unlock();
  }
  destroy_node(*executor_, node_);
}

RingLease ring_acquire(NativeExecutor& executor) {
  const pid_t self = ::getpid();
  while (RingNode* node = pop(executor)) {
    if (node->owner == self) return RingLease(executor, node);
    destroy_node(executor, node);
  }
  if (!reserve_ring()) return {};
  auto ring = ring_create(executor.allocator, kReadBatchMax);
  if (!ring) {
    release_ring();
    return {};
  }
  RingNode* node = executor.allocator.make<RingNode>();
  if (node == nullptr) {
    ring_destroy(executor.allocator, *ring);
    release_ring();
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
