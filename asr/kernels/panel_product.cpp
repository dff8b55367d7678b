#include "asr/kernels/panel_product.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "asr/kernels/vector_math.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {

constexpr std::size_t kWidth512 = 64, kWidth256 = 16;
// Inputs a tile takes before its accumulators go back to memory: four groups,
// whose panel (256 inputs by every token of a prompt block) fits the second cache.
constexpr std::size_t kPanelDepth = 4 * kGroupSize;

// n floats from a 64-byte boundary inside v: a vector load that straddles two
// cache lines costs two.
float* aligned_floats(std::vector<float>& v, std::size_t n) {
  v.resize(n + 16);
  const auto at = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + ((64 - at % 64) % 64) / sizeof(float);
}
const float* aligned_floats(const std::vector<float>& v) {
  const auto at = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + ((64 - at % 64) % 64) / sizeof(float);
}

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// `depth` inputs (whole groups) of n rows into w [n][depth]: scale x code, then
// + bias.
template <class T>
__attribute__((target("avx512f"))) void dequantize_avx512(const std::uint8_t* codes, std::size_t k, const T* scales,
                                                           const T* biases, std::size_t groups, std::size_t n,
                                                           std::size_t depth, float* w) {
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t g = 0; g < depth / kGroupSize; ++g) {
      const __m512 scale = _mm512_set1_ps(widen_bits(scales[r * groups + g]));
      const __m512 bias = _mm512_set1_ps(widen_bits(biases[r * groups + g]));
      const std::uint8_t* q = codes + r * k + g * kGroupSize;
      float* to = w + r * depth + g * kGroupSize;
      for (std::size_t i = 0; i < kGroupSize; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        const __m512 scaled = _mm512_mul_ps(scale, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)));
        _mm512_store_ps(to + i, _mm512_add_ps(scaled, bias));
      }
    }
  }
}

template <class T>
__attribute__((target("avx2,fma"))) void dequantize_avx2(const std::uint8_t* codes, std::size_t k, const T* scales,
                                                          const T* biases, std::size_t groups, std::size_t n,
                                                          std::size_t depth, float* w) {
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t g = 0; g < depth / kGroupSize; ++g) {
      const __m256 scale = _mm256_set1_ps(widen_bits(scales[r * groups + g]));
      const __m256 bias = _mm256_set1_ps(widen_bits(biases[r * groups + g]));
      const std::uint8_t* q = codes + r * k + g * kGroupSize;
      float* to = w + r * depth + g * kGroupSize;
      for (std::size_t i = 0; i < kGroupSize; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + i));
        const __m256 scaled = _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
        _mm256_store_ps(to + i, _mm256_add_ps(scaled, bias));
      }
    }
  }
}

// Six rows of `depth` inputs (w [6][depth]) times NV vectors of tokens of the
// panel (x [depth][width]), added into c [6][stride] (or into zeros for the first
// inputs). The accumulators and the token vectors fill the registers; each weight
// is one broadcast, so a multiply-add costs a fraction of a load.
template <int NV>
__attribute__((target("avx512f"))) void tile_avx512(const float* w, std::size_t depth, const float* x, float* c,
                                                    std::size_t stride, bool first) {
  __m512 acc[kPanelRows][NV];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < kPanelRows; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = first ? _mm512_setzero_ps() : _mm512_load_ps(c + r * stride + 16 * v);
  }
  for (std::size_t i = 0; i < depth; ++i) {
    __m512 xv[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) xv[v] = _mm512_load_ps(x + i * kWidth512 + 16 * v);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kPanelRows; ++r) {
      const __m512 wv = _mm512_set1_ps(w[r * depth + i]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(wv, xv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < kPanelRows; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) _mm512_store_ps(c + r * stride + 16 * v, acc[r][v]);
  }
}

// The same on eight lanes: six rows by two vectors take twelve of the sixteen
// registers, the two token vectors and the broadcast weight the rest.
template <int NV>
__attribute__((target("avx2,fma"))) void tile_avx2(const float* w, std::size_t depth, const float* x, float* c,
                                                   std::size_t stride, bool first) {
  __m256 acc[kPanelRows][NV];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < kPanelRows; ++r) {
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) acc[r][v] = first ? _mm256_setzero_ps() : _mm256_load_ps(c + r * stride + 8 * v);
  }
  for (std::size_t i = 0; i < depth; ++i) {
    __m256 xv[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) xv[v] = _mm256_load_ps(x + i * kWidth256 + 8 * v);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kPanelRows; ++r) {
      const __m256 wv = _mm256_broadcast_ss(w + r * depth + i);
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(wv, xv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < kPanelRows; ++r) {
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) _mm256_store_ps(c + r * stride + 8 * v, acc[r][v]);
  }
}
#pragma GCC diagnostic pop

using Tile = void (*)(const float*, std::size_t, const float*, float*, std::size_t, bool);

// The tile for a block of `tokens` tokens of a panel `width` wide.
Tile tile_for(std::size_t width, std::size_t tokens) {
  if (width == kWidth512) {
    static constexpr Tile tiles[] = {tile_avx512<1>, tile_avx512<2>, tile_avx512<3>, tile_avx512<4>};
    return tiles[(tokens + 15) / 16 - 1];
  }
  static constexpr Tile tiles[] = {tile_avx2<1>, tile_avx2<2>};
  return tiles[(tokens + 7) / 8 - 1];
}

