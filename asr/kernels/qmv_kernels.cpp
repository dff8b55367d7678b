// Quantized matrix-vector kernels with their residual, norm and SwiGLU
// prologues and epilogues, and the two residual RMS-norm kernels.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/decoder_kernel_bodies.h"
#include "asr/kernels/kernel_math.h"
#include "asr/kernels/qmv.h"
#include "asr/kernels/vector_math.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight floats rounded to T and back, as a store and a later load do; bfloat16
// by the bits, without the trip through memory.
template <class T>
__attribute__((target("avx2,fma,f16c"))) inline __m256 round8(__m256 v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, bf16>) {
    return round_bf16(v);
  } else {
    T rounded[8];
    platform::store8(rounded, v);
    return platform::load8(rounded);
  }
}

// The vector forms of the four below, eight values at a time (n a multiple of
// eight): they run on one thread before a step's split, beside nothing else.
template <class T>
__attribute__((target("avx2,fma,f16c"))) void widen_avx2(const T* v, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; i += 8) _mm256_storeu_ps(out + i, platform::load8(v + i));
}
// The squares in one chain of eight lanes: sum_of_squares keeps this order.
template <class T>
__attribute__((target("avx2,fma,f16c"))) void rms_norm_avx2(const float* e, std::size_t n, const T* weight,
                                                            float* out) {
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    const __m256 v = _mm256_loadu_ps(e + i);
    acc = _mm256_fmadd_ps(v, v, acc);
  }
  const __m256 inv =
      _mm256_set1_ps(1.0f / std::sqrt(platform::horizontal_sum(acc) / static_cast<float>(n) + 1e-6f));
  for (std::size_t i = 0; i < n; i += 8) {
    const __m256 normed = round8<T>(_mm256_mul_ps(_mm256_loadu_ps(e + i), inv));
    _mm256_storeu_ps(out + i, round8<T>(_mm256_mul_ps(platform::load8(weight + i), normed)));
  }
}
template <class T>
__attribute__((target("avx2,fma,f16c"))) void residual_sum_avx2(const T* residual, const T* attn, std::size_t n,
                                                                float* out) {
  for (std::size_t i = 0; i < n; i += 8) {
    _mm256_storeu_ps(out + i, round8<T>(_mm256_add_ps(platform::load8(residual + i), platform::load8(attn + i))));
  }
}
// Rounded as the scalar conversion rounds (see store8).
template <class T>
__attribute__((target("avx2,fma,f16c"))) void store_avx2(T* out, const float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) platform::store8(out + i, _mm256_loadu_ps(v + i));
}
// silu(g) x u of the projections' rows, g and u rounded to bfloat16 first, sixteen
// at a time (n a multiple of sixteen): g / (1 + e^-g) from e^-|g|, which is the
// sum's own term where g is not negative and 1 / e^-g where it is.
__attribute__((target("avx512f,avx2,fma,f16c"))) void swiglu_rows_avx512(const float* gate, const float* up,
                                                                        std::size_t n, bf16* out) {
  for (std::size_t i = 0; i < n; i += 16) {
    const __m512 g = round_bf16(_mm512_loadu_ps(gate + i)), u = round_bf16(_mm512_loadu_ps(up + i));
    const __m512 e = exp_negative(_mm512_max_ps(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(g)),
                                                _mm512_set1_ps(-87.0f)));
    const __mmask16 negative = _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 term = _mm512_mask_div_ps(e, negative, _mm512_set1_ps(1.0f), e);
    const __m512 v = _mm512_mul_ps(_mm512_div_ps(g, _mm512_add_ps(_mm512_set1_ps(1.0f), term)), u);
    platform::store16(out + i, v);
  }
}
// The same eight at a time where the processor has AVX2 but not AVX-512 (n a
// multiple of eight): with std::exp a row, the SwiGLU's rows took about 3 % of a
// decode step's CPU on two threads.
__attribute__((target("avx2,fma,f16c"))) void swiglu_rows_avx2(const float* gate, const float* up, std::size_t n,
                                                              bf16* out) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)), one = _mm256_set1_ps(1.0f);
  for (std::size_t i = 0; i < n; i += 8) {
    const __m256 g = round_bf16(_mm256_loadu_ps(gate + i)), u = round_bf16(_mm256_loadu_ps(up + i));
    const __m256 e = exp_negative(_mm256_max_ps(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_and_ps(g, magnitude)),
                                                _mm256_set1_ps(-87.0f)));
    const __m256 negative = _mm256_cmp_ps(g, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 term = _mm256_blendv_ps(e, _mm256_div_ps(one, e), negative);
    platform::store8(out + i, _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(one, term)), u));
  }
}
#pragma GCC diagnostic pop

bool vector_rows(std::size_t n) { return n % 8 == 0 && platform::simd_path(); }

