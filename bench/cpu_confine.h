// Confining the whole benchmark process to a few CPUs, as a busy training
// host leaves a data loader.
#ifndef VANTREL_BENCH_CPU_CONFINE_H_
#define VANTREL_BENCH_CPU_CONFINE_H_

#include <string>

namespace vantrel::bench {

// Restricts every thread of the process, and so every thread started later,
// to the first `cpus` CPUs it may run on now. Returns them as a list such as
// "0,1,2,3", or an empty string when fewer are allowed or the kernel refuses.
std::string confine_to_cpus(unsigned cpus);

}  // namespace vantrel::bench

#endif  // VANTREL_BENCH_CPU_CONFINE_H_
