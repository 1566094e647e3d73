#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer follows a child that fork() made of a threaded process only
// when told to; every test binary that waits for children links this file.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __tsan_default_options() {
  return "die_after_fork=0";
}
#endif

namespace vantrel::engine::testing {

int wait_child(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto pause = std::chrono::microseconds(100);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return kChildHung;
}

}  // namespace vantrel::engine::testing
