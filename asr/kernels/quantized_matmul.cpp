#include "asr/kernels/quantized_matmul.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/kernel_math.h"
#include "asr/kernels/panel_product.h"
#include "asr/kernels/qmv.h"
#include "asr/kernels/tile_product.h"
#include "asr/kernels/vector_math.h"
#include "platform/blas.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace mx = mlx::core;
namespace {

constexpr std::size_t kRowChunk = 64;
// From this many tokens a piece's rows are dequantized once and multiplied by all
// tokens in one sgemm: the product is then bound by arithmetic, not by the codes.
constexpr std::size_t kDequantizedTokens = 8;
constexpr std::size_t kMaxDequantizedRows = 512;
constexpr std::size_t kSwigluGrain = 8192;

// Rows of codes to float weights, scale x code + bias per group of 64: a product
// and a sum, rounded apart, as the panel product rounds them.
template <class T>
void dequantize_rows(const std::uint8_t* codes, const T* scales, const T* biases, std::size_t k, std::size_t rows,
                         float* w) {
  const std::size_t groups = k / kGroupSize;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t g = 0; g < groups; ++g) {
      const float scale = widen_bits(scales[r * groups + g]);
      const float bias = widen_bits(biases[r * groups + g]);
      const std::uint8_t* q = codes + r * k + g * kGroupSize;
      float* to = w + r * k + g * kGroupSize;
      for (std::size_t i = 0; i < kGroupSize; ++i) {
        const float scaled = scale * static_cast<float>(q[i]);
        to[i] = scaled + bias;
      }
    }
  }
}

bool on_tiles(std::size_t tokens) {
  return tokens >= kDequantizedTokens && tile_product_available() && platform::simd_path();
}

// Without tiles, blocks as large go through the register-tiled panel product.
bool on_panels(std::size_t tokens) { return tokens >= kDequantizedTokens && platform::simd_path(); }

// f(first, last) over the rows in pieces of whole tiles that shrink towards the
// end of the split. Alternating block by block on 8 threads, the prefill took
// 5-7 % less than with tasks of four tiles, whose last round of 1,024 rows left
// most threads waiting for a few.
template <class F>
void panel_tasks(std::size_t rows, F&& f) {
  platform::CpuPool::shared().run_shrinking(rows, kPanelRows, f);
}

// A block laid out once, in the calling thread's buffers, for the panels its rows
// go on: the 16-bit integer panels where the CPU has them (int16_panel_path) and
// the block's 16-bit values are finite, else the float panels. Float blocks keep
// the float panels, whose sums carry all of their bits.
template <class T>
struct Panels {
  const PanelActivations* floats = nullptr;
  const Int16PanelActivations* integers = nullptr;

  void rows(const std::uint8_t* codes, const T* scales, const T* biases, std::size_t first, std::size_t last, T* out,
            std::size_t out_stride) const {
    if (integers) {
      int16_panel_product_rows(*integers, codes, scales, biases, first, last, out, out_stride);
    } else {
      panel_product_rows(*floats, codes, scales, biases, first, last, out, out_stride);
    }
  }
};

template <class T>
Panels<T> panels_laid_out(const T* x, std::size_t tokens, std::size_t k) {
  if constexpr (!std::is_same_v<T, float>) {
    if (int16_panel_path()) {
      thread_local Int16PanelActivations kept;
      if (int16_panel_activations(x, tokens, k, kept)) return {nullptr, &kept};
    }
  }
  thread_local PanelActivations kept;
  panel_activations(x, tokens, k, kept);
  return {&kept, nullptr};
}

std::size_t row_blocks(std::size_t rows) { return (rows + kTileRows - 1) / kTileRows; }

// The block laid out in the calling thread's buffers; the pool's threads reach
// them through the reference.
const TileActivations& laid_out(const bf16* x, std::size_t tokens, std::size_t k) {
  thread_local TileActivations kept;
  tile_activations(x, tokens, k, kept);
  return kept;
}

