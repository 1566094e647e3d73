// Worker threads, the run queue and task groups.
//
// Idle workers spin for a short bounded time before they sleep on a futex, so
// the tasks of back-to-back batches find an awake worker; a spawner wakes a
// sleeper only when the awake idle workers cannot take every queued task. A
// group waiter sleeps only after a short spin, and a worker wakes it only when
// the group's count reaches 0 while the waiter has marked itself asleep.
//
// After fork() the child has none of the parent's workers: a fork handler
// holds every runtime's mutex across the fork and, in the child, forgets the
// workers and the queue, so the child starts workers of its own on demand.
#include "engine/platform/task_runtime.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "engine/platform/futex.h"
#include "engine/platform/mutex.h"

namespace vantrel::engine {
namespace {

constexpr size_t kGuardSize = 4096;
constexpr size_t kAltStackSize = 256u << 10;
// How long an idle worker looks for work before it sleeps, and how long a
// group waiter spins before it sleeps.
constexpr int64_t kWorkerSpinNs = 200'000;
constexpr int64_t kWaiterSpinNs = 200'000;
// Set in TaskGroup::pending while the waiter sleeps on it.
constexpr uint32_t kWaiterAsleep = 0x80000000u;

struct TaskRecord {
  TaskClosure closure;
  TaskEntry entry;
  TaskGroup* group;
  TaskRecord* next;
};

struct WorkerRecord {
  pthread_t thread;
  WorkerRecord* next;
};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Spins until ready() holds or about `budget_ns` have passed; true when ready.
template <class Ready>
bool spin_until(Ready ready, int64_t budget_ns) {
  int64_t deadline = now_ns() + budget_ns;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (now_ns() >= deadline) return ready();
  }
}

}  // namespace

// Thread contract: allocator, limit and stack_size are immutable. mutex
// guards the queue, the record and worker lists, threads, sleepers,
// wake_tokens and shutdown. idle packs two counts into one word so that a
// worker can claim a queued task without the mutex and a spawner sees both
// counts at once: the queued tasks no worker has claimed (high half) and the
// awake workers that hold no task (low half). A spawner raises the first
// under mutex; a claim lowers both together, after which the claimer pops
// the head under mutex (there is one, since every claim has its own queued
// task). Claims and a worker that finished a task (it counts itself awake
// again before it gives its slot back) change the low half without the
// mutex; every other change of it is made under mutex. active is raised
// under mutex and lowered by the worker that finished the task. stopping
// mirrors shutdown for spinning workers.
struct TaskRuntime {
  Allocator allocator;
  uint32_t limit = 1;
  size_t stack_size = kWorkerStackSize;

  Mutex mutex;
  TaskRecord* head = nullptr;
  TaskRecord* tail = nullptr;
  TaskRecord* free_records = nullptr;
  WorkerRecord* workers = nullptr;
  // Workers of the parent process, recorded before a fork; never joined.
  WorkerRecord* stale_workers = nullptr;
  uint32_t sleepers = 0;
  uint32_t wake_tokens = 0;
  bool shutdown = false;

  std::atomic<uint32_t> threads{0};
  std::atomic<uint64_t> idle{0};
  std::atomic<uint32_t> active{0};
  std::atomic<bool> stopping{false};
  // Idle workers sleep on this word; every queued task and the shutdown change it.
  std::atomic<uint32_t> work_seq{0};

  // Held across fork() with mutex; set once before the runtime is shared.
  Mutex* fork_guarded = nullptr;

  // Links of the process-wide list the fork handlers walk.
  TaskRuntime* prev = nullptr;
  TaskRuntime* next = nullptr;
};

