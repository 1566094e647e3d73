#include "engine/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/executor_ptr.h"

namespace vantrel::engine {
namespace {

using testing::make_executor;

// Each task writes its slice into its own slots and marks the records it saw.
struct SliceJob {
  std::vector<Slice> slices;
  std::vector<std::atomic<int>> seen;
  std::atomic<int32_t> first_error{0};
  explicit SliceJob(uint64_t items) : slices(items), seen(items) {}
};

void slice_body(SliceJob* job, uint32_t w, uint32_t n) {
  Slice s = task_slice(job->seen.size(), w, n);
  job->slices[w] = s;
  for (uint64_t i = s.begin; i < s.begin + s.count; ++i) job->seen[i].fetch_add(1);
}

TEST(FanOut, ContiguousEvenSlicesCoverEveryItemOnce) {
  struct Case {
    uint32_t lanes;
    uint64_t items;
    std::vector<Slice> want;
  };
  const Case cases[] = {
      {4, 10, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}},
      {4, 2, {{0, 1}, {1, 1}}},
      {3, 3, {{0, 1}, {1, 1}, {2, 1}}},
      {1, 5, {{0, 5}}},
      {0, 5, {{0, 5}}},
      {8, 256, {{0, 32}, {32, 32}, {64, 32}, {96, 32}, {128, 32}, {160, 32}, {192, 32}, {224, 32}}},
  };
  for (const auto& c : cases) {
    auto ex = make_executor(c.lanes);
    SliceJob job(c.items);
    uint32_t n = fan_out(*ex, c.items, &job, task_entry<SliceJob, slice_body>);
    ASSERT_EQ(n, c.want.size()) << c.lanes << " lanes, " << c.items << " items";
    for (uint32_t w = 0; w < n; ++w) {
      EXPECT_EQ(job.slices[w].begin, c.want[w].begin) << "task " << w;
      EXPECT_EQ(job.slices[w].count, c.want[w].count) << "task " << w;
    }
    for (uint64_t i = 0; i < c.items; ++i) EXPECT_EQ(job.seen[i].load(), 1) << i;
  }
}

TEST(FanOut, NoItemsRunNoTask) {
  auto ex = make_executor(4);
  SliceJob job(0);
  EXPECT_EQ(fan_out(*ex, 0, &job, task_entry<SliceJob, slice_body>), 0u);
}

TEST(FanOut, OneLaneRunsOnTheCallerAndStartsNoThread) {
  for (uint32_t lanes : {0u, 1u}) {
    auto ex = make_executor(lanes);
    EXPECT_EQ(ex->lanes, 1u);
    SliceJob job(100);
    fan_out(*ex, 100, &job, task_entry<SliceJob, slice_body>);
    EXPECT_EQ(runtime_thread_count(*ex->runtime), 0u);
  }
}

TEST(FanOut, ASmallBatchStartsNoMoreThreadsThanTasks) {
  auto ex = make_executor(8);
  EXPECT_EQ(runtime_thread_count(*ex->runtime), 0u) << "threads start lazily";
  SliceJob job(3);
  EXPECT_EQ(fan_out(*ex, 3, &job, task_entry<SliceJob, slice_body>), 3u);
  EXPECT_LE(runtime_thread_count(*ex->runtime), 2u) << "the caller runs one of the tasks";
}

struct FailJob {
  std::atomic<int32_t> first_error{0};
  std::atomic<int> arrived{0};
};

// Task 0 fails with a corrupt record, the others with I/O failures, but only
// after task 0 has recorded its code.
void fail_body(FailJob* job, uint32_t w, uint32_t) {
  if (w == 0) {
    record_failure(job->first_error, EngineError::kCorruptRecord);
    job->arrived.store(1);
  } else {
    while (job->arrived.load() == 0) std::this_thread::yield();
    record_failure(job->first_error, EngineError::kIoFailed);
  }
}

TEST(FanOut, TheFirstRecordedFailureIsTheOneReported) {
  auto ex = make_executor(4);
  FailJob job;
  fan_out(*ex, 4, &job, task_entry<FailJob, fail_body>);
  auto status = job_status(job.first_error);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), EngineError::kCorruptRecord);
}

void raise_to(std::atomic<int>& max, int now) {
  int seen = max.load();
  while (now > seen && !max.compare_exchange_weak(seen, now)) {
  }
}

struct BusyJob {
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<uint64_t> done{0};
};

