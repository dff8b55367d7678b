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

// Floats rounded to bfloat16 as a store and a load do (to nearest even; a NaN stays one).
__attribute__((target("avx512f"))) inline __m512 round_bf16(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  const __m512i r = _mm512_add_epi32(u, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF)));
  const __m512 rounded = _mm512_castsi512_ps(_mm512_and_si512(r, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), rounded, v);
}
__attribute__((target("avx2,fma"))) inline __m256 round_bf16(__m256 v) {
  const __m256i u = _mm256_castps_si256(v);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  const __m256i r = _mm256_add_epi32(u, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7FFF)));
  const __m256 rounded = _mm256_castsi256_ps(_mm256_and_si256(r, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  return _mm256_blendv_ps(rounded, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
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
