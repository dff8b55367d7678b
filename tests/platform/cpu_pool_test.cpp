#include "platform/cpu_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorin::platform {
namespace {

TEST(CpuPool, EveryTaskAndIndexRunsOnce) {
  struct Row {
    const char* name;
    unsigned threads;
    int tasks;
    std::size_t count, grain;
  };
  const Row rows[] = {
      {"one thread", 1, 100, 1000, 7},     {"fewer tasks than chunks", 8, 5, 20, 3},
      {"more tasks than chunks", 3, 1000, 100000, 16}, {"range shorter than two grains", 8, 64, 31, 16},
      {"grain of zero", 2, 2, 9, 0},       {"tasks just past the chunks, shrinking shares", 4, 17, 50, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CpuPool pool(row.threads);
    std::vector<std::atomic<int>> tasks(static_cast<std::size_t>(row.tasks));
    pool.run(row.tasks, [&](int i) { ++tasks[static_cast<std::size_t>(i)]; });
    for (const auto& t : tasks) ASSERT_EQ(t.load(), 1);

    std::vector<std::atomic<int>> seen(row.count);
    std::atomic<std::size_t> shortest{row.count};
    pool.run_ranges(row.count, row.grain, [&](std::size_t b, std::size_t e) {
      ASSERT_LT(b, e);
      std::size_t now = shortest.load();
      while (e - b < now && !shortest.compare_exchange_weak(now, e - b)) {
      }
      for (std::size_t i = b; i < e; ++i) ++seen[i];
    });
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
    EXPECT_GE(shortest.load(), std::min(row.count, std::max<std::size_t>(row.grain, 1)));
  }
}

TEST(CpuPool, NestedSplitRunsOnTheAskingThread) {
  CpuPool pool(4);
  std::atomic<int> inner{0}, elsewhere{0};
  pool.run(64, [&](int) {
    const std::thread::id me = std::this_thread::get_id();
    pool.run_ranges(100, 1, [&](std::size_t b, std::size_t e) {
      inner += static_cast<int>(e - b);
      if (std::this_thread::get_id() != me) ++elsewhere;
    });
    CpuPool::shared().run(3, [&](int) {
      ++inner;
      if (std::this_thread::get_id() != me) ++elsewhere;
    });
  });
  EXPECT_EQ(inner.load(), 64 * 103);
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(CpuPool, FailureReachesTheCallerAndThePoolGoesOn) {
  CpuPool pool(4);
  EXPECT_THROW(pool.run(100,
                        [](int i) {
                          if (i == 57) throw std::runtime_error("task failed");
                        }),
               std::runtime_error);
  std::atomic<int> done{0};
  pool.run(100, [&](int) { ++done; });
  EXPECT_EQ(done.load(), 100);
}

// A worker started by a resize must not take up a split that is already over: it
// would run a job that is gone or count a chunk twice.
TEST(CpuPool, ResizeBetweenSplitsKeepsEverySplitWhole) {
  CpuPool pool(1);
  std::vector<std::uint64_t> values(4096);
  std::iota(values.begin(), values.end(), 1);
  const std::uint64_t want = std::accumulate(values.begin(), values.end(), std::uint64_t{0});
  for (int round = 0; round < 200; ++round) {
    for (unsigned threads : {1u, 8u, 2u, 8u}) {
      pool.set_threads(threads);
      ASSERT_EQ(pool.threads(), threads);
      std::atomic<std::uint64_t> total{0};
      pool.run_ranges(values.size(), 16, [&](std::size_t b, std::size_t e) {
        total += std::accumulate(values.begin() + static_cast<std::ptrdiff_t>(b),
                                 values.begin() + static_cast<std::ptrdiff_t>(e), std::uint64_t{0});
      });
      ASSERT_EQ(total.load(), want) << "round " << round << ", " << threads << " threads";
      std::atomic<int> tasks{0};
      pool.run(40, [&](int) { ++tasks; });
      ASSERT_EQ(tasks.load(), 40);
    }
  }
  pool.set_threads(0);
  EXPECT_EQ(pool.threads(), 1u);
  pool.set_threads(100000);
  EXPECT_EQ(pool.threads(), CpuPool::kMaxThreads);
}

// Callers on several threads, and a resize among them, each get their own split whole.
TEST(CpuPool, CallersOnSeveralThreadsTakeTurns) {
  CpuPool pool(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 100; ++round) {
        std::atomic<long> sum{0};
        pool.run(50 + c, [&](int i) { sum += i; });
        if (sum.load() != static_cast<long>(50 + c) * (49 + c) / 2) ++wrong;
      }
    });
  }
  callers.emplace_back([&] {
    for (int round = 0; round < 30; ++round) pool.set_threads(round % 2 ? 2 : 6);
  });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorin::platform
