// Waiting for a forked child in tests that must not hang when it does.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

namespace vantrel::engine::testing {

// What wait_child returns for a child that did not end in time.
inline constexpr int kChildHung = -1;

// Waits for the child for up to `seconds`: its exit status, 100 + the signal
// that ended it, or kChildHung when it hung (it is then killed).
int wait_child(pid_t pid, int seconds = 20);

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_
