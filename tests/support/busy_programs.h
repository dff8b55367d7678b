// Other programs' busy loops pinned to chosen CPUs, as a person's builds keep a machine busy,
// for tests and benchmarks of what the program does on CPUs it shares.
#pragma once

#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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

// Busy programs, a shell's endless loop on each of `cpus`, as a build keeps CPUs busy, until
// the end of the scope.
class BusyPrograms {
 public:
  explicit BusyPrograms(const std::vector<int>& cpus) {
    for (const int cpu : cpus) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // A test killed by its time limit takes its busy programs with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  BusyPrograms(const BusyPrograms&) = delete;
  BusyPrograms& operator=(const BusyPrograms&) = delete;
  ~BusyPrograms() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace quorin::testing
