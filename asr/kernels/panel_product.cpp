#include "asr/kernels/panel_product.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "asr/kernels/vector_math.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "platform/prefetch.h"

namespace quorin::asr {
namespace {

constexpr std::size_t kWidth512 = 64, kWidth256 = 16;
// Inputs a tile takes before its accumulators go back to memory: four groups,
// whose panel (256 inputs by every token of a prompt block) fits the second cache.
constexpr std::size_t kPanelDepth = 4 * kGroupSize;
constexpr std::size_t kTileGroups = kPanelDepth / kGroupSize;
// A tile's factors: its rows' scales [6][kTileGroups], then their biases from here.
constexpr std::size_t kTileBiases = kPanelRows * kTileGroups;
// Rows of the integer panels' product taken at once (their sums of 112 tokens: 86 KB).
constexpr std::size_t kInt16RowChunk = 192;

// The codes, scales and biases of the tile after the one being multiplied (see
// next_tile). The integer tiles ask for them a group of inputs at a time: all at
// once, the asks outnumbered the reads a core keeps in flight, and the tile
// waited on them (1-2 % of a prompt block's product on 1, 2 or 8 threads).
// Only the first `count` rows are set: cleared whole, a tile's two of these were
// a sixth of the product's own loop outside the tiles.
struct NextTile {
  const std::uint8_t* rows[kPanelRows];
  const void* scales[kPanelRows];
  const void* biases[kPanelRows];
  std::size_t count = 0, groups = 0;

  void ask(std::size_t g) const {
    if (g >= groups) return;
    for (std::size_t r = 0; r < count; ++r) platform::prefetch_near(rows[r] + g * kGroupSize);
    // A row's scales or biases for the tile's groups lie in one line.
    if (g == 0) {
      for (std::size_t r = 0; r < count; ++r) platform::prefetch_near(scales[r]);
    }
    if (g == std::min<std::size_t>(1, groups - 1)) {
      for (std::size_t r = 0; r < count; ++r) platform::prefetch_near(biases[r]);
    }
  }
  void ask_all() const {
    for (std::size_t g = 0; g < groups; ++g) ask(g);
  }
};
const NextTile kNoTile{};

// At least n elements of v, from the start of a cache line. The buffer only
// grows: kept for the products of a layer, whose widths differ, it was cleared
// again wherever it grew back, on the thread that lays the block out while the
// pool's threads waited.
template <class E>
E* grown(platform::LineVector<E>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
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

// The lines of the next 32 rows (64 bytes of each token's outputs) from row r of
// a store, owned for writing a quarter of the tokens at each eight rows while
// these rows go out: each store to a token's line waited for the line otherwise
// (alternated, the product took 0.99 of its time on 1, 2 and 8 threads).
template <class T>
inline void own_next_lines(std::size_t r, std::size_t eights, std::size_t n, std::size_t tokens, T* out,
                           std::size_t out_stride) {
  if (r + 32 >= n) return;
  const std::size_t quarter = r / 8 % 4, from = tokens * quarter / 4, to = tokens * (quarter + eights) / 4;
  const std::size_t next = (r / 32 + 1) * 32;
  for (std::size_t t = from; t < to; ++t) platform::prefetch_to_write(out + t * out_stride + next);
}

// Sixteen rows by sixteen tokens exchanged in registers, each token's sixteen
// rows rounded and stored at once (platform::store16): in AVX2's eights, the
// exchanges and the rounding took twice the instructions
// (alternated, the prompt block's product took 0.97-0.99 of its time on 1, 2
// and 8 threads). Returns the rows it stored, whole sixteens from the first.
__attribute__((target("avx512f"))) std::size_t store_rows_avx512(const float* c, std::size_t stride, std::size_t n,
                                                                 std::size_t tokens, bf16* out,
                                                                 std::size_t out_stride) {
  std::size_t r = 0;
  for (; r + 16 <= n; r += 16) {
    own_next_lines(r, 2, n, tokens, out, out_stride);
    for (std::size_t t = 0; t < tokens; t += 16) {
      __m512 w[16];
      for (int i = 0; i < 16; ++i) w[i] = _mm512_load_ps(c + (r + i) * stride + t);
      platform::transpose16(w);
      for (std::size_t j = 0; j < 16 && t + j < tokens; ++j) platform::store16(out + (t + j) * out_stride + r, w[j]);
    }
  }
  return r;
}

// Eight rows by eight tokens exchanged in registers go out as each token's eight
// rows in one store: one at a time, the tokens of a row lie an output row apart,
// and a few of the cache's sets take them all.
__attribute__((target("avx2,fma,f16c"))) void store_rows(const float* c, std::size_t stride, std::size_t n,
                                                         std::size_t tokens, bf16* out, std::size_t out_stride) {
  // The rows' buffer is padded to whole panels, so the last eight may run past the tokens.
  std::size_t r = platform::avx512_path() ? store_rows_avx512(c, stride, n, tokens, out, out_stride) : 0;
  for (; r + 8 <= n; r += 8) {
    own_next_lines(r, 1, n, tokens, out, out_stride);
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

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// As widen_codes_avx2, 32 codes an instruction: with the tile's factors widened
// a row at a time (keep_factors), the prompt block's product took 0.97-0.99 of
// its time on 1, 2 and 8 threads.
__attribute__((target("avx512f,avx512bw"))) void widen_codes_avx512(const std::uint8_t* codes, std::size_t k,
                                                                    std::size_t n, std::size_t depth,
                                                                    std::int16_t* w) {
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t i = 0; i < depth; i += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + r * k + i));
      _mm512_store_si512(w + r * depth + i, _mm512_cvtepu8_epi16(bytes));
    }
  }
}
#pragma GCC diagnostic pop

// Codes of n rows, `depth` inputs from each row's start, widened to 16-bit
// integers: w [n][depth].
__attribute__((target("avx2"))) void widen_codes_avx2(const std::uint8_t* codes, std::size_t k, std::size_t n,
                                                      std::size_t depth, std::int16_t* w) {
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t i = 0; i < depth; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + r * k + i));
      _mm256_store_si256(reinterpret_cast<__m256i*>(w + r * depth + i), _mm256_cvtepu8_epi16(bytes));
    }
  }
}

