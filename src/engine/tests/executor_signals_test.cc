/*
 * Checks what creating and destroying executors does to the process-wide actions for SIGIO and
 * SIGPIPE. The fixture tests start from a recognisable handler, so an action put back can be told
 * from one reset to the default. The last test starts SIGPIPE from the default and uses a second
 * thread to show that a signal makes a blocked read fail.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "engine/executor.h"

namespace vantrel::engine {
namespace {

void marker_handler(int) {}

sighandler_t current_handler(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// Puts a known handler in place for the test and restores the default after.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction a {};
    a.sa_handler = marker_handler;
    sigemptyset(&a.sa_mask);
    // The executor's handler must not carry this flag, so the flag check in the first test fails
    // if the old flags stay in place.
    a.sa_flags = SA_RESTART;
    sigaction(SIGIO, &a, &old_io_);
    sigaction(SIGPIPE, &a, &old_pipe_);
  }
  void TearDown() override {
    sigaction(SIGIO, &old_io_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  struct sigaction old_io_ {};
  struct sigaction old_pipe_ {};
};

TEST_F(SignalsTest, CreateInstallsAnEmptyMaskNoFlagsHandlerAndDestroyRestores) {
  NativeExecutor* ex = executor_create(2, nullptr);
  for (int sig : {SIGIO, SIGPIPE}) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_NE(now.sa_handler, marker_handler);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    EXPECT_NE(now.sa_handler, SIG_IGN);
    // Without SA_RESTART an interrupted read returns EINTR instead of being resumed, which the
    // last test relies on.
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0);
    sigset_t empty;
    sigemptyset(&empty);
    for (int s = 1; s < NSIG; ++s) EXPECT_FALSE(sigismember(&now.sa_mask, s)) << s;
  }
  executor_destroy(ex);
  EXPECT_EQ(current_handler(SIGIO), marker_handler);
  EXPECT_EQ(current_handler(SIGPIPE), marker_handler);
}

TEST_F(SignalsTest, TwoExecutorsDestroyedInCreationOrderLeaveTheDoNothingHandler) {
  NativeExecutor* a = executor_create(1, nullptr);
  sighandler_t installed = current_handler(SIGIO);
  NativeExecutor* b = executor_create(1, nullptr);
  executor_destroy(a);
  executor_destroy(b);  // restores what it found: a's handler
  EXPECT_EQ(current_handler(SIGIO), installed);
  EXPECT_EQ(current_handler(SIGPIPE), installed);
  EXPECT_NE(installed, marker_handler);
}

TEST_F(SignalsTest, TwoExecutorsDestroyedInReverseOrderLeaveTheProcessAsItWas) {
  NativeExecutor* a = executor_create(1, nullptr);
  NativeExecutor* b = executor_create(1, nullptr);
  // b puts back a's handler, then a puts back the marker it found, so the actions unwind like a
  // stack.
  executor_destroy(b);
  executor_destroy(a);
  EXPECT_EQ(current_handler(SIGIO), marker_handler);
  EXPECT_EQ(current_handler(SIGPIPE), marker_handler);
}

TEST(Signals, SigpipeNoLongerEndsTheProcessAndInterruptsABlockingCall) {
  struct sigaction old_pipe {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old_pipe);
  NativeExecutor* ex = executor_create(1, nullptr);
  raise(SIGPIPE);  // with the default action this would end the test binary

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A result of 1 means the read is still under way, since nothing is ever written to the pipe.
  // The reader stores err before result, so err is ready once the loop sees result change.
  std::atomic<int> result{1}, err{0};
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    char c;
    reading.store(true);
    ssize_t n = read(fds[0], &c, 1);
    err.store(errno);
    result.store(static_cast<int>(n));
  });
  while (!reading.load()) std::this_thread::yield();
  // Keep signalling until the read has been interrupted (it may not have blocked yet).
  while (result.load() == 1) {
    pthread_kill(reader.native_handle(), SIGIO);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(err.load(), EINTR);
  close(fds[0]);
  close(fds[1]);
  executor_destroy(ex);
  // Must follow the destroy, which puts back the SIG_DFL it found and would overwrite the saved
  // action.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(current_handler(SIGPIPE), SIG_DFL);
}

}  // namespace
}  // namespace vantrel::engine
