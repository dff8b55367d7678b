#include "platform/cpu_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <cstdint>
#include <memory>
#include <mutex>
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
      {"more threads than chunks of their own", 48, 300, 5000, 4},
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

    // Shrinking pieces: whole units from a unit's start, only the last ending short.
    const std::size_t unit = std::max<std::size_t>(row.grain, 1);
    std::vector<std::atomic<int>> covered(row.count);
    pool.run_shrinking(row.count, row.grain, [&](std::size_t b, std::size_t e) {
      ASSERT_LT(b, e);
      EXPECT_EQ(b % unit, 0u);
      if (e != row.count) EXPECT_EQ(e % unit, 0u);
      for (std::size_t i = b; i < e; ++i) ++covered[i];
    });
    for (const auto& c : covered) ASSERT_EQ(c.load(), 1);
  }
  {
    // A product's rows in tiles of six: the split ends in pieces of a single tile,
    // where tasks of four tiles left most threads waiting for the last few.
    CpuPool pool(8);
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    pool.run_shrinking(1024, 6, [&](std::size_t b, std::size_t e) {
      std::lock_guard<std::mutex> hold(lock);
      pieces.emplace_back(b, e);
    });
    std::sort(pieces.begin(), pieces.end());
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().first, 0u);
    EXPECT_EQ(pieces.back().second, 1024u);
    for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].first, pieces[i - 1].second);
    EXPECT_GT(pieces.front().second - pieces.front().first, 24u) << "the first pieces hold several tiles";
    EXPECT_LE(pieces[pieces.size() - 2].second - pieces[pieces.size() - 2].first, 6u) << "the last hold one";
  }
  // Splits of few and of many chunks in turn on one pool: a late claim must not
  // take one split's number of chunks for the next's.
  CpuPool pool(8);
  for (int round = 0; round < 300; ++round) {
    const int count = round % 3 == 0 ? 3 : (round % 3 == 1 ? 100 : 9);
    std::vector<std::atomic<int>> tasks(static_cast<std::size_t>(count));
    pool.run(count, [&](int i) { ++tasks[static_cast<std::size_t>(i)]; });
    for (const auto& t : tasks) ASSERT_EQ(t.load(), 1) << "round " << round;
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

// The first chunks are the threads' own: with every thread there, each split hands
// the same chunk to the same thread, the caller's being the first, so that what a
// thread asked for ahead of a split is in its own caches.
TEST(CpuPool, EachThreadTakesItsOwnChunkSplitAfterSplit) {
  constexpr int kThreads = 4;
  CpuPool pool(kThreads);
  std::vector<std::thread::id> first(kThreads);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each task holds its thread until all have started, so no thread takes two.
    std::atomic<int> started{0};
    std::vector<std::thread::id> ran(kThreads);
    pool.run(kThreads, [&](int task) {
      ran[static_cast<std::size_t>(task)] = std::this_thread::get_id();
      ++started;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() < kThreads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    ASSERT_EQ(started.load(), kThreads);
    EXPECT_EQ(ran[0], std::this_thread::get_id());
    if (round == 0) {
      first = ran;
      std::vector<std::thread::id> distinct = ran;
      std::sort(distinct.begin(), distinct.end());
      EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    } else {
      EXPECT_EQ(ran, first);
    }
  }
}

// What the threads ask for ahead of a split never faults, even where the memory is
// gone by then, and changes no split's result.
TEST(CpuPool, AskingAheadNeverTouchesTheMemory) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = 64 * page;
  void* map = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const char* base = static_cast<const char*>(map);
  const std::vector<CpuPool::Ahead> regions = {
      {base + 100, bytes - 100}, {base, 0}, {nullptr, 0}, {base, bytes / 2}, {base + bytes / 2, bytes / 2},
      {base, bytes}};  // more than a split takes
  CpuPool pool(4);
  for (int round = 0; round < 20; ++round) {
    CpuPool::look_ahead(regions);
    // One slow task keeps the split open while the others are done and ask ahead.
    std::vector<std::atomic<int>> tasks(64);
    pool.run(64, [&](int i) {
      if (i == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      ++tasks[static_cast<std::size_t>(i)];
    });
    for (const auto& t : tasks) ASSERT_EQ(t.load(), 1);
  }
  ASSERT_EQ(::munmap(map, bytes), 0);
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

// The calling thread on its first `cpus` allowed CPUs until the end of the scope.
class NarrowAffinity {
 public:
  explicit NarrowAffinity(std::size_t cpus) {
    ok_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0 && CPU_COUNT(&before_) >= static_cast<int>(cpus);
    if (!ok_) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(cpus); ++cpu) {
      if (CPU_ISSET(cpu, &before_)) CPU_SET(cpu, &narrow), ++taken;
    }
    ok_ = ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~NarrowAffinity() {
    if (ok_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

// More workers than CPUs (a pool resized past them, one CPU under taskset): the
// workers sleep rather than spin, and every split still ends whole.
TEST(CpuPool, MoreThreadsThanCpusStillFinishEverySplit) {
  NarrowAffinity one(1);
  ASSERT_TRUE(one.ok());
  CpuPool pool(4);
  for (int round = 0; round < 300; ++round) {
    std::atomic<long> sum{0};
    pool.run(64, [&](int i) { sum += i; });
    ASSERT_EQ(sum.load(), 64L * 63 / 2) << "round " << round;
    std::atomic<std::size_t> covered{0};
    pool.run_ranges(1000, 10, [&](std::size_t b, std::size_t e) { covered += e - b; });
    ASSERT_EQ(covered.load(), 1000u) << "round " << round;
  }
}

// This process's threads by id, read from /proc.
std::vector<std::string> thread_ids() {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.push_back(entry.path().filename());
  return ids;
}

// The threads of this process that are not among `before`: those of a pool made since.
std::vector<std::string> threads_since(const std::vector<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& id : thread_ids()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
  }
  return added;
}

// CPU time the given threads have taken so far (schedstat's first field, in ns); a
// thread that ended counts nothing.
double cpu_ms_of(const std::vector<std::string>& ids) {
  double total = 0;
  for (const std::string& id : ids) {
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e6;
  }
  return total;
}

// Between two splits the workers that outnumber their CPUs are asleep: they take no
// time from the thread that gives them work, or from another program on those CPUs.
// Only the pool's own threads are measured: a library's threads (OpenBLAS starts
// some at load) are not the pool's to put to sleep.
TEST(CpuPool, WorkersOutnumberingTheCpusTakeNoTimeBetweenSplits) {
  NarrowAffinity one(1);
  ASSERT_TRUE(one.ok());
  const std::vector<std::string> before_pool = thread_ids();
  CpuPool pool(4);
  const std::vector<std::string> workers = threads_since(before_pool);
  ASSERT_EQ(workers.size(), 3u);
  double idle_ms = 0;
  for (int round = 0; round < 50; ++round) {
    std::atomic<long> sum{0};
    pool.run(64, [&](int i) { sum += i; });
    const double before = cpu_ms_of(workers);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    idle_ms += cpu_ms_of(workers) - before;
  }
  // Waiting for the next split by spinning, the three workers would take their one CPU
  // for about 2 ms after every split: about 100 ms here.
  EXPECT_LT(idle_ms, 15.0);
}

// The threads that take part in a split whose tasks wait (up to 2 s) until
// `expected` threads have come, then keep going for a while in case more would;
// with none expected, the threads that take some of its 64 tasks of 300 us.
std::size_t threads_in_split(CpuPool& pool, std::size_t expected = 0) {
  std::mutex m;
  std::vector<std::thread::id> seen;
  pool.run(64, [&](int) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end()) {
        seen.push_back(std::this_thread::get_id());
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (seen.size() >= expected) break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  return seen.size();
}

// Told after each split that no split comes soon, a worker sleeps instead of
// spinning for the next; the split after the rest has it again.
TEST(CpuPool, ARestingWorkerTakesNoTimeBetweenSplits) {
  NarrowAffinity two(2);
  if (!two.ok()) GTEST_SKIP() << "needs two CPUs, so that the worker would spin";
  const std::vector<std::string> before_pool = thread_ids();
  CpuPool pool(2);
  const std::vector<std::string> workers = threads_since(before_pool);
  ASSERT_EQ(workers.size(), 1u);
  const double before = cpu_ms_of(workers);
  for (int round = 0; round < 50; ++round) {
    std::atomic<long> sum{0};
    pool.run(64, [&](int i) { sum += i; });
    pool.rest();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Spinning, it would take about 2 ms after every split: about 100 ms here.
  EXPECT_LT(cpu_ms_of(workers) - before, 15.0);
  EXPECT_EQ(threads_in_split(pool, 2), 2u);
}

// The threads of a split once a lent worker has stepped aside, which it does at
// its next wait between splits: `all` until then, for up to twenty splits.
std::size_t once_a_worker_steps_aside(CpuPool& pool, std::size_t all) {
  std::size_t taking_part = all;
  for (int round = 0; round < 20 && taking_part == all; ++round) taking_part = threads_in_split(pool);
  return taking_part;
}

// While a lending lives, one worker of a pool that takes every CPU stays out of
// the splits, which still run every task, also across a resize; once it ends,
// the splits have every thread.
TEST(CpuPool, ALentWorkerStaysOutOfTheSplitsUntilTheLendingEnds) {
  NarrowAffinity two(2);
  if (!two.ok()) GTEST_SKIP() << "needs two CPUs";
  CpuPool pool(2);
  {
    const CpuPool::Lending lend(pool);
    // The worker steps aside, and stays out.
    EXPECT_EQ(once_a_worker_steps_aside(pool, 2), 1u);
    for (int round = 0; round < 3; ++round) {
      std::atomic<long> sum{0};
      pool.run(100, [&](int i) { sum += i; });
      EXPECT_EQ(sum.load(), 4950);
      EXPECT_EQ(threads_in_split(pool), 1u);
    }
    // A resize wakes the lent worker to stop it; a new one steps aside in its place.
    pool.set_threads(3);
    EXPECT_LT(once_a_worker_steps_aside(pool, 3), 3u);
    EXPECT_LE(threads_in_split(pool), 2u);
  }
  EXPECT_EQ(threads_in_split(pool, 3), 3u);
}

// A pool with a CPU to spare lends none: the holder runs on that CPU, and every
// worker keeps taking part; sized up to every CPU, the same pool lends again.
TEST(CpuPool, APoolWithACpuToSpareLendsNoWorker) {
  NarrowAffinity three(3);
  if (!three.ok()) GTEST_SKIP() << "needs three CPUs";
  CpuPool pool(2);
  {
    const CpuPool::Lending lend(pool);
    for (int round = 0; round < 5; ++round) EXPECT_EQ(threads_in_split(pool, 2), 2u);
    pool.set_threads(3);
    EXPECT_LT(once_a_worker_steps_aside(pool, 3), 3u);
  }
  EXPECT_EQ(threads_in_split(pool, 3), 3u);
}

// The process's pool, asked for first in a fresh copy of this program started on
// `cpus` CPUs with QUORIN_MLX_THREADS set to `mlx_threads` (null: unset): its size.
int shared_pool_size(std::size_t cpus, const char* mlx_threads) {
  const pid_t child = ::fork();
  if (child == 0) {
    NarrowAffinity narrow(cpus);
    if (!narrow.ok()) ::_exit(0);
    if (mlx_threads) ::setenv("QUORIN_MLX_THREADS", mlx_threads, 1);
    else ::unsetenv("QUORIN_MLX_THREADS");
    ::setenv("QUORIN_POOL_SIZE_CHILD", "1", 1);
    std::freopen("/dev/null", "w", stdout);
    char filter[] = "--gtest_filter=CpuPoolChild.ReportsTheSharedPoolSize";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(CpuPoolChild, ReportsTheSharedPoolSize) {
  if (!std::getenv("QUORIN_POOL_SIZE_CHILD")) GTEST_SKIP() << "runs only as the child of SharedPoolFollowsTheCpus";
  std::fflush(nullptr);
  ::_exit(static_cast<int>(CpuPool::shared().threads()));
}

// The shared pool takes one thread per CPU the process may use, not per CPU of the
// machine; QUORIN_MLX_THREADS lowers that and never raises it.
TEST(CpuPool, SharedPoolFollowsTheCpus) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  const int allowed = CPU_COUNT(&mine);
  struct Row {
    const char* name;
    std::size_t cpus;
    const char* mlx_threads;
    int threads;
  };
  const Row rows[] = {
      {"one CPU", 1, nullptr, 1},
      {"two CPUs", 2, nullptr, 2},
      {"two CPUs, eight asked", 2, "8", 2},
      {"two CPUs, one asked", 2, "1", 1},
      {"two CPUs, nonsense asked", 2, "many", 2},
  };
  for (const Row& row : rows) {
    if (allowed < static_cast<int>(row.cpus)) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shared_pool_size(row.cpus, row.mlx_threads), row.threads);
  }
}

}  // namespace
}  // namespace quorin::platform