// One group's exact integer sums of six rows (16-bit codes, rows `row_bytes`
// apart from w) and sixteen tokens of the integer panel (x: 32 pairs of 16
// tokens): sums [6][16]. Per pair of inputs, one broadcast of each row's two
// codes meets each vector of eight tokens in one 16-bit multiply-add. Written
// out, since a multiply-add's product needs a register of its own before it is
// added: the twelve accumulators, two token vectors and two products fill the
// sixteen registers exactly (the second product takes the broadcast's), and the
// compiler's own allocation moved accumulators to memory and back. With one
// register for both products the loop ran about a quarter slower.
__attribute__((target("avx2"))) void int16_group_dots(const std::int16_t* w, std::size_t row_bytes,
                                                      const std::uint32_t* x, std::int32_t* sums) {
  const char* w0 = reinterpret_cast<const char*>(w);
  const char* w3 = w0 + 3 * row_bytes;
  // The first pair's products go straight into the accumulators, before the loop.
  std::size_t pairs = kGroupSize / 2 - 1;
#define QUORIN_LOADS "vmovdqa (%[x]), %%ymm0\n\tvmovdqa 32(%[x]), %%ymm1\n\t"
#define QUORIN_FIRST(address, a, b)  \
  "vpbroadcastd " address ", %%ymm2\n\t" \
  "vpmaddwd %%ymm0, %%ymm2, " a "\n\tvpmaddwd %%ymm1, %%ymm2, " b "\n\t"
#define QUORIN_ROW(address, a, b)                                   \
  "vpbroadcastd " address ", %%ymm2\n\t"                            \
  "vpmaddwd %%ymm0, %%ymm2, %%ymm3\n\tvpaddd %%ymm3, " a ", " a "\n\t" \
  "vpmaddwd %%ymm1, %%ymm2, %%ymm2\n\tvpaddd %%ymm2, " b ", " b "\n\t"
#define QUORIN_ROWS(EACH)                                                                             \
  EACH("(%[w0])", "%%ymm4", "%%ymm5") EACH("(%[w0],%[rb],1)", "%%ymm6", "%%ymm7")                     \
  EACH("(%[w0],%[rb],2)", "%%ymm8", "%%ymm9") EACH("(%[w3])", "%%ymm10", "%%ymm11")                   \
  EACH("(%[w3],%[rb],1)", "%%ymm12", "%%ymm13") EACH("(%[w3],%[rb],2)", "%%ymm14", "%%ymm15")
#define QUORIN_NEXT_PAIR "add $64, %[x]\n\tadd $4, %[w0]\n\tadd $4, %[w3]\n\t"
  __asm__ volatile(
      QUORIN_LOADS QUORIN_ROWS(QUORIN_FIRST) QUORIN_NEXT_PAIR
      "1:\n\t" QUORIN_LOADS QUORIN_ROWS(QUORIN_ROW) QUORIN_NEXT_PAIR
      "dec %[n]\n\t"
      "jnz 1b\n\t"
      "vmovdqa %%ymm4, (%[out])\n\tvmovdqa %%ymm5, 32(%[out])\n\t"
      "vmovdqa %%ymm6, 64(%[out])\n\tvmovdqa %%ymm7, 96(%[out])\n\t"
      "vmovdqa %%ymm8, 128(%[out])\n\tvmovdqa %%ymm9, 160(%[out])\n\t"
      "vmovdqa %%ymm10, 192(%[out])\n\tvmovdqa %%ymm11, 224(%[out])\n\t"
      "vmovdqa %%ymm12, 256(%[out])\n\tvmovdqa %%ymm13, 288(%[out])\n\t"
      "vmovdqa %%ymm14, 320(%[out])\n\tvmovdqa %%ymm15, 352(%[out])\n\t"
      : [x] "+r"(x), [w0] "+r"(w0), [w3] "+r"(w3), [n] "+r"(pairs)
      : [rb] "r"(row_bytes), [out] "r"(sums)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15", "memory", "cc");
#undef QUORIN_NEXT_PAIR
#undef QUORIN_ROWS
#undef QUORIN_ROW
#undef QUORIN_FIRST
#undef QUORIN_LOADS
}

// Six rows of `groups` groups (w [6][depth], 16-bit codes) times sixteen tokens of
// the integer panel (x [depth / 2][16] pairs), each group's exact integer sums
// then added into c [6][stride] as floats: c += scale x (sum x step) + bias x (the
// group's sum), from zeros for the first inputs, with the rows' factors as
// keep_factors lays them out.
__attribute__((target("avx2,fma"))) void int16_tile_avx2(const std::int16_t* w, std::size_t depth,
                                                         const std::uint32_t* x, const float* steps,
                                                         const float* sums, const float* factors,
                                                         std::size_t groups, float* c, std::size_t stride,
                                                         bool first, const NextTile& next) {
  const float *s = factors, *b = factors + kTileBiases;
  alignas(32) std::int32_t dots[kPanelRows][kInt16PanelTokens];
  for (std::size_t g = 0; g < groups; ++g) {
    next.ask(g);
    int16_group_dots(w + g * kGroupSize, depth * sizeof(std::int16_t), x + g * kGroupSize / 2 * kInt16PanelTokens,
                     &dots[0][0]);
    const __m256 step[2] = {_mm256_load_ps(steps + g * kInt16PanelTokens),
                            _mm256_load_ps(steps + g * kInt16PanelTokens + 8)};
    const __m256 sum[2] = {_mm256_load_ps(sums + g * kInt16PanelTokens),
                           _mm256_load_ps(sums + g * kInt16PanelTokens + 8)};
    const bool from_zero = first && g == 0;
    for (std::size_t r = 0; r < kPanelRows; ++r) {
      const __m256 scale = _mm256_set1_ps(s[r * kTileGroups + g]), bias = _mm256_set1_ps(b[r * kTileGroups + g]);
      for (int v = 0; v < 2; ++v) {
        float* to = c + r * stride + 8 * v;
        const __m256 before = from_zero ? _mm256_setzero_ps() : _mm256_load_ps(to);
        const __m256i dot = _mm256_load_si256(reinterpret_cast<const __m256i*>(&dots[r][8 * v]));
        const __m256 scaled = _mm256_mul_ps(_mm256_cvtepi32_ps(dot), step[v]);
        _mm256_store_ps(to, _mm256_fmadd_ps(sum[v], bias, _mm256_fmadd_ps(scaled, scale, before)));
      }
    }
  }
}

// Where a group's integer sums go (see int16_group_avx512): the first token
// vector's steps and sums of the group, the bytes from one vector's to the
// next's, the tile's floats c [6][row_bytes / 4] and the group's column of the
// tile's factors (keep_factors).
struct GroupEnd {
  const float* steps;
  const float* sums;
  std::size_t vector_bytes;
  float* c;
  std::size_t row_bytes;
  const float* factors;
};
static_assert(offsetof(GroupEnd, steps) == 0 && offsetof(GroupEnd, sums) == 8 &&
              offsetof(GroupEnd, vector_bytes) == 16 && offsetof(GroupEnd, c) == 24 &&
              offsetof(GroupEnd, row_bytes) == 32 && offsetof(GroupEnd, factors) == 40);
// The block below takes row r's scale at 16 r bytes from the group's factors and
// its bias at 96 + 16 r.
static_assert(kPanelRows == 6 && kTileGroups * sizeof(float) == 16 && kTileBiases * sizeof(float) == 96);

// One group of six rows (16-bit codes, rows `row_bytes` apart from w) and NV
// vectors of sixteen tokens, one from each of NV blocks of the integer panel (x,
// the next blocks `block_bytes` further on), added into the tile's floats as
// int16_tile_avx2 adds them: c += scale x (sum x step) + bias x (the group's
// sum), from zeros where From_zero, with the same roundings in the same order.
// Per pair of inputs, one broadcast of each row's two codes meets each token
// vector in one multiply-add, fused with the accumulator's add where the CPU has
// VNNI (the assembler takes the instruction whatever the function's target).
// Written out as int16_group_dots is: the compiler kept every accumulator of the
// intrinsics in memory as well. 24 accumulators (zmm8-31), four token vectors,
// the broadcast and two products fill the 32 registers. The first pair's
// products go straight into the accumulators, with no zeros to add them to: one
// of a group's 32 rounds of adds (the prompt block's product took 1-3 % less on
// 1, 2 and 8 threads). The sums go into the floats from the accumulators, in the
// same block: stored for the compiler's code to take back, a tile of four
// vectors ran 3-5 % slower on one thread.
#define QUORIN_FUSED(x, acc, product) "vpdpwssd %%zmm" x ", %%zmm4, %%zmm" acc "\n\t"
#define QUORIN_FIRST(x, acc, product) "vpmaddwd %%zmm" x ", %%zmm4, %%zmm" acc "\n\t"
#define QUORIN_APART(x, acc, product) \
  "vpmaddwd %%zmm" x ", %%zmm4, %%zmm" product "\n\tvpaddd %%zmm" product ", %%zmm" acc ", %%zmm" acc "\n\t"
#define QUORIN_ROW1(OP, a0, a1, a2, a3) OP("0", a0, "5")
#define QUORIN_ROW2(OP, a0, a1, a2, a3) QUORIN_ROW1(OP, a0, a1, a2, a3) OP("1", a1, "6")
#define QUORIN_ROW3(OP, a0, a1, a2, a3) QUORIN_ROW2(OP, a0, a1, a2, a3) OP("2", a2, "5")
#define QUORIN_ROW4(OP, a0, a1, a2, a3) QUORIN_ROW3(OP, a0, a1, a2, a3) OP("3", a3, "6")
#define QUORIN_LOADS1 "vmovdqa64 (%[x]), %%zmm0\n\t"
#define QUORIN_LOADS2 QUORIN_LOADS1 "vmovdqa64 (%[x],%[xb],1), %%zmm1\n\t"
#define QUORIN_LOADS3 QUORIN_LOADS2 "vmovdqa64 (%[x],%[xb],2), %%zmm2\n\t"
#define QUORIN_LOADS4 QUORIN_LOADS3 "vmovdqa64 (%[x3]), %%zmm3\n\t"
#define QUORIN_ROWS(EACH, OP)                                                                            \
  "vpbroadcastd (%[w0]), %%zmm4\n\t" EACH(OP, "8", "9", "10", "11")                                     \
  "vpbroadcastd (%[w0],%[rb],1), %%zmm4\n\t" EACH(OP, "12", "13", "14", "15")                           \
  "vpbroadcastd (%[w0],%[rb],2), %%zmm4\n\t" EACH(OP, "16", "17", "18", "19")                           \
  "vpbroadcastd (%[w3]), %%zmm4\n\t" EACH(OP, "20", "21", "22", "23")                                   \
  "vpbroadcastd (%[w3],%[rb],1), %%zmm4\n\t" EACH(OP, "24", "25", "26", "27")                           \
  "vpbroadcastd (%[w3],%[rb],2), %%zmm4\n\t" EACH(OP, "28", "29", "30", "31")
#define QUORIN_NEXT_PAIR "add $64, %[x]\n\tadd $64, %[x3]\n\tadd $4, %[w0]\n\tadd $4, %[w3]\n\t"
// After the loop: x and x3 take the sums of the first and fourth vectors, xb the
// bytes between vectors, w0 and w3 the first and fourth rows of c, rb the bytes
// between its rows, n the factors; zmm0-3 the vectors' steps, zmm4 a row's bias.
#define QUORIN_END_SETUP(STEPS)                                                                     \
  "mov 0(%[end]), %[x]\n\tmov 16(%[end]), %[xb]\n\tlea (%[x],%[xb],2), %[x3]\n\tadd %[xb], %[x3]\n\t" \
  STEPS "mov 8(%[end]), %[x]\n\tlea (%[x],%[xb],2), %[x3]\n\tadd %[xb], %[x3]\n\t"                   \
  "mov 24(%[end]), %[w0]\n\tmov 32(%[end]), %[rb]\n\tlea (%[w0],%[rb],2), %[w3]\n\tadd %[rb], %[w3]\n\t" \
  "mov 40(%[end]), %[n]\n\t"
#define QUORIN_STEPS1 "vmovaps (%[x]), %%zmm0\n\t"
#define QUORIN_STEPS2 QUORIN_STEPS1 "vmovaps (%[x],%[xb],1), %%zmm1\n\t"
#define QUORIN_STEPS3 QUORIN_STEPS2 "vmovaps (%[x],%[xb],2), %%zmm2\n\t"
#define QUORIN_STEPS4 QUORIN_STEPS3 "vmovaps (%[x3]), %%zmm3\n\t"
#define QUORIN_FROM_ZERO(at, t) "vpxord %%zmm" t ", %%zmm" t ", %%zmm" t "\n\t"
#define QUORIN_FROM_C(at, t) "vmovaps " at ", %%zmm" t "\n\t"
// One accumulator into c at `at`: (sum x step) x scale added to what c holds,
// then the group's sum at `sum` x bias.
#define QUORIN_END(BEFORE, acc, v, scale, at, sum, t)                              \
  "vcvtdq2ps %%zmm" acc ", %%zmm" acc "\n\tvmulps %%zmm" v ", %%zmm" acc ", %%zmm" acc "\n\t" \
  BEFORE(at, t) "vfmadd231ps " scale "(%[n])%{1to16%}, %%zmm" acc ", %%zmm" t "\n\t"        \
  "vfmadd231ps " sum ", %%zmm4, %%zmm" t "\n\tvmovaps %%zmm" t ", " at "\n\t"
#define QUORIN_END1(B, row, s, a0, a1, a2, a3) QUORIN_END(B, a0, "0", s, row, "(%[x])", "5")
#define QUORIN_END2(B, row, s, a0, a1, a2, a3) \
  QUORIN_END1(B, row, s, a0, a1, a2, a3) QUORIN_END(B, a1, "1", s, "64" row, "(%[x],%[xb],1)", "6")
#define QUORIN_END3(B, row, s, a0, a1, a2, a3) \
  QUORIN_END2(B, row, s, a0, a1, a2, a3) QUORIN_END(B, a2, "2", s, "128" row, "(%[x],%[xb],2)", "7")
#define QUORIN_END4(B, row, s, a0, a1, a2, a3) \
  QUORIN_END3(B, row, s, a0, a1, a2, a3) QUORIN_END(B, a3, "3", s, "192" row, "(%[x3])", "5")
#define QUORIN_END_ROWS(EACH, B)                                                                            \
  "vbroadcastss 96(%[n]), %%zmm4\n\t" EACH(B, "(%[w0])", "0", "8", "9", "10", "11")                       \
  "vbroadcastss 112(%[n]), %%zmm4\n\t" EACH(B, "(%[w0],%[rb],1)", "16", "12", "13", "14", "15")           \
  "vbroadcastss 128(%[n]), %%zmm4\n\t" EACH(B, "(%[w0],%[rb],2)", "32", "16", "17", "18", "19")           \
  "vbroadcastss 144(%[n]), %%zmm4\n\t" EACH(B, "(%[w3])", "48", "20", "21", "22", "23")                   \
  "vbroadcastss 160(%[n]), %%zmm4\n\t" EACH(B, "(%[w3],%[rb],1)", "64", "24", "25", "26", "27")           \
  "vbroadcastss 176(%[n]), %%zmm4\n\t" EACH(B, "(%[w3],%[rb],2)", "80", "28", "29", "30", "31")
#define QUORIN_GROUP(NV, OP, B)                                                                             \
  __asm__ volatile(                                                                                         \
      QUORIN_LOADS##NV QUORIN_ROWS(QUORIN_ROW##NV, QUORIN_FIRST) QUORIN_NEXT_PAIR                           \
      "1:\n\t" QUORIN_LOADS##NV QUORIN_ROWS(QUORIN_ROW##NV, OP) QUORIN_NEXT_PAIR                            \
      "dec %[n]\n\tjnz 1b\n\t" QUORIN_END_SETUP(QUORIN_STEPS##NV) QUORIN_END_ROWS(QUORIN_END##NV, B)         \
      : [x] "+r"(x_at), [x3] "+r"(x3), [w0] "+r"(w0), [w3] "+r"(w3), [n] "+r"(pairs), [rb] "+r"(rb),       \
        [xb] "+r"(xb)                                                                                       \
      : [end] "r"(end)                                                                                      \
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",   \
        "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", \
        "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "memory", "cc")
#define QUORIN_GROUP_ALL(OP, B)              \
  if constexpr (NV == 1) QUORIN_GROUP(1, OP, B); \
  if constexpr (NV == 2) QUORIN_GROUP(2, OP, B); \
  if constexpr (NV == 3) QUORIN_GROUP(3, OP, B); \
  if constexpr (NV == 4) QUORIN_GROUP(4, OP, B);
template <int NV, bool Vnni, bool From_zero>
__attribute__((target("avx512f,avx512bw"))) void int16_group_avx512(const std::int16_t* w, std::size_t row_bytes,
                                                                    const std::uint32_t* x,
                                                                    std::size_t block_bytes, const GroupEnd* end) {
  const char* w0 = reinterpret_cast<const char*>(w);
  const char* w3 = w0 + 3 * row_bytes;
  const char* x_at = reinterpret_cast<const char*>(x);
  const char* x3 = x_at + (NV > 3 ? 3 * block_bytes : 0);
  std::size_t rb = row_bytes, xb = block_bytes;
  // The first pair goes before the loop.
  std::size_t pairs = kGroupSize / 2 - 1;
  if constexpr (Vnni && From_zero) {
    QUORIN_GROUP_ALL(QUORIN_FUSED, QUORIN_FROM_ZERO)
  } else if constexpr (Vnni) {
    QUORIN_GROUP_ALL(QUORIN_FUSED, QUORIN_FROM_C)
  } else if constexpr (From_zero) {
    QUORIN_GROUP_ALL(QUORIN_APART, QUORIN_FROM_ZERO)
  } else {
    QUORIN_GROUP_ALL(QUORIN_APART, QUORIN_FROM_C)
  }
}
#undef QUORIN_GROUP_ALL
#undef QUORIN_GROUP
#undef QUORIN_END_ROWS
#undef QUORIN_END4
#undef QUORIN_END3
#undef QUORIN_END2
#undef QUORIN_END1
#undef QUORIN_END
#undef QUORIN_FROM_C
#undef QUORIN_FROM_ZERO
#undef QUORIN_STEPS4
#undef QUORIN_STEPS3
#undef QUORIN_STEPS2
#undef QUORIN_STEPS1
#undef QUORIN_END_SETUP
#undef QUORIN_NEXT_PAIR
#undef QUORIN_ROWS
#undef QUORIN_LOADS4
#undef QUORIN_LOADS3
#undef QUORIN_LOADS2
#undef QUORIN_LOADS1
#undef QUORIN_ROW4
#undef QUORIN_ROW3
#undef QUORIN_ROW2
#undef QUORIN_ROW1
#undef QUORIN_APART
#undef QUORIN_FIRST
#undef QUORIN_FUSED

// Six rows of `groups` groups (w [6][depth], 16-bit codes) times NV vectors of
// sixteen tokens, one from each of NV blocks of the integer panel (x and the
// steps and sums of the first, the next ones x_block and sum_block further on),
// added into c [6][stride] a group at a time (int16_group_avx512).
template <int NV, bool Vnni>
__attribute__((target("avx512f,avx512bw"))) void int16_tile_avx512(
    const std::int16_t* w, std::size_t depth, const std::uint32_t* x, std::size_t x_block, const float* steps,
    const float* sums, std::size_t sum_block, const float* factors, std::size_t groups, float* c,
    std::size_t stride, bool first, const NextTile& next) {
  const std::size_t row_bytes = depth * sizeof(std::int16_t), block_bytes = x_block * sizeof(std::uint32_t);
  for (std::size_t g = 0; g < groups; ++g) {
    next.ask(g);
    const GroupEnd end{steps + g * kInt16PanelTokens, sums + g * kInt16PanelTokens, sum_block * sizeof(float),
                       c, stride * sizeof(float), factors + g};
    const std::int16_t* wg = w + g * kGroupSize;
    const std::uint32_t* xg = x + g * kGroupSize / 2 * kInt16PanelTokens;
    if (first && g == 0) {
      int16_group_avx512<NV, Vnni, true>(wg, row_bytes, xg, block_bytes, &end);
    } else {
      int16_group_avx512<NV, Vnni, false>(wg, row_bytes, xg, block_bytes, &end);
    }
  }
}

using Int16Tile = void (*)(const std::int16_t*, std::size_t, const std::uint32_t*, std::size_t, const float*,
                           const float*, std::size_t, const float*, std::size_t, float*, std::size_t, bool,
                           const NextTile&);

// The AVX-512 tile for `vectors` (1 to 4) token vectors, on VNNI where the CPU
// has it and it is not held back.
Int16Tile int16_tile_for(std::size_t vectors, bool vnni) {
  static constexpr Int16Tile fused[] = {int16_tile_avx512<1, true>, int16_tile_avx512<2, true>,
                                        int16_tile_avx512<3, true>, int16_tile_avx512<4, true>};
  static constexpr Int16Tile apart[] = {int16_tile_avx512<1, false>, int16_tile_avx512<2, false>,
                                        int16_tile_avx512<3, false>, int16_tile_avx512<4, false>};
  return (vnni ? fused : apart)[vectors - 1];
}
constexpr std::size_t kInt16TileVectors = 4;

// Whether the integer panels run on AVX-512 (its 16-bit multiply-add is AVX512BW).
bool int16_wide() {
  static const bool yes = __builtin_cpu_supports("avx512bw");
  return yes && platform::avx512_path();
}


// One token's group of 64 inputs as whole steps: 32 pairs (the even input in the
// low half), the step and, unless `sum` is null, the float sum of the inputs.
// False where a value is not finite or the group has no factor.
template <class T>
__attribute__((target("avx2,fma,f16c"))) bool whole_steps(const T* x, std::uint32_t* words, float* step,
                                                          float* sum) {
  const __m256 magnitude_bits = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 v[kGroupSize / 8];
  __m256 peaks = _mm256_setzero_ps(), probe = _mm256_setzero_ps();
  for (std::size_t i = 0; i < kGroupSize / 8; ++i) {
    v[i] = platform::load8(x + 8 * i);
    peaks = _mm256_max_ps(peaks, _mm256_and_ps(v[i], magnitude_bits));
    probe = _mm256_add_ps(probe, _mm256_sub_ps(v[i], v[i]));
  }
  float peak = 0.0f, factor = 0.0f;
  if (!group_int16_factor(peaks, probe, &peak, &factor)) return false;
  const __m256 scale = _mm256_set1_ps(factor);
  for (std::size_t i = 0; i < kGroupSize / 8; i += 2) {
    // Rounded to nearest even; the packs interleave the halves of their lanes and the permute puts them back.
    const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], scale));
    const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(v[i + 1], scale));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + 4 * i),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
  }
  *step = peak > 0.0f ? 1.0f / factor : 0.0f;
  if (!sum) return true;
  // In input order, as one add after the other would.
  alignas(32) float lanes[kGroupSize];
  for (std::size_t i = 0; i < kGroupSize / 8; ++i) _mm256_store_ps(lanes + 8 * i, v[i]);
  float total = 0.0f;
  for (const float value : lanes) total += value;
  *sum = total;
  return true;
}

