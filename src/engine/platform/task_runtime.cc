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

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "engine/platform/mutex.h"

namespace vantrel::engine {
namespace {

constexpr size_t kGuardSize = 4096;
constexpr size_t kAltStackSize = 256u << 10;
// How long an idle worker looks for work before it sleeps, and how long a
// group waiter spins before it sleeps.
constexpr int64_t kWorkerSpinNs = 40'000;
constexpr int64_t kWaiterSpinNs = 20'000;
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

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Wakes sleepers on `word`. The syscall never reads the word, so it is safe
// on a group whose owner may already have returned.
void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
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
// wake_tokens and shutdown. spinning is changed under mutex except that a
// worker that finished a task raises it on its own before it looks at the
// queue again (a spinning worker always checks the queue under mutex before
// it sleeps). active is raised under mutex and lowered by the worker that
// finished the task. queued and stopping mirror the queue length and the
// shutdown flag for spinning workers, which read them without the mutex.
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
  std::atomic<uint32_t> spinning{0};
  std::atomic<uint32_t> active{0};
  std::atomic<uint32_t> queued{0};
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
    rt->spinning.store(0, std::memory_order_relaxed);
    rt->active.store(0, std::memory_order_relaxed);
    rt->queued.store(0, std::memory_order_relaxed);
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

// Runs one task the worker took off the queue, then tells its group.
void run_task(TaskRuntime& rt, const TaskClosure& closure, TaskEntry entry, TaskGroup* group) {
  entry(closure);
  // Counted idle before the slot is given back, so a spawner that sees the
  // freed slot does not wake a sleeper for work this worker is about to take.
  rt.spinning.fetch_add(1, std::memory_order_relaxed);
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

  // The starter counted this worker as spinning.
  rt.mutex.lock();
  for (;;) {
    if (TaskRecord* t = rt.head) {
      rt.head = t->next;
      if (rt.head == nullptr) rt.tail = nullptr;
      TaskClosure closure = t->closure;
      TaskEntry entry = t->entry;
      TaskGroup* group = t->group;
      t->next = rt.free_records;
      rt.free_records = t;
      rt.queued.fetch_sub(1, std::memory_order_relaxed);
      rt.spinning.fetch_sub(1, std::memory_order_relaxed);
      rt.mutex.unlock();
      run_task(rt, closure, entry, group);
      rt.mutex.lock();
      continue;
    }
    if (rt.shutdown) break;
    rt.mutex.unlock();
    spin_until(
        [&rt] {
          return rt.queued.load(std::memory_order_relaxed) != 0 ||
                 rt.stopping.load(std::memory_order_relaxed);
        },
        kWorkerSpinNs);
    rt.mutex.lock();
    if (rt.head != nullptr || rt.shutdown) continue;
    rt.spinning.fetch_sub(1, std::memory_order_relaxed);
    ++rt.sleepers;
    uint32_t seq = rt.work_seq.load(std::memory_order_relaxed);
    rt.mutex.unlock();
    futex_wait(rt.work_seq, seq);
    rt.mutex.lock();
    if (rt.wake_tokens > 0) {
      // A spawner already counted one woken sleeper as spinning.
      --rt.wake_tokens;
    } else {
      --rt.sleepers;
      rt.spinning.fetch_add(1, std::memory_order_relaxed);
    }
  }
  rt.spinning.fetch_sub(1, std::memory_order_relaxed);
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
  rt.spinning.fetch_add(1, std::memory_order_relaxed);
  ok = ok && pthread_create(&w->thread, &attr, worker_main, &rt) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    rt.spinning.fetch_sub(1, std::memory_order_relaxed);
    rt.allocator.destroy(w);
    return false;
  }
  w->next = rt.workers;
  rt.workers = w;
  rt.threads.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool try_queue(TaskRuntime& rt, TaskGroup& group, const TaskClosure& closure, TaskEntry entry) {
  rt.mutex.lock();
  uint32_t active = rt.active.load(std::memory_order_relaxed);
  if (rt.shutdown || active >= rt.limit) {
    rt.mutex.unlock();
    return false;
  }
  TaskRecord* t = rt.free_records;
  if (t != nullptr) {
    rt.free_records = t->next;
  } else {
    t = rt.allocator.make<TaskRecord>();
    if (t == nullptr) {
      rt.mutex.unlock();
      return false;
    }
  }
  if (active >= rt.threads.load(std::memory_order_relaxed) && !start_worker(rt)) {
    t->next = rt.free_records;
    rt.free_records = t;
    rt.mutex.unlock();
    return false;
  }
  *t = TaskRecord{closure, entry, &group, nullptr};
  if (rt.tail != nullptr) {
    rt.tail->next = t;
  } else {
    rt.head = t;
  }
  rt.tail = t;
  group.pending.fetch_add(1, std::memory_order_relaxed);
  rt.active.fetch_add(1, std::memory_order_relaxed);
  uint32_t queued = rt.queued.fetch_add(1, std::memory_order_relaxed) + 1;
  rt.work_seq.fetch_add(1, std::memory_order_relaxed);
  bool wake = false;
  if (queued > rt.spinning.load(std::memory_order_relaxed) && rt.sleepers > 0) {
    --rt.sleepers;
    ++rt.wake_tokens;
    rt.spinning.fetch_add(1, std::memory_order_relaxed);
    wake = true;
  }
  rt.mutex.unlock();
  if (wake) futex_wake(rt.work_seq, 1);
  return true;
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
  return try_queue(runtime, group, closure, entry);
}

void spawn_async(TaskRuntime& runtime, TaskGroup& group, const TaskClosure& closure,
                 TaskEntry entry) {
  if (!try_queue(runtime, group, closure, entry)) entry(closure);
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
