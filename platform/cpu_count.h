// How many CPUs this process may run on, asked in one place. Every pool and engine
// of ours takes its thread count from here, so the program follows `taskset`, a
// container's CPU set and its CPU quota rather than the size of the machine:
// threads that wait by spinning, on fewer CPUs than threads, wait for each other.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace quorin::platform {

// The CPUs of the calling thread's affinity mask, in order; empty when it cannot be read.
std::vector<int> affinity_list();

// The count of those CPUs, bounded by the CPU quota of the process's control group
// where one is set (rounded up); at least 1.
unsigned usable_cpus();

// A control group's CPU quota as a count of CPUs (rounded up), 0 for none: from the
// text of a cgroup v2 `cpu.max` ("max 100000", "150000 100000"), or from cgroup v1's
// `cpu.cfs_quota_us` and `cpu.cfs_period_us` (a quota below 1 means none). Text that
// is not a quota counts as none.
unsigned quota_cpus(std::string_view cpu_max);
unsigned quota_cpus(long long quota_us, long long period_us);

// The tightest quota (0 for none) over the control group named for the "cpu"
// controller (v1) or the unified hierarchy (v2) in `proc_cgroup` (the text of
// /proc/self/cgroup) and every group above it, under the mount folder `root`
// (/sys/fs/cgroup).
unsigned group_quota_cpus(const std::filesystem::path& root, std::string_view proc_cgroup);

// An engine's thread count: `wanted`, at most `cpus`, at least 1.
unsigned threads_within(unsigned wanted, unsigned cpus);

// llama.cpp's threads: 2 for single-token decode and 4 for batches, or `asked`
// (QUORIN_LLAMA_THREADS) for both when positive; each at most `cpus`.
struct LlamaThreads {
  int decode = 2;
  int batch = 4;
};
LlamaThreads llama_threads(int asked, unsigned cpus);

// QUORIN_LLAMA_THREADS as a count: 0 when unset or not a whole number in 0..256 (the
// llama.cpp context refuses such a value itself, with its own message).
int llama_threads_asked();

// Whether an engine of `threads` threads may wait by spinning: only where the CPUs
// hold them beside the brain's llama.cpp batch threads, which may run at the same
// time. A spinner on a shared CPU takes the time slices its partner needs.
bool room_to_spin(unsigned threads, unsigned cpus);

}  // namespace quorin::platform
