// The executor: allocator, task runtime, lane count and scratch pool that
// every store made with it allocates and runs its work through.
//
// Thread contract: allocator, runtime, lanes and the saved signal actions are
// immutable after executor_create. pool_mutex guards pool_head, pool_count,
// ring_head and ring_count (and is held across fork(), so a child never
// inherits it locked or a pool half unlinked). store_refs counts the open
// stores (low 31 bits) and carries the destroy request (top bit), so the
// executor outlives every store made with it: exactly one of
// executor_destroy and the last store release sees both "no store" and
// "requested" and performs the destruction. live links the process-wide list
// of executors, under that list's own mutex.
//
// In a child of fork(), store_refs still counts a store that a thread of the
// parent was making or closing at the fork; that store never reaches the
// child's caller, so the child's executor_destroy then waits for it for ever
// without blocking: the executor stays allocated, and its workers asleep.
#ifndef VANTREL_ENGINE_EXECUTOR_H_
#define VANTREL_ENGINE_EXECUTOR_H_

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "engine/errors.h"
#include "engine/platform/allocator.h"
#include "engine/platform/mutex.h"
#include "engine/platform/registry.h"
#include "engine/platform/task_runtime.h"
#include "engine/store.h"

namespace vantrel::engine {

struct ScratchNode;
struct RingNode;

}  // namespace vantrel::engine

struct NativeExecutor {
  vantrel::engine::Allocator allocator;
  vantrel::engine::TaskRuntime* runtime = nullptr;
  struct sigaction saved_sigio {};
  struct sigaction saved_sigpipe {};
  bool signals_installed = false;
  vantrel::engine::ScratchNode* pool_head = nullptr;
  uint32_t lanes = 1;
  vantrel::engine::Mutex pool_mutex;
  uint32_t pool_count = 0;
  std::atomic<uint32_t> store_refs{0};
  // The pool of io_uring rings for the tasks' reads (ring_pool.h); pool_mutex
  // guards both fields too.
  vantrel::engine::RingNode* ring_head = nullptr;
  uint32_t ring_count = 0;
  vantrel::engine::RegistryLink<NativeExecutor> live;
};

namespace vantrel::engine {

// executor_create with a given allocator (tests use failing ones).
NativeExecutor* executor_create_with(Allocator allocator, uint32_t lanes, int32_t* code_out);

// Store accounting: a store retains its executor when it is made and releases
// it as the very last step of store_close; the release that finds a pending
// destroy request performs the destruction.
void executor_retain_store(NativeExecutor& executor);
void executor_release_store(NativeExecutor* executor);

// The contiguous slice of task w of n over `items` items.
struct Slice {
  uint64_t begin;
  uint64_t count;
};
inline Slice task_slice(uint64_t items, uint32_t w, uint32_t n) {
  uint64_t q = items / n, r = items % n;
  return {w * q + (w < r ? w : r), q + (w < r ? 1 : 0)};
}

// Runs `entry` as tasks 0..n-1 with n = min(lanes, items) and returns once
// all have finished: inline when n is 1, else task 0 on the caller while idle
// workers take the others, and the caller runs every task no worker has
// claimed by then (so a busy or confined machine does not leave it waiting
// for a worker to be scheduled). Returns n; with no items nothing runs and 0
// is returned. Precondition: executor_destroy does not run before it returns.
uint32_t fan_out(NativeExecutor& executor, uint64_t items, void* job, TaskEntry entry);

// Adapts a typed task body (job, w, n) to a TaskEntry.
template <class Job, void (*Body)(Job*, uint32_t, uint32_t)>
void task_entry(const TaskClosure& c) {
  Body(static_cast<Job*>(c.job), c.w, c.n);
}

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_EXECUTOR_H_
