/*
 * Counts this process's threads and open descriptors by listing directories under /proc/self,
 * which ties it to Linux. The two waiting functions sample the thread count repeatedly and give up
 * after about 200 ms, returning the latest count instead of failing.
 */
#include "support/process_counts.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace vantrel::engine::testing {
namespace {

// Entries of a /proc directory other than the dots.
int count_entries(const char* path) {
  int n = 0;
  DIR* d = opendir(path);
  // A directory that cannot be opened gives -1, which open_fd_count turns into -2.
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace

int process_thread_count() { return count_entries("/proc/self/task"); }

int thread_count_settling_at(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  int now = process_thread_count();
  // A count below expected also waits, so a wrong expectation costs the full 200 ms.
  while (now != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = process_thread_count();
  }
  return now;
}

int open_fd_count() {
  return count_entries("/proc/self/fd") - 1;  // the listing's own descriptor
}

int stable_thread_count() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  int last = process_thread_count();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = process_thread_count();
    if (now == last || std::chrono::steady_clock::now() >= deadline) return now;
    last = now;
  }
}

}  // namespace vantrel::engine::testing
