// Waiting for a forked child in tests that must not hang when it does.
#ifndef VANTREL_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define VANTREL_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

namespace vantrel::engine::testing {

// Waits for the child for up to 20 seconds: its exit status, 100 + the
// signal that ended it, or -1 when it hung (it is then killed).
int wait_child(pid_t pid);

}  // namespace vantrel::engine::testing

#endif  // VANTREL_ENGINE_TESTS_SUPPORT_CHILD_PROCESS_H_
