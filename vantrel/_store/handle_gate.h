// Keeps a native handle from being freed while calls use it.
//
// The module runs without the global interpreter lock, so a close on one
// thread can meet a batch call on another. Every call that hands the handle
// to the engine enters the gate first and leaves it when the engine is done;
// a close shuts the gate (later entries are refused) and waits until the
// calls in flight have left before it frees the handle.
#ifndef VANTREL_STORE_HANDLE_GATE_H_
#define VANTREL_STORE_HANDLE_GATE_H_

#include <atomic>
#include <cstdint>

namespace vantrel::store {

// Thread contract: one atomic word, the shut and fresh flags and the number
// of calls in flight. enter/leave/shut/wait_idle may run on any thread at once. A
// successful enter acquires what open() published; leave releases the caller's
// use of the handle to the closer, whose wait_idle acquires it, so the closer
// frees the handle only after every use of it has finished.
class HandleGate {
 public:
  // A new gate is shut and fresh: the object has no handle yet.
  HandleGate() = default;
  HandleGate(const HandleGate&) = delete;
  HandleGate& operator=(const HandleGate&) = delete;

  // Takes a fresh gate for the one caller that will give it a handle; false
  // when the object was taken before (it is open, closed or being opened).
  bool claim() {
    uint32_t fresh = kShut | kFresh;
    return state_.compare_exchange_strong(fresh, kShut, std::memory_order_acq_rel);
  }

  // Opens the claimed gate once the handle exists.
  void open() { state_.store(0, std::memory_order_release); }

  // Admits one call, or returns false when the gate is shut.
  bool enter() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    do {
      if (s & kShut) return false;
    } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }

  void leave() {
    uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    if (before == (kShut | 1)) state_.notify_all();
  }

  // Shuts the gate. True for the one caller that shut an open gate: that
  // caller owns the handle from now on and must wait_idle before freeing it.
  bool shut() { return (state_.fetch_or(kShut, std::memory_order_acq_rel) & kShut) == 0; }

  // Blocks until no admitted call is left; may block, so callers release
  // their interpreter around it.
  void wait_idle() {
    for (uint32_t s = state_.load(std::memory_order_acquire); s != kShut;
         s = state_.load(std::memory_order_acquire)) {
      state_.wait(s, std::memory_order_acquire);
    }
  }

 private:
  static constexpr uint32_t kShut = 1u << 31;
  static constexpr uint32_t kFresh = 1u << 30;
  std::atomic<uint32_t> state_{kShut | kFresh};
};

// One admitted call: enters on construction, leaves on destruction.
class GateEntry {
 public:
  explicit GateEntry(HandleGate& gate) : gate_(gate), entered_(gate.enter()) {}
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  ~GateEntry() {
    if (entered_) gate_.leave();
  }
  explicit operator bool() const { return entered_; }

 private:
  HandleGate& gate_;
  bool entered_;
};

}  // namespace vantrel::store

#endif  // VANTREL_STORE_HANDLE_GATE_H_