// The float sums of one group of eight tokens (rows `stride` apart), a lane a
// token, each in input order as whole_steps takes it: one token's chain of 64
// adds, each waiting on the one before, took a quarter of the activations' time.
template <class T>
__attribute__((target("avx2,fma,f16c"))) void token_group_sums(const T* x, std::size_t stride, float* sums) {
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t i = 0; i < kGroupSize; i += 8) {
    __m256 v[8];
    for (std::size_t j = 0; j < 8; ++j) v[j] = platform::load8(x + j * stride + i);
    transpose8(v);
    for (int j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, v[j]);
  }
  _mm256_storeu_ps(sums, acc);
}

// The same for sixteen tokens on AVX-512: half the chains of adds and of the
// exchanges for a block of tokens (the sums went from 1.2-1.4 % of the prompt
// block's CPU time to 0.9-1.0 % on 2 and 8 threads).
template <class T>
__attribute__((target("avx512f"))) void token_group_sums_avx512(const T* x, std::size_t stride, float* sums) {
  __m512 acc = _mm512_setzero_ps();
  for (std::size_t i = 0; i < kGroupSize; i += 16) {
    __m512 v[16];
    for (std::size_t j = 0; j < 16; ++j) v[j] = platform::load16(x + j * stride + i);
    platform::transpose16(v);
    for (int j = 0; j < 16; ++j) acc = _mm512_add_ps(acc, v[j]);
  }
  _mm512_storeu_ps(sums, acc);
}

