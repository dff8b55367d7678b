#include "asr/kernels/qmv.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "asr/kernels/vector_math.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "platform/prefetch.h"

namespace quorin::asr {
namespace {

// Bytes of codes a row loop asks for ahead of its loads: into the second cache,
// so that a core has more reads in flight than its first cache's misses allow,
// and on the AVX-512 loop also nearer, into the first.
constexpr std::size_t kPrefetchAhead = 1024;
constexpr std::size_t kPrefetchFar = 8192;
// Rows whose scales and biases a piece asks for as it starts.
constexpr std::size_t kAskedRows = 16;

// Rows [begin, end): the codes of the first kPrefetchFar bytes, which the row
// loop's far asks then keep ahead of, and every line of the scales and biases
// of its first kAskedRows rows (a line every two rows, which the loop never
// asks for), asked for at once as a piece starts. On VNNI, alternating step by step, the
// gate and up products took 2-6 % less and the step 1-4 % on a quiet host (about
// the same under its load), asked at every task of 16 rows; asked only where a
// thread's run of rows began anew they were no faster, and asked for 16 KB at
// once, slower.
template <class T>
inline void ask_for_rows(const std::uint8_t* codes, const T* scales, const T* biases, std::size_t k,
                         std::size_t begin, std::size_t end) {
  platform::prefetch_far(codes + begin * k, std::min((end - begin) * k, kPrefetchFar));
  const std::size_t groups = k / kGroupSize, rows = std::min(end - begin, kAskedRows);
  platform::prefetch_far(scales + begin * groups, rows * groups * sizeof(T));
  platform::prefetch_far(biases + begin * groups, rows * groups * sizeof(T));
}

// Signed 8-bit digits of an activation on the VNNI row loop (see QmvInput).
constexpr std::size_t kDigits = 4;

// Four rows at a time share each activation load; per group the code sums go
// through a vector accumulator scaled once, the bias term through the group sum.
template <class T>
__attribute__((target("avx2,fma,f16c"))) void rows_avx2(const std::uint8_t* codes, const T* scales, const T* biases,
                                                   const float* x, const float* sums, std::size_t k,
                                                   std::size_t begin, std::size_t end, float* out) {
  const std::size_t groups = k / kGroupSize;
  std::size_t r = begin;
  for (; r + 4 <= end; r += 4) {
    __m256 total[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    float bias_part[4] = {0, 0, 0, 0};
    for (std::size_t g = 0; g < groups; ++g) {
      __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      const float* xg = x + g * kGroupSize;
      for (std::size_t i = 0; i < kGroupSize; i += 8) {
        const __m256 xv = _mm256_loadu_ps(xg + i);
        for (int j = 0; j < 4; ++j) {
          const std::uint8_t* q = codes + (r + j) * k + g * kGroupSize + i;
          const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q));
          const __m256 qv = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
          acc[j] = _mm256_fmadd_ps(xv, qv, acc[j]);
        }
      }
      for (int j = 0; j < 4; ++j) {
        const std::size_t at = (r + j) * groups + g;
        total[j] = _mm256_fmadd_ps(_mm256_set1_ps(widen_bits(scales[at])), acc[j], total[j]);
        bias_part[j] += widen_bits(biases[at]) * sums[g];
      }
    }
    for (int j = 0; j < 4; ++j) {
      out[r + j] = platform::horizontal_sum(total[j]) + bias_part[j];
    }
  }
  for (; r < end; ++r) out[r] = qmv_row(codes + r * k, scales + r * groups, biases + r * groups, x, sums, k);
}

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same with 16 codes a load where the CPU has AVX-512, one row after the
// other so that the codes stream through memory in order: four rows side by side
// read four places of a page at once, which the prefetcher follows poorly.
template <class T>
__attribute__((target("avx512f"))) void rows_avx512(const std::uint8_t* codes, const T* scales, const T* biases,
                                                     const float* x, const float* sums, std::size_t k,
                                                     std::size_t begin, std::size_t end, float* out) {
  const std::size_t groups = k / kGroupSize;
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint8_t* row = codes + r * k;
    const T* row_scales = scales + r * groups;
    const T* row_biases = biases + r * groups;
    __m512 total = _mm512_setzero_ps(), bias = _mm512_setzero_ps();
    float bias_part = 0.0f;
    // Sixteen groups' bias terms as a vector: one chain of adds over many groups
    // drifted further than a float loop's rounding.
    std::size_t blocked = 0;
    for (; blocked + 16 <= groups; blocked += 16) {
      bias = _mm512_fmadd_ps(platform::load16(row_biases + blocked), _mm512_loadu_ps(sums + blocked), bias);
    }
    // The groups' terms also sum sixteen at a time before they meet the row's
    // total: one chain over hundreds of groups drifted past a float loop's rounding
    // where large terms cancel against the bias terms.
    for (std::size_t first = 0; first < groups; first += 16) {
      __m512 block = _mm512_setzero_ps();
      // The block's scales widened at once, each then a broadcast from memory that
      // its multiply-add takes in: widened a group at a time, they were four of the
      // loop's instructions a group, and the products took 1-4 % longer.
      const std::size_t count = std::min<std::size_t>(16, groups - first);
      alignas(64) float block_scales[16];
      if (count == 16) {
        _mm512_store_ps(block_scales, platform::load16(row_scales + first));
      } else {
        for (std::size_t j = 0; j < count; ++j) block_scales[j] = widen_bits(row_scales[first + j]);
      }
      for (std::size_t g = first; g < first + count; ++g) {
        const float* xg = x + g * kGroupSize;
        const std::uint8_t* q = row + g * kGroupSize;
        _mm_prefetch(reinterpret_cast<const char*>(q + kPrefetchAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(q + kPrefetchFar), _MM_HINT_T1);
        // Two chains of multiply-adds a group, joined once: one chain of four, each
        // waiting on the one before, bounded the loop, and the decoder-sized
        // products took 13-23 % longer on 8 threads and on 2.
        __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
        for (std::size_t i = 0; i < kGroupSize; i += 32) {
          const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
          const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i + 16));
          even = _mm512_fmadd_ps(_mm512_loadu_ps(xg + i), _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(low)), even);
          odd = _mm512_fmadd_ps(_mm512_loadu_ps(xg + i + 16), _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(high)), odd);
        }
        const __m512 acc = _mm512_add_ps(even, odd);
        block = _mm512_fmadd_ps(_mm512_set1_ps(block_scales[g - first]), acc, block);
      }
      for (std::size_t g = std::max(first, blocked); g < first + count; ++g) {
        bias_part += widen_bits(row_biases[g]) * sums[g];
      }
      total = _mm512_add_ps(total, block);
    }
    out[r] = _mm512_reduce_add_ps(total) + (_mm512_reduce_add_ps(bias) + bias_part);
  }
}
#pragma GCC diagnostic pop

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One group of codes against the four digits of its activations: each two
// digits' sums meet in one 32-bit sum (at most 4 x 255 x 128 a digit and lane, so
// 256 times the higher plus the lower stays within 2^25), and go to float once,
// times the group's factor. `high` is in units of 65536 low ones.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512i digit_pair(__m512i codes, const std::int8_t* upper) {
  const __m512i sum = _mm512_dpbusd_epi32(_mm512_setzero_si512(), codes, _mm512_loadu_si512(upper));
  return _mm512_dpbusd_epi32(_mm512_slli_epi32(sum, 8), codes, _mm512_loadu_si512(upper + kGroupSize));
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void digits_group(const std::uint8_t* q,
                                                                                const std::int8_t* d, float factor,
                                                                                __m512& high, __m512& low) {
  _mm_prefetch(reinterpret_cast<const char*>(q + kPrefetchAhead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(q + kPrefetchFar), _MM_HINT_T1);
  const __m512i codes = _mm512_loadu_si512(q);
  const __m512 f = _mm512_set1_ps(factor);
  high = _mm512_fmadd_ps(_mm512_cvtepi32_ps(digit_pair(codes, d)), f, high);
  low = _mm512_fmadd_ps(_mm512_cvtepi32_ps(digit_pair(codes, d + 2 * kGroupSize)), f, low);
}

// The row loop on VNNI: sixteen groups at a time take their scales times steps
// and their bias terms as vectors, and the groups alternate between two pairs of
// accumulators, so that no chain of adds bounds the loop. One row after the
// other, as the float loop, for the codes to stream through memory in order.
template <class T>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void rows_digits(const std::uint8_t* codes, const T* scales,
                                                                        const T* biases, const QmvInput& x,
                                                                        std::size_t begin, std::size_t end,
                                                                        float* out) {
  const std::size_t groups = x.k / kGroupSize;
  const std::int8_t* digits = x.digits.data();
  const float* steps = x.steps.data();
  const float* sums = x.sums.data();
  ask_for_rows(codes, scales, biases, x.k, begin, end);
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint8_t* row = codes + r * x.k;
    const T* row_scales = scales + r * groups;
    const T* row_biases = biases + r * groups;
    __m512 high[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512 low[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512 bias = _mm512_setzero_ps();
    float bias_tail = 0.0f;
    alignas(64) float factors[16];
    std::size_t g = 0;
    for (; g + 16 <= groups; g += 16) {
      _mm512_store_ps(factors, _mm512_mul_ps(platform::load16(row_scales + g), _mm512_loadu_ps(steps + g)));
      bias = _mm512_fmadd_ps(platform::load16(row_biases + g), _mm512_loadu_ps(sums + g), bias);
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) {
        digits_group(row + (g + j) * kGroupSize, digits + (g + j) * kDigits * kGroupSize, factors[j], high[j % 2],
                     low[j % 2]);
      }
    }
    for (; g < groups; ++g) {
      digits_group(row + g * kGroupSize, digits + g * kDigits * kGroupSize, widen_bits(row_scales[g]) * steps[g], high[0],
                   low[0]);
      bias_tail += widen_bits(row_biases[g]) * sums[g];
    }
    const float products = 65536.0f * _mm512_reduce_add_ps(_mm512_add_ps(high[0], high[1])) +
                           _mm512_reduce_add_ps(_mm512_add_ps(low[0], low[1]));
    out[r] = products + (_mm512_reduce_add_ps(bias) + bias_tail);
  }
}
#pragma GCC diagnostic pop

// A row of codes times the 16-bit activation parts: a 32-byte load holds 16 pairs
// of codes, whose low and high bytes meet the even and odd activations in one
// multiply-add each. The whole parts go first over the row; then, from the same
// codes still in the first cache, the remainders of only the 32s that have one (a
// list made with the activations). A branch per 32 on whether it has one was
// mispredicted often enough to cost more than the products it skipped. A group's
// integer sums are exact (at most 64 x 255 x 32767), so its float steps round no
// more than the float loop's. Each row takes the same steps whichever rows share
// its split, so a split of the rows changes no result; the remainders left out
// are zeros and add nothing. One row at a time, so that the codes stream through
// memory in order.
__attribute__((target("avx2,fma,f16c"))) inline __m256i int16_split_pairs(__m256i even, __m256i odd,
                                                                         const std::int16_t* parts) {
  return _mm256_add_epi32(_mm256_madd_epi16(even, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(parts))),
                          _mm256_madd_epi16(odd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(parts + 16))));
}

