/*
 * Tests how many CPUs the process may use and what follows for its threads. Quota texts become CPU
 * counts, a walk through the control groups finds the tightest one, and usable_cpus combines that
 * with the affinity mask. The thread counts and the decision to spin are checked with CPU numbers
 * passed in, so they do not depend on the machine. The group tests build their own folder tree,
 * while the last test reads the real system.
 */
#include "platform/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;

TEST(CpuCount, QuotaTextsAsCpus) {
  struct Row {
    const char* name;
    const char* text;
    unsigned cpus;
  };
  // Quota divided by period, rounded up: 150000 / 100000 gives 2, and 20000 / 100000 still gives
  // 1. The result 0 means no limit, and an unreadable text gives the same.
  const Row rows[] = {
      {"no quota", "max 100000\n", 0},       {"whole CPUs", "200000 100000\n", 2},
      {"a part rounds up", "150000 100000", 2}, {"less than one CPU is one", "20000 100000", 1},
      {"a short period", "300000 50000", 6},   {"empty", "", 0},
      {"one field", "200000", 0},              {"not a number", "lots 100000", 0},
      {"negative quota", "-1 100000", 0},      {"zero period", "100000 0", 0},
      {"trailing junk", "200000 100000x", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quota_cpus(row.text), row.cpus);
  }
  EXPECT_EQ(quota_cpus(-1, 100000), 0u);  // cgroup v1's "no quota"
  EXPECT_EQ(quota_cpus(250000, 100000), 3u);
}

// A control-group mount laid out as the kernel shows it, in a folder of its own.
class GroupTree : public ::testing::Test {
 protected:
  GroupTree() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("quorin-cpu-count-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  ~GroupTree() override {
    std::error_code ignored;
    // The overload with an error code reports failure without throwing; an exception leaving a
    // destructor would end the whole test run.
    fs::remove_all(root_, ignored);
  }
  void put(const std::string& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // a test reads it.
    std::ofstream(root_ / relative) << text;
  }
  fs::path root_;
};

TEST_F(GroupTree, TheTightestQuotaOnTheWayUpCounts) {
  // v2: the group's own limit is looser than its parent's.
  put("user.slice/cpu.max", "200000 100000\n");
  put("user.slice/app/cpu.max", "max 100000\n");
  put("user.slice/app/run/cpu.max", "400000 100000\n");
  EXPECT_EQ(group_quota_cpus(root_, "0::/user.slice/app/run\n"), 2u);
  EXPECT_EQ(group_quota_cpus(root_, "0::/user.slice/app\n"), 2u);
  // This has to run before the mount gets its own cpu.max below, which would turn the 0 into 1.
  EXPECT_EQ(group_quota_cpus(root_, "0::/other\n"), 0u);
  // A group the mount does not show (another namespace's path) still meets the mount's own.
  put("cpu.max", "100000 100000\n");
  EXPECT_EQ(group_quota_cpus(root_, "0::/docker/4f2a\n"), 1u);
  EXPECT_EQ(group_quota_cpus(root_, "0::/../../elsewhere\n"), 1u);
}

