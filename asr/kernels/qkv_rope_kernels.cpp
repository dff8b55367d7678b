// Query/key RMS norm with the rotary embedding, value copy: the prefill block,
// single-step and step-with-cache-write kernels.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/decoder_kernel_bodies.h"
#include "asr/kernels/kernel_math.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {

// A head is 128 values, rotated as 64 pairs: value d of the first half turns with value d + 64 of
// the second.
constexpr int kHead = 128;
constexpr int kHalf = 64;
constexpr int kTokenWidth = 4096;
// One token's row holds 16 query heads (16 x 128 = 2048), then 8 key heads from 2048 and 8 value
// heads from 3072, ending at 4096. The four constants have to change together.
constexpr int kKeyOffset = 2048;
constexpr int kValueOffset = 3072;

// prepare_head below on eight lanes, step for step: the squares summed in the
// same tree (halves at strides 64 to 8 across vectors, then 4, 2 and 1 within
// one), each value scaled, weighted and rotated by the same products, so the
// two give the same bits. A decode step prepares 24 heads a layer on one thread.
template <class T>
__attribute__((target("avx2,fma,f16c"))) void prepare_head_avx2(const T* src, const T* weight, const float* cos_row,
                                                                const float* sin_row, T* dst) {
  constexpr int kVectors = kHead / 8, kHalfVectors = kHalf / 8;
  // The whole head is loaded here before the first store to dst, and the loaded vectors serve both
  // the squares and the rotation.
  __m256 x[kVectors], squares[kVectors];
  for (int i = 0; i < kVectors; ++i) {
    x[i] = platform::load8(src + 8 * i);
    squares[i] = _mm256_mul_ps(x[i], x[i]);
  }
  // Widths 8, 4, 2, 1 in vectors are strides 64, 32, 16, 8 in values. Adding in another order
  // would round differently from the portable loop.
  for (int width = kVectors / 2; width >= 1; width /= 2) {
    for (int i = 0; i < width; ++i) squares[i] = _mm256_add_ps(squares[i], squares[i + width]);
  }
  __m128 sum = _mm_add_ps(_mm256_castps256_ps128(squares[0]), _mm256_extractf128_ps(squares[0], 1));
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
  // The 1e-6 sits under the root, so an all-zero head gets a factor of about 1000 and comes out as
  // zeros, not as NaN from a division by zero.
  const __m256 inv_rms = _mm256_set1_ps(1.0f / std::sqrt(_mm_cvtss_f32(sum) / static_cast<float>(kHead) + 1e-6f));
  for (int i = 0; i < kHalfVectors; ++i) {
    // Multiplied by inv_rms first and the weight second, the order in which the portable path
    // rounds.
    const __m256 low = _mm256_mul_ps(_mm256_mul_ps(x[i], inv_rms), platform::load8(weight + 8 * i));
    const __m256 high =
        _mm256_mul_ps(_mm256_mul_ps(x[i + kHalfVectors], inv_rms), platform::load8(weight + kHalf + 8 * i));
    const __m256 c = _mm256_loadu_ps(cos_row + 8 * i), s = _mm256_loadu_ps(sin_row + 8 * i);
    platform::store8(dst + 8 * i, _mm256_sub_ps(_mm256_mul_ps(low, c), _mm256_mul_ps(high, s)));
    platform::store8(dst + kHalf + 8 * i, _mm256_add_ps(_mm256_mul_ps(low, s), _mm256_mul_ps(high, c)));
  }
}

// dst must not overlap src on the portable path: dst[0] is written at d = 0, while src[0] is read
// again at d = 64 as the other half of that pair.
template <class T>
void prepare_head(const T* src, const T* weight, const float* cos_row, const float* sin_row, T* dst) {
  if (platform::simd_path()) return prepare_head_avx2(src, weight, cos_row, sin_row, dst);
  float squares[kHead];
  for (int d = 0; d < kHead; ++d) {
    const float x = widen(src[d]);
    squares[d] = x * x;
  }
  // Folds the upper half onto the lower in place, so the sum ends in squares[0]. Each pass reads
  // entries at or past stride and writes below it, so no entry is read after it changed.
  for (int stride = kHead / 2; stride >= 1; stride /= 2) {
    for (int d = 0; d < stride; ++d) squares[d] += squares[d + stride];
  }
  const float inv_rms = 1.0f / std::sqrt(squares[0] / static_cast<float>(kHead) + 1e-6f);
  for (int d = 0; d < kHead; ++d) {
    // For example, d = 5 pairs with 69 and d = 69 with 5, and both take the angle at i = 5.
    const int pair = d < kHalf ? d + kHalf : d - kHalf;
    const int i = d < kHalf ? d : d - kHalf;
    const float self = widen(src[d]) * inv_rms * widen(weight[d]);
    const float other = widen(src[pair]) * inv_rms * widen(weight[pair]);
    const float c = cos_row[i], s = sin_row[i];
    // With self and other swapped between the halves, this is low * c - high * s below 64 and low
    // * s + high * c from 64 on.
    dst[d] = T(d < kHalf ? self * c - other * s : other * s + self * c);
  }
}

template <class T>
void copy_head(const T* src, T* dst) {
  // Values take neither the norm nor the rotation, so they stay in T with no widening or rounding.
  for (int d = 0; d < kHead; ++d) dst[d] = src[d];
}

