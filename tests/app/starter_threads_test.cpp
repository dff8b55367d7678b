// The real program on the starter, started under an affinity of one and of two CPUs (as
// under taskset): the thread counts its start-up line reports follow those CPUs, not the
// machine's. The program is stopped as soon as it has said them.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/cpu_count.h"
#include "tests/app/starter_program.h"

namespace quorin::testing {
namespace {

constexpr const char* kThreadsLine = "Native preview: ";

// The line that begins with "Native preview: N CPUs", empty until it is written.
std::string threads_line(const StarterPrefix& prefix) {
  const std::string text = prefix.started_log();
  for (std::size_t at = text.find(kThreadsLine); at != std::string::npos; at = text.find(kThreadsLine, at + 1)) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    if (line.find(" CPUs") != std::string::npos && line.find("threads") != std::string::npos) return line;
  }
  return {};
}

TEST(StarterThreads, CountsFollowTheCpusTheProgramMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  const std::vector<int> allowed = platform::affinity_list();
  struct Row {
    std::size_t cpus;
    const char* line;
  };
  const Row rows[] = {
      {1,
       "Native preview: 1 CPUs, brain decode 1 and batch 1 threads, CPU pool 1 threads, end of turn 1 threads, "
       "speech 1 flow, 1 decoder and 1 text threads"},
      {2,
       "Native preview: 2 CPUs, brain decode 2 and batch 2 threads, CPU pool 2 threads, end of turn 2 threads, "
       "speech 2 flow, 2 decoder and 2 text threads"},
  };
  for (const Row& row : rows) {
    if (allowed.size() < row.cpus) continue;
    SCOPED_TRACE(row.cpus);
    StarterPrefix prefix;
    // The child takes the mask of the thread that starts it.
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (std::size_t i = 0; i < row.cpus; ++i) CPU_SET(allowed[i], &narrow);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
    // No QUORIN_*_THREADS of the test run: the program's own counts.
    prefix.launch({"QUORIN_LLAMA_THREADS=", "QUORIN_MLX_THREADS="});
    ::sched_setaffinity(0, sizeof mine, &mine);
    const bool said = eventually([&] { return !threads_line(prefix).empty() || !prefix.running(); },
                                 std::chrono::seconds(60)) &&
                      !threads_line(prefix).empty();
    ASSERT_TRUE(said) << prefix.dump();
    EXPECT_EQ(threads_line(prefix), row.line);
  }
}

}  // namespace
}  // namespace quorin::testing