__attribute__((target("avx2,fma,f16c"))) inline __m256i int16_pairs(__m256i codes, const std::int16_t* parts) {
  return int16_split_pairs(_mm256_and_si256(codes, _mm256_set1_epi16(0x00FF)), _mm256_srli_epi16(codes, 8), parts);
}

__attribute__((target("avx2,fma,f16c"))) inline __m256i int16_group(const std::uint8_t* q, const std::int16_t* wg) {
  return _mm256_add_epi32(int16_pairs(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), wg),
                          int16_pairs(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)), wg + 32));
}

// A group's sums against its whole parts and against its remainders, from one
// load and split of its codes.
__attribute__((target("avx2,fma,f16c"))) inline void int16_group_both(const std::uint8_t* q, const std::int16_t* wg,
                                                                      const std::int16_t* rg, __m256i* whole,
                                                                      __m256i* rest) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
  const __m256i e0 = _mm256_and_si256(c0, low), o0 = _mm256_srli_epi16(c0, 8);
  const __m256i e1 = _mm256_and_si256(c1, low), o1 = _mm256_srli_epi16(c1, 8);
  *whole = _mm256_add_epi32(int16_split_pairs(e0, o0, wg), int16_split_pairs(e1, o1, wg + 32));
  *rest = _mm256_add_epi32(int16_split_pairs(e0, o0, rg), int16_split_pairs(e1, o1, rg + 32));
}