TEST_F(GroupTree, VersionOneCpuControllerIsFoundBesideOthers) {
  put("cpu,cpuacct/box/cpu.cfs_quota_us", "300000\n");
  put("cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
  put("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("memory/box/cpu.cfs_quota_us", "100000\n");  // not the CPU controller's
  put("memory/box/cpu.cfs_period_us", "100000\n");
  const char* groups =
      "12:memory:/box\n"
      "4:cpu,cpuacct:/box\n"
      "0::/\n";
  // 300000 / 100000 gives 3. The -1 at the mount sets no limit, and the memory controller's quota
  // of one CPU must not count, or the answer would be 1.
  EXPECT_EQ(group_quota_cpus(root_, groups), 3u);
  // The controllers in the other order are the same mount.
  EXPECT_EQ(group_quota_cpus(root_, "4:cpuacct,cpu:/box\n"), 3u);
  // Only the memory controller's group has a quota file here: the CPU's mount does not.
  EXPECT_EQ(group_quota_cpus(root_, "12:memory:/box\n"), 0u);
  // cpuset starts with the same letters but is another controller, so its /box is ignored. The CPU
  // controller's group is the mount itself, where -1 means no quota.
  EXPECT_EQ(group_quota_cpus(root_, "4:cpuset:/box\n4:cpu,cpuacct:/\n"), 0u);
  EXPECT_EQ(group_quota_cpus(root_, "garbage\n\n:\n"), 0u);
}

TEST(CpuCount, ThreadCountsStayWithinTheCpus) {
  struct Row {
    const char* name;
    int asked;
    unsigned cpus;
    int decode, batch;
  };
  // Asking for 0 means the defaults, up to 2 threads to decode and 4 for batches, cut to the CPUs
  // there are. A number asked for sets both, with the same cut. A count of 0 CPUs is treated as
  // one.
  const Row rows[] = {
      {"one CPU", 0, 1, 1, 1},          {"two CPUs", 0, 2, 2, 2},         {"three CPUs", 0, 3, 2, 3},
      {"room for both", 0, 8, 2, 4},    {"asked more than CPUs", 8, 4, 4, 4},
      {"asked fewer", 3, 8, 3, 3},      {"no CPU counted", 0, 0, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LlamaThreads t = llama_threads(row.asked, row.cpus);
    EXPECT_EQ(t.decode, row.decode);
    EXPECT_EQ(t.batch, row.batch);
  }
  EXPECT_EQ(threads_within(0, 4), 1u);
  EXPECT_EQ(threads_within(16, 4), 4u);
}

TEST(CpuCount, SpinningOnlyWhereTheBrainLeavesRoom) {
  struct Row {
    const char* name;
    const char* llama_threads;  // null: unset
    unsigned threads, cpus;
    bool spin;
  };
  // Spinning needs room for the engine's threads and the brain's batch threads together. On 8 CPUs
  // the batch takes 4, so 4 more fit and 5 do not. Asked onto one thread, the brain leaves 3 of 4.
  // " +8" must be read as 8, since the default of 4 would leave room for one.
  const Row rows[] = {
      {"small engine, large machine", nullptr, 2, 8, true},
      {"fills what the batch threads leave", nullptr, 4, 8, true},
      {"one thread too many", nullptr, 5, 8, false},
      {"four CPUs", nullptr, 2, 4, false},
      {"two CPUs", nullptr, 1, 2, false},
      {"a brain asked onto one thread", "1", 3, 4, true},
      {"the brain asked for the whole machine", " +8", 1, 8, false},
      {"an unreadable count leaves the defaults", "x", 4, 8, true},
  };
  const char* before = std::getenv("QUORIN_LLAMA_THREADS");
  // Copied because setenv may overwrite the string getenv returned; afterwards the pointer only
  // tells set from unset. EXPECT in the loop, unlike ASSERT, lets a failing row still reach the
  // restore.
  const std::string kept = before ? before : "";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.llama_threads) ::setenv("QUORIN_LLAMA_THREADS", row.llama_threads, 1);
    else ::unsetenv("QUORIN_LLAMA_THREADS");
    EXPECT_EQ(room_to_spin(row.threads, row.cpus), row.spin);
  }
  if (before) ::setenv("QUORIN_LLAMA_THREADS", kept.c_str(), 1);
  else ::unsetenv("QUORIN_LLAMA_THREADS");
}

// The count follows the affinity a process is started with (as under taskset), not the
// machine's CPUs.
TEST(CpuCount, FollowsTheAffinityMask) {
  const std::vector<int> allowed = affinity_list();
  ASSERT_FALSE(allowed.empty());
  std::ifstream groups("/proc/self/cgroup");
  const unsigned quota = group_quota_cpus("/sys/fs/cgroup", std::string(std::istreambuf_iterator<char>(groups), {}));
  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() < want) continue;
    SCOPED_TRACE(want);
    // The mask is narrowed in a child, so the test process keeps its own. The child leaves by
    // _exit, which skips exit handlers and output buffers copied from the parent, and its exit
    // status carries the count back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      // Takes CPUs from the allowed list, since 0 and 1 may be outside this process's mask.
      for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(100);
      ::_exit(static_cast<int>(usable_cpus()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // A quota on the machine running the test can be tighter than the mask, so the smaller of the
    // two is expected.
    const unsigned expected = quota == 0 ? static_cast<unsigned>(want) : std::min<unsigned>(want, quota);
    EXPECT_EQ(static_cast<unsigned>(WEXITSTATUS(status)), expected);
  }
  EXPECT_EQ(usable_cpus(), quota == 0 ? allowed.size() : std::min<std::size_t>(allowed.size(), quota));
}

}  // namespace
}  // namespace quorin::platform
