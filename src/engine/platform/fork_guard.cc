#include "engine/platform/fork_guard.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace vantrel::engine {
namespace {

constexpr size_t kStages = static_cast<size_t>(ForkStage::kCount);

// Written during static initialisation; constant-initialised, so that a
// stage registering before this file's own initialisation finds it ready.
constinit std::atomic<const ForkHandlers*> g_stages[kStages] = {};
constinit std::atomic<uint64_t> g_generation{0};

// The stages whose prepare handlers ran, for the handlers after fork().
// Only the forking thread touches it: the C library runs the handlers of
// one fork() at a time.
constinit const ForkHandlers* g_held[kStages] = {};

void prepare_all() {
  for (size_t i = 0; i < kStages; ++i) {
    g_held[i] = g_stages[i].load(std::memory_order_acquire);
    if (g_held[i] != nullptr) g_held[i]->prepare();
  }
}

void parent_all() {
  for (size_t i = kStages; i-- > 0;) {
    if (g_held[i] != nullptr) g_held[i]->parent();
  }
}

void child_all() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = kStages; i-- > 0;) {
    if (g_held[i] != nullptr) g_held[i]->child();
  }
}

}  // namespace

bool register_fork_handlers(ForkStage stage, const ForkHandlers& handlers) {
  static const int installed = pthread_atfork(prepare_all, parent_all, child_all);
  (void)installed;
  g_stages[static_cast<size_t>(stage)].store(&handlers, std::memory_order_release);
  return true;
}

uint64_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace vantrel::engine