// Eight groups at a time take their scales times steps and their bias terms as
// vectors, and the groups' sums alternate between two accumulators: the scalar
// work per group was half the loop's instructions, and one accumulator's chain of
// adds bounded it as well. The remainders reuse each group's scale times step,
// kept from the whole pass, and take their 1/32768 once at the end: the power of
// two scales every sum exactly, and a group's scale took most of a remainder's
// instructions.
constexpr std::size_t kKeptFactors = 256;

// A group's whole sum as floats; where Dense, its remainders' sum times `factor`
// goes into `rest` as well.
template <bool Dense>
__attribute__((target("avx2,fma,f16c"))) inline __m256 int16_group_sum(const std::uint8_t* q, const QmvInput& x,
                                                                       std::size_t g, __m256 factor, __m256& rest) {
  if constexpr (Dense) {
    __m256i whole, part;
    int16_group_both(q, x.whole.data() + g * kGroupSize, x.remainder.data() + g * kGroupSize, &whole, &part);
    rest = _mm256_fmadd_ps(factor, _mm256_cvtepi32_ps(part), rest);
    return _mm256_cvtepi32_ps(whole);
  } else {
    return _mm256_cvtepi32_ps(int16_group(q, x.whole.data() + g * kGroupSize));
  }
}

// Where many halves of the input have remainders (the SwiGLU's outputs, wide in
// range, before the down product: about two in three), each group takes its
// remainders from the same load and split of its codes, all of them, the others'
// being zeros, instead of a pass of their own that loads and splits each listed
// half again: alternating call by call, the 40-token decode took 0.94-0.99 of its
// time on 2 threads and 0.98 on 8. Without remainders at all, the down product
// took about a quarter less on 8 threads, the cost of taking them.
template <class T, bool Dense>
__attribute__((target("avx2,fma,f16c"))) inline float int16_row(const std::uint8_t* row, const T* row_scales,
                                                               const T* row_biases, const QmvInput& x) {
  const std::size_t groups = x.k / kGroupSize;
  alignas(32) float factors[kKeptFactors];
  const bool keep = groups <= kKeptFactors;
  __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps(), bias = _mm256_setzero_ps();
  __m256 rest_even = _mm256_setzero_ps(), rest_odd = _mm256_setzero_ps();
  float bias_tail = 0.0f;
  std::size_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    const __m256 scaled = _mm256_mul_ps(platform::load8(row_scales + g), _mm256_loadu_ps(x.steps.data() + g));
    if (keep) _mm256_store_ps(factors + g, scaled);
    bias = _mm256_fmadd_ps(platform::load8(row_biases + g), _mm256_loadu_ps(x.sums.data() + g), bias);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const std::uint8_t* q = row + (g + j) * kGroupSize;
      // Only the far ask: a nearer one into the first cache held its misses
      // for lines already on their way, and cost a product on 2 threads a tenth.
      _mm_prefetch(reinterpret_cast<const char*>(q + kPrefetchFar), _MM_HINT_T1);
      // A broadcast from memory is a load alone; taken from the register by a
      // permute, the factors cost the 2-thread decode about a tenth of its time.
      const __m256 factor =
          keep ? _mm256_broadcast_ss(factors + g + j) : _mm256_permutevar8x32_ps(scaled, _mm256_set1_epi32(j));
      if (j % 2 == 0) {
        even = _mm256_fmadd_ps(factor, int16_group_sum<Dense>(q, x, g + j, factor, rest_even), even);
      } else {
        odd = _mm256_fmadd_ps(factor, int16_group_sum<Dense>(q, x, g + j, factor, rest_odd), odd);
      }
    }
  }
  for (; g < groups; ++g) {
    const float factor = widen_bits(row_scales[g]) * x.steps[g];
    if (keep) factors[g] = factor;
    const __m256 f = _mm256_set1_ps(factor);
    even = _mm256_fmadd_ps(f, int16_group_sum<Dense>(row + g * kGroupSize, x, g, f, rest_even), even);
    bias_tail += widen_bits(row_biases[g]) * x.sums[g];
  }
  __m256 rest = _mm256_add_ps(rest_even, rest_odd);
  if constexpr (!Dense) {
    for (const std::uint32_t h : x.rest_halves) {
      const std::size_t hg = h / 2;
      const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * std::size_t{h}));
      const __m256i sum = int16_pairs(codes, x.remainder.data() + 32 * std::size_t{h});
      const __m256 factor =
          keep ? _mm256_broadcast_ss(factors + hg) : _mm256_set1_ps(widen_bits(row_scales[hg]) * x.steps[hg]);
      rest = _mm256_fmadd_ps(factor, _mm256_cvtepi32_ps(sum), rest);
    }
  }
  rest = _mm256_mul_ps(rest, _mm256_set1_ps(1.0f / 32768.0f));
  return platform::horizontal_sum(_mm256_add_ps(_mm256_add_ps(even, odd), rest)) +
         (platform::horizontal_sum(bias) + bias_tail);
}

