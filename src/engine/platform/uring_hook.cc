// The test hook of the ring layer, shared by the builds with and without liburing.
#include "engine/platform/uring_hook.h"

#include <atomic>

namespace vantrel::engine {
namespace {

constinit std::atomic<RingFaultHook> g_ring_fault_hook{nullptr};

}  // namespace

void set_ring_fault_hook(RingFaultHook hook) {
  g_ring_fault_hook.store(hook, std::memory_order_release);
}

int ring_injected(RingOp op) {
  RingFaultHook hook = g_ring_fault_hook.load(std::memory_order_acquire);
  return hook == nullptr ? 0 : hook(op);
}

}  // namespace vantrel::engine
