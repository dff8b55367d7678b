// Other programs' busy loops pinned to chosen CPUs, as a person's builds keep a machine busy,
// for tests and benchmarks of what the program does on CPUs it shares.
#pragma once

#include <sched.h>

#include <memory>
#include <vector>

#include "bench/support/spinner.h"

namespace quorin::testing {

// The CPUs this process may use, each `times` times over: the places of `times` busy
// programs on every one of them.
inline std::vector<int> usable_cpus_times(int times) {
  std::vector<int> cpus;
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return cpus;
  for (int round = 0; round < times; ++round) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &usable)) cpus.push_back(cpu);
    }
  }
  return cpus;
}

// Busy programs, one on each of `cpus`, as a build keeps CPUs busy, until the end of the scope.
class BusyPrograms {
 public:
  explicit BusyPrograms(const std::vector<int>& cpus) {
    for (const int cpu : cpus) spinners_.push_back(std::make_unique<bench::Spinner>(cpu));
  }

 private:
  std::vector<std::unique_ptr<bench::Spinner>> spinners_;
};

}  // namespace quorin::testing
