#include "engine/platform/task_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "support/process_counts.h"

namespace vantrel::engine {
namespace {

struct RuntimeDeleter {
  void operator()(TaskRuntime* rt) const { runtime_destroy(rt); }
};
using RuntimePtr = std::unique_ptr<TaskRuntime, RuntimeDeleter>;

RuntimePtr make_runtime(uint32_t limit) {
  return RuntimePtr(runtime_create(process_allocator(), limit, kWorkerStackSize));
}

// Tasks that hold their thread until the test opens the gate; each counts
// how often it ran.
struct GateJob {
  std::atomic<bool> open{false};
  std::atomic<int> started{0};
  std::atomic<int> runs[8] = {};
};

void gated_task(const TaskClosure& c) {
  auto* job = static_cast<GateJob*>(c.job);
  job->runs[c.w].fetch_add(1);
  job->started.fetch_add(1);
  while (!job->open.load()) std::this_thread::yield();
}

void wait_until(const std::atomic<int>& count, int at_least) {
  while (count.load() < at_least) std::this_thread::yield();
}

TEST(TaskRuntime, StartsWorkersOnDemandKeepsToTheLimitAndReusesThem) {
  auto rt = make_runtime(3);
  EXPECT_EQ(runtime_thread_count(*rt), 0u);
  GateJob job;
  std::thread caller([&] { run_batch(*rt, &job, 6, gated_task); });
  // The caller and three workers hold a task each; the other two wait for them.
  wait_until(job.started, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(job.started.load(), 4) << "more than three workers took tasks";
  EXPECT_EQ(runtime_thread_count(*rt), 3u);
  job.open.store(true);
  caller.join();
  for (int w = 0; w < 6; ++w) EXPECT_EQ(job.runs[w].load(), 1) << "task " << w;

  // Later batches reuse the workers.
  GateJob again;
  again.open.store(true);
  run_batch(*rt, &again, 6, gated_task);
  for (int w = 0; w < 6; ++w) EXPECT_EQ(again.runs[w].load(), 1) << "task " << w;
  EXPECT_EQ(runtime_thread_count(*rt), 3u);
}

struct WhereJob {
  std::atomic<int> off_caller{0};
  pthread_t caller = pthread_self();
};

void where_task(const TaskClosure& c) {
  auto* job = static_cast<WhereJob*>(c.job);
  if (!pthread_equal(pthread_self(), job->caller)) job->off_caller.fetch_add(1);
}

TEST(TaskRuntime, TasksThatFindNoWorkerRunOnTheCaller) {
  auto rt = make_runtime(1);
  GateJob blocker;
  std::thread other([&] { run_batch(*rt, &blocker, 2, gated_task); });
  wait_until(blocker.started, 2);  // the only worker holds one of its tasks
  WhereJob where;
  run_batch(*rt, &where, 4, where_task);
  EXPECT_EQ(where.off_caller.load(), 0);
  blocker.open.store(true);
  other.join();
  EXPECT_EQ(runtime_thread_count(*rt), 1u);
}

struct StackFacts {
  std::atomic<int> met{0};
  pthread_t caller = pthread_self();
  size_t stack_size = 0;
  size_t guard_size = 0;
  size_t alt_size = 0;
  bool alt_enabled = false;
};

// Both tasks run at once, so one of them is on a worker; that one reports.
void inspect_stack_task(const TaskClosure& c) {
  auto* facts = static_cast<StackFacts*>(c.job);
  facts->met.fetch_add(1);
  wait_until(facts->met, 2);
  if (pthread_equal(pthread_self(), facts->caller)) return;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &facts->stack_size);
  pthread_attr_getguardsize(&attr, &facts->guard_size);
  pthread_attr_destroy(&attr);
  stack_t ss;
  sigaltstack(nullptr, &ss);
  facts->alt_size = ss.ss_size;
  facts->alt_enabled = (ss.ss_flags & SS_DISABLE) == 0;
}

TEST(TaskRuntime, WorkersHaveLargeStacksAGuardAndAnAlternateSignalStack) {
  auto rt = make_runtime(2);
  StackFacts facts;
  run_batch(*rt, &facts, 2, inspect_stack_task);
  EXPECT_GE(facts.stack_size, kWorkerStackSize);
  EXPECT_EQ(facts.guard_size, 4096u);
  EXPECT_TRUE(facts.alt_enabled);
  EXPECT_EQ(facts.alt_size, 256u << 10);
}

struct MeetJob {
  std::atomic<int> met{0};
};

void meet_task(const TaskClosure& c) {
  auto* job = static_cast<MeetJob*>(c.job);
  job->met.fetch_add(1);
  wait_until(job->met, static_cast<int>(c.n));
}

TEST(TaskRuntime, DestroyEndsEveryWorkerThread) {
  using testing::process_thread_count;
  const int before = testing::stable_thread_count();
  {
    auto rt = make_runtime(4);
    MeetJob job;
    run_batch(*rt, &job, 5, meet_task);  // the caller and four workers at once
    EXPECT_EQ(process_thread_count(), before + 4);
  }
  EXPECT_EQ(testing::thread_count_settling_at(before), before);
}

struct SumJob {
  std::atomic<uint64_t> sum{0};
};

void add_index_task(const TaskClosure& c) {
  static_cast<SumJob*>(c.job)->sum.fetch_add(c.w + 1, std::memory_order_relaxed);
}

TEST(TaskRuntime, ManyCallersShareOneRuntimeAndEveryBatchCompletes) {
  auto rt = make_runtime(4);
  constexpr int kCallers = 6, kRounds = 300;
  constexpr uint32_t kTasks = 8;
  std::barrier start(kCallers);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        SumJob job;
        run_batch(*rt, &job, kTasks, add_index_task);
        if (job.sum.load() != kTasks * (kTasks + 1) / 2) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(runtime_thread_count(*rt), 4u);
}

struct SleepyJob {
  pthread_t caller = pthread_self();
  std::atomic<int> on_workers{0};
  std::atomic<int> done{0};
};

// Tasks on workers sleep for long after the caller's own are done, so the
// caller's wait goes past its spin and sleeps until the last one wakes it.
// The caller's first task waits until a worker has taken one.
void sleepy_task(const TaskClosure& c) {
  auto* job = static_cast<SleepyJob*>(c.job);
  if (!pthread_equal(pthread_self(), job->caller)) {
    job->on_workers.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (c.w + 1)));
  } else if (c.w == 0) {
    wait_until(job->on_workers, 1);
  }
  job->done.fetch_add(1);
}

TEST(TaskRuntime, ACallerSleepsUntilTheLastTaskOfItsBatchEnds) {
  auto rt = make_runtime(4);
  for (int round = 0; round < 5; ++round) {
    SleepyJob job;
    run_batch(*rt, &job, 4, sleepy_task);
    EXPECT_EQ(job.done.load(), 4);
    // Idle workers fall asleep between rounds; the next round wakes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace
}  // namespace vantrel::engine