template <class T>
void rows_int16(const std::uint8_t* codes, const T* scales, const T* biases, const QmvInput& x, std::size_t begin,
                std::size_t end, float* out) {
  const std::size_t groups = x.k / kGroupSize;
  // More than a third of the halves: taking every remainder costs less than listing them.
  if (3 * x.rest_halves.size() > 2 * groups) {
    for (std::size_t r = begin; r < end; ++r) {
      out[r] = int16_row<T, true>(codes + r * x.k, scales + r * groups, biases + r * groups, x);
    }
    return;
  }
  for (std::size_t r = begin; r < end; ++r) {
    out[r] = int16_row<T, false>(codes + r * x.k, scales + r * groups, biases + r * groups, x);
  }
}

template <class T>
void rows_portable(const std::uint8_t* codes, const T* scales, const T* biases, const float* x, const float* sums,
                   std::size_t k, std::size_t begin, std::size_t end, float* out) {
  const std::size_t groups = k / kGroupSize;
  for (std::size_t r = begin; r < end; ++r) {
    out[r] = qmv_row(codes + r * k, scales + r * groups, biases + r * groups, x, sums, k);
  }
}

template <class T>
void rows(const std::uint8_t* codes, const T* scales, const T* biases, const QmvInput& x, std::size_t begin,
          std::size_t end, float* out) {
  const float* v = x.x;
  const float* sums = x.sums.data();
  if (!x.digits.empty() && platform::vnni_path()) {
    rows_digits(codes, scales, biases, x, begin, end, out);
  } else if (platform::avx512_path()) {
    rows_avx512(codes, scales, biases, v, sums, x.k, begin, end, out);
  } else if (!x.whole.empty()) {
    rows_int16(codes, scales, biases, x, begin, end, out);
  } else if (platform::simd_path()) {
    rows_avx2(codes, scales, biases, v, sums, x.k, begin, end, out);
  } else {
    rows_portable(codes, scales, biases, v, sums, x.k, begin, end, out);
  }
}

