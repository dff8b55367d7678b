// Single-query grouped attention of one new token: over one contiguous cache,
// over a frozen base plus generated rows, and fused with the new token's
// query/key preparation and its cache-row write.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/decoder_kernel_bodies.h"
#include "asr/kernels/kernel_math.h"
#include "asr/kernels/qmv.h"
#include "asr/kernels/vector_math.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "platform/prefetch.h"

namespace quorin::asr {
namespace {

constexpr int kHead = 128;
constexpr int kQueryHeads = 16;
constexpr int kGqa = 2;

// Key/value rows of one kv head: position t lies in the base part below
// `base_len`, else in the generated part.
template <class T>
struct SplitCache {
  const T* base_k;
  const T* base_v;
  std::size_t base_len;
  const T* gen_k;
  const T* gen_v;
  std::size_t gen_stride;
  std::size_t gen_used;

  std::size_t length() const { return base_len + gen_used; }
  const T* key(int kv, std::size_t t) const {
    return t < base_len ? base_k + (kv * base_len + t) * kHead : gen_k + (kv * gen_stride + t - base_len) * kHead;
  }
  const T* value(int kv, std::size_t t) const {
    return t < base_len ? base_v + (kv * base_len + t) * kHead : gen_v + (kv * gen_stride + t - base_len) * kHead;
  }
};

// The running maximum and sum of a softmax taken one score at a time.
struct RunningSoftmax {
  float max = std::numeric_limits<float>::lowest();
  float sum = 0.0f;
  // Takes a score; returns the factor on what was summed so far and the new term's weight.
  std::pair<float, float> add(float score) {
    const float next = std::max(max, score);
    const float f = std::exp(max - next);
    const float e = std::exp(score - next);
    max = next;
    sum = sum * f + e;
    return {f, e};
  }
};

// The same taken sixteen scores at a time on the vector paths, the block's weights
// from one vector exponential instead of a call a score.
constexpr std::size_t kScoreBlock = 16;
struct BlockSoftmax {
  float max = std::numeric_limits<float>::lowest();
  float sum = 0.0f;
  // Turns scores[0, count) into their weights, and the rest of the block into
  // zeros; returns the factor on what was summed so far.
  template <class Exp>
  float add(float* scores, std::size_t count, Exp exp_block) {
    float next = max;
    for (std::size_t j = 0; j < count; ++j) next = std::max(next, scores[j]);
    const float f = std::exp(max - next);
    for (std::size_t j = 0; j < count; ++j) scores[j] -= next;
    exp_block(scores);
    float block = 0.0f;
    for (std::size_t j = 0; j < kScoreBlock; ++j) {
      if (j >= count) scores[j] = 0.0f;
      block += scores[j];
    }
    max = next;
    sum = sum * f + block;
    return f;
  }
};

// e^y of a block of y <= 0 (a NaN stays one; below -87 counts as -87).
__attribute__((target("avx512f"))) inline void exp_block_avx512(float* y) {
  const __m512 v = _mm512_max_ps(_mm512_set1_ps(-87.0f), _mm512_loadu_ps(y));
  _mm512_storeu_ps(y, exp_negative(v));
}
__attribute__((target("avx2,fma"))) inline void exp_block_avx2(float* y) {
  for (std::size_t i = 0; i < kScoreBlock; i += 8) {
    const __m256 v = _mm256_max_ps(_mm256_set1_ps(-87.0f), _mm256_loadu_ps(y + i));
    _mm256_storeu_ps(y + i, exp_negative(v));
  }
}

// Softmax attention of one query head with a running maximum and sum.
template <class T, class Cache>
void attend(const T* query, float scale, const Cache& cache, int kv, T* out) {
  float q[kHead], o[kHead];
  for (int d = 0; d < kHead; ++d) {
    q[d] = scale * widen(query[d]);
    o[d] = 0.0f;
  }
  RunningSoftmax softmax;
  const std::size_t n = cache.length();
  for (std::size_t t = 0; t < n; ++t) {
    const T* k = cache.key(kv, t);
    float score = 0.0f;
    for (int d = 0; d < kHead; ++d) score += q[d] * widen(k[d]);
    const auto [f, e] = softmax.add(score);
    const T* v = cache.value(kv, t);
    for (int d = 0; d < kHead; ++d) o[d] = o[d] * f + e * widen(v[d]);
  }
  const float s = softmax.sum;
  for (int d = 0; d < kHead; ++d) out[d] = T(s == 0.0f ? o[d] : o[d] / s);
}

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using platform::load16;

// Asks for position t's key and value rows of a key-value head. The cache comes
// from memory at every step, the weights of the products since the last one
// having gone through the caches, and the rows of a head cross a page every
// sixteen positions, where the processor's own prefetch starts over. Asked for a
// block ahead, the step attention took about 38 us on 8 threads instead of 44 on
// AVX2; on AVX-512, alternating step by step, 0.77-0.82 of its time on 8 threads
// (about the same on 2).
template <class Cache>
inline void prefetch_rows(const Cache& cache, int kv, std::size_t t) {
  platform::prefetch_near(cache.key(kv, t), kHead * sizeof(*cache.key(kv, t)));
  platform::prefetch_near(cache.value(kv, t), kHead * sizeof(*cache.value(kv, t)));
}

// The same attention for both query heads of a key-value head (queries [2][128],
// out [2][128]) with the 128 values of a row in eight vectors, in one pass over
// its rows, row after row as they lie in memory, both heads' sums in registers:
// one head at a time read every row twice and kept its sums in memory, and the
// step attention took a fifth longer on 2 threads, a tenth on 8. Each head's
// sums take the steps of a loop over one head: a score in one chain of sixteen
// lanes, then across them.
template <class T, class Cache>
__attribute__((target("avx512f"))) void attend_pair_avx512(const T* queries, float scale, const Cache& cache,
                                                            int kv, T* out) {
  static_assert(kGqa == 2, "two query heads a key-value head");
  constexpr int kVectors = kHead / 16;
  __m512 q[kGqa][kVectors], acc[kGqa][kVectors];
  for (int h = 0; h < kGqa; ++h) {
    for (int i = 0; i < kVectors; ++i) acc[h][i] = _mm512_setzero_ps();
  }
  const __m512 scale_v = _mm512_set1_ps(scale);
  for (int h = 0; h < kGqa; ++h) {
    for (int i = 0; i < kVectors; ++i) q[h][i] = _mm512_mul_ps(scale_v, load16(queries + h * kHead + 16 * i));
  }
  BlockSoftmax softmax[kGqa];
  const std::size_t n = cache.length();
  for (std::size_t first = 0; first < n; first += kScoreBlock) {
    const std::size_t count = std::min(kScoreBlock, n - first);
    alignas(64) float weights[kGqa][kScoreBlock];
    const T* rows[kScoreBlock];
    for (std::size_t j = 0; j < count; ++j) {
      const T* k = cache.key(kv, first + j);
      rows[j] = cache.value(kv, first + j);
      if (first + j + kScoreBlock < n) prefetch_rows(cache, kv, first + j + kScoreBlock);
      const __m512 k0 = load16(k);
      __m512 dot[kGqa];
      for (int h = 0; h < kGqa; ++h) dot[h] = _mm512_mul_ps(q[h][0], k0);
      for (int i = 1; i < kVectors; ++i) {
        const __m512 ki = load16(k + 16 * i);
        for (int h = 0; h < kGqa; ++h) dot[h] = _mm512_fmadd_ps(q[h][i], ki, dot[h]);
      }
      for (int h = 0; h < kGqa; ++h) weights[h][j] = _mm512_reduce_add_ps(dot[h]);
    }
    __m512 f[kGqa];
    for (int h = 0; h < kGqa; ++h) f[h] = _mm512_set1_ps(softmax[h].add(weights[h], count, exp_block_avx512));
#pragma GCC unroll 8
    for (int i = 0; i < kVectors; ++i) {
      acc[0][i] = _mm512_mul_ps(acc[0][i], f[0]);
      acc[1][i] = _mm512_mul_ps(acc[1][i], f[1]);
    }
    for (std::size_t j = 0; j < count; ++j) {
      const __m512 w0 = _mm512_set1_ps(weights[0][j]), w1 = _mm512_set1_ps(weights[1][j]);
#pragma GCC unroll 8
      for (int i = 0; i < kVectors; ++i) {
        const __m512 v = load16(rows[j] + 16 * i);
        acc[0][i] = _mm512_fmadd_ps(w0, v, acc[0][i]);
        acc[1][i] = _mm512_fmadd_ps(w1, v, acc[1][i]);
      }
    }
  }
  for (int h = 0; h < kGqa; ++h) {
    const float s = softmax[h].sum;
    const __m512 inv = _mm512_set1_ps(s == 0.0f ? 1.0f : 1.0f / s);
    alignas(64) float result[kHead];
#pragma GCC unroll 8
    for (int i = 0; i < kVectors; ++i) {
      _mm512_store_ps(result + 16 * i, s == 0.0f ? acc[h][i] : _mm512_mul_ps(acc[h][i], inv));
    }
    for (int d = 0; d < kHead; ++d) out[h * kHead + d] = T(result[d]);
  }
}
#pragma GCC diagnostic pop

// The value rows of a block into both heads' sums where the rows are bfloat16:
// a 32-byte load holds 16 values, whose even places become floats by a shift and
// whose odd places by a mask, so that o[h][2u] holds dimensions 16u, 16u + 2, ...
// and o[h][2u + 1] dimensions 16u + 1, 16u + 3, ... until interleave_dims puts
// them back in order. Every dimension's sum takes the same steps as with the
// rows widened eight at a time, since a multiply-add is per lane; only the lanes
// it runs in change. Two loads (32 dimensions) at a time keep the eight sums and
// the two weights in registers, and each weight is broadcast once a row instead
// of once a vector; a head's task took about a seventh less time.
__attribute__((target("avx2,fma,f16c"))) inline void value_block_bf16(const bf16* const* rows,
                                                                       const float (*weights)[kScoreBlock],
                                                                       std::size_t count, const __m256* f,
                                                                       __m256 (*o)[kHead / 8]) {
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  for (int c = 0; c < kHead / 32; ++c) {
    __m256 acc[kGqa][4];
    for (int h = 0; h < kGqa; ++h) {
      for (int u = 0; u < 4; ++u) acc[h][u] = _mm256_mul_ps(o[h][4 * c + u], f[h]);
    }
    for (std::size_t j = 0; j < count; ++j) {
      const __m256 w0 = _mm256_set1_ps(weights[0][j]), w1 = _mm256_set1_ps(weights[1][j]);
      for (int half = 0; half < 2; ++half) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + 32 * c + 16 * half));
        const __m256 even = _mm256_castsi256_ps(_mm256_slli_epi32(raw, 16));
        const __m256 odd = _mm256_castsi256_ps(_mm256_and_si256(raw, high));
        acc[0][2 * half] = _mm256_fmadd_ps(w0, even, acc[0][2 * half]);
        acc[0][2 * half + 1] = _mm256_fmadd_ps(w0, odd, acc[0][2 * half + 1]);
        acc[1][2 * half] = _mm256_fmadd_ps(w1, even, acc[1][2 * half]);
        acc[1][2 * half + 1] = _mm256_fmadd_ps(w1, odd, acc[1][2 * half + 1]);
      }
    }
    for (int h = 0; h < kGqa; ++h) {
      for (int u = 0; u < 4; ++u) o[h][4 * c + u] = acc[h][u];
    }
  }
}

