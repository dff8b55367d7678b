/*
 * Works out a CPU count from two limits: the affinity mask, read from the kernel, and the control
 * group quota, read from files under the cgroup mount. In the quota helpers 0 means no limit, so
 * unreadable or missing files simply drop out of the minimum. The thread counts for llama.cpp and
 * the decision to spin are then derived from a CPU count the caller passes in.
 */
#include "platform/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace quorin::platform {
namespace {

}  // namespace

std::vector<int> affinity_list() {
  // A mask wider than cpu_set_t's 1024 CPUs is refused with EINVAL: ask again wider.
  for (int width = 1024; width <= (1 << 16); width *= 2) {
    cpu_set_t* set = CPU_ALLOC(width);
    if (set == nullptr) return {};
    const std::size_t size = CPU_ALLOC_SIZE(width);
    CPU_ZERO_S(size, set);
    const int got = ::sched_getaffinity(0, size, set);
    // Saved at once, since the calls that follow may change errno.
    const int error = errno;
    std::vector<int> cpus;
    for (int cpu = 0; got == 0 && cpu < width; ++cpu) {
      if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
    }
    CPU_FREE(set);
    if (got == 0) return cpus;
    // Only EINVAL can be cured by a wider mask; other errors end the search with an empty list.
    if (error != EINVAL) break;
  }
  return {};
}

namespace {

unsigned affinity_cpus() { return static_cast<unsigned>(std::max<std::size_t>(affinity_list().size(), 1)); }

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The whole of `text` as a decimal integer.
bool whole_number(std::string_view text, long long& value) {
  text = trimmed(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// A minimum in which 0 stands for no quota: 0 and 3 give 3, 2 and 3 give 2.
unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : (b == 0 ? a : std::min(a, b)); }

// The tightest quota of `group` and the groups above it, up to `mount`.
template <typename Read>
unsigned walk_up(const std::filesystem::path& mount, std::string_view group, Read read) {
  while (!group.empty() && group.front() == '/') group.remove_prefix(1);
  const std::filesystem::path top = mount.lexically_normal();
  // The leading slashes had to go first: joining an absolute path would replace the mount instead
  // of extending it.
  std::filesystem::path at = (top / std::string(group)).lexically_normal();
  const auto inside = at.lexically_relative(top);
  // A group path can lead out of the mount: "/../a" under /sys/fs/cgroup becomes /sys/fs/a. The
  // walk then reads the mount folder alone.
  if (inside.empty() || *inside.begin() == "..") at = top;
  unsigned quota = 0;
  for (;;) {
    quota = tighter(quota, read(at));
    // The mount itself is read before the loop ends; the second test ends it at the file system's
    // root, whose parent is itself.
    if (at == top || at.parent_path() == at) break;
    at = at.parent_path();
  }
  return quota;
}

}  // namespace

unsigned quota_cpus(long long quota_us, long long period_us) {
  if (quota_us < 1 || period_us < 1) return 0;
  // Rounds up without adding the period to the quota first, which could overflow: 150000 over
  // 100000 is 1 plus 1 for the rest, so 2.
  const long long cpus = quota_us / period_us + (quota_us % period_us != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<long long>(cpus, 1, 1 << 16));
}

unsigned quota_cpus(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  // The word "max" is not a number, so an unlimited group ends here with 0.
  if (!whole_number(cpu_max.substr(0, space), quota) || !whole_number(cpu_max.substr(space + 1), period)) return 0;
  return quota_cpus(quota, period);
}

unsigned group_quota_cpus(const std::filesystem::path& root, std::string_view proc_cgroup) {
  unsigned quota = 0;
  while (!proc_cgroup.empty()) {
    const auto end = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, end);
    proc_cgroup.remove_prefix(end == std::string_view::npos ? proc_cgroup.size() : end + 1);
    // "id:controllers:path"; the path may itself hold colons.
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    // The unified hierarchy's line has id 0 and no controllers, as in "0::/a".
    if (id == "0" && controllers.empty()) {
      quota = tighter(quota, walk_up(root, group, [](const std::filesystem::path& at) {
                        return quota_cpus(file_text(at / "cpu.max"));
                      }));
      continue;
    }
    bool cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      const auto comma = rest.find(',');
      // Compares whole names, so "cpuset" or "cpuacct" alone does not pass for "cpu".
      cpu = cpu || rest.substr(0, comma) == "cpu";
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    if (!cpu) continue;
    // The controller's folder may go by any of these names; the first that exists is used, so one
    // hierarchy is not walked twice. The error_code overload keeps a failed lookup from throwing.
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      std::error_code ec;
      if (!std::filesystem::is_directory(root / mount, ec)) continue;
      quota = tighter(quota, walk_up(root / mount, group, [](const std::filesystem::path& at) {
                        long long q = 0, p = 0;
                        // A group without these files counts as having no quota, and the walk goes
                        // on to its parent.
                        if (!whole_number(file_text(at / "cpu.cfs_quota_us"), q) ||
                            !whole_number(file_text(at / "cpu.cfs_period_us"), p)) {
                          return 0u;
                        }
                        return quota_cpus(q, p);
                      }));
      break;
    }
  }
  return quota;
}

unsigned usable_cpus() {
  const unsigned mask = affinity_cpus();
  const unsigned quota = group_quota_cpus("/sys/fs/cgroup", file_text("/proc/self/cgroup"));
  // With 8 CPUs in the mask, a quota of 2 gives 2 and no quota gives 8.
  return quota == 0 ? mask : std::max(1u, std::min(mask, quota));
}

unsigned threads_within(unsigned wanted, unsigned cpus) { return std::clamp(wanted, 1u, std::max(cpus, 1u)); }

LlamaThreads llama_threads(int asked, unsigned cpus) {
  const auto within = [cpus](int wanted) { return static_cast<int>(threads_within(static_cast<unsigned>(wanted), cpus)); };
  // With 3 CPUs, asking for 6 gives 3 and 3, while asking for nothing gives 2 and 3.
  return asked > 0 ? LlamaThreads{within(asked), within(asked)} : LlamaThreads{within(2), within(4)};
}

int llama_threads_asked() {
  const char* env = std::getenv("QUORIN_LLAMA_THREADS");
  std::string_view text = trimmed(env ? env : "");
  // std::from_chars does not accept a plus sign, so one is removed first: "+4" reads as 4.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  if (!whole_number(text, value) || value < 0 || value > 256) return 0;
  return static_cast<int>(value);
}

bool room_to_spin(unsigned threads, unsigned cpus) {
  // The batch count is already limited to cpus. With the default of 4, an engine of 4 threads may
  // spin on 8 CPUs but not on 6.
  return threads + static_cast<unsigned>(llama_threads(llama_threads_asked(), cpus).batch) <= cpus;
}

}  // namespace quorin::platform
