// The machine's read bandwidth, the bound that decode speeds are measured
// against: summed reads of a buffer far larger than the caches, split over
// state.range(0) threads, reported as "GB/s".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorin::bench {

// One pass over the buffer split over `threads` threads, each summing its share.
inline std::uint64_t read_once(const std::vector<std::uint64_t>& buffer, int threads) {
  const std::size_t words = buffer.size();
  std::atomic<std::uint64_t> sink{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::size_t begin = words / threads * t, end = t + 1 == threads ? words : words / threads * (t + 1);
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      for (std::size_t i = begin; i + 4 <= end; i += 4) {
        a += buffer[i];
        b += buffer[i + 1];
        c += buffer[i + 2];
        d += buffer[i + 3];
      }
      sink += a + b + c + d;
    });
  }
  for (auto& th : pool) th.join();
  return sink.load();
}

inline void measure_memory_read(benchmark::State& state, std::size_t bytes) {
  const int threads = static_cast<int>(state.range(0));
  static std::vector<std::uint64_t> buffer;
  const std::size_t words = bytes / sizeof(std::uint64_t);
  if (buffer.size() != words) buffer.assign(words, 1);
  for (auto _ : state) benchmark::DoNotOptimize(read_once(buffer, threads));
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(words) * 8 / 1e9,
                                              benchmark::Counter::kIsRate);
}

// The same bound as a plain figure for ratios taken inside other benchmarks: GB/s
// over 1 GiB on `threads` threads, best of three passes, measured once per run.
inline double read_bandwidth_gbs(int threads = 8) {
  static const double gbs = [threads] {
    const std::vector<std::uint64_t> buffer((1ull << 30) / 8, 1);
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read_once(buffer, threads));
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, static_cast<double>(buffer.size()) * 8 / s / 1e9);
    }
    return best;
  }();
  return gbs;
}

}  // namespace quorin::bench
