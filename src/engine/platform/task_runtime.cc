// Worker threads and the hand-off of batches to them.
//
// Each worker has a mailbox word. A dispatcher hands work to an idle worker
// by a compare-and-swap on its mailbox, and the worker accepts it by another;
// the tasks of a batch are then claimed, by the workers that accepted it and
// by the dispatcher itself, from one atomic cursor. No mutex is taken to hand
// off or claim a task. When the dispatcher runs out of tasks it takes back
// every hand-off not yet accepted, so it never waits for a worker that the
// scheduler has not run in time. A worker holds at most one piece of work and
// there are at most `limit` workers: that bounds the tasks queued or running
// on workers over every caller.
//
// Idle workers and group waiters spin for a short while, giving the CPU away
// now and then, before they sleep on a futex: long enough that the next phase
// of a gather, which follows within microseconds, finds the workers awake,
// and short enough that idle lanes cost little CPU.
//
// After fork() the child has none of the parent's workers: the fork handlers
// hold every runtime's mutex (under which workers are started) across the
// fork and, in the child, forget the workers, so the child starts workers of
// its own on demand.
#include "engine/platform/task_runtime.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "engine/contract.h"
#include "engine/platform/fork_guard.h"
#include "engine/platform/futex.h"
#include "engine/platform/mutex.h"
#include "engine/platform/registry.h"

namespace vantrel::engine {
namespace {

constexpr size_t kGuardSize = 4096;
constexpr size_t kAltStackSize = 256u << 10;
// How long an idle worker looks for work before it sleeps, and how long a
// group waiter spins before it sleeps; the first stretch of either only
// pauses, the rest also yields.
constexpr int64_t kWorkerSpinNs = 100'000;
constexpr int64_t kWaiterSpinNs = 100'000;
constexpr int64_t kPauseOnlyNs = 4'000;
// How many sleeping workers that took a batch a dispatcher, or a worker that
// accepted one, wakes: the wake-ups spread as a tree instead of costing the
// dispatcher one system call per worker.
constexpr uint32_t kWakesEach = 2;
// Set in TaskGroup::pending while the waiter sleeps on it.
constexpr uint32_t kWaiterAsleep = 0x80000000u;

// The workers that hold one batch: raised for each hand-off, lowered when a
// worker is done with it or the hand-off is taken back. Only the batch's
// caller waits on it.
struct TaskGroup {
  std::atomic<uint32_t> pending{0};
};

// A mailbox holds one of these or the address of the work handed to it.
constexpr uintptr_t kIdle = 0;  // waiting for work
constexpr uintptr_t kBusy = 1;  // running work it accepted
constexpr uintptr_t kStop = 2;  // to exit

// Work for workers: the tasks [next, end) of one batch. Fields other than
// next are immutable once the work is handed off; the hand-off's
// compare-and-swap publishes them.
struct TaskBatch {
  TaskEntry entry = nullptr;
  void* job = nullptr;
  uint32_t n = 0;
  uint64_t end = 0;
  std::atomic<uint64_t> next{0};
  // Counts the workers that hold the batch.
  TaskGroup* group = nullptr;
  // Set before sleeping workers are handed the batch without being woken;
  // the hand-off publishes it to them, so each one that accepts the batch
  // looks for more to wake. Workers that took it awake need not look.
  std::atomic<bool> sleepers_left{false};
};

// Thread contract: mail and asleep are the only words other threads write
// while the worker lives; thread and next are set before the slot is
// published and then immutable.
struct alignas(64) WorkerSlot {
  std::atomic<uintptr_t> mail{kIdle};
  // 1 while the worker sleeps, or is about to, on this word.
  std::atomic<uint32_t> asleep{0};
  TaskRuntime* runtime = nullptr;
  pthread_t thread{};
  WorkerSlot* next = nullptr;
};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Spins until ready() holds or about `budget_ns` have passed; true when
// ready. After a short stretch it yields between bursts, so that on a
// machine with fewer free CPUs than threads a spinner does not keep out the
// thread it waits for.
template <class Ready>
bool spin_until(Ready ready, int64_t budget_ns) {
  const int64_t start = now_ns();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    const int64_t spent = now_ns() - start;
    if (spent >= budget_ns) return ready();
    if (spent >= kPauseOnlyNs) sched_yield();
  }
}

}  // namespace

