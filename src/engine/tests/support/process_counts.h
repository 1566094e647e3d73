// What this process holds right now, for tests that check nothing leaks.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_PROCESS_COUNTS_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_PROCESS_COUNTS_H_

namespace vantrel::engine::testing {

int process_thread_count();
// The thread count once it has come down to `expected`, or the count after
// 200 ms: the kernel lists a joined thread for a moment after the join.
int thread_count_settling_at(int expected);
// The thread count once it has stayed the same for 5 ms (threads that an
// earlier test joined may still be listed).
int stable_thread_count();
int open_fd_count();

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_PROCESS_COUNTS_H_