// The tile after the one at rows `first`, inputs k0: the range's next six rows
// at the same inputs, else its first rows at the next inputs, else the first
// rows of the range that follows up to `next_end`. Asked for while this tile's
// products run, which take far longer than the read: each tile began by waiting
// on its 6 x 256 bytes from memory, and on the integer panels on its rows'
// scales and biases.
template <class T>
NextTile next_tile(const std::uint8_t* codes, const T* scales, const T* biases, std::size_t k, std::size_t begin,
                   std::size_t end, std::size_t first, std::size_t k0, std::size_t depth, std::size_t next_end) {
  NextTile next;
  std::size_t row = first + kPanelRows, at = k0, last = end;
  if (row >= end) {
    row = begin;
    at = k0 + depth;
  }
  if (at >= k) {
    if (end >= next_end) return next;
    row = end;
    at = 0;
    last = next_end;
  }
  const std::size_t groups = k / kGroupSize;
  next.count = std::min(kPanelRows, last - row);
  next.groups = std::min(kPanelDepth, k - at) / kGroupSize;
  for (std::size_t r = 0; r < next.count; ++r) {
    next.rows[r] = codes + (row + r) * k + at;
    next.scales[r] = scales + (row + r) * groups + at / kGroupSize;
    next.biases[r] = biases + (row + r) * groups + at / kGroupSize;
  }
  return next;
}

}  // namespace