// Thread contract: allocator, limit and stack_size are immutable. mutex
// guards starting workers (spare, threads' increments, shutdown and the
// pushes onto workers); workers is read without it, newest first, and a
// published slot's link never changes until runtime_destroy.
struct TaskRuntime {
  Allocator allocator;
  uint32_t limit = 1;
  size_t stack_size = kWorkerStackSize;

  Mutex mutex;
  std::atomic<WorkerSlot*> workers{nullptr};
  // Slots of a parent's workers in a child of fork(), reused for new workers.
  WorkerSlot* spare = nullptr;
  std::atomic<uint32_t> threads{0};
  bool shutdown = false;

  // In the process-wide list the fork handlers walk.
  RegistryLink<TaskRuntime> live;
};

namespace {

constinit Registry<TaskRuntime, &TaskRuntime::live> g_runtimes;

void hold_runtimes() { g_runtimes.hold_all<&TaskRuntime::mutex>(); }
void release_runtimes() { g_runtimes.release_all<&TaskRuntime::mutex>(); }

// In the child only the forking thread exists: no worker runs or holds work,
// and nobody waits for the work that other threads handed off. The slots of
// the parent's workers are kept for the child's own.
void forget_workers() {
  g_runtimes.each([](TaskRuntime& rt) {
    WorkerSlot* s = rt.workers.load(std::memory_order_relaxed);
    while (s != nullptr) {
      WorkerSlot* next = s->next;
      s->next = rt.spare;
      rt.spare = s;
      s = next;
    }
    rt.workers.store(nullptr, std::memory_order_relaxed);
    rt.threads.store(0, std::memory_order_relaxed);
  });
  release_runtimes();
}

constexpr ForkHandlers kRuntimeForkHandlers{hold_runtimes, release_runtimes, forget_workers};
[[maybe_unused]] const bool g_fork_registered =
    register_fork_handlers(ForkStage::kRuntimes, kRuntimeForkHandlers);

uintptr_t address_of(TaskBatch& batch) { return reinterpret_cast<uintptr_t>(&batch); }

// Lowers the group's count by `count`, waking its waiter when it sleeps and
// the count reaches 0. The group may be gone once the count is lowered.
void leave_group(TaskGroup& group, uint32_t count) {
  uint32_t old = group.pending.fetch_sub(count, std::memory_order_acq_rel);
  if (old == (kWaiterAsleep | count)) futex_wake(group.pending, INT_MAX);
}

// Claims and runs tasks of the batch until none is left.
void run_tasks(TaskBatch& batch) {
  for (;;) {
    const uint64_t w = batch.next.fetch_add(1, std::memory_order_relaxed);
    if (w >= batch.end) return;
    batch.entry(TaskClosure{batch.job, static_cast<uint32_t>(w), batch.n});
  }
}

// Waits for the mailbox to hold something other than kIdle and returns it.
// The sleep pairs with wake_if_asleep: the worker marks itself asleep and
// then looks at its mailbox, a dispatcher fills the mailbox and then looks at
// the mark (both sequentially consistent), so one of them sees the other.
uintptr_t wait_for_mail(WorkerSlot& slot) {
  uintptr_t m = kIdle;
  if (spin_until([&] { return (m = slot.mail.load(std::memory_order_acquire)) != kIdle; },
                 kWorkerSpinNs)) {
    return m;
  }
  for (;;) {
    slot.asleep.store(1, std::memory_order_seq_cst);
    m = slot.mail.load(std::memory_order_seq_cst);
    if (m == kIdle) {
      futex_wait(slot.asleep, 1);
      m = slot.mail.load(std::memory_order_acquire);
    }
    if (m != kIdle) {
      slot.asleep.store(0, std::memory_order_relaxed);
      return m;
    }
  }
}

// True when this call woke the worker.
bool wake_if_asleep(WorkerSlot& slot) {
  if (slot.asleep.load(std::memory_order_seq_cst) != 0 &&
      slot.asleep.exchange(0, std::memory_order_seq_cst) != 0) {
    futex_wake(slot.asleep, 1);
    return true;
  }
  return false;
}

// Wakes up to kWakesEach sleeping workers that hold the batch but have not
// accepted it, while it still has tasks to claim.
void wake_holders(TaskRuntime& rt, TaskBatch& batch) {
  const uintptr_t mine = address_of(batch);
  uint32_t woken = 0;
  for (WorkerSlot* s = rt.workers.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (woken == kWakesEach || batch.next.load(std::memory_order_relaxed) >= batch.end) return;
    if (s->mail.load(std::memory_order_seq_cst) == mine && wake_if_asleep(*s)) ++woken;
  }
}

void* worker_main(void* arg) {
  WorkerSlot& slot = *static_cast<WorkerSlot*>(arg);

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

  for (;;) {
    uintptr_t m = wait_for_mail(slot);
    if (m == kStop) break;
    // Fails when the dispatcher took its batch back (or a stop came in).
    if (!slot.mail.compare_exchange_strong(m, kBusy, std::memory_order_acquire)) continue;
    auto& batch = *reinterpret_cast<TaskBatch*>(m);
    if (batch.sleepers_left.load(std::memory_order_relaxed)) wake_holders(*slot.runtime, batch);
    run_tasks(batch);
    TaskGroup& group = *batch.group;
    // Idle again before the group learns the work is done, so that the
    // dispatcher's next batch already finds this worker free.
    uintptr_t busy = kBusy;
    const bool stop = !slot.mail.compare_exchange_strong(busy, kIdle, std::memory_order_acq_rel);
    leave_group(group, 1);
    if (stop) break;
  }

  if (alt_mem != MAP_FAILED) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(alt_mem, kAltStackSize);
  }
  return nullptr;
}

