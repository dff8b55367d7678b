// What our MLX primitives share on the CPU: their base, the heap setting for
// MLX's buffers, the run-time choice of the AVX2 path and its lane sum. Their
// threads are the shared CPU pool of platform/cpu_pool.h.
#pragma once

#include "platform/mlx_primitive.h"

#include <immintrin.h>

namespace quorin::brain {

// Our primitives' bases, from the platform layer.
using platform::CpuMultiPrimitive;
using platform::CpuPrimitive;

// The sum of a vector's eight lanes.
__attribute__((target("avx2,fma,f16c"))) inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Tunes the process heap once for MLX's buffer churn (see the definition).
void keep_freed_buffers();
// AVX2, FMA and F16C are there and `force_portable_product` does not hold them back.
bool simd_path();

}  // namespace quorin::brain
