#include "asr/kernels/tile_product.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "platform/prefetch.h"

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

// Token tiles one pass of a row block covers: its sums stay in the first cache.
constexpr std::size_t kPassTiles = 8;
// Groups ahead of the one being multiplied whose codes are asked for.
constexpr std::size_t kPrefetchGroups = 4;

// Rows [block, block + n) (n <= 32) against token tiles [first, first + count):
// out = sum over groups of scale x (codes . activations) + bias x (the group's
// sum of activations). Per group the 32 rows' codes are widened into four tiles
// that stay loaded while every token tile of the pass goes past them.
__attribute__((target("avx512f,avx512bw,avx2,fma,f16c,amx-tile,amx-bf16"))) void block_pass(
    const TileActivations& x, const std::uint8_t* codes, const bf16* scales, const bf16* biases, std::size_t block,
    std::size_t n, std::size_t first, std::size_t count, bf16* out, std::size_t out_stride) {
  const std::size_t k = x.k, groups = k / kGroupSize, padded = x.tiles * kTileTokens;
  // [chunk of 32 inputs][32 rows][32]: each tile load is 1 KiB in a run.
  alignas(64) std::uint16_t w[2][kTileRows][32];
  alignas(64) float sums[2][16][16];
  alignas(64) float acc[kTileRows][kPassTiles][16];
  std::memset(acc, 0, sizeof acc);
  if (n < kTileRows) std::memset(w, 0, sizeof w);
  for (std::size_t g = 0; g < groups; ++g) {
    if (g + kPrefetchGroups < groups) {
      for (std::size_t r = 0; r < n; ++r) {
        platform::prefetch_near(codes + (block + r) * k + (g + kPrefetchGroups) * kGroupSize);
      }
    }
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint8_t* q = codes + (block + r) * k + g * kGroupSize;
      for (std::size_t i = 0; i < kGroupSize; i += 16) widen_codes(q + i, &w[i / 32][r][i % 32]);
    }
    _tile_loadd(4, &w[0][0][0], 64);
    _tile_loadd(5, &w[0][16][0], 64);
    _tile_loadd(6, &w[1][0][0], 64);
    _tile_loadd(7, &w[1][16][0], 64);
    alignas(64) float s[kTileRows], b[kTileRows];
    for (std::size_t r = 0; r < kTileRows; ++r) {
      s[r] = r < n ? widen_bits(scales[(block + r) * groups + g]) : 0.0f;
      b[r] = r < n ? widen_bits(biases[(block + r) * groups + g]) : 0.0f;
    }
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint32_t* pairs = x.pairs.data() + (2 * g * x.tiles + first + t) * 16 * kTileTokens;
      _tile_zero(0);
      _tile_zero(1);
      _tile_loadd(2, pairs, 64);
      _tile_loadd(3, pairs + x.tiles * 16 * kTileTokens, 64);
      _tile_dpbf16ps(0, 4, 2);
      _tile_dpbf16ps(1, 5, 2);
      _tile_dpbf16ps(0, 6, 3);
      _tile_dpbf16ps(1, 7, 3);
      _tile_stored(0, sums[0], 64);
      _tile_stored(1, sums[1], 64);
      const __m512 group_sum = _mm512_loadu_ps(x.sums.data() + g * padded + (first + t) * kTileTokens);
      for (std::size_t r = 0; r < kTileRows; ++r) {
        const __m512 a = _mm512_fmadd_ps(_mm512_set1_ps(s[r]), _mm512_load_ps(sums[r / 16][r % 16]),
                                         _mm512_load_ps(acc[r][t]));
        _mm512_store_ps(acc[r][t], _mm512_fmadd_ps(_mm512_set1_ps(b[r]), group_sum, a));
      }
    }
  }
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t token = (first + t) * kTileTokens;
    for (std::size_t half = 0; half * 16 < n; ++half) {
      __m512 v[16];
      for (std::size_t i = 0; i < 16; ++i) v[i] = _mm512_load_ps(acc[half * 16 + i][t]);
      transpose16(v);
      const std::size_t width = std::min<std::size_t>(16, n - half * 16);
      for (std::size_t j = 0; j < kTileTokens && token + j < x.tokens; ++j) {
        bf16* to = out + (token + j) * out_stride + half * 16;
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

__attribute__((target("avx512f,avx512bw,avx2,fma,f16c,amx-tile,amx-bf16"))) void rows_on_tiles(
    const TileActivations& x, const std::uint8_t* codes, const bf16* scales, const bf16* biases, std::size_t begin,
    std::size_t end, bf16* out, std::size_t out_stride) {
  TileConfig config;
  for (int t = 0; t < 8; ++t) {
    config.bytes_per_row[t] = 64;
    config.rows[t] = 16;
  }
  _tile_loadconfig(&config);
  for (std::size_t block = begin; block < end; block += kTileRows) {
    const std::size_t n = std::min(kTileRows, end - block);
    for (std::size_t first = 0; first < x.tiles; first += kPassTiles) {
      block_pass(x, codes, scales, biases, block, n, first, std::min(kPassTiles, x.tiles - first), out + (block - begin),
                 out_stride);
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

void tile_activations(const bf16* x, std::size_t tokens, std::size_t k, TileActivations& a) {
  a.tokens = tokens;
  a.k = k;
  a.tiles = (tokens + kTileTokens - 1) / kTileTokens;
  const std::size_t half_k = k / 2, groups = k / kGroupSize, padded = a.tiles * kTileTokens;
  a.pairs.assign(a.tiles * half_k * kTileTokens, 0);
  a.sums.assign(groups * padded, 0.0f);
  // A tile of tokens a piece: the tokens of one tile share cache lines.
  platform::CpuPool::shared().run_ranges(a.tiles, 1, [&](std::size_t begin, std::size_t end) {
    thread_local std::vector<float> row, sums;
    row.resize(k);
    sums.resize(groups);
    for (std::size_t t = begin * kTileTokens; t < std::min(end * kTileTokens, tokens); ++t) {
      std::uint32_t* tile = a.pairs.data() + (t / kTileTokens) * 16 * kTileTokens + t % kTileTokens;
      for (std::size_t p = 0; p < half_k; ++p) {
        tile[((p / 16) * a.tiles * 16 + p % 16) * kTileTokens] =
            static_cast<std::uint32_t>(x[t * k + 2 * p].bits_) | static_cast<std::uint32_t>(x[t * k + 2 * p + 1].bits_) << 16;
      }
      for (std::size_t i = 0; i < k; ++i) row[i] = widen(x[t * k + i]);
      group_sums(row.data(), k, sums.data());
      for (std::size_t g = 0; g < groups; ++g) a.sums[g * padded + t] = sums[g];
    }
  });
}

void tile_product_rows(const TileActivations& x, const std::uint8_t* codes, const bf16* scales, const bf16* biases,
                       std::size_t begin, std::size_t end, bf16* out, std::size_t out_stride) {
  rows_on_tiles(x, codes, scales, biases, begin, end, out, out_stride);
}

}  // namespace quorin::asr