// Key-value head `kv` of one token, with `c` and `s` its position's rotation:
// its two query heads to q0 and q1, its key and value heads.
template <class T>
void prepare_group(const T* token, const T* q_weight, const T* k_weight, const float* c, const float* s, int kv,
                   T* q0, T* q1, T* key, T* value) {
  // For kv = 3 the queries are heads 6 and 7, at 768 and 896, the key is at 2432 and the value at
  // 3456.
  prepare_head(token + (2 * kv) * kHead, q_weight, c, s, q0);
  prepare_head(token + (2 * kv + 1) * kHead, q_weight, c, s, q1);
  prepare_head(token + kKeyOffset + kv * kHead, k_weight, c, s, key);
  copy_head(token + kValueOffset + kv * kHead, value);
}

// One token: 16 query heads to `q`, 8 key heads and 8 value heads through the
// given addressing.
template <class T, class KeyAt, class ValueAt>
void prepare_token(const T* token, const T* q_weight, const T* k_weight, const float* cos_table,
                   const float* sin_table, int position, T* q, std::size_t q_stride, KeyAt key_at, ValueAt value_at) {
  // The tables hold 64 floats a position, so position must be non-negative and inside them;
  // nothing here checks it.
  const float* c = cos_table + static_cast<std::size_t>(position) * kHalf;
  const float* s = sin_table + static_cast<std::size_t>(position) * kHalf;
  for (int kv = 0; kv < 8; ++kv) {
    // q_stride is the distance in values between query heads, which lets one body serve both the
    // block and the single-step layouts.
    prepare_group(token, q_weight, k_weight, c, s, kv, q + (2 * kv) * q_stride, q + (2 * kv + 1) * q_stride,
                  key_at(kv), value_at(kv));
  }
}

template <class T>
void prefill(const KernelInvocation& call) {
  const int n = call.int_arg("SEQ_LEN");
  const int offset = call.int_arg("OFFSET");
  const T* qkv = call.in<T>(0);
  T* q = call.out<T>(0);
  T* k = call.out<T>(1);
  T* v = call.out<T>(2);
  // Each token writes its own 128-value row in every head, so ranges on different threads never
  // write the same place.
  platform::CpuPool::shared().run_ranges(static_cast<std::size_t>(n), 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      // Outputs are [heads][n][128]. With n = 10, token 3 of key head 2 starts at 2 * 1280 + 384 =
      // 2944. The offset moves the rotation's position, not the output row.
      const std::size_t row = t * kHead;
      const std::size_t stride = static_cast<std::size_t>(n) * kHead;
      prepare_token(
          qkv + t * kTokenWidth, call.in<T>(1), call.in<T>(2), call.in<float>(3), call.in<float>(4),
          offset + static_cast<int>(t), q + row, stride, [&](int h) { return k + h * stride + row; },
          [&](int h) { return v + h * stride + row; });
    }
  });
}

template <class T>
void step(const KernelInvocation& call) {
  T* k = call.out<T>(1);
  T* v = call.out<T>(2);
  // The prefill layout for a single token: heads lie back to back, 128 values apart.
  prepare_token(
      call.in<T>(0), call.in<T>(1), call.in<T>(2), call.in<float>(3), call.in<float>(4), call.scalar_int(5),
      call.out<T>(0), kHead, [&](int h) { return k + h * kHead; }, [&](int h) { return v + h * kHead; });
}

template <class T>
void step_cache_write(const KernelInvocation& call) {
  // The cache row is separate from input 5, the position that picks the rotation. write must be
  // below length, or a head's row lands in the next head's part of the cache.
  const std::size_t write = static_cast<std::size_t>(call.scalar_int(8));
  const std::size_t length = static_cast<std::size_t>(call.scalar_int(9));
  T* keys = call.out<T>(1);
  T* values = call.out<T>(2);
  // Outputs 1 and 2 are caches of [8][length][128], of which one row a head is written and the
  // rest left as it was. With length 100 and write 7, head 2 goes to row 207, value 26496. The
  // queries stay packed as in step.
  prepare_token(
      call.in<T>(0), call.in<T>(1), call.in<T>(2), call.in<float>(3), call.in<float>(4), call.scalar_int(5),
      call.out<T>(0), kHead, [&](int h) { return keys + (h * length + write) * kHead; },
      [&](int h) { return values + (h * length + write) * kHead; });
}

}  // namespace

void qkv_norm_rope_prefill(const KernelInvocation& call) {
  // The tag's type becomes T for inputs 0 to 2 as well as the outputs, so the activations and
  // weights must be stored in OUT_T; the rotation tables are float whatever it is.
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { prefill<decltype(tag)>(call); });
}
void qkv_norm_rope_step(const KernelInvocation& call) {
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { step<decltype(tag)>(call); });
}
void qkv_norm_rope_step_cache_write(const KernelInvocation& call) {
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { step_cache_write<decltype(tag)>(call); });
}

// Shared with the fused row-write attention kernel.
template <class T>
void prepare_step_group(const T* token, const T* q_weight, const T* k_weight, const float* cos_table,
                        const float* sin_table, int position, int kv, T* q, T* k, T* v) {
  const std::size_t row = static_cast<std::size_t>(position) * kHalf;
  // q receives both query heads, 256 values in a row, while k and v take one head each. Calls for
  // kv 0 to 7 compute the same heads as one prepare_token.
  prepare_group(token, q_weight, k_weight, cos_table + row, sin_table + row, kv, q, q + kHead, k, v);
}
// The template's body is in this source file, so other files can link to just the types
// instantiated here; a further type needs its own line.
template void prepare_step_group<bf16>(const bf16*, const bf16*, const bf16*, const float*, const float*, int, int,
                                       bf16*, bf16*, bf16*);
template void prepare_step_group<f16>(const f16*, const f16*, const f16*, const float*, const float*, int, int, f16*,
                                      f16*, f16*);
template void prepare_step_group<float>(const float*, const float*, const float*, const float*, const float*, int,
                                        int, float*, float*, float*);

}  // namespace quorin::asr