void busy_body(BusyJob* job, uint32_t, uint32_t) {
  raise_to(job->max_running, job->running.fetch_add(1) + 1);
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  job->running.fetch_sub(1);
  job->done.fetch_add(1);
}

TEST(FanOut, ConcurrentBatchesShareTheLaneLimit) {
  constexpr uint32_t kLanes = 3;
  constexpr int kCallers = 4;
  auto ex = make_executor(kLanes);
  BusyJob job;  // one job across callers, to observe the lanes used at once
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 50; ++round) {
        fan_out(*ex, 10, &job, task_entry<BusyJob, busy_body>);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(job.done.load(), uint64_t{kCallers} * 50 * kLanes);
  EXPECT_LE(runtime_thread_count(*ex->runtime), kLanes);
  // Workers run at most `lanes` tasks; each caller may run refused ones itself.
  EXPECT_LE(job.max_running.load(), static_cast<int>(kLanes) + kCallers);
}

// Counts how often each task of one batch runs; tasks on threads other than
// the batch's caller also count in a tally shared by every batch of the
// executor.
struct TallyJob {
  pthread_t caller = pthread_self();
  std::unique_ptr<std::atomic<int>[]> runs;
  std::atomic<int>* on_workers;
  std::atomic<int>* max_on_workers;
  TallyJob(uint32_t n, std::atomic<int>* on, std::atomic<int>* max_on)
      : runs(new std::atomic<int>[n]()), on_workers(on), max_on_workers(max_on) {}
};

void tally_body(TallyJob* job, uint32_t w, uint32_t) {
  job->runs[w].fetch_add(1);
  const bool on_worker = !pthread_equal(pthread_self(), job->caller);
  if (on_worker) raise_to(*job->max_on_workers, job->on_workers->fetch_add(1) + 1);
  // Long enough for the tasks of several batches to overlap.
  for (volatile int i = 0; i < 20000; i = i + 1) {
  }
  if (on_worker) job->on_workers->fetch_sub(1);
}

TEST(FanOut, CallersThatTakeBackTheirTasksKeepTheLimitAndRunEachTaskOnce) {
  constexpr uint32_t kLanes = 4;
  constexpr int kCallers = 6, kRounds = 300;
  auto ex = make_executor(kLanes);
  std::atomic<int> on_workers{0}, max_on_workers{0}, wrong_runs{0};
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Now and then the workers fall asleep, so hand-offs wait for a
        // wake-up and their callers take tasks back.
        if ((round + t) % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t items = 2 + (round + t) % 7;
        const uint32_t n = items < kLanes ? static_cast<uint32_t>(items) : kLanes;
        TallyJob job(n, &on_workers, &max_on_workers);
        if (fan_out(*ex, items, &job, task_entry<TallyJob, tally_body>) != n) wrong_runs.fetch_add(1);
        for (uint32_t w = 0; w < n; ++w) {
          if (job.runs[w].load() != 1) wrong_runs.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong_runs.load(), 0) << "a task ran twice or not at all";
  EXPECT_LE(max_on_workers.load(), static_cast<int>(kLanes));
  EXPECT_LE(runtime_thread_count(*ex->runtime), kLanes);
}

// Every task of a batch waits until all of them run at once, or gives up
// after a few seconds: a task left queued with no worker awake to take it
// shows as a batch that did not meet.
struct MeetJob {
  std::atomic<uint32_t> started{0};
  std::atomic<int> missed{0};
};

void meet_body(MeetJob* job, uint32_t, uint32_t n) {
  job->started.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (job->started.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) {
      job->missed.fetch_add(1);
      return;
    }
    std::this_thread::yield();
  }
}

TEST(FanOut, EveryTaskOfABatchFindsAWorkerWhetherWorkersSpinOrSleep) {
  constexpr uint32_t kLanes = 6;
  auto ex = make_executor(kLanes);
  for (int round = 0; round < 40; ++round) {
    // Odd rounds follow a pause long enough for idle workers to fall asleep.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    MeetJob job;
    ASSERT_EQ(fan_out(*ex, kLanes, &job, task_entry<MeetJob, meet_body>), kLanes);
    ASSERT_EQ(job.missed.load(), 0) << "round " << round;
    ASSERT_EQ(job.started.load(), kLanes);
  }
  // The caller runs one task of each batch.
  EXPECT_EQ(runtime_thread_count(*ex->runtime), kLanes - 1);
}

}  // namespace
}  // namespace vantrel::engine