// o[2u] and o[2u + 1] (the even and the odd dimensions of 16u .. 16u + 15) back
// into dimension order.
__attribute__((target("avx2,fma,f16c"))) inline void interleave_dims(__m256* o) {
  for (int u = 0; u < kHead / 16; ++u) {
    const __m256 even = o[2 * u], odd = o[2 * u + 1];
    const __m256 low = _mm256_unpacklo_ps(even, odd), high = _mm256_unpackhi_ps(even, odd);
    o[2 * u] = _mm256_permute2f128_ps(low, high, 0x20);
    o[2 * u + 1] = _mm256_permute2f128_ps(low, high, 0x31);
  }
}

// The same in sixteen vectors of eight where the processor has AVX2 but not
// AVX-512 (the portable loop widens every value through the framework's
// conversion, and took as long as the query-key-value product), for both query
// heads of a key-value head (queries [2][128], out [2][128]) in one pass over its
// rows: each key and value row is read once for the two, and a value vector goes
// over every key of a block with the two heads' chains side by side. Each head's
// sums are taken in the order of the one-head loop, two chains a score.
template <class T, class Cache>
__attribute__((target("avx2,fma,f16c"))) void attend_pair_avx2(const T* queries, float scale, const Cache& cache,
                                                                int kv, T* out) {
  static_assert(kGqa == 2, "two query heads a key-value head");
  constexpr int kVectors = kHead / 8;
  __m256 q[kGqa][kVectors], o[kGqa][kVectors];
  const __m256 scale_v = _mm256_set1_ps(scale);
  for (int h = 0; h < kGqa; ++h) {
    for (int i = 0; i < kVectors; ++i) {
      q[h][i] = _mm256_mul_ps(scale_v, platform::load8(queries + h * kHead + 8 * i));
      o[h][i] = _mm256_setzero_ps();
    }
  }
  BlockSoftmax softmax[kGqa];
  const std::size_t n = cache.length();
  for (std::size_t first = 0; first < n; first += kScoreBlock) {
    const std::size_t count = std::min(kScoreBlock, n - first);
    alignas(32) float weights[kGqa][kScoreBlock];
    const T* rows[kScoreBlock];
    for (std::size_t j = 0; j < count; ++j) {
      const T* k = cache.key(kv, first + j);
      rows[j] = cache.value(kv, first + j);
      if (first + j + kScoreBlock < n) prefetch_rows(cache, kv, first + j + kScoreBlock);
      __m256 even[kGqa], odd[kGqa];
      const __m256 k0 = platform::load8(k), k1 = platform::load8(k + 8);
      for (int h = 0; h < kGqa; ++h) {
        even[h] = _mm256_mul_ps(q[h][0], k0);
        odd[h] = _mm256_mul_ps(q[h][1], k1);
      }
      for (int i = 2; i < kVectors; i += 2) {
        const __m256 ki = platform::load8(k + 8 * i), kj = platform::load8(k + 8 * i + 8);
        for (int h = 0; h < kGqa; ++h) {
          even[h] = _mm256_fmadd_ps(q[h][i], ki, even[h]);
          odd[h] = _mm256_fmadd_ps(q[h][i + 1], kj, odd[h]);
        }
      }
      for (int h = 0; h < kGqa; ++h) weights[h][j] = platform::horizontal_sum(_mm256_add_ps(even[h], odd[h]));
    }
    __m256 f[kGqa];
    for (int h = 0; h < kGqa; ++h) f[h] = _mm256_set1_ps(softmax[h].add(weights[h], count, exp_block_avx2));
    if constexpr (std::is_same_v<T, bf16>) {
      value_block_bf16(rows, weights, count, f, o);
    } else {
      for (int i = 0; i < kVectors; ++i) {
        __m256 a = _mm256_mul_ps(o[0][i], f[0]), b = _mm256_mul_ps(o[1][i], f[1]);
        for (std::size_t j = 0; j < count; ++j) {
          const __m256 v = platform::load8(rows[j] + 8 * i);
          a = _mm256_fmadd_ps(_mm256_set1_ps(weights[0][j]), v, a);
          b = _mm256_fmadd_ps(_mm256_set1_ps(weights[1][j]), v, b);
        }
        o[0][i] = a;
        o[1][i] = b;
      }
    }
  }
  if constexpr (std::is_same_v<T, bf16>) {
    for (int h = 0; h < kGqa; ++h) interleave_dims(o[h]);
  }
  for (int h = 0; h < kGqa; ++h) {
    const float s = softmax[h].sum;
    alignas(32) float result[kHead];
    const __m256 inv = _mm256_set1_ps(s == 0.0f ? 1.0f : 1.0f / s);
    for (int i = 0; i < kVectors; ++i) {
      _mm256_store_ps(result + 8 * i, s == 0.0f ? o[h][i] : _mm256_mul_ps(o[h][i], inv));
    }
    for (int d = 0; d < kHead; ++d) out[h * kHead + d] = T(result[d]);
  }
}

