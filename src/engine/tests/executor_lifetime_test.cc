// executor_destroy while stores are open defers the destruction to the close
// of the last store; either order frees everything and restores the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/executor.h"
#include "support/process_counts.h"
#include "support/store_ops.h"
#include "support/test_allocator.h"
#include "support/test_dir.h"

namespace vantrel::engine {
namespace {

using namespace testing;

sighandler_t current_handler(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

struct MeetJob {
  std::atomic<uint32_t> arrived{0};
};

// Every task waits for all, so the batch starts one worker per task beside
// the caller's own.
void meet_body(MeetJob* job, uint32_t, uint32_t n) {
  job->arrived.fetch_add(1);
  while (job->arrived.load() < n) std::this_thread::yield();
}

class ExecutorLifetime : public ::testing::Test {
 protected:
  // An executor on a counting allocator, with its workers started.
  NativeExecutor* make_started_executor() {
    NativeExecutor* ex = executor_create_with(alloc_.allocator(), 3, nullptr);
    MeetJob job;
    fan_out(*ex, 3, &job, task_entry<MeetJob, meet_body>);
    EXPECT_EQ(runtime_thread_count(*ex->runtime), 2u);
    return ex;
  }

  void expect_destroyed() {
    EXPECT_EQ(thread_count_settling_at(threads_before_), threads_before_);
    EXPECT_EQ(current_handler(SIGPIPE), SIG_DFL);
    EXPECT_EQ(current_handler(SIGIO), SIG_DFL);
    EXPECT_EQ(alloc_.live_blocks.load(), 0);
  }

  void expect_alive() {
    EXPECT_EQ(process_thread_count(), threads_before_ + 2);
    EXPECT_NE(current_handler(SIGPIPE), SIG_DFL);
    EXPECT_GT(alloc_.live_blocks.load(), 0);
  }

  TestAllocator alloc_;
  TestDir dir_;
  int threads_before_ = stable_thread_count();
};

TEST_F(ExecutorLifetime, CloseThenDestroy) {
  NativeExecutor* ex = make_started_executor();
  auto r = create(ex, dir_.sub("s"));
  ASSERT_NE(r.store, nullptr);
  r.store.reset();
  expect_alive();
  executor_destroy(ex);
  expect_destroyed();
}

TEST_F(ExecutorLifetime, DestroyThenCloseDefersToTheLastClose) {
  NativeExecutor* ex = make_started_executor();
  auto writer = create(ex, dir_.sub("w"));
  {
    auto reader = create(ex, dir_.sub("r"));
    ASSERT_NE(reader.store, nullptr);
    executor_destroy(ex);
    expect_alive();
    // Open stores keep working meanwhile.
    EXPECT_EQ(store_sync(writer.store.get()), 0);
  }
  expect_alive();
  writer.store.reset();
  expect_destroyed();
}

TEST_F(ExecutorLifetime, FailedCreatesAndOpensGiveTheirHoldBack) {
  NativeExecutor* ex = make_started_executor();
  EXPECT_EQ(open(ex, dir_.sub("missing")).code, -11);
  EXPECT_EQ(create(ex, dir_.sub("bad"), 9).code, -8);
  executor_destroy(ex);
  expect_destroyed();
}

TEST_F(ExecutorLifetime, ASecondDestroyRequestIsIgnored) {
  NativeExecutor* ex = make_started_executor();
  auto r = create(ex, dir_.sub("s"));
  executor_destroy(ex);
  executor_destroy(ex);
  expect_alive();
  r.store.reset();
  expect_destroyed();
}

TEST_F(ExecutorLifetime, DestroyAcceptsNull) { executor_destroy(nullptr); }

}  // namespace
}  // namespace vantrel::engine