// 32 values in four vectors of eight 32-bit integers (each within 16 bits) out
// as 16-bit integers, the 16 at even places first, then the 16 at odd ones.
__attribute__((target("avx2"))) inline void even_then_odd(const __m256i* v, std::int16_t* out) {
  const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12,
                                         13, 2, 3, 6, 7, 10, 11, 14, 15);
  // The packs interleave the halves of their lanes; the permutes put them back.
  __m256i low = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[0], v[1]), 0xD8);
  __m256i high = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[2], v[3]), 0xD8);
  low = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(low, order), 0xD8);
  high = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(high, order), 0xD8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_permute2x128_si256(low, high, 0x31));
}

// One group's 64 activations as 16-bit parts, each 32 in two halves (the even
// places, then the odd), in whole steps of a power of two, so that a value with
// few significant bits near the largest is whole steps exactly; vectorised, since
// it runs on one thread before every split. False where a value is not finite or
// all are too small to scale. Bit h of rest is set when half h has a remainder.
__attribute__((target("avx2,fma"))) bool int16_parts(const float* x, std::int16_t* whole, std::int16_t* remainder,
                                                     float* step, unsigned* rest) {
  static_assert(kGroupSize == 64, "two halves of 32 a group");
  const __m256 magnitude_bits = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 peaks = _mm256_setzero_ps(), probe = _mm256_setzero_ps();
  for (std::size_t i = 0; i < kGroupSize; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    peaks = _mm256_max_ps(peaks, _mm256_and_ps(v, magnitude_bits));
    probe = _mm256_add_ps(probe, _mm256_sub_ps(v, v));
  }
  float peak = 0.0f, factor = 0.0f;
  if (!group_int16_factor(peaks, probe, &peak, &factor)) return false;
  const __m256 scale = _mm256_set1_ps(factor);
  const __m256 fine = _mm256_set1_ps(32768.0f);
  __m256i any_rest[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  __m256i w[8], r[8];
  for (std::size_t i = 0; i < kGroupSize; i += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), scale);
    const __m256 rounded = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r[i / 8] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_sub_ps(v, rounded), fine));
    w[i / 8] = _mm256_cvtps_epi32(rounded);
    any_rest[i / 32] = _mm256_or_si256(any_rest[i / 32], r[i / 8]);
  }
  for (int h = 0; h < 2; ++h) {
    even_then_odd(w + 4 * h, whole + 32 * h);
    even_then_odd(r + 4 * h, remainder + 32 * h);
  }
  *step = peak > 0.0f ? 1.0f / factor : 0.0f;
  *rest = 0;
  for (int h = 0; h < 2; ++h) {
    if (!_mm256_testz_si256(any_rest[h], any_rest[h])) *rest |= 1u << h;
  }
  return true;
}

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One group's 64 activations as digits (see QmvInput). False where a value is not
// finite or all are too small to scale.
__attribute__((target("avx512f,avx512bw"))) bool group_digits(const float* x, std::int8_t* digits, float* step) {
  static_assert(kGroupSize == 64, "four vectors of sixteen a group");
  __m512 v[4];
  __m512 peaks = _mm512_setzero_ps(), probe = _mm512_setzero_ps();
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm512_loadu_ps(x + 16 * i);
    peaks = _mm512_max_ps(peaks, _mm512_abs_ps(v[i]));
    probe = _mm512_add_ps(probe, _mm512_sub_ps(v[i], v[i]));
  }
  if (_mm512_cmp_ps_mask(probe, probe, _CMP_UNORD_Q) != 0) return false;
  const float peak = _mm512_reduce_max_ps(peaks);
  // Between 2^29 and 2^30, within what the four digits hold with the lower three
  // rounded to nearest (each within -128 and 127); none below 2^-98.
  float factor = 0.0f;
  if (!power_of_two_factor(peak, 30, &factor)) return false;
  const __m512 scale = _mm512_set1_ps(factor);
  const __m512i half = _mm512_set1_epi32(128);
  for (int i = 0; i < 4; ++i) {
    // The factor is a power of two, so only the rounding to a whole number rounds.
    __m512i n = _mm512_cvt_roundps_epi32(_mm512_mul_ps(v[i], scale), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    for (std::size_t d = kDigits; d-- > 0;) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + d * kGroupSize + 16 * i), _mm512_cvtepi32_epi8(n));
      n = _mm512_srai_epi32(_mm512_add_epi32(n, half), 8);
    }
  }
  *step = peak > 0.0f ? 1.0f / factor : 0.0f;
  return true;
}
#pragma GCC diagnostic pop