template <class T>
Scratch<float> widened(const T* v, std::size_t n) {
  Scratch<float> out(n);
  if (vector_rows(n)) {
    widen_avx2(v, n, out.data());
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = widen(v[i]);
  return out;
}

// The squares of e summed as rms_norm_avx2 sums them, so that every path gives
// the same bits: value i multiplied and added once into lane i mod 8, then the
// lanes as horizontal_sum adds them.
float sum_of_squares(const Scratch<float>& e) {
  float lane[8] = {};
  for (std::size_t i = 0; i < e.size(); ++i) lane[i % 8] = std::fma(e[i], e[i], lane[i % 8]);
  return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}

// RMS norm core: n = OUT_T(e x invMean), then OUT_T(weight x n).
template <class T>
Scratch<float> rms_norm_rounded(const Scratch<float>& e, const T* weight) {
  Scratch<float> out(e.size());
  if (vector_rows(e.size())) {
    rms_norm_avx2(e.data(), e.size(), weight, out.data());
    return out;
  }
  const float inv = 1.0f / std::sqrt(sum_of_squares(e) / static_cast<float>(e.size()) + 1e-6f);
  for (std::size_t i = 0; i < e.size(); ++i) out[i] = round_to<T>(widen(weight[i]) * round_to<T>(e[i] * inv));
  return out;
}

// Sum of residual and attention rounded to OUT_T, as stored.
template <class T>
Scratch<float> residual_sum(const T* residual, const T* attn, std::size_t n) {
  Scratch<float> s(n);
  if (vector_rows(n)) {
    residual_sum_avx2(residual, attn, n, s.data());
    return s;
  }
  for (std::size_t i = 0; i < n; ++i) s[i] = round_to<T>(widen(residual[i]) + widen(attn[i]));
  return s;
}

template <class T>
void store(T* out, const Scratch<float>& v) {
  if (vector_rows(v.size())) {
    store_avx2(out, v.data(), v.size());
    return;
  }
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = T(v[i]);
}

// The projection by weight, scales and biases (inputs w to w + 2) of x into output 0.
template <class T>
void project_store(const KernelInvocation& call, std::size_t w, const QmvInput& x) {
  const std::size_t rows = call.output_sizes[0];
  Scratch<float> v(rows);
  T* out = call.out<T>(0);
  qmv_each(call.in<std::uint8_t>(w), call.in<T>(w + 1), call.in<T>(w + 2), x, rows, v.data(),
           [&](std::size_t begin, std::size_t end) {
             for (std::size_t r = begin; r < end; ++r) out[r] = T(v[r]);
           });
}

// Input i of k values as the product reads it: as the member before prepared it
// where it did, else prepared here.
template <class T>
const QmvInput& product_input(const KernelInvocation& call, std::size_t i, std::size_t k,
                              std::optional<QmvInput>& own, Scratch<float>& values) {
  if (const QmvInput* handed = take_handed_input(call.inputs[i], k)) return *handed;
  values = widened(call.in<T>(i), k);
  return own.emplace(qmv_input(values.data(), k));
}

template <class T>
void plain(const KernelInvocation& call) {
  std::optional<QmvInput> own;
  Scratch<float> values;
  project_store<T>(call, 0,
                   product_input<T>(call, 3, static_cast<std::size_t>(call.int_arg("INPUT_SIZE")), own, values));
}

// The projection is rounded to OUT_T before it meets the residual, and the sum once.
template <class T>
void with_residual(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("INPUT_SIZE"));
  const std::size_t rows = call.output_sizes[0];
  std::optional<QmvInput> own;
  Scratch<float> values;
  const QmvInput& x = product_input<T>(call, 3, k, own, values);
  Scratch<float> v(rows);
  const T* residual = call.in<T>(4);
  T* out = call.out<T>(0);
  qmv_each(call.in<std::uint8_t>(0), call.in<T>(1), call.in<T>(2), x, rows, v.data(),
           [&](std::size_t begin, std::size_t end) {
             for (std::size_t r = begin; r < end; ++r) out[r] = T(widen(residual[r]) + round_to<T>(v[r]));
           });
}

// silu(gate) x up with both rounded to OUT_T first, each row beside its products;
// where the 16-bit row loop runs, each group of 64 rows is also prepared as the
// next member's product input by the thread that finishes it.
template <class T>
void swiglu_from(const KernelInvocation& call, std::size_t first_weight, const Scratch<float>& x,
                 std::size_t rows, T* out) {
  GroupedInput* const next = begin_handing(rows);
  // A line each: the threads of a split all counting on a few shared lines took
  // the SwiGLU some microseconds longer on 8 threads.
  struct alignas(64) Filled {
    std::atomic<std::uint32_t> rows{0};
  };
  std::unique_ptr<Filled[]> filled;
  if (next) filled.reset(new Filled[rows / kGroupSize]());
  Scratch<float> gate(rows), up(rows);
  qmv_pair_each(call.in<std::uint8_t>(first_weight), call.in<T>(first_weight + 1), call.in<T>(first_weight + 2),
                call.in<std::uint8_t>(first_weight + 3), call.in<T>(first_weight + 4), call.in<T>(first_weight + 5),
                x.data(), x.size(), rows, gate.data(), up.data(), [&](std::size_t begin, std::size_t end) {
                  std::size_t r = begin;
                  if constexpr (std::is_same_v<T, bf16>) {
                    if (platform::avx512_path()) {
                      const std::size_t n = (end - begin) / 16 * 16;
                      swiglu_rows_avx512(gate.data() + begin, up.data() + begin, n, out + begin);
                      r += n;
                    } else if (platform::simd_path()) {
                      const std::size_t n = (end - begin) / 8 * 8;
                      swiglu_rows_avx2(gate.data() + begin, up.data() + begin, n, out + begin);
                      r += n;
                    }
                  }
                  for (; r < end; ++r) {
                    const float g = round_to<T>(gate[r]);
                    const float u = round_to<T>(up[r]);
                    out[r] = T(g / (1.0f + std::exp(-g)) * u);
                  }
                  if (!next) return;
                  for (std::size_t r = begin; r < end; ++r) next->values[r] = widen(out[r]);
                  for (std::size_t group = begin / kGroupSize; group * kGroupSize < end; ++group) {
                    const std::size_t lo = std::max(begin, group * kGroupSize);
                    const std::size_t hi = std::min(end, (group + 1) * kGroupSize);
                    const auto n = static_cast<std::uint32_t>(hi - lo);
                    if (filled[group].rows.fetch_add(n, std::memory_order_acq_rel) + n == kGroupSize) {
                      prepare_group(*next, group);
                    }
                  }
                });
  if (next) hand_over(out);
}

