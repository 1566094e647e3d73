// A process-wide allowance of descriptors that the engine opens for its tasks
// on top of the stores' own files. They come out of the same limit as the
// program's own files and sockets, so each kind keeps within a share of the
// soft RLIMIT_NOFILE and under a fixed cap; past that the tasks do without.
#ifndef VANTREL_ENGINE_PLATFORM_DESCRIPTOR_BUDGET_H_
#define VANTREL_ENGINE_PLATFORM_DESCRIPTOR_BUDGET_H_

#include <sys/resource.h>

#include <atomic>

#include "engine/contract.h"

namespace vantrel::engine {

class DescriptorBudget {
 public:
  // At most limit / share and never more than cap at once.
  constexpr DescriptorBudget(rlim_t share, rlim_t cap) : share_(share), cap_(cap) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Counts one more descriptor; false (nothing counted) when the allowance is spent.
  bool reserve() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t allowed = limit.rlim_cur / share_ < cap_ ? limit.rlim_cur / share_ : cap_;
    int held = held_.load(std::memory_order_relaxed);
    do {
      if (static_cast<rlim_t>(held) >= allowed) return false;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return true;
  }
  // Gives back one descriptor that reserve() counted.
  void release() {
    const int held = held_.fetch_sub(1, std::memory_order_relaxed);
    VANTREL_ASSERT(held > 0);
  }

 private:
  std::atomic<int> held_{0};
  const rlim_t share_;
  const rlim_t cap_;
};

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_DESCRIPTOR_BUDGET_H_
