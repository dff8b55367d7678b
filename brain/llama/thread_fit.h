// How many of llama.cpp's threads a graph gets, fitted to the CPUs that are free now.
// Its threads meet at a spinning barrier after every operation, hundreds of times a
// token: when another program, or our own speech, takes one of their CPUs, the others
// spin until the preempted one gets a time slice again, and a decode on two busy CPUs
// ran at a twelfth of its quiet rate. Fewer threads, on the CPUs that are free, run at
// their own full rate. The CPUs' share is read from the time the threads spent ready
// to run but waiting for a CPU (the kernel's run delay).
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <vector>

namespace quorin::llama {

class ThreadFit {
 public:
  // A graph whose threads waited for a CPU this share of their time had too few CPUs.
  static constexpr double kCrowded = 0.15;
  // How long a lowered count holds before one graph tries one more thread; doubled for
  // every try that found the CPUs still taken.
  static constexpr double kFirstTry = 0.5;
  static constexpr double kLongestTry = 8.0;

  // `most`: the most threads any graph takes (the CPUs this process may use, at most).
  explicit ThreadFit(int most) : most_(std::max(most, 1)), free_(most_) {}

  // The threads for the next graph that wants `wanted` at `now` (seconds, any steady
  // origin): `wanted` while the CPUs are free, else what they hold, once in a while one
  // more to see whether they have come back; never more than `ceiling`, the CPUs that
  // other programs leave (CpuTicks), which needs no try.
  int threads(int wanted, double now, int ceiling = INT_MAX) {
    wanted = std::clamp(wanted, 1, most_);
    ceiling = std::clamp(ceiling, 1, most_);
    trying_ = free_ < wanted && free_ < ceiling && now - since_ >= wait_;
    return std::min({wanted, ceiling, trying_ ? free_ + 1 : free_});
  }

  // A graph of `threads` threads took `wall` seconds, in which they waited `waited`
  // seconds in all for a CPU.
  void ran(int threads, double wall, double waited, double now) {
    if (threads < 1 || !(wall > 0)) return;
    const double share = std::clamp(waited / (wall * threads), 0.0, 1.0);
    if (threads > 1 && share > kCrowded) {
      // The CPUs the threads had between them, whole ones only.
      const int held = static_cast<int>(std::floor(threads * (1 - share)));
      free_ = std::clamp(held, 1, threads - 1);
      wait_ = trying_ ? std::min(wait_ * 2, kLongestTry) : kFirstTry;
      since_ = now;
    } else if (trying_ && threads > free_) {
      free_ = threads;
      wait_ = kFirstTry;
      since_ = now;
    }
    trying_ = false;
  }

  int free_cpus() const { return free_; }

 private:
  int most_;
  int free_;
  bool trying_ = false;
  double since_ = 0;
  double wait_ = kFirstTry;
};

// Busy and total time of a set of CPUs, in the kernel's clock ticks, from the text of
// /proc/stat: the sum over the lines "cpuN" of the CPUs in `cpus`. Busy is all but
// idle and waiting for input or output.
struct CpuTicks {
  unsigned long long busy = 0;
  unsigned long long total = 0;
};
CpuTicks cpu_ticks(std::string_view proc_stat, const std::vector<int>& cpus);

// The CPUs of `cpus` that other programs left over an interval: `busy` seconds of those
// CPUs' time in all, of which this process took `ours`, in `wall` seconds. A CPU that
// others kept busy half the time or more counts as taken; at least 1.
int cpus_left(int cpus, double busy, double ours, double wall);

}  // namespace quorin::llama