// A key-value head's two query heads on the widest path the processor has.
template <class T, class Cache>
void attend_group(const T* queries, float scale, const Cache& cache, int kv, T* out) {
  if (platform::avx512_path()) {
    attend_pair_avx512(queries, scale, cache, kv, out);
  } else if (platform::simd_path()) {
    attend_pair_avx2(queries, scale, cache, kv, out);
  } else {
    for (int i = 0; i < kGqa; ++i) attend(queries + i * kHead, scale, cache, kv, out + i * kHead);
  }
}

template <class T, class Cache>
void attend_all(const T* queries, float scale, const Cache& cache, T* out) {
  platform::CpuPool::shared().run(kQueryHeads / kGqa, [&](int kv) {
    attend_group(queries + kv * kGqa * kHead, scale, cache, kv, out + kv * kGqa * kHead);
  });
}

template <class T>
void merged(const KernelInvocation& call) {
  const std::size_t len = static_cast<std::size_t>(call.scalar_int(3));
  const SplitCache<T> cache{call.in<T>(1), call.in<T>(2), len, nullptr, nullptr, 0, 0};
  attend_all(call.in<T>(0), call.scalar_float(4), cache, call.out<T>(0));
}

template <class T>
void split(const KernelInvocation& call) {
  const SplitCache<T> cache{call.in<T>(1),
                            call.in<T>(2),
                            static_cast<std::size_t>(call.scalar_int(5)),
                            call.in<T>(3),
                            call.in<T>(4),
                            static_cast<std::size_t>(call.scalar_int(7)),
                            static_cast<std::size_t>(call.scalar_int(6))};
  attend_all(call.in<T>(0), call.scalar_float(8), cache, call.out<T>(0));
}