// What a grouped input notes for a group that does not fit the 16-bit loop.
constexpr std::uint8_t kUnfit = 0xFF;

// Group g's halves that have a remainder onto the list, in order; a group that
// does not fit keeps the whole product on the float loop, which carries
// infinities and NaNs as it always has. False once it went back to that loop.
bool list_group(QmvInput& in, std::size_t g, bool fits, unsigned rest) {
  if (!fits) {
    in.whole.clear();
    in.remainder.clear();
    in.steps.clear();
    in.rest_halves.clear();
    return false;
  }
  for (unsigned h = 0; h < 2; ++h) {
    if ((rest >> h) & 1u) in.rest_halves.push_back(static_cast<std::uint32_t>(2 * g + h));
  }
  return true;
}

// The 16-bit loop's parts of an input of k values, none listed yet.
void size_parts(QmvInput& in, std::size_t k) {
  in.whole.resize(k);
  in.remainder.resize(k);
  in.steps.resize(k / kGroupSize);
  in.rest_halves.clear();
  in.rest_halves.reserve(k / 32);
}

}  // namespace

QmvInput qmv_input(const float* x, std::size_t k) {
  QmvInput in;
  if (reinterpret_cast<std::uintptr_t>(x) % platform::kCacheLine != 0) {
    in.copy.assign(x, x + k);
    x = in.copy.data();
  }
  in.x = x;
  in.k = k;
  const std::size_t groups = k / kGroupSize;
  in.sums.resize(groups);
  // On the calling thread before every split: eight groups at a time, each in its own order.
  const std::size_t done = platform::simd_path() ? run_sums_avx2(x, kGroupSize, groups, in.sums.data()) : 0;
  group_sums(x + done * kGroupSize, k - done * kGroupSize, in.sums.data() + done);
  if (platform::vnni_path()) {
    in.digits.resize(kDigits * k);
    in.steps.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
      // A group that does not fit keeps the whole product on the float loop.
      if (!group_digits(x + g * kGroupSize, in.digits.data() + kDigits * g * kGroupSize, &in.steps[g])) {
        in.digits.clear();
        in.steps.clear();
        break;
      }
    }
  } else if (grouped_input_path()) {
    size_parts(in, k);
    for (std::size_t g = 0; g < groups; ++g) {
      unsigned rest = 0;
      const bool fits = int16_parts(x + g * kGroupSize, in.whole.data() + g * kGroupSize,
                                    in.remainder.data() + g * kGroupSize, &in.steps[g], &rest);
      if (!list_group(in, g, fits, rest)) break;
    }
  }
  return in;
}

