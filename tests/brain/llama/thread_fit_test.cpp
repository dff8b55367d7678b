// The thread counts llama.cpp's graphs get from what the last graphs found: fewer where
// their threads waited for CPUs, back up once a try finds the CPUs free again.
#include "brain/llama/thread_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::llama {
namespace {

// One graph: the threads it wanted, the share of their time they waited for a CPU, when
// it ran (each takes 10 ms); and the count it must have been given.
struct Graph {
  int wanted;
  double waited_share;
  double at;
  int given;
};

struct Row {
  const char* name;
  int most;
  std::vector<Graph> graphs;
};

TEST(ThreadFit, CountsFollowTheCpusTheGraphsFound) {
  const Row rows[] = {
      {"quiet CPUs keep every count",
       4,
       {{2, 0.01, 0, 2}, {4, 0.02, 0.1, 4}, {2, 0.0, 0.2, 2}, {4, 0.14, 0.3, 4}, {4, 0, 0.4, 4}}},
      {"two threads beside a spinner drop to one and stay there between tries",
       2,
       {{2, 0.5, 0, 2}, {2, 0, 0.1, 1}, {2, 0, 0.4, 1}, {2, 0.0, 0.49, 1}}},
      {"one busy CPU of four leaves three",
       4,
       {{4, 0.125, 0, 4}, {4, 0.2, 0.1, 4}, {4, 0, 0.2, 3}, {2, 0, 0.3, 2}}},
      {"a try on free CPUs brings the count back",
       2,
       {{2, 0.5, 0, 2}, {2, 0, 0.2, 1}, {2, 0, 0.5, 2}, {2, 0, 0.6, 2}}},
      {"a failed try waits twice as long for the next",
       2,
       {{2, 0.5, 0, 2}, {2, 0.5, 0.5, 2}, {2, 0, 1.4, 1}, {2, 0, 1.5, 2}}},
      {"tries wait at most eight seconds",
       2,
       {{2, 0.6, 0, 2},   {2, 0.6, 0.5, 2},  {2, 0.6, 1.5, 2},  {2, 0.6, 3.5, 2},  {2, 0.6, 7.5, 2},
        {2, 0.6, 15.5, 2}, {2, 0, 23.4, 1}, {2, 0, 23.5, 2}}},
      {"one thread is never lowered", 1, {{1, 0.9, 0, 1}, {1, 0.9, 0.1, 1}}},
      {"a batch wanting more than the most gets the most", 2, {{8, 0, 0, 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThreadFit fit(row.most);
    for (std::size_t i = 0; i < row.graphs.size(); ++i) {
      const Graph& g = row.graphs[i];
      SCOPED_TRACE(i);
      const int threads = fit.threads(g.wanted, g.at);
      EXPECT_EQ(threads, g.given);
      const double wall = 0.01;
      fit.ran(threads, wall, g.waited_share * wall * threads, g.at);
    }
  }
}

TEST(ThreadFit, ACeilingFromOtherProgramsNeedsNoTry) {
  ThreadFit fit(2);
  EXPECT_EQ(fit.threads(2, 0, 1), 1);
  fit.ran(1, 0.01, 0, 0);
  // Other programs still hold one CPU: no try, however long it has been.
  EXPECT_EQ(fit.threads(2, 30, 1), 1);
  fit.ran(1, 0.01, 0, 30);
  EXPECT_EQ(fit.threads(2, 30.1, 2), 2);
}

TEST(ThreadFit, BusyTicksOfTheThreadsCpus) {
  const std::string stat =
      "cpu  900 0 300 5000 100 0 20 0 0 0\n"
      "cpu0 100 5 50 1000 10 1 2 3 0 0\n"
      "cpu1 200 0 60 900 20 0 4 0 7 0\n"
      "cpu2 300 0 70 800 30 0 6 0 0 0\n"
      "cpu10 1 0 0 1 0 0 0 0 0 0\n"
      "intr 123 4 5\n"
      "ctxt 99\n";
  struct Row {
    const char* name;
    std::vector<int> cpus;
    unsigned long long busy, total;
  };
  const Row rows[] = {
      {"one CPU, idle and input waits left out", {0}, 161, 1171},
      {"two of three", {0, 2}, 161 + 376, 1171 + 1206},
      {"a two-digit CPU is not CPU 1", {10}, 1, 2},
      {"a CPU the text does not have", {7}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CpuTicks ticks = cpu_ticks(stat, row.cpus);
    EXPECT_EQ(ticks.busy, row.busy);
    EXPECT_EQ(ticks.total, row.total);
  }
}

TEST(ThreadFit, CpusOtherProgramsLeave) {
  struct Row {
    const char* name;
    int cpus;
    double busy, ours, wall;
    int left;
  };
  const Row rows[] = {
      {"quiet but for us", 2, 1.9, 1.9, 1.0, 2},
      {"a spinner beside us", 2, 2.0, 1.0, 1.0, 1},
      {"a program at half a CPU", 2, 1.5, 1.0, 1.0, 1},
      {"a little other work", 4, 2.3, 2.0, 1.0, 4},
      {"every CPU taken still leaves one", 2, 2.0, 0.0, 1.0, 1},
      {"our time counted a little late", 2, 0.5, 0.7, 1.0, 2},
      {"no time passed", 2, 0, 0, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cpus_left(row.cpus, row.busy, row.ours, row.wall), row.left);
  }
}

}  // namespace
}  // namespace quorin::llama