// The new row is written into the generated buffers (aliased outputs 1 and 2)
// before attention, so the newest position reads the same rounded values a
// later step reads back. Each key-value head is a task of its own, from its
// norms and rotation to its two query heads: prepared on one thread first, the
// new token's rows took a fifth of the kernel, mostly waiting on memory, which
// the tasks now wait on side by side.
template <class T>
void row_write(const KernelInvocation& call) {
  static_assert(kGqa == 2, "a key-value head's two query heads are prepared together");
  const int position = call.scalar_int(5);
  const std::size_t base_len = static_cast<std::size_t>(call.scalar_int(10));
  const std::size_t write = static_cast<std::size_t>(call.scalar_int(11));
  const std::size_t stride = static_cast<std::size_t>(call.scalar_int(12));
  const float scale = call.scalar_float(13);
  T* keys = call.out<T>(1);
  T* values = call.out<T>(2);
  T* out = call.out<T>(0);
  const SplitCache<T> cache{call.in<T>(6), call.in<T>(7), base_len, keys, values, stride, write + 1};
  // Each task's two heads are whole groups of the output projection's input,
  // which it prepares for that product (see GroupedInput).
  static_assert(kGqa * kHead % kGroupSize == 0, "a task's heads are whole groups");
  GroupedInput* const next = begin_handing(kQueryHeads * kHead);
  platform::CpuPool::shared().run(kQueryHeads / kGqa, [&](int kv) {
    T q[kGqa * kHead];
    const std::size_t row = (static_cast<std::size_t>(kv) * stride + write) * kHead;
    prepare_step_group(call.in<T>(0), call.in<T>(1), call.in<T>(2), call.in<float>(3), call.in<float>(4), position,
                       kv, q, keys + row, values + row);
    const std::size_t first = static_cast<std::size_t>(kv) * kGqa * kHead;
    attend_group(static_cast<const T*>(q), scale, cache, kv, out + first);
    if (!next) return;
    for (std::size_t i = first; i < first + kGqa * kHead; ++i) next->values[i] = widen(out[i]);
    for (std::size_t g = first / kGroupSize; g < (first + kGqa * kHead) / kGroupSize; ++g) prepare_group(*next, g);
  });
  if (next) hand_over(out);
}

}  // namespace

void gqa_sdpa_merged(const KernelInvocation& call) {
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { merged<decltype(tag)>(call); });
}
void split_kv_gqa_sdpa(const KernelInvocation& call) {
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { split<decltype(tag)>(call); });
}
void row_write_split_gqa_sdpa(const KernelInvocation& call) {
  with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { row_write<decltype(tag)>(call); });
}

}  // namespace quorin::asr