bool int16_panel_path() { return platform::simd_path() && (!platform::avx512_path() || int16_wide()); }

template <class T>
void panel_activations(const T* x, std::size_t tokens, std::size_t k, PanelActivations& a) {
  if (!platform::simd_path()) throw std::logic_error("the panel product needs AVX2");
  a.tokens = tokens;
  a.k = k;
  a.width = platform::avx512_path() ? kWidth512 : kWidth256;
  const std::size_t width = a.width, blocks = (tokens + width - 1) / width;
  float* values = grown(a.values, blocks * k * width);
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
  thread_local platform::LineVector<float> w_kept, c_kept;
  float* w = grown(w_kept, kPanelRows * depth_most);
  float* c = grown(c_kept, row_tiles * kPanelRows * stride);
  const float* panel = x.values.data();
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
      next_tile(codes, scales, biases, k, begin, end, first, k0, depth, end).ask_all();
      for (std::size_t b = 0; b < blocks; ++b) {
        const Tile tile = tile_for(width, std::min(width, x.tokens - b * width));
        tile(w, depth, panel + (b * k + k0) * width, c + t * kPanelRows * stride + b * width, stride, k0 == 0);
      }
    }
  }
  store_rows(c, stride, n, x.tokens, out, out_stride);
}

namespace {

// A group's 32 pairs of each of 16 tokens ([token][pair]) as the panel lays them
// out ([pair][token]), sixteen by sixteen in registers: one word at a time, the
// panel's own loop was 1.3 % of the prompt block's CPU time on 8 threads, and
// is 0.2 % so.
__attribute__((target("avx512f"))) void pairs_by_token_avx512(const std::uint32_t (*words)[kGroupSize / 2],
                                                              std::uint32_t* to) {
  static_assert(kInt16PanelTokens == 16, "a token a lane");
  for (std::size_t p = 0; p < kGroupSize / 2; p += 16) {
    __m512 v[16];
    for (std::size_t j = 0; j < 16; ++j) v[j] = _mm512_load_ps(reinterpret_cast<const float*>(words[j] + p));
    platform::transpose16(v);
    for (std::size_t i = 0; i < 16; ++i) _mm512_store_ps(reinterpret_cast<float*>(to + (p + i) * 16), v[i]);
  }
}

}  // namespace

