#include "cpu_confine.h"

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantrel::bench {

std::string confine_to_cpus(unsigned cpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "";
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::string list;
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    list += (taken == 0 ? "" : ",") + std::to_string(cpu);
    ++taken;
  }
  if (taken < cpus) return "";
  // Every thread, not only the caller: idle workers that exist already
  // would otherwise keep running on the other CPUs.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    if (sched_setaffinity(tid, sizeof chosen, &chosen) != 0) return "";
  }
  return list;
}

}  // namespace vantrel::bench
