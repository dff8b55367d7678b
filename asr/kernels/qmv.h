// The decoder's hot path: an 8-bit affine quantized matrix times one
// activation vector, rows spread over the kernel threads, AVX2 where the CPU
// has it. The activations and their group sums are float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "asr/kernels/kernel_math.h"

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

}  // namespace quorin::asr
