/*
 * Works out how many CPUs other programs leave to this process: tick counts are summed from
 * /proc/stat text, and busy seconds over an interval are turned into a number of CPUs. The
 * kernel's counts are running totals, so an interval needs the difference of two readings.
 */
#include "brain/llama/thread_fit.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorin::llama {

CpuTicks cpu_ticks(std::string_view text, const std::vector<int>& cpus) {
  CpuTicks ticks;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The summary line "cpu " has a space where a digit must stand, so it is not added on top of
    // the single CPUs.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    int cpu = -1;
    const auto [after, ec] = std::from_chars(line.data(), line.data() + line.size(), cpu);
    if (ec != std::errc() || std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
    line.remove_prefix(static_cast<std::size_t>(after - line.data()));
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    unsigned long long field[8] = {};
    for (int i = 0; i < 8; ++i) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      const auto [next, bad] = std::from_chars(line.data(), line.data() + line.size(), field[i]);
      // Fields that a shorter line lacks stay 0.
      if (bad != std::errc()) break;
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
    unsigned long long all = 0;
    for (const unsigned long long f : field) all += f;
    ticks.total += all;
    ticks.busy += all - field[3] - field[4];
  }
  return ticks;
}

int cpus_left(int cpus, double busy, double ours, double wall) {
  if (cpus < 1) return 1;
  if (!(wall > 0)) return cpus;
  const double others = std::max(0.0, busy - ours) / wall;
  // With 8 CPUs, busy 5, ours 2 and wall 2, others took 1.5 CPUs, which rounds to 2 and leaves 6.
  return std::clamp(cpus - static_cast<int>(std::floor(others + 0.5)), 1, cpus);
}

}  // namespace quorin::llama
