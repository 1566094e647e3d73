// A child of fork() has none of its parent's worker threads; the runtime
// must start its own rather than wait for tasks nobody runs, and an
// executor's pools must come to the child whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/executor.h"
#include "engine/platform/task_runtime.h"
#include "engine/scratch.h"
#include "support/child_process.h"

namespace vantrel::engine {
namespace {

using testing::wait_child;

struct CountJob {
  std::atomic<int> ran{0};
};

void count_task(const TaskClosure& c) { static_cast<CountJob*>(c.job)->ran.fetch_add(1); }

// Holds every task until all n have started, so n - 1 workers must exist
// beside the caller.
void meet_task(const TaskClosure& c) {
  auto* job = static_cast<CountJob*>(c.job);
  job->ran.fetch_add(1);
  while (job->ran.load() < static_cast<int>(c.n)) std::this_thread::yield();
}

TEST(TaskRuntimeFork, AChildStartsWorkersOfItsOwn) {
  TaskRuntime* rt = runtime_create(process_allocator(), 4, kWorkerStackSize);
  CountJob warm;
  run_batch(*rt, &warm, 5, meet_task);
  ASSERT_EQ(runtime_thread_count(*rt), 4u);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (runtime_thread_count(*rt) != 0) code = 1;
    for (int round = 0; round < 20 && code == 0; ++round) {
      CountJob job;
      run_batch(*rt, &job, 5, meet_task);  // only four workers of the child can meet it
      if (job.ran.load() != 5) code = 3;
    }
    if (code == 0 && runtime_thread_count(*rt) != 4) code = 4;
    runtime_destroy(rt);
    _exit(code);
  }
  EXPECT_EQ(wait_child(pid), 0);

  // The parent's workers are untouched by the fork.
  CountJob after;
  run_batch(*rt, &after, 5, meet_task);
  EXPECT_EQ(after.ran.load(), 5);
  EXPECT_EQ(runtime_thread_count(*rt), 4u);
  runtime_destroy(rt);
}

void meet_body(CountJob* job, uint32_t w, uint32_t n) { meet_task({job, w, n}); }

// In a child: batches whose `lanes` tasks all wait for each other, so only
// real workers of the child can finish them, and scratch from the pool.
// The exit code for the parent: 0, or what went wrong.
int child_batches(NativeExecutor* ex, uint32_t lanes) {
  int code = 0;
  for (int round = 0; round < 10 && code == 0; ++round) {
    CountJob job;
    fan_out(*ex, lanes, &job, task_entry<CountJob, meet_body>);
    if (job.ran.load() != static_cast<int>(lanes)) code = 1;
    auto node = scratch_acquire(*ex);
    if (!node) code = 2;
    if (node) scratch_return(*ex, *node);
  }
  return code;
}

TEST(TaskRuntimeFork, AnExecutorMadeBeforeTheForkServesTheChild) {
  NativeExecutor* ex = executor_create(3, nullptr);
  CountJob warm;
  fan_out(*ex, 3, &warm, task_entry<CountJob, meet_body>);
  ScratchNode* node = scratch_acquire(*ex).value();
  scratch_return(*ex, node);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int code = child_batches(ex, 3);
    executor_destroy(ex);
    _exit(code);
  }
  EXPECT_EQ(wait_child(pid), 0);
  executor_destroy(ex);
}

void count_body(CountJob* job, uint32_t w, uint32_t n) { count_task({job, w, n}); }

TEST(TaskRuntimeFork, AForkWhileOtherThreadsFanOutLeavesTheChildAWorkingExecutor) {
  constexpr uint32_t kLanes = 4;
  NativeExecutor* ex = executor_create(kLanes, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        CountJob job;
        fan_out(*ex, kLanes, &job, task_entry<CountJob, count_body>);
        if (job.ran.load() != static_cast<int>(kLanes)) wrong.fetch_add(1);
        auto node = scratch_acquire(*ex);
        if (node) scratch_return(*ex, *node);
      }
    });
  }
  for (int f = 0; f < 8; ++f) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The parent's callers and workers are gone; whatever they held stays held.
      const int code = child_batches(ex, kLanes);
      executor_destroy(ex);
      _exit(code);
    }
    EXPECT_EQ(wait_child(pid), 0) << "fork " << f;
  }
  stop.store(true);
  for (auto& t : busy) t.join();
  EXPECT_EQ(wrong.load(), 0);
  executor_destroy(ex);
}

}  // namespace
}  // namespace vantrel::engine
