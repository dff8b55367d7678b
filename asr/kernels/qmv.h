// The decoder's hot path: an 8-bit affine quantized matrix times one
// activation vector, rows spread over the kernel threads, AVX2 where the CPU
// has it. The activations and their group sums are float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "platform/cpu_pool.h"

namespace quorin::asr {

// out[r] = row r of the projection times x, for r in [0, rows).
template <class T>
void qmv(const std::uint8_t* codes, const T* scales, const T* biases, const float* x, std::size_t k,
         std::size_t rows, float* out);

// Rows [begin, end) on the calling thread into out[begin..end); `sums` holds
// the activation group sums.
template <class T>
void qmv_range(const std::uint8_t* codes, const T* scales, const T* biases, const float* x, const float* sums,
               std::size_t k, std::size_t begin, std::size_t end, float* out);

// Two projections sharing one activation vector (gate and up).
template <class T>
void qmv_pair(const std::uint8_t* codes_a, const T* scales_a, const T* biases_a, const std::uint8_t* codes_b,
              const T* scales_b, const T* biases_b, const float* x, std::size_t k, std::size_t rows, float* out_a,
              float* out_b);

// Rows handed to the pool at a time.
inline constexpr std::size_t kQmvRowGrain = 16;

// qmv into v, then done(begin, end) on the thread that computed v[begin..end):
// the kernels' epilogues run beside their rows instead of in a pass of their own.
template <class T, class Done>
void qmv_each(const std::uint8_t* codes, const T* scales, const T* biases, const float* x, std::size_t k,
              std::size_t rows, float* v, Done&& done) {
  std::vector<float> sums(k / kGroupSize);
  group_sums(x, k, sums.data());
  platform::CpuPool::shared().run_ranges(rows, kQmvRowGrain, [&](std::size_t begin, std::size_t end) {
    qmv_range(codes, scales, biases, x, sums.data(), k, begin, end, v);
    done(begin, end);
  });
}

// The same for two projections sharing one activation vector.
template <class T, class Done>
void qmv_pair_each(const std::uint8_t* codes_a, const T* scales_a, const T* biases_a, const std::uint8_t* codes_b,
                   const T* scales_b, const T* biases_b, const float* x, std::size_t k, std::size_t rows, float* v_a,
                   float* v_b, Done&& done) {
  std::vector<float> sums(k / kGroupSize);
  group_sums(x, k, sums.data());
  platform::CpuPool::shared().run_ranges(rows, kQmvRowGrain, [&](std::size_t begin, std::size_t end) {
    qmv_range(codes_a, scales_a, biases_a, x, sums.data(), k, begin, end, v_a);
    qmv_range(codes_b, scales_b, biases_b, x, sums.data(), k, begin, end, v_b);
    done(begin, end);
  });
}

}  // namespace quorin::asr
