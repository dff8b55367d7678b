// AVX2 forms of the elementary functions that the CPU kernels of speech recognition and
// of attention share.
#pragma once

#include <immintrin.h>

namespace quorin::platform {

// e^y for y in [-87, 0] on eight lanes: y = n ln 2 + r with |r| <= ln 2 / 2, e^r by its
// series to the seventh power (relative error below 1e-8), scaled by 2^n (n from -126
// to 0) built in the exponent bits.
__attribute__((target("avx2,fma"))) inline __m256 exp_negative(__m256 y) {
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(y, _mm256_set1_ps(1.44269504f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145752f), y);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.42860677e-6f), r);
  __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 720.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  const __m256i power = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

// Eight rows by eight values exchanged in registers: v[i] then holds element i of
// every row.
__attribute__((target("avx2,fma"))) inline void transpose8(__m256* v) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    v[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// GCC 12 takes the shuffle intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Sixteen rows by sixteen values exchanged in registers: v[i] then holds element
// i of every row. Always inlined: called, its rows went through memory both ways.
__attribute__((target("avx512f"), always_inline)) inline void transpose16(__m512* v) {
  __m512 w[16];
  // Pairs of rows, then fours: v[4q + m] holds, in its 128-bit lane k, element
  // 4k + m of rows 4q to 4q + 3.
  for (int i = 0; i < 8; ++i) {
    w[2 * i] = _mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]);
    w[2 * i + 1] = _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]);
  }
  for (int q = 0; q < 4; ++q) {
    const __m512d a = _mm512_castps_pd(w[4 * q]), b = _mm512_castps_pd(w[4 * q + 2]);
    const __m512d e = _mm512_castps_pd(w[4 * q + 1]), f = _mm512_castps_pd(w[4 * q + 3]);
    v[4 * q] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
    v[4 * q + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
    v[4 * q + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(e, f));
    v[4 * q + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(e, f));
  }
  // Then the 128-bit lanes of the four rows' fours.
  for (int m = 0; m < 4; ++m) {
    const __m512 low_ab = _mm512_shuffle_f32x4(v[m], v[4 + m], 0x44);
    const __m512 high_ab = _mm512_shuffle_f32x4(v[m], v[4 + m], 0xEE);
    const __m512 low_cd = _mm512_shuffle_f32x4(v[8 + m], v[12 + m], 0x44);
    const __m512 high_cd = _mm512_shuffle_f32x4(v[8 + m], v[12 + m], 0xEE);
    w[m] = _mm512_shuffle_f32x4(low_ab, low_cd, 0x88);
    w[4 + m] = _mm512_shuffle_f32x4(low_ab, low_cd, 0xDD);
    w[8 + m] = _mm512_shuffle_f32x4(high_ab, high_cd, 0x88);
    w[12 + m] = _mm512_shuffle_f32x4(high_ab, high_cd, 0xDD);
  }
  for (int i = 0; i < 16; ++i) v[i] = w[i];
}
#pragma GCC diagnostic pop

}  // namespace quorin::platform
