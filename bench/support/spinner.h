// Another program's busy loop on one CPU, as a build or a game keeps one CPU busy: a
// forked child pinned there, killed when the spinner goes.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorin::bench {

// The last CPU of this thread's affinity mask.
inline int last_allowed_cpu() {
  cpu_set_t mine;
  ::sched_getaffinity(0, sizeof mine, &mine);
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) last = cpu;
  }
  return last;
}

class Spinner {
 public:
  // None when cpu is negative.
  explicit Spinner(int cpu) {
    if (cpu < 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    // A run killed by its time limit takes its spinners with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    for (;;) __asm__ volatile("" ::: "memory");
  }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  ~Spinner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace quorin::bench
