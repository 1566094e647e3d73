// The executor's pool of io_uring rings: one ring per running reader, never
// two threads on one ring. At most lanes + 1 rings stay pooled, and every
// ring counts against a small process-wide budget of descriptors.
#ifndef VANTREL_ENGINE_RING_POOL_H_
#define VANTREL_ENGINE_RING_POOL_H_

#include <sys/types.h>

#include <utility>

#include "engine/executor.h"
#include "engine/platform/uring.h"

namespace vantrel::engine {

// A ring with the process that made it: after fork() the child sees the
// parent's pooled nodes, whose rings it must never submit to. ring and owner
// are fixed once made; next is the pool's, under the executor's pool_mutex.
struct RingNode {
  Ring* ring = nullptr;
  pid_t owner = 0;
  RingNode* next = nullptr;
};

// Holds one ring for one scope and hands it back on every exit; empty when
// no ring could be had (the caller then reads the plain way).
class RingLease {
 public:
  RingLease() = default;
  RingLease(NativeExecutor& executor, RingNode* node) : executor_(&executor), node_(node) {}
  RingLease(RingLease&& o) noexcept
      : executor_(o.executor_), node_(std::exchange(o.node_, nullptr)), broken_(o.broken_) {}
  RingLease& operator=(RingLease&&) = delete;
  ~RingLease();

  explicit operator bool() const { return node_ != nullptr; }
  Ring& ring() const { return *node_->ring; }
  const RingNode& node() const { return *node_; }
  // The ring failed: it is destroyed instead of pooled.
  void discard() { broken_ = true; }

 private:
  NativeExecutor* executor_ = nullptr;
  RingNode* node_ = nullptr;
  bool broken_ = false;
};

// A pooled ring of this process, or a new one; empty when the budget is
// spent or the kernel gives none. Once the kernel has refused rings for
// good (rings_refused) no pooled ring is handed out again.
RingLease ring_acquire(NativeExecutor& executor);
// Destroys every pooled ring; executor teardown, nothing may be reading.
void ring_pool_drain(NativeExecutor& executor);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_RING_POOL_H_
