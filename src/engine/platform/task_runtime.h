// The threaded task runtime behind an executor: worker threads started on
// demand (16 MiB stacks, 4096-byte guard, 256 KiB alternate signal stack),
// at most `limit` tasks queued or running at once over every caller, and
// task groups that a dispatcher waits for.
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
// Queues the tasks first.w, first.w + 1, … of a batch, `count` of them, as
// far as the limit and the threads allow, in one step; returns how many it
// queued. Like spawn_concurrent for each, in order, until one is refused.
uint32_t spawn_run(TaskRuntime& runtime, TaskGroup& group, const TaskClosure& first,
                   uint32_t count, TaskEntry entry);
// Returns once no spawned task of the group is unfinished.
void group_wait(TaskRuntime& runtime, TaskGroup& group);

// A mutex of the runtime's owner that the fork handlers hold across fork()
// together with the runtime's own, so a child never inherits it locked.
void runtime_guard_across_fork(TaskRuntime& runtime, Mutex* mutex);

// Number of worker threads the runtime has started (for tests and benchmarks).
uint32_t runtime_thread_count(const TaskRuntime& runtime);

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_TASK_RUNTIME_H_