namespace {

constinit Mutex g_registry_mutex;
constinit TaskRuntime* g_registry = nullptr;

void fork_prepare() {
  g_registry_mutex.lock();
  for (TaskRuntime* rt = g_registry; rt != nullptr; rt = rt->next) {
    rt->mutex.lock();
    if (rt->fork_guarded != nullptr) rt->fork_guarded->lock();
  }
}

void fork_parent() {
  for (TaskRuntime* rt = g_registry; rt != nullptr; rt = rt->next) {
    if (rt->fork_guarded != nullptr) rt->fork_guarded->unlock();
    rt->mutex.unlock();
  }
  g_registry_mutex.unlock();
}

// In the child only the forking thread exists: no worker runs, sleeps or
// holds a task, and nobody waits for the tasks that were queued.
void fork_child() {
  for (TaskRuntime* rt = g_registry; rt != nullptr; rt = rt->next) {
    while (rt->workers != nullptr) {
      WorkerRecord* w = rt->workers;
      rt->workers = w->next;
      w->next = rt->stale_workers;
      rt->stale_workers = w;
    }
    while (rt->head != nullptr) {
      TaskRecord* t = rt->head;
      rt->head = t->next;
      t->next = rt->free_records;
      rt->free_records = t;
    }
    rt->tail = nullptr;
    rt->sleepers = 0;
    rt->wake_tokens = 0;
    rt->threads.store(0, std::memory_order_relaxed);
    rt->idle.store(0, std::memory_order_relaxed);
    rt->active.store(0, std::memory_order_relaxed);
    if (rt->fork_guarded != nullptr) rt->fork_guarded->unlock();
    rt->mutex.unlock();
  }
  g_registry_mutex.unlock();
}

void register_runtime(TaskRuntime* rt) {
  static const int atfork_installed = pthread_atfork(fork_prepare, fork_parent, fork_child);
  (void)atfork_installed;
  g_registry_mutex.lock();
  rt->next = g_registry;
  if (g_registry != nullptr) g_registry->prev = rt;
  g_registry = rt;
  g_registry_mutex.unlock();
}

void unregister_runtime(TaskRuntime* rt) {
  g_registry_mutex.lock();
  if (rt->prev != nullptr) {
    rt->prev->next = rt->next;
  } else {
    g_registry = rt->next;
  }
  if (rt->next != nullptr) rt->next->prev = rt->prev;
  g_registry_mutex.unlock();
}

// The two halves of TaskRuntime::idle.
constexpr uint64_t kOneQueued = uint64_t{1} << 32;
constexpr uint64_t kOneAwake = 1;
inline uint32_t queued_of(uint64_t idle) { return static_cast<uint32_t>(idle >> 32); }
inline uint32_t awake_of(uint64_t idle) { return static_cast<uint32_t>(idle); }

// Claims one queued task for an awake worker, which then no longer counts as
// awake; false when every queued task is claimed.
bool claim_task(TaskRuntime& rt) {
  uint64_t v = rt.idle.load(std::memory_order_relaxed);
  while (queued_of(v) != 0) {
    if (rt.idle.compare_exchange_weak(v, v - kOneQueued - kOneAwake, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Takes the task that the worker has claimed off the queue and runs it.
void run_claimed_task(TaskRuntime& rt) {
  rt.mutex.lock();
  TaskRecord* t = rt.head;
  rt.head = t->next;
  if (rt.head == nullptr) rt.tail = nullptr;
  const TaskClosure closure = t->closure;
  const TaskEntry entry = t->entry;
  TaskGroup* group = t->group;
  t->next = rt.free_records;
  rt.free_records = t;
  rt.mutex.unlock();

  entry(closure);
  // Counted awake before the slot is given back, so a spawner that sees the
  // freed slot does not wake a sleeper for work this worker is about to take.
  rt.idle.fetch_add(kOneAwake, std::memory_order_relaxed);
  rt.active.fetch_sub(1, std::memory_order_release);
  uint32_t old = group->pending.fetch_sub(1, std::memory_order_acq_rel);
  if (old == (kWaiterAsleep | 1)) futex_wake(group->pending, INT_MAX);
}

void* worker_main(void* arg) {
  auto& rt = *static_cast<TaskRuntime*>(arg);

  // A signal that arrives while the worker is deep in its stack still has room.
  stack_t alt{};
  void* alt_mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (alt_mem != MAP_FAILED) {
    alt.ss_sp = alt_mem;
    alt.ss_size = kAltStackSize;
    if (sigaltstack(&alt, nullptr) != 0) {
      munmap(alt_mem, kAltStackSize);
      alt_mem = MAP_FAILED;
    }
  }

  // The starter counted this worker as awake. The mutex is taken only to
  // pop a claimed task and to decide to sleep.
  for (;;) {
    bool claimed = claim_task(rt);
    if (!claimed) {
      spin_until(
          [&rt, &claimed] {
            claimed = claim_task(rt);
            return claimed || rt.stopping.load(std::memory_order_relaxed);
          },
          kWorkerSpinNs);
    }
    if (claimed) {
      run_claimed_task(rt);
      continue;
    }
    rt.mutex.lock();
    // Under the mutex no task can be queued, so with none unclaimed now a
    // spawner will see this worker asleep.
    if (queued_of(rt.idle.load(std::memory_order_relaxed)) != 0) {
      rt.mutex.unlock();
      continue;
    }
    if (rt.shutdown) break;
    rt.idle.fetch_sub(kOneAwake, std::memory_order_relaxed);
    ++rt.sleepers;
    uint32_t seq = rt.work_seq.load(std::memory_order_relaxed);
    rt.mutex.unlock();
    futex_wait(rt.work_seq, seq);
    rt.mutex.lock();
    if (rt.wake_tokens > 0) {
      // A spawner already counted one woken sleeper as awake.
      --rt.wake_tokens;
    } else {
      --rt.sleepers;
      rt.idle.fetch_add(kOneAwake, std::memory_order_relaxed);
    }
    rt.mutex.unlock();
  }
  rt.idle.fetch_sub(kOneAwake, std::memory_order_relaxed);
  rt.mutex.unlock();

  if (alt_mem != MAP_FAILED) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(alt_mem, kAltStackSize);
  }
  return nullptr;
}

// Starts one worker; the caller holds the mutex. False when no thread starts.
bool start_worker(TaskRuntime& rt) {
  auto* w = rt.allocator.make<WorkerRecord>();
  if (w == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    rt.allocator.destroy(w);
    return false;
  }
  bool ok = pthread_attr_setstacksize(&attr, rt.stack_size) == 0 &&
            pthread_attr_setguardsize(&attr, kGuardSize) == 0;
  // Counted before it runs, so it is never both unaccounted and looking at the queue.
  rt.idle.fetch_add(kOneAwake, std::memory_order_relaxed);
  ok = ok && pthread_create(&w->thread, &attr, worker_main, &rt) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    rt.idle.fetch_sub(kOneAwake, std::memory_order_relaxed);
    rt.allocator.destroy(w);
    return false;
  }
  w->next = rt.workers;
  rt.workers = w;
  rt.threads.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Queues up to `count` tasks with the task indexes first.w, first.w + 1, …
// under one hold of the mutex and with at most one wake-up call; returns how
// many it queued.
uint32_t queue_tasks(TaskRuntime& rt, TaskGroup& group, const TaskClosure& first, uint32_t count,
                     TaskEntry entry) {
  rt.mutex.lock();
  TaskClosure closure = first;
  uint32_t queued = 0;
  while (queued < count && !rt.shutdown) {
    const uint32_t active = rt.active.load(std::memory_order_relaxed);
    if (active >= rt.limit) break;
    TaskRecord* t = rt.free_records;
    if (t != nullptr) {
      rt.free_records = t->next;
    } else {
      t = rt.allocator.make<TaskRecord>();
      if (t == nullptr) break;
    }
    if (active >= rt.threads.load(std::memory_order_relaxed) && !start_worker(rt)) {
      t->next = rt.free_records;
      rt.free_records = t;
      break;
    }
    closure.w = first.w + queued;
    *t = TaskRecord{closure, entry, &group, nullptr};
    if (rt.tail != nullptr) {
      rt.tail->next = t;
    } else {
      rt.head = t;
    }
    rt.tail = t;
    rt.active.fetch_add(1, std::memory_order_relaxed);
    ++queued;
  }
  uint32_t wakes = 0;
  if (queued > 0) {
    group.pending.fetch_add(queued, std::memory_order_relaxed);
    // Release: a worker that claims a task sees it linked once it takes the mutex.
    const uint64_t idle =
        rt.idle.fetch_add(queued * kOneQueued, std::memory_order_release) + queued * kOneQueued;
    rt.work_seq.fetch_add(1, std::memory_order_relaxed);
    // Wake as many sleepers as the awake workers are short of.
    if (queued_of(idle) > awake_of(idle)) {
      const uint32_t short_of = queued_of(idle) - awake_of(idle);
      wakes = short_of < rt.sleepers ? short_of : rt.sleepers;
      rt.sleepers -= wakes;
      rt.wake_tokens += wakes;
      rt.idle.fetch_add(wakes * kOneAwake, std::memory_order_relaxed);
    }
  }
  rt.mutex.unlock();
  if (wakes > 0) futex_wake(rt.work_seq, static_cast<int>(wakes));
  return queued;
}

}  // namespace

TaskRuntime* runtime_create(Allocator allocator, uint32_t limit, size_t stack_size) {
  auto* rt = allocator.make<TaskRuntime>();
  if (rt == nullptr) return nullptr;
  rt->allocator = allocator;
  rt->limit = limit == 0 ? 1 : limit;
  rt->stack_size = stack_size;
  register_runtime(rt);
  return rt;
}

void runtime_destroy(TaskRuntime* rt) {
  if (rt == nullptr) return;
  unregister_runtime(rt);
  rt->mutex.lock();
  rt->shutdown = true;
  rt->stopping.store(true, std::memory_order_relaxed);
  rt->work_seq.fetch_add(1, std::memory_order_relaxed);
  WorkerRecord* workers = rt->workers;
  rt->workers = nullptr;
  rt->mutex.unlock();
  futex_wake(rt->work_seq, INT_MAX);
  while (workers != nullptr) {
    WorkerRecord* w = workers;
    workers = w->next;
    pthread_join(w->thread, nullptr);
    rt->allocator.destroy(w);
  }
  while (WorkerRecord* w = rt->stale_workers) {
    rt->stale_workers = w->next;
    rt->allocator.destroy(w);
  }
  while (TaskRecord* t = rt->free_records) {
    rt->free_records = t->next;
    rt->allocator.destroy(t);
  }
  while (TaskRecord* t = rt->head) {
    rt->head = t->next;
    rt->allocator.destroy(t);
  }
  Allocator allocator = rt->allocator;
  allocator.destroy(rt);
}

bool spawn_concurrent(TaskRuntime& runtime, TaskGroup& group, const TaskClosure& closure,
                      TaskEntry entry) {
  return queue_tasks(runtime, group, closure, 1, entry) == 1;
}

void spawn_async(TaskRuntime& runtime, TaskGroup& group, const TaskClosure& closure,
                 TaskEntry entry) {
  if (!spawn_concurrent(runtime, group, closure, entry)) entry(closure);
}

uint32_t spawn_run(TaskRuntime& runtime, TaskGroup& group, const TaskClosure& first,
                   uint32_t count, TaskEntry entry) {
  return queue_tasks(runtime, group, first, count, entry);
}

void group_wait(TaskRuntime&, TaskGroup& group) {
  auto done = [&group] {
    return (group.pending.load(std::memory_order_acquire) & ~kWaiterAsleep) == 0;
  };
  if (done() || spin_until(done, kWaiterSpinNs)) return;
  uint32_t v = group.pending.load(std::memory_order_acquire);
  for (;;) {
    if ((v & ~kWaiterAsleep) == 0) break;
    if ((v & kWaiterAsleep) == 0) {
      if (!group.pending.compare_exchange_weak(v, v | kWaiterAsleep, std::memory_order_acquire)) {
        continue;
      }
      v |= kWaiterAsleep;
    }
    futex_wait(group.pending, v);
    v = group.pending.load(std::memory_order_acquire);
  }
  // Ready for reuse; the last worker no longer reads the word.
  group.pending.store(0, std::memory_order_relaxed);
}

void runtime_guard_across_fork(TaskRuntime& runtime, Mutex* mutex) {
  g_registry_mutex.lock();
  runtime.fork_guarded = mutex;
  g_registry_mutex.unlock();
}

uint32_t runtime_thread_count(const TaskRuntime& runtime) {
  return runtime.threads.load(std::memory_order_relaxed);
}

}  // namespace vantrel::engine
