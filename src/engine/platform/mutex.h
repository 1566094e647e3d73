// A mutex of one 32-bit word that sleeps on a futex (through std::atomic wait).
#ifndef VANTREL_ENGINE_PLATFORM_MUTEX_H_
#define VANTREL_ENGINE_PLATFORM_MUTEX_H_

#include <atomic>
#include <cstdint>

namespace vantrel::engine {

// 0 free, 1 held, 2 held with possible waiters.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      word_.wait(2, std::memory_order_relaxed);
      c = word_.exchange(2, std::memory_order_acquire);
    }
  }

  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) word_.notify_one();
  }

 private:
  std::atomic<uint32_t> word_{0};
};

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_MUTEX_H_
