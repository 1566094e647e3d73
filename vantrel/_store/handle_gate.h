// Keeps a native handle from being freed while calls use it.
//
// The module runs without the global interpreter lock, so a close on one
// thread can meet a batch call on another. Every call that hands the handle
// to the engine enters the gate first and leaves it when the engine is done;
// a close shuts the gate (later entries are refused) and waits until the
// calls in flight have left before it frees the handle.
//
// A child of fork() has only the thread that forked: the calls that the
// parent's other threads had in flight will never leave there. So every
// gate is listed, and a fork handler holds the list across fork() and, in
// the child, leaves each gate counting only the forking thread's own calls
// (which that thread's chain of GateEntry records tells), so that a close
// in the child waits for nobody who does not exist.
#ifndef VANTREL_STORE_HANDLE_GATE_H_
#define VANTREL_STORE_HANDLE_GATE_H_

#include <atomic>
#include <climits>
#include <cstdint>

#include "engine/platform/futex.h"
#include "engine/platform/registry.h"

namespace vantrel::store {

// Thread contract: one atomic word, the shut and fresh flags and the number
// of calls in flight. enter/leave/shut/wait_idle may run on any thread at once. A
// successful enter acquires what open() published; leave releases the caller's
// use of the handle to the closer, whose wait_idle acquires it, so the closer
// frees the handle only after every use of it has finished.
class HandleGate {
 public:
  // A new gate is shut and fresh: the object has no handle yet. Gates are
  // listed from construction to destruction.
  HandleGate();
  ~HandleGate();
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
    if (before == (kShut | 1)) engine::futex_wake(state_, INT_MAX);
  }

  // Shuts the gate. True for the one caller that shut an open gate: that
  // caller owns the handle from now on and must wait_idle before freeing it.
  bool shut() { return (state_.fetch_or(kShut, std::memory_order_acq_rel) & kShut) == 0; }

  // Blocks until no admitted call is left; may block, so callers release
  // their interpreter around it. It sleeps on the futex itself rather than
  // through std::atomic's wait, whose process-wide waiter state a child of
  // fork() could inherit half made.
  void wait_idle() {
    for (uint32_t s = state_.load(std::memory_order_acquire); s != kShut;
         s = state_.load(std::memory_order_acquire)) {
      engine::futex_wait(state_, s);
    }
  }

  // In a child of fork(), run by the fork handler alone: the calls in flight
  // become the forking thread's `own`; shut and fresh stay as they were.
  void keep_only_calls(uint32_t own) {
    const uint32_t s = state_.load(std::memory_order_relaxed);
    state_.store((s & (kShut | kFresh)) | own, std::memory_order_relaxed);
  }

  // In the list of every gate of the process (handle_gate.cc).
  engine::RegistryLink<HandleGate> live;

 private:
  static constexpr uint32_t kShut = 1u << 31;
  static constexpr uint32_t kFresh = 1u << 30;
  std::atomic<uint32_t> state_{kShut | kFresh};
};

// One admitted call: enters on construction, leaves on destruction. The
// admitted entries of a thread form a chain, innermost first, so that the
// thread can tell which gates it is inside.
class GateEntry {
 public:
  explicit GateEntry(HandleGate& gate);
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  ~GateEntry();
  explicit operator bool() const { return entered_; }

  // How many calls the running thread has in flight through `gate`.
  static uint32_t held_by_this_thread(const HandleGate& gate);

 private:
  HandleGate& gate_;
  bool entered_;
  GateEntry* outer_ = nullptr;
};

}  // namespace vantrel::store

#endif  // VANTREL_STORE_HANDLE_GATE_H_