template <class T>
bool int16_panel_activations(const T* x, std::size_t tokens, std::size_t k, Int16PanelActivations& a) {
  if (!platform::simd_path()) throw std::logic_error("the integer panels need AVX2");
  a.tokens = tokens;
  a.k = k;
  a.blocks = (tokens + kInt16PanelTokens - 1) / kInt16PanelTokens;
  const std::size_t groups = k / kGroupSize;
  // Tokens past the block are written as zeros beside the others: cleared whole,
  // the buffers took the calling thread a few percent of a prompt block while the
  // pool's threads waited.
  // A line between blocks: a tile reads four blocks at once, which whole lay a
  // multiple of 4 KB apart and so met in the same sets of the first cache (the
  // product took 1.01-1.03 times as long on 1, 2 or 8 threads).
  a.block_words = k / 2 * kInt16PanelTokens + 64 / sizeof(std::uint32_t);
  std::uint32_t* pairs = grown(a.pairs, a.blocks * a.block_words);
  float* steps = grown(a.steps, a.blocks * groups * kInt16PanelTokens);
  float* sums = grown(a.sums, a.blocks * groups * kInt16PanelTokens);
  std::atomic<bool> finite{true};
  // A run of groups a piece, every token of it: a token's lane of a group lies
  // in the same cache lines as the other tokens' of its block, which one thread
  // then writes alone, row after row.
  platform::CpuPool::shared().run_ranges(groups, 1, [&](std::size_t begin, std::size_t end) {
    alignas(64) std::uint32_t words[kInt16PanelTokens][kGroupSize / 2];
    for (std::size_t block = 0; block < a.blocks; ++block) {
      const std::size_t first = block * kInt16PanelTokens, count = std::min(kInt16PanelTokens, tokens - first);
      for (std::size_t g = begin; g < end; ++g) {
        const std::size_t at = (block * groups + g) * kInt16PanelTokens, eights = count / 8 * 8;
        if (count == kInt16PanelTokens && platform::avx512_path()) {
          token_group_sums_avx512(x + first * k + g * kGroupSize, k, sums + at);
        } else {
          for (std::size_t j = 0; j < eights; j += 8) {
            token_group_sums(x + (first + j) * k + g * kGroupSize, k, sums + at + j);
          }
        }
        for (std::size_t j = 0; j < count; ++j) {
          if (!whole_steps(x + (first + j) * k + g * kGroupSize, words[j], steps + at + j,
                           j < eights ? nullptr : sums + at + j)) {
            finite.store(false, std::memory_order_relaxed);
            return;
          }
        }
        for (std::size_t j = count; j < kInt16PanelTokens; ++j) {
          std::fill(std::begin(words[j]), std::end(words[j]), 0u);
          steps[at + j] = 0.0f;
          sums[at + j] = 0.0f;
        }
        std::uint32_t* to = pairs + block * a.block_words + g * kGroupSize / 2 * kInt16PanelTokens;
        if (platform::avx512_path()) {
          pairs_by_token_avx512(words, to);
          continue;
        }
        for (std::size_t p = 0; p < kGroupSize / 2; ++p) {
          for (std::size_t j = 0; j < kInt16PanelTokens; ++j) to[p * kInt16PanelTokens + j] = words[j][p];
        }
      }
    }
  });
  return finite.load();
}

