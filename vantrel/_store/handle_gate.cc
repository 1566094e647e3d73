// The list of every gate, its fork handlers, and each thread's chain of
// admitted calls.
#include "handle_gate.h"

#include <pthread.h>

#include "engine/contract.h"

namespace vantrel::store {
namespace {

constinit engine::Registry<HandleGate, &HandleGate::live> g_gates;

// The innermost admitted call of this thread.
thread_local GateEntry* t_innermost_entry = nullptr;

void hold_gates() { g_gates.hold(); }
void release_gates() { g_gates.release(); }

// The child has the forking thread only: whatever else was in flight is gone.
void keep_forking_thread_calls() {
  g_gates.each([](HandleGate& gate) { gate.keep_only_calls(GateEntry::held_by_this_thread(gate)); });
  g_gates.release();
}

[[maybe_unused]] const int g_fork_handlers_installed =
    pthread_atfork(hold_gates, release_gates, keep_forking_thread_calls);

}  // namespace

HandleGate::HandleGate() { g_gates.add(*this); }

HandleGate::~HandleGate() { g_gates.remove(*this); }

GateEntry::GateEntry(HandleGate& gate) : gate_(gate), entered_(gate.enter()) {
  if (!entered_) return;
  outer_ = t_innermost_entry;
  t_innermost_entry = this;
}

GateEntry::~GateEntry() {
  if (!entered_) return;
  VANTREL_ASSERT(t_innermost_entry == this && "gate entries leave in the reverse order of entry");
  t_innermost_entry = outer_;
  gate_.leave();
}

uint32_t GateEntry::held_by_this_thread(const HandleGate& gate) {
  uint32_t held = 0;
  for (const GateEntry* e = t_innermost_entry; e != nullptr; e = e->outer_) {
    if (&e->gate_ == &gate) ++held;
  }
  return held;
}

}  // namespace vantrel::store
