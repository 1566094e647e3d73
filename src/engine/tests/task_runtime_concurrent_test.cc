#include "engine/platform/task_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <barrier>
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

// Tasks that hold their slot until the test opens the gate.
struct GateJob {
  std::atomic<bool> open{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

void gated_task(const TaskClosure& c) {
  auto* job = static_cast<GateJob*>(c.job);
  job->started.fetch_add(1);
  while (!job->open.load()) std::this_thread::yield();
  job->finished.fetch_add(1);
}

TEST(TaskRuntime, StartsThreadsOnDemandAndRefusesBeyondTheLimit) {
  auto rt = make_runtime(3);
  EXPECT_EQ(runtime_thread_count(*rt), 0u);
  GateJob job;
  TaskGroup group;
  for (uint32_t w = 0; w < 3; ++w) {
    EXPECT_TRUE(spawn_concurrent(*rt, group, {&job, w, 4}, gated_task));
  }
  EXPECT_FALSE(spawn_concurrent(*rt, group, {&job, 3, 4}, gated_task))
      << "three tasks already queued or running";
  EXPECT_EQ(runtime_thread_count(*rt), 3u);
  job.open.store(true);
  group_wait(*rt, group);
  EXPECT_EQ(job.finished.load(), 3);

  // Later groups reuse the threads.
  GateJob again;
  again.open.store(true);
  TaskGroup second;
  for (uint32_t w = 0; w < 3; ++w) spawn_async(*rt, second, {&again, w, 3}, gated_task);
  group_wait(*rt, second);
  EXPECT_EQ(again.finished.load(), 3);
  EXPECT_EQ(runtime_thread_count(*rt), 3u);
}

struct WhereJob {
  std::atomic<bool> open{false};
  pthread_t ran_on{};
};

void record_thread_task(const TaskClosure& c) {
  auto* job = static_cast<WhereJob*>(c.job);
  job->ran_on = pthread_self();
}

TEST(TaskRuntime, AnAsyncSpawnThatCannotBeQueuedRunsOnTheCaller) {
  auto rt = make_runtime(1);
  GateJob blocker;
  TaskGroup group;
  ASSERT_TRUE(spawn_concurrent(*rt, group, {&blocker, 0, 1}, gated_task));
  WhereJob where;
  TaskGroup inline_group;
  spawn_async(*rt, inline_group, {&where, 0, 1}, record_thread_task);
  EXPECT_TRUE(pthread_equal(where.ran_on, pthread_self()));
  group_wait(*rt, inline_group);  // nothing was queued: returns at once
  blocker.open.store(true);
  group_wait(*rt, group);
}

struct StackFacts {
  size_t stack_size = 0;
  size_t guard_size = 0;
  size_t alt_size = 0;
  bool alt_enabled = false;
};

void inspect_stack_task(const TaskClosure& c) {
  auto* facts = static_cast<StackFacts*>(c.job);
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
  TaskGroup group;
  ASSERT_TRUE(spawn_concurrent(*rt, group, {&facts, 0, 1}, inspect_stack_task));
  group_wait(*rt, group);
  EXPECT_GE(facts.stack_size, kWorkerStackSize);
  EXPECT_EQ(facts.guard_size, 4096u);
  EXPECT_TRUE(facts.alt_enabled);
  EXPECT_EQ(facts.alt_size, 256u << 10);
}

TEST(TaskRuntime, DestroyEndsEveryWorkerThread) {
  using testing::process_thread_count;
  const int before = testing::stable_thread_count();
  {
    auto rt = make_runtime(4);
    GateJob job;
    TaskGroup group;
    for (uint32_t w = 0; w < 4; ++w) spawn_async(*rt, group, {&job, w, 4}, gated_task);
    EXPECT_EQ(process_thread_count(), before + 4);
    job.open.store(true);
    group_wait(*rt, group);
  }
  EXPECT_EQ(testing::thread_count_settling_at(before), before);
}

struct SumJob {
  std::atomic<uint64_t> sum{0};
};

void add_index_task(const TaskClosure& c) {
  static_cast<SumJob*>(c.job)->sum.fetch_add(c.w + 1, std::memory_order_relaxed);
}

TEST(TaskRuntime, ManyCallersShareOneRuntimeAndEveryGroupCompletes) {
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
        TaskGroup group;
        for (uint32_t w = 0; w < kTasks; ++w) {
          if (!spawn_concurrent(*rt, group, {&job, w, kTasks}, add_index_task)) {
            add_index_task({&job, w, kTasks});
          }
        }
        group_wait(*rt, group);
        if (job.sum.load() != kTasks * (kTasks + 1) / 2) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(runtime_thread_count(*rt), 4u);
}

struct SleepyJob {
  std::atomic<int> done{0};
};

void sleepy_task(const TaskClosure& c) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * (c.w + 1)));
  static_cast<SleepyJob*>(c.job)->done.fetch_add(1);
}

TEST(TaskRuntime, GroupWaitSleepsUntilTheLastTaskEnds) {
  auto rt = make_runtime(4);
  for (int round = 0; round < 5; ++round) {
    SleepyJob job;
    TaskGroup group;
    for (uint32_t w = 0; w < 4; ++w) spawn_async(*rt, group, {&job, w, 4}, sleepy_task);
    group_wait(*rt, group);
    EXPECT_EQ(job.done.load(), 4);
    // Idle workers fall asleep between rounds; the next round wakes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace
}  // namespace vantrel::engine