// silu(gate) x up from the rounded gate and up, each step rounded to T.
template <class T>
T swiglu_value(T gate, T up) {
  const float g = widen(gate);
  const float sigmoid = round_to<T>(1.0f / (1.0f + std::exp(-g)));
  return T(round_to<T>(g * sigmoid) * widen(up));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Up to sixteen bfloat16 values (the lanes of m) widened to float.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 load_bf16(const bf16* p, __mmask16 m) {
  const __m256i bits = _mm256_maskz_loadu_epi16(m, p);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// swiglu_value of n values on sixteen lanes: the sigmoid from e^-|g|, 1 / (1 + e)
// or e / (1 + e) by g's sign, each step rounded to bfloat16.
__attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c"))) void swiglu_avx512(const bf16* gate, const bf16* up,
                                                                                   std::size_t n, bf16* out) {
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 g = load_bf16(gate + i, m), u = load_bf16(up + i, m);
    const __m512 e = exp_negative(_mm512_max_ps(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(g)),
                                                _mm512_set1_ps(-87.0f)));
    const __m512 one_plus = _mm512_add_ps(_mm512_set1_ps(1.0f), e);
    const __mmask16 negative = _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 sigmoid = _mm512_div_ps(_mm512_mask_blend_ps(negative, _mm512_set1_ps(1.0f), e), one_plus);
    const __m512 v = _mm512_mul_ps(round_bf16(_mm512_mul_ps(g, round_bf16(sigmoid))), u);
    if (m == 0xFFFF) {
      platform::store8(out + i, _mm512_castps512_ps256(v));
      platform::store8(out + i + 8, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    } else {
      alignas(64) float lane[16];
      _mm512_store_ps(lane, v);
      for (std::size_t j = 0; i + j < n; ++j) out[i + j] = bf16(lane[j]);
    }
  }
}

// The same on eight lanes where the processor has AVX2 but not AVX-512.
__attribute__((target("avx2,fma,f16c"))) void swiglu_avx2(const bf16* gate, const bf16* up, std::size_t n, bf16* out) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - i);
    __m256 g, u;
    if (m == 8) {
      g = platform::load8(gate + i);
      u = platform::load8(up + i);
    } else {
      alignas(32) float gl[8] = {}, ul[8] = {};
      for (std::size_t j = 0; j < m; ++j) gl[j] = widen_bits(gate[i + j]), ul[j] = widen_bits(up[i + j]);
      g = _mm256_load_ps(gl);
      u = _mm256_load_ps(ul);
    }
    const __m256 e = exp_negative(_mm256_max_ps(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_and_ps(g, magnitude)),
                                                _mm256_set1_ps(-87.0f)));
    const __m256 one_plus = _mm256_add_ps(_mm256_set1_ps(1.0f), e);
    const __m256 negative = _mm256_cmp_ps(g, _mm256_setzero_ps(), _CMP_LT_OQ);
    const __m256 sigmoid = _mm256_div_ps(_mm256_blendv_ps(_mm256_set1_ps(1.0f), e, negative), one_plus);
    const __m256 v = _mm256_mul_ps(round_bf16(_mm256_mul_ps(g, round_bf16(sigmoid))), u);
    if (m == 8) {
      platform::store8(out + i, v);
    } else {
      alignas(32) float lane[8];
      _mm256_store_ps(lane, v);
      for (std::size_t j = 0; j < m; ++j) out[i + j] = bf16(lane[j]);
    }
  }
}
#pragma GCC diagnostic pop