bool grouped_input_path() { return platform::vnni_path() || (!platform::avx512_path() && platform::simd_path()); }

void begin_grouped(GroupedInput& g, std::size_t k) {
  const std::size_t groups = k / kGroupSize;
  g.values.resize(k);
  g.rests.resize(groups);
  QmvInput& in = g.input;
  in.x = g.values.data();
  in.k = k;
  in.sums.resize(groups);
  if (platform::vnni_path()) {
    in.digits.resize(kDigits * k);
    in.steps.resize(groups);
  } else {
    size_parts(in, k);
  }
}

void prepare_group(GroupedInput& g, std::size_t group) {
  QmvInput& in = g.input;
  const std::size_t at = group * kGroupSize;
  group_sums(g.values.data() + at, kGroupSize, in.sums.data() + group);
  if (platform::vnni_path()) {
    g.rests[group] = group_digits(g.values.data() + at, in.digits.data() + kDigits * at, &in.steps[group]) ? 0 : kUnfit;
    return;
  }
  unsigned rest = 0;
  const bool fits = int16_parts(g.values.data() + at, in.whole.data() + at, in.remainder.data() + at,
                                &in.steps[group], &rest);
  g.rests[group] = fits ? static_cast<std::uint8_t>(rest) : kUnfit;
}

const QmvInput& finish_grouped(GroupedInput& g) {
  QmvInput& in = g.input;
  if (platform::vnni_path()) {
    // As qmv_input: one group that does not fit keeps the whole product on the float loop.
    if (std::find(g.rests.begin(), g.rests.end(), kUnfit) != g.rests.end()) {
      in.digits.clear();
      in.steps.clear();
    }
    return in;
  }
  for (std::size_t group = 0; group < g.rests.size(); ++group) {
    const std::uint8_t rest = g.rests[group];
    if (!list_group(in, group, rest != kUnfit, rest)) break;
  }
  return in;
}

template <class T>
void qmv_range(const std::uint8_t* codes, const T* scales, const T* biases, const QmvInput& x, std::size_t begin,
               std::size_t end, float* out) {
  rows(codes, scales, biases, x, begin, end, out);
}

template <class T>
void qmv(const std::uint8_t* codes, const T* scales, const T* biases, const float* x, std::size_t k,
         std::size_t rows_count, float* out) {
  qmv_each(codes, scales, biases, x, k, rows_count, out, [](std::size_t, std::size_t) {});
}

template <class T>
void qmv_pair(const std::uint8_t* codes_a, const T* scales_a, const T* biases_a, const std::uint8_t* codes_b,
              const T* scales_b, const T* biases_b, const float* x, std::size_t k, std::size_t rows_count,
              float* out_a, float* out_b) {
  qmv_pair_each(codes_a, scales_a, biases_a, codes_b, scales_b, biases_b, x, k, rows_count, out_a, out_b,
                [](std::size_t, std::size_t) {});
}

#define QUORIN_QMV_TYPES(T)                                                                                       \
  template void qmv_range<T>(const std::uint8_t*, const T*, const T*, const QmvInput&, std::size_t, std::size_t, \
                             float*);                                                                            \
  template void qmv<T>(const std::uint8_t*, const T*, const T*, const float*, std::size_t, std::size_t, float*); \
  template void qmv_pair<T>(const std::uint8_t*, const T*, const T*, const std::uint8_t*, const T*, const T*,   \
                            const float*, std::size_t, std::size_t, float*, float*);
QUORIN_QMV_TYPES(bf16)
QUORIN_QMV_TYPES(f16)
QUORIN_QMV_TYPES(float)
#undef QUORIN_QMV_TYPES

}  // namespace quorin::asr