template <class T>
void swiglu(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("HIDDEN_SIZE"));
  const std::size_t rows = static_cast<std::size_t>(call.int_arg("INTERMEDIATE_SIZE"));
  swiglu_from(call, 0, widened(call.in<T>(6), k), rows, call.out<T>(0));
}

template <class T>
void norm_qkv(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("HIDDEN_SIZE"));
  const Scratch<float> normed = rms_norm_rounded(widened(call.in<T>(0), k), call.in<T>(1));
  project_store<T>(call, 2, qmv_input(normed.data(), k));
}

template <class T>
void residual_norm_swiglu_body(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("HIDDEN_SIZE"));
  const Scratch<float> e = residual_sum(call.in<T>(0), call.in<T>(1), k);
  store(call.out<T>(0), e);
  swiglu_from(call, 3, rms_norm_rounded(e, call.in<T>(2)), call.output_sizes[1], call.out<T>(1));
}

template <class T>
void attention_residual_norm(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("HIDDEN_SIZE"));
  const Scratch<float> e = residual_sum(call.in<T>(0), call.in<T>(1), k);
  store(call.out<T>(0), e);
  store(call.out<T>(1), rms_norm_rounded(e, call.in<T>(2)));
}

template <class T>
void residual_sum_norm(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("HIDDEN_SIZE"));
  store(call.out<T>(0), rms_norm_rounded(widened(call.in<T>(0), k), call.in<T>(1)));
}

struct HandedInput {
  GroupedInput grouped;
  const void* source = nullptr;  // null while nothing is handed over
  std::uint64_t member = 0;      // the producer's chain_member_serial()
};

HandedInput& handed_input() {
  thread_local HandedInput handed;
  return handed;
}

std::atomic<std::uint64_t> inputs_taken{0};

}  // namespace

GroupedInput* begin_handing(std::size_t k) {
  HandedInput& h = handed_input();
  h.source = nullptr;
  if (chain_member_serial() == 0 || !grouped_input_path() || k % kGroupSize != 0) return nullptr;
  begin_grouped(h.grouped, k);
  return &h.grouped;
}

void hand_over(const void* source) {
  HandedInput& h = handed_input();
  h.source = source;
  h.member = chain_member_serial();
}

const QmvInput* take_handed_input(const void* source, std::size_t k) {
  HandedInput& h = handed_input();
  const std::uint64_t member = chain_member_serial();
  if (h.source == nullptr || h.source != source || member == 0 || h.member + 1 != member ||
      h.grouped.values.size() != k) {
    return nullptr;
  }
  h.source = nullptr;
  inputs_taken.fetch_add(1, std::memory_order_relaxed);
  return &finish_grouped(h.grouped);
}

std::uint64_t handed_inputs_taken() { return inputs_taken.load(std::memory_order_relaxed); }

#define QUORIN_TYPED(name, body) \
  void name(const KernelInvocation& call) { \
    with_out_type(call.dtype_arg("OUT_T"), [&](auto tag) { body<decltype(tag)>(call); }); \
  }
QUORIN_TYPED(oproj_qmv, plain)
QUORIN_TYPED(projection_qmv, plain)
QUORIN_TYPED(oproj_residual_qmv, with_residual)
QUORIN_TYPED(projection_residual_qmv, with_residual)
QUORIN_TYPED(mlp_down_residual_qmv, with_residual)
QUORIN_TYPED(fused_swiglu_qmv, swiglu)
QUORIN_TYPED(norm_qkv_qmv, norm_qkv)
QUORIN_TYPED(residual_norm_swiglu, residual_norm_swiglu_body)
QUORIN_TYPED(attention_residual_rms_norm, attention_residual_norm)
QUORIN_TYPED(residual_sum_rms_norm, residual_sum_norm)
#undef QUORIN_TYPED

}  // namespace quorin::asr