// silu(gate) x up of n values, on the widest vectors the processor has for bfloat16.
template <class T>
void swiglu_values(const T* gate, const T* up, std::size_t n, T* out) {
  if constexpr (std::is_same_v<T, bf16>) {
    if (platform::avx512_path()) return swiglu_avx512(gate, up, n, out);
    if (platform::simd_path()) return swiglu_avx2(gate, up, n, out);
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = swiglu_value(gate[i], up[i]);
}

// The columns [first, last) of every token of out [tokens, rows] plus the
// residual's, each sum rounded to T as the framework's add of the two stored
// arrays rounds it.
template <class T>
__attribute__((target("avx2,fma,f16c"))) void add_residual_avx2(const T* residual, std::size_t tokens,
                                                               std::size_t rows, std::size_t first,
                                                               std::size_t last, T* out) {
  for (std::size_t t = 0; t < tokens; ++t) {
    T* o = out + t * rows;
    const T* res = residual + t * rows;
    std::size_t r = first;
    for (; r + 8 <= last; r += 8) {
      platform::store8(o + r, _mm256_add_ps(platform::load8(o + r), platform::load8(res + r)));
    }
    for (; r < last; ++r) o[r] = T(widen(o[r]) + widen(res[r]));
  }
}

template <class T>
void add_residual(const T* residual, std::size_t tokens, std::size_t rows, std::size_t first, std::size_t last,
                  T* out) {
  if (!residual) return;
  if (platform::simd_path()) return add_residual_avx2(residual, tokens, rows, first, last, out);
  for (std::size_t t = 0; t < tokens; ++t) {
    for (std::size_t r = first; r < last; ++r) {
      out[t * rows + r] = T(widen(out[t * rows + r]) + widen(residual[t * rows + r]));
    }
  }
}

// out [tokens, rows] = x [tokens, k] times the transposed 8-bit matrix, plus the
// residual [tokens, rows] where there is one, on the threads that made each
// piece of rows: as the framework's add, it was a pass over the block on one thread.
template <class T>
void product_into(const T* x, std::size_t tokens, std::size_t k, const std::uint8_t* codes, const T* scales,
                  const T* biases, std::size_t rows, T* out, const T* residual = nullptr) {
  const std::size_t groups = k / kGroupSize;
  if constexpr (std::is_same_v<T, bf16>) {
    if (on_tiles(tokens)) {
      const TileActivations& tiles = laid_out(x, tokens, k);
      platform::CpuPool::shared().run_ranges(row_blocks(rows), 1, [&](std::size_t begin, std::size_t end) {
        const std::size_t first = begin * kTileRows, last = std::min(end * kTileRows, rows);
        tile_product_rows(tiles, codes, scales, biases, first, last, out + first, rows);
        add_residual(residual, tokens, rows, first, last, out);
      });
      return;
    }
  }
  if (on_panels(tokens)) {
    const Panels<T> panels = panels_laid_out(x, tokens, k);
    panel_tasks(rows, [&](std::size_t first, std::size_t last) {
      panels.rows(codes, scales, biases, first, last, out + first, rows);
      add_residual(residual, tokens, rows, first, last, out);
    });
    return;
  }
  std::vector<float> xf(tokens * k);
  for (std::size_t i = 0; i < xf.size(); ++i) xf[i] = widen(x[i]);
  if (tokens >= kDequantizedTokens) {
    platform::blas_on_caller_thread();
    // Pieces of a few hundred rows: each sgemm packs the whole block of tokens again.
    const std::size_t threads = platform::CpuPool::shared().threads();
    const std::size_t grain = std::clamp<std::size_t>(rows / (2 * threads), kRowChunk, kMaxDequantizedRows);
    platform::CpuPool::shared().run_ranges(rows, grain, [&](std::size_t begin, std::size_t end) {
      const std::size_t n = end - begin;
      thread_local std::vector<float> w, v;
      w.resize(n * k);
      v.resize(tokens * n);
      dequantize_rows(codes + begin * k, scales + begin * groups, biases + begin * groups, k, n, w.data());
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(tokens), static_cast<blasint>(n),
                  static_cast<blasint>(k), 1.0f, xf.data(), static_cast<blasint>(k), w.data(),
                  static_cast<blasint>(k), 0.0f, v.data(), static_cast<blasint>(n));
      for (std::size_t t = 0; t < tokens; ++t) {
        for (std::size_t r = 0; r < n; ++r) out[t * rows + begin + r] = T(v[t * n + r]);
      }
      add_residual(residual, tokens, rows, begin, end, out);
    });
    return;
  }
  std::vector<QmvInput> inputs;
  for (std::size_t t = 0; t < tokens; ++t) inputs.push_back(qmv_input(xf.data() + t * k, k));
  platform::CpuPool::shared().run_ranges(rows, kRowChunk, [&](std::size_t begin, std::size_t end) {
    std::vector<float> v(end - begin);
    for (std::size_t t = 0; t < tokens; ++t) {
      qmv_range(codes + begin * k, scales + begin * groups, biases + begin * groups, inputs[t], 0, end - begin,
                v.data());
      for (std::size_t r = begin; r < end; ++r) out[t * rows + r] = T(v[r - begin]);
    }
    add_residual(residual, tokens, rows, begin, end, out);
  });
}

