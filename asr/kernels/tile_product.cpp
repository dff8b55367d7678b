#include "asr/kernels/tile_product.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/mlx_cpu.h"

namespace quorin::asr {
namespace {

constexpr std::size_t kTileTokens = 16;
constexpr long kRequestComponentPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
constexpr long kTileDataComponent = 18;               // XFEATURE_XTILEDATA

// Palette 1, every tile used as 16 rows of 64 bytes.
struct alignas(64) TileConfig {
  std::uint8_t palette = 1;
  std::uint8_t start_row = 0;
  std::uint8_t reserved[14] = {};
  std::uint16_t bytes_per_row[16] = {};
  std::uint8_t rows[16] = {};
};

bool cpu_has_tiles() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool tiles = (d & (1u << 24)) != 0, bf16_tiles = (d & (1u << 22)) != 0;
  const bool osxsave = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 27)) != 0;
  if (!tiles || !bf16_tiles || !osxsave || !__builtin_cpu_supports("avx512bw")) return false;
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // The system saves the tile configuration and data (XCR0 bits 17 and 18).
  return (lo & (3u << 17)) == (3u << 17);
}

// GCC 12 takes the widening intrinsics' undefined start vector for an uninitialized read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 16 codes widened to bfloat16: the float's high half, exact for integers to 255.
__attribute__((target("avx512f,avx512bw"))) inline void widen_codes(const std::uint8_t* q, std::uint16_t* to) {
  const __m512 f = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_castps_si512(f), 16)));
}

// Rows i and i + d of a 16 x 16 block exchange their halves of width d: after
// d = 8, 4, 2, 1 the rows hold the columns.
__attribute__((target("avx512f"))) void transpose16(__m512* r) {
  for (int d = 8; d >= 1; d /= 2) {
    alignas(64) int low[16], high[16];
    for (int c = 0; c < 16; ++c) {
      low[c] = (c & d) ? 16 + c - d : c;
      high[c] = (c & d) ? 16 + c : c + d;
    }
    const __m512i lo = _mm512_load_si512(low), hi = _mm512_load_si512(high);
    for (int i = 0; i < 16; ++i) {
      if (i & d) continue;
      const __m512 a = r[i], b = r[i + d];
      r[i] = _mm512_permutex2var_ps(a, lo, b);
      r[i + d] = _mm512_permutex2var_ps(a, hi, b);
    }
  }
}

// One block of 32 rows against token tiles `tile` and, when Two, `tile + 1`:
// acc[row][tile][token] = sum over groups of scale x (codes . activations) +
// bias x (the group's sum of activations). The block's codes are laid out one
// tile after the other, [k / 32][32 rows][32], so every tile load is 1 KiB in a run.
template <bool Two>
__attribute__((target("avx512f,avx512bw,avx2,fma,f16c,amx-tile,amx-bf16"))) void block_groups(
    const TileActivations& x, const std::uint16_t* w, const float* scales, const float* biases, std::size_t tile,
    float (*acc)[2][16]) {
  const std::size_t k = x.k, groups = k / kGroupSize, half_k = k / 2, padded = x.tiles * kTileTokens;
  const std::uint32_t* b0 = x.pairs.data() + tile * half_k * kTileTokens;
  const std::uint32_t* b1 = b0 + half_k * kTileTokens;
  alignas(64) float sums[4][16][16];
  for (int r = 0; r < 32; ++r) {
    for (int t = 0; t < 2; ++t) _mm512_store_ps(acc[r][t], _mm512_setzero_ps());
  }
  for (std::size_t g = 0; g < groups; ++g) {
    _tile_zero(0);
    _tile_zero(2);
    if constexpr (Two) {
      _tile_zero(1);
      _tile_zero(3);
    }
    for (std::size_t c = 2 * g; c < 2 * g + 2; ++c) {
      _tile_loadd(4, w + c * 1024, 64);
      _tile_loadd(5, w + c * 1024 + 512, 64);
      _tile_loadd(6, b0 + c * 16 * kTileTokens, 64);
      _tile_dpbf16ps(0, 4, 6);
      _tile_dpbf16ps(2, 5, 6);
      if constexpr (Two) {
        _tile_loadd(7, b1 + c * 16 * kTileTokens, 64);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(3, 5, 7);
      }
    }
    _tile_stored(0, sums[0], 64);
    _tile_stored(2, sums[2], 64);
    if constexpr (Two) {
      _tile_stored(1, sums[1], 64);
      _tile_stored(3, sums[3], 64);
    }
    const float* group_sums = x.sums.data() + g * padded + tile * kTileTokens;
    const __m512 sum0 = _mm512_loadu_ps(group_sums);
    const __m512 sum1 = Two ? _mm512_loadu_ps(group_sums + kTileTokens) : _mm512_setzero_ps();
    for (int r = 0; r < 32; ++r) {
      const std::size_t at = static_cast<std::size_t>(r) * groups + g;
      const __m512 s = _mm512_set1_ps(scales[at]), b = _mm512_set1_ps(biases[at]);
      const int h = (r / 16) * 2, i = r % 16;
      __m512 a = _mm512_fmadd_ps(s, _mm512_load_ps(sums[h][i]), _mm512_load_ps(acc[r][0]));
      _mm512_store_ps(acc[r][0], _mm512_fmadd_ps(b, sum0, a));
      if constexpr (Two) {
        a = _mm512_fmadd_ps(s, _mm512_load_ps(sums[h + 1][i]), _mm512_load_ps(acc[r][1]));
        _mm512_store_ps(acc[r][1], _mm512_fmadd_ps(b, sum1, a));
      }
    }
  }
}