namespace {

// The tile's scales and biases as floats, [6][kTileGroups] each for its first
// `here` groups, the biases kTileBiases after the scales: zeros past its rows.
template <class T>
void keep_factors(const T* scales, const T* biases, std::size_t groups, std::size_t first, std::size_t rows,
                  std::size_t g0, std::size_t here, float* factors) {
  float *s = factors, *b = factors + kTileBiases;
  for (std::size_t r = 0; r < kPanelRows; ++r) {
    for (std::size_t g = 0; g < here; ++g) {
      const std::size_t at = (first + r) * groups + g0 + g;
      s[r * kTileGroups + g] = r < rows ? widen_bits(scales[at]) : 0.0f;
      b[r * kTileGroups + g] = r < rows ? widen_bits(biases[at]) : 0.0f;
    }
  }
}

__attribute__((target("avx2"))) inline __m128i widened4(const bf16* p) {
  const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_slli_epi32(_mm_cvtepu16_epi32(bits), 16);
}

// The same, four groups of a row at once for bfloat16, whose widening is a
// shift: a group at a time, the widening was 1-2 % of a prompt block's product.
__attribute__((target("avx2"))) void keep_factors(const bf16* scales, const bf16* biases, std::size_t groups,
                                                  std::size_t first, std::size_t rows, std::size_t g0,
                                                  std::size_t here, float* factors) {
  static_assert(kTileGroups == 4);
  if (here != kTileGroups) {
    keep_factors<bf16>(scales, biases, groups, first, rows, g0, here, factors);
    return;
  }
  float *s = factors, *b = factors + kTileBiases;
  for (std::size_t r = 0; r < kPanelRows; ++r) {
    const std::size_t at = (first + r) * groups + g0;
    const bool in = r < rows;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + kTileGroups * r),
                     in ? widened4(scales + at) : _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + kTileGroups * r),
                     in ? widened4(biases + at) : _mm_setzero_si128());
  }
}

