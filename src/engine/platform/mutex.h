// A mutex of one 32-bit word that sleeps on a futex.
#ifndef VANTREL_ENGINE_PLATFORM_MUTEX_H_
#define VANTREL_ENGINE_PLATFORM_MUTEX_H_

#include <atomic>
#include <cstdint>

#include "engine/contract.h"
#include "engine/platform/futex.h"

namespace vantrel::engine {

// One pause of a spin-wait loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// 0 free, 1 held, 2 held with possible waiters.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    // Held sections are short: a holder is usually done before a sleep and
    // wake-up would even begin.
    // Taking a free word as 1 is the fast path again, so it is safe while
    // others sleep: each one marks the word 2 anew when it wakes.
    for (int i = 0; i < kSpins; ++i) {
      cpu_relax();
      c = 0;
      if (word_.load(std::memory_order_relaxed) == 0 &&
          word_.compare_exchange_weak(c, 1, std::memory_order_acquire)) {
        return;
      }
    }
    c = word_.load(std::memory_order_relaxed);
    if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      futex_wait(word_, 2);
      c = word_.exchange(2, std::memory_order_acquire);
    }
  }

  // Precondition: the calling thread holds the mutex.
  void unlock() {
    const uint32_t was = word_.exchange(0, std::memory_order_release);
    VANTREL_ASSERT(was != 0);
    if (was == 2) futex_wake(word_, 1);
  }

 private:
  // A few pauses only: a longer pause loop makes a hypervisor take the
  // virtual CPU away, which costs far more than the sleep it saves.
  static constexpr int kSpins = 16;
  std::atomic<uint32_t> word_{0};
};

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_MUTEX_H_
