// CPU clocks for the benchmark: the whole process (every thread, live or
// ended) and the calling thread alone.
#ifndef VANTREL_BENCH_CPU_TIME_H_
#define VANTREL_BENCH_CPU_TIME_H_

#include <time.h>

#include <cstdint>

namespace vantrel::bench {

inline uint64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t process_cpu_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }
inline uint64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
inline uint64_t wall_ns() { return clock_ns(CLOCK_MONOTONIC); }

}  // namespace vantrel::bench

#endif  // VANTREL_BENCH_CPU_TIME_H_