// As the float panels: a few groups at a time, a tile of six rows at a time, the
// tile's 16-bit codes in the first cache and the panel's inputs in the second;
// the rows up to next_end come next.
template <class T>
void int16_panel_rows(const Int16PanelActivations& x, const std::uint8_t* codes, const T* scales, const T* biases,
                      std::size_t begin, std::size_t end, std::size_t next_end, T* out, std::size_t out_stride) {
  const std::size_t k = x.k, groups = k / kGroupSize, stride = x.blocks * kInt16PanelTokens;
  const std::size_t n = end - begin, row_tiles = (n + kPanelRows - 1) / kPanelRows;
  const std::size_t depth_most = std::min(k, kPanelDepth);
  const std::size_t x_block = x.block_words, sum_block = groups * kInt16PanelTokens;
  const std::uint32_t* pairs = x.pairs.data();
  const float *steps = x.steps.data(), *sums = x.sums.data();
  const bool wide = int16_wide(), vnni = wide && platform::vnni_path();
  thread_local platform::LineVector<std::int16_t> w_kept;
  thread_local platform::LineVector<float> c_kept;
  std::int16_t* w = grown(w_kept, kPanelRows * depth_most);
  float* c = grown(c_kept, row_tiles * kPanelRows * stride);
  alignas(64) float factors[2 * kTileBiases];
  for (std::size_t k0 = 0; k0 < k; k0 += depth_most) {
    const std::size_t depth = std::min(depth_most, k - k0), g0 = k0 / kGroupSize, here = depth / kGroupSize;
    for (std::size_t t = 0; t < row_tiles; ++t) {
      const std::size_t first = begin + t * kPanelRows, rows = std::min(kPanelRows, end - first);
      if (wide) {
        widen_codes_avx512(codes + first * k + k0, k, rows, depth, w);
      } else {
        widen_codes_avx2(codes + first * k + k0, k, rows, depth, w);
      }
      // Rows past the range multiply zeros and are never stored.
      std::fill(w + rows * depth, w + kPanelRows * depth, std::int16_t{0});
      const NextTile next = next_tile(codes, scales, biases, k, begin, end, first, k0, depth, next_end);
      keep_factors(scales, biases, groups, first, rows, g0, here, factors);
      if (wide) {
        for (std::size_t block = 0; block < x.blocks; block += kInt16TileVectors) {
          const std::size_t panel = block * groups * kInt16PanelTokens + g0 * kInt16PanelTokens;
          const Int16Tile tile = int16_tile_for(std::min(kInt16TileVectors, x.blocks - block), vnni);
          tile(w, depth, pairs + block * x_block + k0 / 2 * kInt16PanelTokens, x_block, steps + panel,
               sums + panel, sum_block, factors, here,
               c + t * kPanelRows * stride + block * kInt16PanelTokens, stride, k0 == 0,
               block == 0 ? next : kNoTile);
        }
        continue;
      }
      for (std::size_t block = 0; block < x.blocks; ++block) {
        const std::size_t panel = block * groups * kInt16PanelTokens + g0 * kInt16PanelTokens;
        int16_tile_avx2(w, depth, pairs + block * x_block + k0 / 2 * kInt16PanelTokens, steps + panel,
                        sums + panel, factors, here,
                        c + t * kPanelRows * stride + block * kInt16PanelTokens, stride, k0 == 0,
                        block == 0 ? next : kNoTile);
      }
    }
  }
  store_rows(c, stride, n, x.tokens, out, out_stride);
}

}  // namespace

// A few hundred rows at a time: over a whole range, its sums [rows][tokens]
// outgrew the second cache where one thread took the 3072 rows of a layer's
// products, and every four groups of inputs took them from the third cache and
// back (1.08 times as long on one thread; the same on two or eight, whose pieces
// are shorter).
template <class T>
void int16_panel_product_rows(const Int16PanelActivations& x, const std::uint8_t* codes, const T* scales,
                              const T* biases, std::size_t begin, std::size_t end, T* out, std::size_t out_stride) {
  for (std::size_t r0 = begin; r0 < end; r0 += kInt16RowChunk) {
    const std::size_t r1 = std::min(end, r0 + kInt16RowChunk);
    int16_panel_rows(x, codes, scales, biases, r0, r1, std::min(end, r1 + kInt16RowChunk), out + (r0 - begin),
                     out_stride);
  }
}

#define QUORIN_PANEL_TYPES(T)                                                                                     \
  template void panel_activations<T>(const T*, std::size_t, std::size_t, PanelActivations&);                     \
  template void panel_product_rows<T>(const PanelActivations&, const std::uint8_t*, const T*, const T*,         \
                                      std::size_t, std::size_t, T*, std::size_t);               \
  template bool int16_panel_activations<T>(const T*, std::size_t, std::size_t, Int16PanelActivations&);         \
  template void int16_panel_product_rows<T>(const Int16PanelActivations&, const std::uint8_t*, const T*,       \
                                            const T*, std::size_t, std::size_t, T*, std::size_t);
QUORIN_PANEL_TYPES(bf16)
QUORIN_PANEL_TYPES(f16)
QUORIN_PANEL_TYPES(float)
#undef QUORIN_PANEL_TYPES

}  // namespace quorin::asr