template <class T>
void block_product(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("INPUT_SIZE"));
  const std::size_t rows = static_cast<std::size_t>(call.int_arg("OUTPUT_SIZE"));
  product_into(call.in<T>(0), call.input_sizes[0] / k, k, call.in<std::uint8_t>(1), call.in<T>(2), call.in<T>(3),
               rows, call.out<T>(0), call.inputs.size() > 4 ? call.in<T>(4) : nullptr);
}

// silu(gate) x up of a block, each rounded to T where the framework's chain of
// operations stores it: the gate and up products, the sigmoid, gate x sigmoid and
// the product with up.
template <class T>
void swiglu_product(const KernelInvocation& call) {
  const std::size_t k = static_cast<std::size_t>(call.int_arg("INPUT_SIZE"));
  const std::size_t rows = static_cast<std::size_t>(call.int_arg("OUTPUT_SIZE"));
  const std::size_t tokens = call.input_sizes[0] / k;
  const T* x = call.in<T>(0);
  T* out = call.out<T>(0);
  if constexpr (std::is_same_v<T, bf16>) {
    if (on_tiles(tokens)) {
      // Gate and up rows side by side on one thread, the epilogue beside them.
      const TileActivations& tiles = laid_out(x, tokens, k);
      platform::CpuPool::shared().run_ranges(row_blocks(rows), 1, [&](std::size_t begin, std::size_t end) {
        const std::size_t first = begin * kTileRows, last = std::min(end * kTileRows, rows), n = last - first;
        thread_local std::vector<bf16> gate, up;
        gate.resize(tokens * n);
        up.resize(tokens * n);
        tile_product_rows(tiles, call.in<std::uint8_t>(1), call.in<bf16>(2), call.in<bf16>(3), first, last,
                          gate.data(), n);
        tile_product_rows(tiles, call.in<std::uint8_t>(4), call.in<bf16>(5), call.in<bf16>(6), first, last, up.data(),
                          n);
        for (std::size_t t = 0; t < tokens; ++t) swiglu_avx512(&gate[t * n], &up[t * n], n, out + t * rows + first);
      });
      return;
    }
  }
  if (on_panels(tokens)) {
    // As on tiles: gate and up rows of a piece side by side, the epilogue beside them.
    const Panels<T> panels = panels_laid_out(x, tokens, k);
    panel_tasks(rows, [&](std::size_t first, std::size_t last) {
      const std::size_t n = last - first;
      // Grown only: resized to each piece's rows, they zeroed what a larger piece had added again.
      thread_local std::vector<T> gate, up;
      if (gate.size() < tokens * n) gate.resize(tokens * n);
      if (up.size() < tokens * n) up.resize(tokens * n);
      panels.rows(call.in<std::uint8_t>(1), call.in<T>(2), call.in<T>(3), first, last, gate.data(), n);
      panels.rows(call.in<std::uint8_t>(4), call.in<T>(5), call.in<T>(6), first, last, up.data(), n);
      for (std::size_t t = 0; t < tokens; ++t) swiglu_values(&gate[t * n], &up[t * n], n, out + t * rows + first);
    });
    return;
  }
  // Kept from one block to the next: fresh pages of this size cost more than the sums.
  thread_local std::vector<T> gate_kept, up_kept;
  gate_kept.resize(tokens * rows);
  up_kept.resize(tokens * rows);
  // The pool's threads reach the caller's buffers through these pointers.
  const T* gate = gate_kept.data();
  const T* up = up_kept.data();
  product_into(x, tokens, k, call.in<std::uint8_t>(1), call.in<T>(2), call.in<T>(3), rows, gate_kept.data());
  product_into(x, tokens, k, call.in<std::uint8_t>(4), call.in<T>(5), call.in<T>(6), rows, up_kept.data());
  platform::CpuPool::shared().run_ranges(tokens * rows, kSwigluGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = swiglu_value(gate[i], up[i]);
  });
}

