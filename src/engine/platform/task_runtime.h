// The threaded task runtime behind an executor: worker threads started on
// demand (16 MiB stacks, 4096-byte guard, 256 KiB alternate signal stack),
// at most `limit` of them, each holding at most one batch at a time, so at
// most `limit` tasks run on workers at once over every caller; and batches
// whose caller works beside the workers.
//
// After fork() the child has none of the parent's workers; its runtimes
// start workers of their own on demand (see fork_guard.h).
#ifndef VANTREL_ENGINE_PLATFORM_TASK_RUNTIME_H_
#define VANTREL_ENGINE_PLATFORM_TASK_RUNTIME_H_

#include <cstddef>
#include <cstdint>

#include "engine/platform/allocator.h"

namespace vantrel::engine {

// What a task receives: its job, its index w and the task count n.
struct TaskClosure {
  void* job;
  uint32_t w;
  uint32_t n;
};
static_assert(sizeof(TaskClosure) == 16);

using TaskEntry = void (*)(const TaskClosure& closure);

struct TaskRuntime;

inline constexpr size_t kWorkerStackSize = 16u << 20;

// Makes a runtime with no thread (a limit of 0 counts as 1); null when it
// cannot be allocated.
TaskRuntime* runtime_create(Allocator allocator, uint32_t limit, size_t stack_size);
// Stops and joins every worker thread it started, then frees the runtime;
// null is ignored. Precondition (asserted in debug builds): no run_batch on
// it is in flight, nor can one start.
void runtime_destroy(TaskRuntime* runtime);

// Runs the tasks {job, w, n} for w = 0 … n-1 and returns when every one has
// finished; n = 0 runs nothing. The caller runs task 0 and then, beside the
// idle workers it handed the batch to (at most n - 1, as far as the limit
// allows), every task no worker has claimed yet; so at most n tasks of the
// batch run at once, and a task that finds no worker runs on the caller.
// Any number of threads may run batches on one runtime at once, a task
// included. Precondition: the runtime lives until the call returns.
void run_batch(TaskRuntime& runtime, void* job, uint32_t n, TaskEntry entry);

// Number of worker threads the runtime has started (for tests and benchmarks).
uint32_t runtime_thread_count(const TaskRuntime& runtime);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_TASK_RUNTIME_H_
