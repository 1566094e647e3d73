// What this process holds right now, for tests that check nothing leaks.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_PROCESS_COUNTS_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_PROCESS_COUNTS_H_

namespace vantrel::engine::testing {

int process_thread_count();
int open_fd_count();

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_PROCESS_COUNTS_H_
