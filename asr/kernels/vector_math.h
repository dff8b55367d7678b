// AVX-512 and AVX2 forms of the elementary functions the CPU kernels share.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "asr/kernels/kernel_math.h"
#include "platform/simd_math.h"

namespace quorin::asr {

// e^y for y in [-87, 0]: y = n ln 2 + r with |r| <= ln 2 / 2, e^r by its series to
// the seventh power (relative error below 1e-8), scaled by 2^n.
__attribute__((target("avx512f"))) inline __m512 exp_negative(__m512 y) {
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(y, _mm512_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145752f), y);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.42860677e-6f), r);
  __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

using platform::exp_negative;
using platform::transpose8;

// The sums of `groups` runs of `width` floats (width a multiple of eight), eight
// runs side by side, one lane each: every run is summed in its own order, as
// one add after the other would, without waiting on one add at a time.
__attribute__((target("avx2,fma"))) inline std::size_t run_sums_avx2(const float* x, std::size_t width,
                                                                    std::size_t groups, float* sums) {
  std::size_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t i = 0; i < width; i += 8) {
      __m256 v[8];
      for (std::size_t j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(x + (g + j) * width + i);
      transpose8(v);
      for (int j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, v[j]);
    }
    _mm256_storeu_ps(sums + g, acc);
  }
  return g;
}

// A group's largest magnitude and its factor for 16-bit whole steps
// (int16_factor), from the group's lane-wise largest magnitudes and `probe`, the
// sum of each value less itself (NaN where a value is an infinity or a NaN).
// False where a value is not finite or the group has no factor.
__attribute__((target("avx2"))) inline bool group_int16_factor(__m256 peaks, __m256 probe, float* peak,
                                                               float* factor) {
  if (_mm256_movemask_ps(_mm256_cmp_ps(probe, probe, _CMP_UNORD_Q)) != 0) return false;
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, peaks);
  *peak = 0.0f;
  for (const float m : lanes) *peak = std::max(*peak, m);
  return int16_factor(*peak, factor);
}

}  // namespace quorin::asr
