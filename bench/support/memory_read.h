// The machine's read bandwidth, the bound that decode speeds are measured
// against: summed reads of a buffer far larger than the caches, split over
// state.range(0) threads, reported as "GB/s".
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace quorin::bench {

inline void measure_memory_read(benchmark::State& state, std::size_t bytes) {
  const int threads = static_cast<int>(state.range(0));
  static std::vector<std::uint64_t> buffer;
  const std::size_t words = bytes / sizeof(std::uint64_t);
  if (buffer.size() != words) buffer.assign(words, 1);
  std::atomic<std::uint64_t> sink{0};
  for (auto _ : state) {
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
  }
  benchmark::DoNotOptimize(sink.load());
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(words) * 8 / 1e9,
                                              benchmark::Counter::kIsRate);
}

}  // namespace quorin::bench
