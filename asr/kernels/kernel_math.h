// Element types and the quantized matrix-vector core shared by the decoder's
// CPU kernels. Products accumulate in float; OUT_T is the activations' type.
#pragma once

#include <mlx/dtype.h>
#include <mlx/types/bf16.h>
#include <mlx/types/half_types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/line_allocator.h"

namespace quorin::asr {

using bf16 = mlx::core::bfloat16_t;
using f16 = mlx::core::float16_t;

// Leaves new elements unset. A step's buffers are mostly memory that the workers
// wrote last; zeroing them on the calling thread first fetched every line back
// from the other cores, about 3 us a kernel, while the workers waited. Each starts
// on a cache line, as the row loops' vector loads want it.
template <class T>
struct UnsetAllocator : platform::LineAllocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
template <class T>
using Scratch = std::vector<T, UnsetAllocator<T>>;

template <class T>
inline float widen(T v) {
  return static_cast<float>(v);
}

// The same widening by the bits where T is bfloat16 (its high half of a float),
// for inner loops that the framework's conversion would slow down.
inline float widen_bits(bf16 v) {
  const std::uint32_t bits = static_cast<std::uint32_t>(v.bits_) << 16;
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}
template <class T>
inline float widen_bits(T v) {
  return static_cast<float>(v);
}

// Rounds a float to T and back, as a store to an OUT_T buffer and a later load do.
template <class T>
inline float round_to(float v) {
  return static_cast<float>(T(v));
}

// Calls f with a value of the C++ type of an activation dtype.
template <class F>
void with_out_type(mlx::core::Dtype dtype, F&& f) {
  if (dtype == mlx::core::bfloat16) {
    f(bf16(0.0f));
  } else if (dtype == mlx::core::float16) {
    f(f16(0.0f));
  } else if (dtype == mlx::core::float32) {
    f(0.0f);
  } else {
    throw std::invalid_argument("unsupported kernel activation type");
  }
}

inline constexpr std::size_t kGroupSize = 64;

// The power of two that brings a group's largest magnitude `peak` (finite, not
// negative) into [2^(top - 1), 2^top): with peak = m x 2^e, m in [1/2, 1), the
// factor is 2^(top - e). Made from peak's exponent bits, with no call into the
// maths library per group. 0 for a zero peak; false where peak is below 2^(top - 128),
// which has no finite factor.
inline bool power_of_two_factor(float peak, int top, float* factor) {
  *factor = 0.0f;
  if (peak <= 0.0f) return true;
  std::uint32_t bits = 0;
  __builtin_memcpy(&bits, &peak, sizeof bits);
  const int field = static_cast<int>(bits >> 23);  // e + 126
  if (field < top - 1) return false;
  const std::uint32_t factor_bits = static_cast<std::uint32_t>(top + 253 - field) << 23;  // 2^(top - e)
  __builtin_memcpy(factor, &factor_bits, sizeof factor_bits);
  return true;
}

// The factor that brings peak to at most 32767 in whole steps: peak x 2^(15 - e)
// lies in [16384, 32768), and where it would round to 32768 (from 32767.5 up),
// one step more. False where peak is below 2^-113 (about 1e-34).
inline bool int16_factor(float peak, float* factor) {
  if (!power_of_two_factor(peak, 15, factor)) return false;
  if (peak * *factor >= 32767.5f) *factor *= 0.5f;
  return true;
}

// Per-group sums of the activation vector, computed once per launch: the
// bias term of a group is bias x (sum of the group's activations).
inline void group_sums(const float* x, std::size_t k, float* sums) {
  for (std::size_t g = 0; g < k / kGroupSize; ++g) {
    float s = 0.0f;
    for (std::size_t i = 0; i < kGroupSize; ++i) s += x[g * kGroupSize + i];
    sums[g] = s;
  }
}

// One row of an 8-bit affine projection times x: sum over groups of
// scale x (sum of x times code) + bias x (sum of x). Eight independent partial
// sums per group keep the loop vectorisable without reassociating floats.
template <class T>
inline float qmv_row(const std::uint8_t* codes, const T* scales, const T* biases, const float* x,
                     const float* sums, std::size_t k) {
  float total = 0.0f;
  for (std::size_t g = 0; g < k / kGroupSize; ++g) {
    const std::uint8_t* q = codes + g * kGroupSize;
    const float* xg = x + g * kGroupSize;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < kGroupSize; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) acc[j] += xg[i + j] * static_cast<float>(q[i + j]);
    }
    const float a = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    total += widen(scales[g]) * a + widen(biases[g]) * sums[g];
  }
  return total;
}

}  // namespace quorin::asr