const KernelCallable& swiglu_kernel() {
  static const KernelCallable kernel = cpu_kernel(
      "quantized_swiglu_8bit", {"x", "gate_weight", "gate_scales", "gate_biases", "up_weight", "up_scales", "up_biases"},
      {"out"}, [](const KernelInvocation& c) {
        with_out_type(c.dtype_arg("OUT_T"), [&](auto tag) { swiglu_product<decltype(tag)>(c); });
      });
  return kernel;
}

void check_shapes(const mx::array& x, const mx::array& weight, const mx::array& scales, const mx::array& biases) {
  const int k = x.shape(-1);
  const int rows = weight.shape(0);
  if (weight.ndim() != 2 || weight.shape(1) * 4 != k || scales.shape(0) != rows || scales.shape(1) * 64 != k ||
      scales.dtype() != x.dtype() || biases.shape() != scales.shape() || biases.dtype() != x.dtype()) {
    throw std::invalid_argument("invalid quantized product shapes");
  }
}

const KernelCallable& product_kernel() {
  static const KernelCallable kernel =
      cpu_kernel("quantized_matmul_8bit", {"x", "weight", "scales", "biases"}, {"out"}, [](const KernelInvocation& c) {
        with_out_type(c.dtype_arg("OUT_T"), [&](auto tag) { block_product<decltype(tag)>(c); });
      });
  return kernel;
}

const KernelCallable& residual_product_kernel() {
  static const KernelCallable kernel = cpu_kernel(
      "quantized_matmul_8bit_residual", {"x", "weight", "scales", "biases", "residual"}, {"out"},
      [](const KernelInvocation& c) {
        with_out_type(c.dtype_arg("OUT_T"), [&](auto tag) { block_product<decltype(tag)>(c); });
      });
  return kernel;
}

}  // namespace

mx::array quantized_matmul_8bit(const mx::array& x, const mx::array& weight, const mx::array& scales,
                                const mx::array& biases) {
  check_shapes(x, weight, scales, biases);
  const int k = x.shape(-1);
  const int rows = weight.shape(0);
  mx::Shape shape = x.shape();
  shape.back() = rows;
  return product_kernel()({x, weight, scales, biases}, {shape}, {x.dtype()}, {1, 1, 1}, {1, 1, 1},
                          {{"OUT_T", x.dtype()}, {"INPUT_SIZE", k}, {"OUTPUT_SIZE", rows}}, {}, std::nullopt, false,
                          {})[0];
}

mx::array quantized_matmul_8bit(const mx::array& x, const mx::array& weight, const mx::array& scales,
                                const mx::array& biases, const mx::array& residual) {
  check_shapes(x, weight, scales, biases);
  const int k = x.shape(-1);
  const int rows = weight.shape(0);
  mx::Shape shape = x.shape();
  shape.back() = rows;
  if (residual.shape() != shape || residual.dtype() != x.dtype()) {
    throw std::invalid_argument("invalid quantized product shapes");
  }
  return residual_product_kernel()({x, weight, scales, biases, residual}, {shape}, {x.dtype()}, {1, 1, 1}, {1, 1, 1},
                                   {{"OUT_T", x.dtype()}, {"INPUT_SIZE", k}, {"OUTPUT_SIZE", rows}}, {},
                                   std::nullopt, false, {})[0];
}

mx::array quantized_swiglu_8bit(const mx::array& x, const mx::array& gate_weight, const mx::array& gate_scales,
                                const mx::array& gate_biases, const mx::array& up_weight, const mx::array& up_scales,
                                const mx::array& up_biases) {
  check_shapes(x, gate_weight, gate_scales, gate_biases);
  check_shapes(x, up_weight, up_scales, up_biases);
  if (up_weight.shape(0) != gate_weight.shape(0)) throw std::invalid_argument("invalid quantized product shapes");
  const int k = x.shape(-1);
  const int rows = gate_weight.shape(0);
  mx::Shape shape = x.shape();
  shape.back() = rows;
  return swiglu_kernel()({x, gate_weight, gate_scales, gate_biases, up_weight, up_scales, up_biases}, {shape},
                         {x.dtype()}, {1, 1, 1}, {1, 1, 1},
                         {{"OUT_T", x.dtype()}, {"INPUT_SIZE", k}, {"OUTPUT_SIZE", rows}}, {}, std::nullopt, false,
                         {})[0];
}

}  // namespace quorin::asr
