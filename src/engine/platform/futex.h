// Sleeping on and waking a 32-bit word, straight through the futex system
// call. std::atomic's wait and notify are not used: they keep process-wide
// state in the C++ runtime that is made on first use, which a child of
// fork() can inherit half made.
#ifndef VANTREL_ENGINE_PLATFORM_FUTEX_H_
#define VANTREL_ENGINE_PLATFORM_FUTEX_H_

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vantrel::engine {

// Sleeps while `word` holds `expected` (returns at once when it does not).
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Wakes up to `count` sleepers on `word`. The call never reads the word, so
// it is safe on a word whose owner may already have freed it.
inline void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_FUTEX_H_