__attribute__((target("avx512f,avx512bw,avx2,fma,f16c,amx-tile,amx-bf16"))) void rows_on_tiles(
    const TileActivations& x, const std::uint8_t* codes, const bf16* scales, const bf16* biases, std::size_t rows,
    std::size_t begin, std::size_t end, bf16* out) {
  const std::size_t k = x.k, groups = k / kGroupSize;
  thread_local std::vector<std::uint16_t> w;
  thread_local std::vector<float> row_scales, row_biases;
  w.resize(kTileRows * k);
  row_scales.resize(kTileRows * groups);
  row_biases.resize(kTileRows * groups);
  TileConfig config;
  for (int t = 0; t < 8; ++t) {
    config.bytes_per_row[t] = 64;
    config.rows[t] = 16;
  }
  _tile_loadconfig(&config);
  alignas(64) float acc[32][2][16];
  for (std::size_t block = begin; block < end; block += kTileRows) {
    const std::size_t n = std::min(kTileRows, end - block);
    // The block's rows as bfloat16 codes, rows past the projection zero.
    for (std::size_t r = 0; r < kTileRows; ++r) {
      if (r >= n) {
        for (std::size_t c = 0; c < k / 32; ++c) std::fill_n(w.data() + (c * kTileRows + r) * 32, 32, 0);
        std::fill_n(row_scales.data() + r * groups, groups, 0.0f);
        std::fill_n(row_biases.data() + r * groups, groups, 0.0f);
        continue;
      }
      const std::uint8_t* q = codes + (block + r) * k;
      for (std::size_t i = 0; i < k; i += 16) widen_codes(q + i, w.data() + (i / 32 * kTileRows + r) * 32 + i % 32);
      for (std::size_t g = 0; g < groups; ++g) {
        row_scales[r * groups + g] = widen_bits(scales[(block + r) * groups + g]);
        row_biases[r * groups + g] = widen_bits(biases[(block + r) * groups + g]);
      }
    }
    // The next block's codes come in from memory while this one is multiplied.
    const char* next = reinterpret_cast<const char*>(codes + std::min(block + kTileRows, end) * k);
    const std::size_t next_bytes = (std::min(block + 2 * kTileRows, end) - std::min(block + kTileRows, end)) * k;
    const std::size_t passes = (x.tiles + 1) / 2;
    const std::size_t share = (next_bytes / 64 + passes - 1) / passes * 64;
    for (std::size_t tile = 0; tile < x.tiles; tile += 2) {
      const bool two = tile + 1 < x.tiles;
      for (std::size_t at = tile / 2 * share; at < std::min(next_bytes, (tile / 2 + 1) * share); at += 64) {
        _mm_prefetch(next + at, _MM_HINT_T1);
      }
      if (two) {
        block_groups<true>(x, w.data(), row_scales.data(), row_biases.data(), tile, acc);
      } else {
        block_groups<false>(x, w.data(), row_scales.data(), row_biases.data(), tile, acc);
      }
      for (std::size_t t = 0; t < (two ? 2u : 1u); ++t) {
        const std::size_t first = (tile + t) * kTileTokens;
        for (std::size_t half = 0; half < 2; ++half) {
          if (half * 16 >= n) break;
          __m512 v[16];
          for (std::size_t i = 0; i < 16; ++i) v[i] = _mm512_load_ps(acc[half * 16 + i][t]);
          transpose16(v);
          const std::size_t width = std::min<std::size_t>(16, n - half * 16);
          for (std::size_t j = 0; j < kTileTokens && first + j < x.tokens; ++j) {
            bf16* to = out + (first + j) * rows + block + half * 16;
            if (width == 16) {
              platform::store8(to, _mm512_castps512_ps256(v[j]));
              platform::store8(to + 8, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v[j]), 1)));
            } else {
              alignas(64) float lane[16];
              _mm512_store_ps(lane, v[j]);
              for (std::size_t i = 0; i < width; ++i) to[i] = bf16(lane[i]);
            }
          }
        }
      }
    }
  }
  _tile_release();
}

#pragma GCC diagnostic pop

}  // namespace

bool tile_product_available() {
  static const bool ok = cpu_has_tiles() && syscall(SYS_arch_prctl, kRequestComponentPermission, kTileDataComponent) == 0;
  return ok;
}

TileActivations tile_activations(const bf16* x, std::size_t tokens, std::size_t k) {
  TileActivations a;
  a.tokens = tokens;
  a.k = k;
  a.tiles = (tokens + kTileTokens - 1) / kTileTokens;
  const std::size_t half_k = k / 2, groups = k / kGroupSize, padded = a.tiles * kTileTokens;
  a.pairs.assign(a.tiles * half_k * kTileTokens, 0);
  a.sums.assign(groups * padded, 0.0f);
  std::vector<float> row(k), sums(groups);
  for (std::size_t t = 0; t < tokens; ++t) {
    std::uint32_t* tile = a.pairs.data() + (t / kTileTokens) * half_k * kTileTokens + t % kTileTokens;
    for (std::size_t p = 0; p < half_k; ++p) {
      tile[p * kTileTokens] = static_cast<std::uint32_t>(x[t * k + 2 * p].bits_) |
                              static_cast<std::uint32_t>(x[t * k + 2 * p + 1].bits_) << 16;
    }
    for (std::size_t i = 0; i < k; ++i) row[i] = widen(x[t * k + i]);
    group_sums(row.data(), k, sums.data());
    for (std::size_t g = 0; g < groups; ++g) a.sums[g * padded + t] = sums[g];
  }
  return a;
}

void tile_product_rows(const TileActivations& x, const std::uint8_t* codes, const bf16* scales, const bf16* biases,
                       std::size_t rows, std::size_t begin, std::size_t end, bf16* out) {
  rows_on_tiles(x, codes, scales, biases, rows, begin, end, out);
}

}  // namespace quorin::asr