// Starts one worker with `batch` already in its mailbox; the caller holds
// the mutex. False when no thread starts.
bool start_worker(TaskRuntime& rt, TaskBatch& batch) {
  WorkerSlot* slot = rt.spare;
  if (slot != nullptr) {
    rt.spare = slot->next;
    slot->asleep.store(0, std::memory_order_relaxed);
  } else {
    slot = rt.allocator.make<WorkerSlot>();
    if (slot == nullptr) return false;
  }
  slot->runtime = &rt;
  slot->mail.store(address_of(batch), std::memory_order_relaxed);
  pthread_attr_t attr;
  bool ok = pthread_attr_init(&attr) == 0;
  if (ok) {
    ok = pthread_attr_setstacksize(&attr, rt.stack_size) == 0 &&
         pthread_attr_setguardsize(&attr, kGuardSize) == 0 &&
         pthread_create(&slot->thread, &attr, worker_main, slot) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!ok) {
    slot->mail.store(kIdle, std::memory_order_relaxed);
    slot->next = rt.spare;
    rt.spare = slot;
    return false;
  }
  slot->next = rt.workers.load(std::memory_order_relaxed);
  rt.workers.store(slot, std::memory_order_release);
  rt.threads.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Hands the batch to one idle worker, raising its group's count first;
// false when the worker was no longer idle. A sleeping worker is left asleep
// (for wake_holders) unless `wake`.
bool hand_to(WorkerSlot& slot, TaskBatch& batch, bool wake) {
  if (slot.mail.load(std::memory_order_relaxed) != kIdle) return false;
  batch.group->pending.fetch_add(1, std::memory_order_relaxed);
  uintptr_t idle = kIdle;
  if (!slot.mail.compare_exchange_strong(idle, address_of(batch), std::memory_order_seq_cst)) {
    batch.group->pending.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (wake) wake_if_asleep(slot);
  return true;
}

// Hands the batch to up to `want` workers: idle awake ones first, then idle
// sleeping ones, then new ones as far as the limit allows. Only the first
// sleepers are woken, once every hand-off is made (so the workers they wake
// see all of them); the rest are woken by those, or taken back. Returns how
// many took the batch.
uint32_t hand_off(TaskRuntime& rt, TaskBatch& batch, uint32_t want) {
  uint32_t given = 0;
  bool sleepers = false;
  for (int pass = 0; pass < 2 && given < want; ++pass) {
    for (WorkerSlot* s = rt.workers.load(std::memory_order_acquire); s != nullptr && given < want;
         s = s->next) {
      if (pass == 0 && s->asleep.load(std::memory_order_relaxed) != 0) continue;
      if (pass == 1) batch.sleepers_left.store(true, std::memory_order_relaxed);
      if (hand_to(*s, batch, pass == 0)) {
        ++given;
        sleepers = sleepers || pass == 1;
      }
    }
  }
  if (sleepers) wake_holders(rt, batch);
  if (given == want || rt.threads.load(std::memory_order_relaxed) >= rt.limit) return given;
  rt.mutex.lock();
  while (given < want && !rt.shutdown && rt.threads.load(std::memory_order_relaxed) < rt.limit) {
    batch.group->pending.fetch_add(1, std::memory_order_relaxed);
    if (!start_worker(rt, batch)) {
      batch.group->pending.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    ++given;
  }
  rt.mutex.unlock();
  return given;
}

// Takes the batch back from every worker that has not accepted it yet.
void take_back(TaskRuntime& rt, TaskBatch& batch) {
  const uintptr_t mine = address_of(batch);
  uint32_t taken = 0;
  for (WorkerSlot* s = rt.workers.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    uintptr_t m = mine;
    if (s->mail.load(std::memory_order_relaxed) == mine &&
        s->mail.compare_exchange_strong(m, kIdle, std::memory_order_relaxed)) {
      ++taken;
    }
  }
  if (taken > 0) batch.group->pending.fetch_sub(taken, std::memory_order_relaxed);
}

// Returns once no worker holds the batch of the group.
void group_wait(TaskGroup& group) {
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

}  // namespace

TaskRuntime* runtime_create(Allocator allocator, uint32_t limit, size_t stack_size) {
  auto* rt = allocator.make<TaskRuntime>();
  if (rt == nullptr) return nullptr;
  rt->allocator = allocator;
  rt->limit = limit == 0 ? 1 : limit;
  rt->stack_size = stack_size;
  g_runtimes.add(*rt);
  return rt;
}

void runtime_destroy(TaskRuntime* rt) {
  if (rt == nullptr) return;
  g_runtimes.remove(*rt);
  rt->mutex.lock();
  rt->shutdown = true;
  WorkerSlot* workers = rt->workers.exchange(nullptr, std::memory_order_acquire);
  rt->mutex.unlock();
  // With no batch in flight every worker is idle: the last one to finish a
  // batch turned idle before its caller could return.
  for (WorkerSlot* s = workers; s != nullptr; s = s->next) {
    [[maybe_unused]] const uintptr_t was = s->mail.exchange(kStop, std::memory_order_seq_cst);
    VANTREL_ASSERT(was == kIdle && "runtime_destroy with a batch in flight");
    wake_if_asleep(*s);
  }
  while (WorkerSlot* s = workers) {
    workers = s->next;
    pthread_join(s->thread, nullptr);
    rt->allocator.destroy(s);
  }
  while (WorkerSlot* s = rt->spare) {
    rt->spare = s->next;
    rt->allocator.destroy(s);
  }
  Allocator allocator = rt->allocator;
  allocator.destroy(rt);
}

void run_batch(TaskRuntime& runtime, void* job, uint32_t n, TaskEntry entry) {
  if (n == 0) return;
  TaskGroup group;
  TaskBatch batch;
  batch.entry = entry;
  batch.job = job;
  batch.n = n;
  batch.end = n;
  batch.next.store(1, std::memory_order_relaxed);
  batch.group = &group;
  const uint32_t given = n > 1 ? hand_off(runtime, batch, n - 1) : 0;
  entry(TaskClosure{job, 0, n});
  run_tasks(batch);
  if (given > 0 && group.pending.load(std::memory_order_acquire) != 0) take_back(runtime, batch);
  group_wait(group);
}

uint32_t runtime_thread_count(const TaskRuntime& runtime) {
  return runtime.threads.load(std::memory_order_relaxed);
}

}  // namespace vantrel::engine