// out[t * out_stride + r] = T(c[r * stride + t]): each row's tokens rounded eight
// at a time as a store rounds them, then put in place one by one.
template <class T>
void store_rows(const float* c, std::size_t stride, std::size_t n, std::size_t tokens, T* out,
                std::size_t out_stride) {
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t t = 0; t < tokens; ++t) out[t * out_stride + r] = T(c[r * stride + t]);
  }
}

// Eight rows by eight tokens exchanged in registers go out as each token's eight
// rows in one store: one at a time, the tokens of a row lie an output row apart,
// and a few of the cache's sets take them all.
__attribute__((target("avx2,fma,f16c"))) void store_rows(const float* c, std::size_t stride, std::size_t n,
                                                         std::size_t tokens, bf16* out, std::size_t out_stride) {
  // The rows' buffer is padded to whole panels, so the last eight may run past the tokens.
  std::size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    for (std::size_t t = 0; t < tokens; t += 8) {
      __m256 v[8];
      for (int i = 0; i < 8; ++i) v[i] = _mm256_load_ps(c + (r + i) * stride + t);
      transpose8(v);
      for (std::size_t j = 0; j < 8 && t + j < tokens; ++j) platform::store8(out + (t + j) * out_stride + r, v[j]);
    }
  }
  for (; r < n; ++r) {
    for (std::size_t t = 0; t < tokens; t += 8) {
      bf16 rounded[8];
      platform::store8(rounded, _mm256_load_ps(c + r * stride + t));
      for (std::size_t j = 0; j < 8 && t + j < tokens; ++j) out[(t + j) * out_stride + r] = rounded[j];
    }
  }
}

}  // namespace

template <class T>
void panel_activations(const T* x, std::size_t tokens, std::size_t k, PanelActivations& a) {
  if (!platform::simd_path()) throw std::logic_error("the panel product needs AVX2");
  a.tokens = tokens;
  a.k = k;
  a.width = platform::avx512_path() ? kWidth512 : kWidth256;
  const std::size_t width = a.width, blocks = (tokens + width - 1) / width;
  float* values = aligned_floats(a.values, blocks * k * width);
  // A run of inputs a piece, every token of it: each token's inputs are read in order.
  platform::CpuPool::shared().run_ranges(k, kGroupSize, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = 0; b < blocks; ++b) {
      float* block = values + b * k * width;
      for (std::size_t j = 0; j < width; ++j) {
        const std::size_t t = b * width + j;
        if (t < tokens) {
          const T* row = x + t * k;
          for (std::size_t i = begin; i < end; ++i) block[i * width + j] = widen_bits(row[i]);
        } else {
          for (std::size_t i = begin; i < end; ++i) block[i * width + j] = 0.0f;
        }
      }
    }
  });
}

// The product goes a few groups of inputs at a time, and within them a tile of
// six rows at a time: the tile's dequantized weights stay in the first cache and
// its accumulators in registers over all those inputs, and the block's panel of
// those inputs in the second cache for every tile; a whole range's weights or
// accumulators at once spill the second cache when one thread takes many rows.
template <class T>
void panel_product_rows(const PanelActivations& x, const std::uint8_t* codes, const T* scales, const T* biases,
                        std::size_t begin, std::size_t end, T* out, std::size_t out_stride) {
  const std::size_t k = x.k, groups = k / kGroupSize, width = x.width;
  const std::size_t blocks = (x.tokens + width - 1) / width, stride = blocks * width;
  const std::size_t n = end - begin, row_tiles = (n + kPanelRows - 1) / kPanelRows;
  const std::size_t depth_most = std::min(k, kPanelDepth);
  const bool wide = width == kWidth512;
  thread_local std::vector<float> w_kept, c_kept;
  float* w = aligned_floats(w_kept, kPanelRows * depth_most);
  float* c = aligned_floats(c_kept, row_tiles * kPanelRows * stride);
  const float* panel = aligned_floats(x.values);
  for (std::size_t k0 = 0; k0 < k; k0 += depth_most) {
    const std::size_t depth = std::min(depth_most, k - k0), g0 = k0 / kGroupSize;
    for (std::size_t t = 0; t < row_tiles; ++t) {
      const std::size_t first = begin + t * kPanelRows, rows = std::min(kPanelRows, end - first);
      const std::uint8_t* q = codes + first * k + k0;
      if (wide) {
        dequantize_avx512(q, k, scales + first * groups + g0, biases + first * groups + g0, groups, rows, depth, w);
      } else {
        dequantize_avx2(q, k, scales + first * groups + g0, biases + first * groups + g0, groups, rows, depth, w);
      }
      // Rows past the range multiply zeros and are never stored.
      std::fill(w + rows * depth, w + kPanelRows * depth, 0.0f);
      for (std::size_t b = 0; b < blocks; ++b) {
        const Tile tile = tile_for(width, std::min(width, x.tokens - b * width));
        tile(w, depth, panel + (b * k + k0) * width, c + t * kPanelRows * stride + b * width, stride, k0 == 0);
      }
    }
  }
  store_rows(c, stride, n, x.tokens, out, out_stride);
}

#define QUORIN_PANEL_TYPES(T)                                                                                     \
  template void panel_activations<T>(const T*, std::size_t, std::size_t, PanelActivations&);                     \
  template void panel_product_rows<T>(const PanelActivations&, const std::uint8_t*, const T*, const T*,         \
                                      std::size_t, std::size_t, T*, std::size_t);
QUORIN_PANEL_TYPES(bf16)
QUORIN_PANEL_TYPES(f16)
QUORIN_PANEL_TYPES(float)
#undef QUORIN_PANEL_TYPES

}  // namespace quorin::asr
