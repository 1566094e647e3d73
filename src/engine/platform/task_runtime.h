// The threaded task runtime behind an executor: worker threads started on
// demand (16 MiB stacks, 4096-byte guard, 256 KiB alternate signal stack),
// at most `limit` of them, each holding at most one task or batch at a time,
// so at most `limit` tasks are queued or running on workers over every
// caller; task groups that a dispatcher waits for; and batches whose caller
// works beside the workers.
#ifndef VANTREL_ENGINE_PLATFORM_TASK_RUNTIME_H_
#define VANTREL_ENGINE_PLATFORM_TASK_RUNTIME_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform/allocator.h"
#include "engine/platform/mutex.h"

namespace vantrel::engine {

// What a task receives: its job, its index w and the task count n. The
// runtime copies the closure when it queues the task.
struct TaskClosure {
  void* job;
  uint32_t w;
  uint32_t n;
};
static_assert(sizeof(TaskClosure) == 16);

using TaskEntry = void (*)(const TaskClosure& closure);

// Counter of unfinished tasks; zeroed by the dispatcher before the first spawn.
struct TaskGroup {
  std::atomic<uint32_t> pending{0};
};

struct TaskRuntime;

inline constexpr size_t kWorkerStackSize = 16u << 20;

// Makes a runtime with no thread; null when it cannot be allocated.
TaskRuntime* runtime_create(Allocator allocator, uint32_t limit, size_t stack_size);
// Stops and joins every worker thread it started, then frees the runtime.
void runtime_destroy(TaskRuntime* runtime);

// Queues the task for a worker, or returns false without running it (limit
// reached, no task record, no thread startable): the caller then runs it.
bool spawn_concurrent(TaskRuntime& runtime, TaskGroup& group, const TaskClosure& closure,
                      TaskEntry entry);
// Queues the task, or runs it to its end on the calling thread before returning.
void spawn_async(TaskRuntime& runtime, TaskGroup& group, const TaskClosure& closure,
                 TaskEntry entry);
// Runs the tasks {job, w, n} for w = 0 … n-1 and returns when every one has
// finished. The caller runs task 0 and then, beside the idle workers it handed
// the batch to (at most n - 1, as far as the limit allows), every task no
// worker has claimed yet; so at most n tasks of the batch run at once, and a
// task that finds no worker runs on the caller.
void run_batch(TaskRuntime& runtime, void* job, uint32_t n, TaskEntry entry);
// Returns once no spawned task of the group is unfinished.
void group_wait(TaskRuntime& runtime, TaskGroup& group);

// A mutex of the runtime's owner that the fork handlers hold across fork()
// together with the runtime's own, so a child never inherits it locked.
void runtime_guard_across_fork(TaskRuntime& runtime, Mutex* mutex);

// Number of worker threads the runtime has started (for tests and benchmarks).
uint32_t runtime_thread_count(const TaskRuntime& runtime);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_TASK_RUNTIME_H_
