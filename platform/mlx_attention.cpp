#include "platform/mlx_attention.h"

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "platform/simd_math.h"

namespace quorin::platform {
namespace {

namespace mx = mlx::core;

// One operand as the kernel reads it: element (b, h, r, c) at base + b*s[0] + h*s[1] + r*s[2] + c*s[3],
// with a stride of 0 on a broadcast axis.
struct Operand {
  const void* base = nullptr;
  std::int64_t s[4] = {0, 0, 0, 0};
};

struct AttentionJob {
  Operand q, k, v, mask;
  bool masked = false;
  mx::Dtype mask_type = mx::bool_;  // boolean (true attends) or added to the scores
  bool causal = false;
  mx::Dtype type = mx::float32;
  int batch = 0, heads = 0, kv_heads = 0, rows = 0, keys = 0, depth = 0, value_depth = 0;
  float scale = 1.0f;
  void* out = nullptr;  // [batch, heads, rows, value_depth], contiguous
  bool rows_major = false;  // out is [batch, rows, heads, value_depth] instead
};

// Where head h's query row r of batch b goes.
template <typename T>
T* out_row(const AttentionJob& j, int b, int h, int r) {
  const std::int64_t at = j.rows_major ? (static_cast<std::int64_t>(b) * j.rows + r) * j.heads + h
                                       : (static_cast<std::int64_t>(b) * j.heads + h) * j.rows + r;
  return static_cast<T*>(j.out) + at * j.value_depth;
}

// The three element types widened to float; eight at a time in platform/mlx_cpu.h.
template <typename T>
float wide(const T* p, std::int64_t i) {
  return static_cast<float>(p[i]);
}

template <typename T>
__attribute__((target("avx2,fma,f16c"))) float dot_simd(const float* q, const T* k, int n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), load8(k + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), load8(k + i + 8), a1);
  }
  float s = horizontal_sum(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) s += q[i] * wide(k, i);
  return s;
}

template <typename T>
__attribute__((target("avx2,fma,f16c"))) void add_scaled_simd(float* acc, float p, const T* v, int n) {
  const __m256 pv = _mm256_set1_ps(p);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(pv, load8(v + i), _mm256_loadu_ps(acc + i)));
  for (; i < n; ++i) acc[i] += p * wide(v, i);
}

// Also for rows whose elements are not side by side (a transposed operand read in place).
template <typename T>
float dot_portable(const float* q, const T* k, int n, std::int64_t step) {
  float s = 0;
  for (int i = 0; i < n; ++i) s += q[i] * wide(k, i * step);
  return s;
}

template <typename T>
void add_scaled_portable(float* acc, float p, const T* v, int n, std::int64_t step) {
  for (int i = 0; i < n; ++i) acc[i] += p * wide(v, i * step);
}

// One query row of one head against every key: scores in float32, a softmax with its
// maximum taken out, and the weighted values summed in float32.
template <typename T>
void attend_row(const AttentionJob& j, int b, int h, int r, bool simd, std::vector<float>& scores,
                std::vector<float>& query, std::vector<float>& acc) {
  const int kvh = h / (j.heads / j.kv_heads);
  const T* q = static_cast<const T*>(j.q.base) + b * j.q.s[0] + h * j.q.s[1] + r * j.q.s[2];
  const T* k = static_cast<const T*>(j.k.base) + b * j.k.s[0] + kvh * j.k.s[1];
  const T* v = static_cast<const T*>(j.v.base) + b * j.v.s[0] + kvh * j.v.s[1];
  const std::int64_t mask_at = b * j.mask.s[0] + h * j.mask.s[1] + r * j.mask.s[2];
  // The mask's term for key c: none for a hidden key, else what it adds to the score.
  auto mask_term = [&](int c) -> std::optional<float> {
    if (!j.masked) return 0.0f;
    const std::int64_t at = mask_at + c * j.mask.s[3];
    float add = 0;
    switch (j.mask_type) {
      case mx::bool_: return static_cast<const bool*>(j.mask.base)[at] ? std::optional<float>(0.0f) : std::nullopt;
      case mx::float32: add = static_cast<const float*>(j.mask.base)[at]; break;
      case mx::bfloat16: add = static_cast<float>(static_cast<const mx::bfloat16_t*>(j.mask.base)[at]); break;
      default: add = static_cast<float>(static_cast<const mx::float16_t*>(j.mask.base)[at]); break;
    }
    if (add == -std::numeric_limits<float>::infinity()) return std::nullopt;
    return add;
  };
  for (int c = 0; c < j.depth; ++c) query[c] = wide(q, c * j.q.s[3]) * j.scale;
  const bool simd_keys = simd && j.k.s[3] == 1;
  const bool simd_values = simd && j.v.s[3] == 1;
  // Causal: a query row sees the keys up to its own place at the end of the key rows.
  const int last = j.causal ? std::min(j.keys, j.keys - j.rows + r + 1) : j.keys;
  const float none = -std::numeric_limits<float>::infinity();
  float top = none;
  for (int c = 0; c < j.keys; ++c) {
    float s = none;
    const std::optional<float> term = c < last ? mask_term(c) : std::nullopt;
    if (term) {
      const T* kr = k + c * j.k.s[2];
      s = *term + (simd_keys ? dot_simd(query.data(), kr, j.depth) : dot_portable(query.data(), kr, j.depth, j.k.s[3]));
    }
    scores[c] = s;
    top = std::max(top, s);
  }
  std::fill(acc.begin(), acc.begin() + j.value_depth, 0.0f);
  float total = 0;
  if (top != none) {
    for (int c = 0; c < j.keys; ++c) {
      if (scores[c] == none) continue;
      const float p = std::exp(scores[c] - top);
      total += p;
      const T* vr = v + c * j.v.s[2];
      if (simd_values) {
        add_scaled_simd(acc.data(), p, vr, j.value_depth);
      } else {
        add_scaled_portable(acc.data(), p, vr, j.value_depth, j.v.s[3]);
      }
    }
  }
  // A row that sees no key at all gives zeros rather than the NaN of an empty softmax.
  const float inverse = total > 0 ? 1.0f / total : 0.0f;
  T* out = out_row<T>(j, b, h, r);
  for (int c = 0; c < j.value_depth; ++c) out[c] = static_cast<T>(acc[c] * inverse);
}

// Tiles of the blocked form: a register tile is six query rows by sixteen keys
// (or sixteen value columns), twelve sums in registers; a task takes a block of
// query rows of every query head that reads one key head, so the keys and values
// it widens once serve them all.
constexpr int kTileRows = 6;
constexpr int kTileWidth = 16;
constexpr int kBlockRows = 12;
// The encoder's 104 rows of a window in three blocks.
constexpr int kWideBlockRows = 48;
// Keys a task widens, and the most floats of widened keys and values at once.
constexpr int kWidenKeys = 64;
constexpr std::size_t kWidenedFloats = std::size_t{4} << 20;

int round_up(int n, int m) { return (n + m - 1) / m * m; }

// e^y for y <= 0, and 0 below the float range.
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpositive(__m256 y) {
  const __m256 underflow = _mm256_cmp_ps(y, _mm256_set1_ps(-87.0f), _CMP_LT_OQ);
  return _mm256_andnot_ps(underflow, exp_negative(_mm256_max_ps(y, _mm256_set1_ps(-87.0f))));
}

// c[i][0..16) = sum over t < n of a[i * a_row + t] x b[t * b_row + 0..16), for
// the six rows i of a register tile; b's rows are floats side by side.
__attribute__((target("avx2,fma"))) inline void tile_product(const float* a, int a_row, const float* b, int b_row,
                                                            int n, float* c, int c_row) {
  // Unrolled, so that the sums stay in registers.
  __m256 acc[kTileRows][2];
#pragma GCC unroll 6
  for (int i = 0; i < kTileRows; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
  for (int t = 0; t < n; ++t) {
    const __m256 b0 = _mm256_loadu_ps(b + t * b_row);
    const __m256 b1 = _mm256_loadu_ps(b + t * b_row + 8);
#pragma GCC unroll 6
    for (int i = 0; i < kTileRows; ++i) {
      const __m256 av = _mm256_broadcast_ss(a + i * a_row + t);
      acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < kTileRows; ++i) {
    _mm256_storeu_ps(c + i * c_row, acc[i][0]);
    _mm256_storeu_ps(c + i * c_row + 8, acc[i][1]);
  }
}

// The same on sixteen lanes, R rows by NV vectors of b (24 sums in registers
// against the AVX2 tile's twelve). Twelve rows by two vectors read half the b of
// six by four for each multiply-add, and b, a block's keys or values, is read
// from the second cache: six by four ran no faster than the AVX2 tile. Each term
// is added in the same order as there, so the sums are the AVX2 tile's to the bit.
template <int R, int NV>
__attribute__((target("avx512f"))) void tile_product_avx512(const float* a, int a_row, const float* b, int b_row,
                                                            int n, float* c, int c_row) {
  __m512 acc[R][NV];
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_setzero_ps();
  }
  for (int t = 0; t < n; ++t) {
    __m512 bv[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) bv[v] = _mm512_loadu_ps(b + t * b_row + 16 * v);
#pragma GCC unroll 12
    for (int i = 0; i < R; ++i) {
      const __m512 av = _mm512_set1_ps(a[i * a_row + t]);
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(av, bv[v], acc[i][v]);
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < R; ++i) {
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(c + i * c_row + 16 * v, acc[i][v]);
  }
}

// c [rows][width] = a [rows][n] x b [n][width], rows a whole number of six-row
// tiles and width of sixteen-column ones: a strip of b's columns at a time, read
// from the second cache once for every tile of rows, twelve rows at a time, then six.
__attribute__((target("avx512f"))) void tiles_avx512(const float* a, int a_row, int rows, const float* b, int b_row,
                                                     int width, int n, float* c, int c_row) {
  using Tile = void (*)(const float*, int, const float*, int, int, float*, int);
  // By [twelve rows][two vectors].
  static constexpr Tile kTiles[2][2] = {{tile_product_avx512<6, 1>, tile_product_avx512<6, 2>},
                                        {tile_product_avx512<12, 1>, tile_product_avx512<12, 2>}};
  for (int col = 0; col < width;) {
    const bool two = col + 2 * kTileWidth <= width;
    for (int i = 0; i < rows;) {
      const bool twelve = i + 2 * kTileRows <= rows;
      kTiles[twelve][two](a + static_cast<std::ptrdiff_t>(i) * a_row, a_row, b + col, b_row, n,
                          c + static_cast<std::ptrdiff_t>(i) * c_row + col, c_row);
      i += twelve ? 2 * kTileRows : kTileRows;
    }
    col += two ? 2 * kTileWidth : kTileWidth;
  }
}

// The same on the AVX2 tile.
__attribute__((target("avx2,fma"))) void tiles_avx2(const float* a, int a_row, int rows, const float* b, int b_row,
                                                    int width, int n, float* c, int c_row) {
  for (int i = 0; i < rows; i += kTileRows) {
    for (int col = 0; col < width; col += kTileWidth) {
      tile_product(a + static_cast<std::ptrdiff_t>(i) * a_row, a_row, b + col, b_row, n,
                   c + static_cast<std::ptrdiff_t>(i) * c_row + col, c_row);
    }
  }
}

// Scratch of one task, kept per thread.
struct BlockScratch {
  std::vector<float> query, scores, out, totals;
};

// At least n floats of v. Grown only: a block sees more keys than the one before
// it, and each time a vector grew back its new part was cleared first.
inline float* grown(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// The keys [c0, c1) of key head `kvh` widened to float and laid out one depth a
// row (keys [depth][key_width], eight keys by eight depths exchanged in
// registers), and their values one key a row (values [keys][value_width]).
template <typename T>
__attribute__((target("avx2,fma,f16c"))) void widen_keys_values(const AttentionJob& j, int b, int kvh, int c0,
                                                                int c1, float* keys, int key_width, float* values,
                                                                int value_width) {
  const int depth = j.depth;
  const T* k = static_cast<const T*>(j.k.base) + b * j.k.s[0] + kvh * j.k.s[1];
  const T* v = static_cast<const T*>(j.v.base) + b * j.v.s[0] + kvh * j.v.s[1];
  int c = c0;
  for (; c + 8 <= c1; c += 8) {
    int d = 0;
    for (; d + 8 <= depth; d += 8) {
      __m256 t[8];
      for (int i = 0; i < 8; ++i) t[i] = load8(k + (c + i) * j.k.s[2] + d);
      transpose8(t);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(keys + static_cast<std::size_t>(d + i) * key_width + c, t[i]);
    }
    for (; d < depth; ++d) {
      for (int i = 0; i < 8; ++i) keys[static_cast<std::size_t>(d) * key_width + c + i] = wide(k + (c + i) * j.k.s[2], d);
    }
  }
  for (; c < c1; ++c) {
    for (int d = 0; d < depth; ++d) keys[static_cast<std::size_t>(d) * key_width + c] = wide(k + c * j.k.s[2], d);
  }
  for (c = c0; c < c1; ++c) {
    const T* vr = v + c * j.v.s[2];
    float* vo = values + static_cast<std::size_t>(c) * value_width;
    int d = 0;
    for (; d + 8 <= j.value_depth; d += 8) _mm256_storeu_ps(vo + d, load8(vr + d));
    for (; d < j.value_depth; ++d) vo[d] = wide(vr, d);
  }
}

// A block of query rows [r0, r1) of every query head over key head `kvh`, as
// products of register tiles: the scores against the keys the block may see
// (from keys, widened by widen_keys_values), a softmax on whole vectors, and the
// weights times the widened values, on the AVX-512 tiles where `lanes16`. Same
// terms as attend_row, summed in another order.
template <typename T>
__attribute__((target("avx2,fma,f16c"))) void attend_block(const AttentionJob& j, int b, int kvh, int r0, int r1,
                                                           const float* keys, int key_width, const float* values,
                                                           bool lanes16, BlockScratch& w) {
  const int group = j.heads / j.kv_heads;
  const int block = r1 - r0;
  const int count = group * block;  // query rows of the block, head by head
  const int padded_rows = round_up(count, kTileRows);
  // Causal: the block's last row sees the most keys.
  const int seen = j.causal ? std::clamp(j.keys - j.rows + r1, 0, j.keys) : j.keys;
  const int width = round_up(std::max(seen, 1), kTileWidth);
  const int value_width = round_up(j.value_depth, kTileWidth);
  const int depth = j.depth;
  // Only what the products read is written: the padding's scores are replaced below.
  // Raw pointers: stores through a float pointer could otherwise alias the vectors' own.
  float* const query = grown(w.query, static_cast<std::size_t>(padded_rows) * depth);
  std::fill(query + static_cast<std::ptrdiff_t>(count) * depth,
            query + static_cast<std::ptrdiff_t>(padded_rows) * depth, 0.0f);
  float* const scores = grown(w.scores, static_cast<std::size_t>(padded_rows) * width);
  float* const outs = grown(w.out, static_cast<std::size_t>(padded_rows) * value_width);
  float* const totals = grown(w.totals, static_cast<std::size_t>(padded_rows));
  const __m256 scale = _mm256_set1_ps(j.scale);

  for (int g = 0; g < group; ++g) {
    const int h = kvh * group + g;
    for (int r = r0; r < r1; ++r) {
      const T* q = static_cast<const T*>(j.q.base) + b * j.q.s[0] + h * j.q.s[1] + r * j.q.s[2];
      float* row = query + static_cast<std::size_t>(g * block + r - r0) * depth;
      int c = 0;
      if (j.q.s[3] == 1) {
        for (; c + 8 <= depth; c += 8) _mm256_storeu_ps(row + c, _mm256_mul_ps(load8(q + c), scale));
      }
      for (; c < depth; ++c) row[c] = wide(q, c * j.q.s[3]) * j.scale;
    }
  }
  const auto tiles = lanes16 ? tiles_avx512 : tiles_avx2;
  tiles(query, depth, padded_rows, keys, key_width, width, depth, scores, width);

  const float none = -std::numeric_limits<float>::infinity();
  for (int row = 0; row < padded_rows; ++row) {
    float* s = scores + static_cast<std::size_t>(row) * width;
    if (row >= count) {
      std::fill(s, s + width, 0.0f);
      totals[row] = 0.0f;
      continue;
    }
    const int h = kvh * group + row / block;
    const int r = r0 + row % block;
    const int last = j.causal ? std::clamp(j.keys - j.rows + r + 1, 0, j.keys) : j.keys;
    const std::int64_t mask_at = b * j.mask.s[0] + h * j.mask.s[1] + r * j.mask.s[2];
    // Without a mask only the keys past the last seen are hidden: a look at every
    // key for a mask there is not took a seventh of the encoder's attention.
    if (!j.masked) std::fill(s + std::min(last, width), s + width, none);
    for (int c = 0; j.masked && c < width; ++c) {
      if (c >= last) {
        s[c] = none;
        continue;
      }
      const std::int64_t at = mask_at + c * j.mask.s[3];
      float add = 0;
      switch (j.mask_type) {
        case mx::bool_: add = static_cast<const bool*>(j.mask.base)[at] ? 0.0f : none; break;
        case mx::float32: add = static_cast<const float*>(j.mask.base)[at]; break;
        case mx::bfloat16: add = static_cast<float>(static_cast<const mx::bfloat16_t*>(j.mask.base)[at]); break;
        default: add = static_cast<float>(static_cast<const mx::float16_t*>(j.mask.base)[at]); break;
      }
      s[c] = add == none ? none : s[c] + add;
    }
    __m256 top8 = _mm256_set1_ps(none);
    for (int c = 0; c < width; c += 8) top8 = _mm256_max_ps(top8, _mm256_loadu_ps(s + c));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top8);
    const float top = *std::max_element(lanes, lanes + 8);
    // A row that sees no key at all gives zeros rather than the NaN of an empty softmax.
    if (top == none) {
      std::fill(s, s + width, 0.0f);
      totals[row] = 0.0f;
      continue;
    }
    const __m256 top_v = _mm256_set1_ps(top);
    __m256 sum = _mm256_setzero_ps();
    for (int c = 0; c < width; c += 8) {
      const __m256 p = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(s + c), top_v));
      _mm256_storeu_ps(s + c, p);
      sum = _mm256_add_ps(sum, p);
    }
    totals[row] = horizontal_sum(sum);
  }

  tiles(scores, width, padded_rows, values, value_width, value_width, seen, outs, value_width);
  for (int row = 0; row < count; ++row) {
    const int h = kvh * group + row / block;
    const int r = r0 + row % block;
    const float inverse = totals[row] > 0 ? 1.0f / totals[row] : 0.0f;
    const float* o = outs + static_cast<std::size_t>(row) * value_width;
    T* out = out_row<T>(j, b, h, r);
    int c = 0;
    const __m256 inv = _mm256_set1_ps(inverse);
    for (; c + 8 <= j.value_depth; c += 8) store8(out + c, _mm256_mul_ps(_mm256_loadu_ps(o + c), inv));
    for (; c < j.value_depth; ++c) out[c] = static_cast<T>(o[c] * inverse);
  }
}

template <typename T>
void attend(const AttentionJob& j) {
  const bool simd = simd_path();
  // Prompt blocks: register tiles over blocks of rows, every head's last blocks
  // (which see the most keys under a causal mask) handed out first, so the pool's
  // last and shortest pieces hold the shortest blocks.
  if (simd && j.rows >= 2 && j.k.s[3] == 1 && j.v.s[3] == 1) {
    // Without a causal mask every block sees every key: blocks of up to
    // kWideBlockRows, even in length.
    const int most = j.causal ? kBlockRows : kWideBlockRows;
    const int blocks = (j.rows + most - 1) / most;
    const int block_rows = j.causal ? kBlockRows : (j.rows + blocks - 1) / blocks;
    const int streams = j.batch * j.kv_heads;
    const bool lanes16 = avx512_path();
    // Each key head's keys and values are widened once for all of its blocks, a
    // few heads at a time so that the copies stay within kWidenedFloats: with every
    // block widening those it sees, the widening took about as long as the products.
    const int key_width = round_up(std::max(j.keys, 1), kTileWidth);
    const int value_width = round_up(j.value_depth, kTileWidth);
    const std::size_t key_floats = static_cast<std::size_t>(j.depth) * key_width;
    const std::size_t value_floats = static_cast<std::size_t>(j.keys) * value_width;
    const int per_pass = static_cast<int>(
        std::clamp<std::size_t>(kWidenedFloats / (key_floats + value_floats), 1, static_cast<std::size_t>(streams)));
    thread_local std::vector<float> keys_kept, values_kept;
    float* const keys = grown(keys_kept, static_cast<std::size_t>(per_pass) * key_floats);
    float* const values = grown(values_kept, static_cast<std::size_t>(per_pass) * value_floats);
    const int chunks = (j.keys + kWidenKeys - 1) / kWidenKeys;
    CpuPool& pool = CpuPool::shared();
    // Block `block` of stream s over the keys and values widened into slot `local`.
    const auto attend_one = [&](int s, int block, int local) {
      thread_local BlockScratch scratch;
      // Even lengths can leave the last block empty on very long inputs.
      if (block * block_rows >= j.rows) return;
      attend_block<T>(j, s / j.kv_heads, s % j.kv_heads, block * block_rows,
                      std::min(j.rows, (block + 1) * block_rows), keys + local * key_floats, key_width,
                      values + local * value_floats, lanes16, scratch);
    };
    // Where the key heads go evenly to the threads and fit at once, a task takes a
    // whole key head: it widens the keys and values and runs every block over them
    // while they are in its own caches. Split in two, each block read the copies
    // that another thread had just written (alternated, the prompt block's
    // attention took 0.97 of its time on 8 threads and 0.93 on 2).
    const int threads = static_cast<int>(pool.threads());
    if (per_pass == streams && streams % threads == 0) {
      pool.run(streams, [&](int s) {
        widen_keys_values<T>(j, s / j.kv_heads, s % j.kv_heads, 0, j.keys, keys + s * key_floats, key_width,
                             values + s * value_floats, value_width);
        for (int block = blocks - 1; block >= 0; --block) attend_one(s, block, s);
      });
      return;
    }
    for (int first = 0; first < streams; first += per_pass) {
      const int here = std::min(per_pass, streams - first);
      pool.run(here * chunks, [&](int t) {
        const int local = t / chunks, s = first + local, c0 = t % chunks * kWidenKeys;
        widen_keys_values<T>(j, s / j.kv_heads, s % j.kv_heads, c0, std::min(j.keys, c0 + kWidenKeys),
                             keys + local * key_floats, key_width, values + local * value_floats, value_width);
      });
      pool.run(here * blocks, [&](int t) {
        const int local = t % here;
        attend_one(first + local, blocks - 1 - t / here, local);
      });
    }
    return;
  }
  const int tasks = j.batch * j.heads * j.rows;
  CpuPool::shared().run(tasks, [&](int t) {
    thread_local std::vector<float> scores, query, acc;
    scores.resize(static_cast<std::size_t>(j.keys));
    query.resize(static_cast<std::size_t>(j.depth));
    acc.resize(static_cast<std::size_t>(j.value_depth));
    const int r = t % j.rows;
    const int h = (t / j.rows) % j.heads;
    const int b = t / (j.rows * j.heads);
    attend_row<T>(j, b, h, r, simd, scores, query, acc);
  });
}

Operand operand(const mx::array& a) {
  Operand o;
  o.base = a.data<void>();
  const int pad = 4 - static_cast<int>(a.ndim());
  for (int d = 0; d < static_cast<int>(a.ndim()); ++d) {
    o.s[d + pad] = a.shape(d) == 1 ? 0 : static_cast<std::int64_t>(a.strides()[static_cast<std::size_t>(d)]);
  }
  return o;
}

// Every operand is read in place through its strides: a cache's slices are not copied.
AttentionJob job_of(const std::vector<mx::array>& in, float scale, bool causal, bool masked, void* out,
                    bool rows_major = false) {
  AttentionJob j;
  j.rows_major = rows_major;
  j.q = operand(in[0]);
  j.k = operand(in[1]);
  j.v = operand(in[2]);
  j.masked = masked;
  if (masked) {
    j.mask = operand(in[3]);
    j.mask_type = in[3].dtype();
  }
  j.causal = causal;
  j.type = in[0].dtype();
  j.batch = in[0].shape(0);
  j.heads = in[0].shape(1);
  j.rows = in[0].shape(2);
  j.depth = in[0].shape(3);
  j.kv_heads = in[1].shape(1);
  j.keys = in[1].shape(2);
  j.value_depth = in[2].shape(3);
  j.scale = scale;
  j.out = out;
  return j;
}

void run_job(const AttentionJob& j) {
  switch (j.type) {
    case mx::float32: return attend<float>(j);
    case mx::bfloat16: return attend<mx::bfloat16_t>(j);
    default: return attend<mx::float16_t>(j);
  }
}

class Attention : public CpuPrimitive {
 public:
  Attention(mx::Stream stream, float scale, bool causal, bool masked, bool rows_major)
      : CpuPrimitive(stream), scale_(scale), causal_(causal), masked_(masked), rows_major_(rows_major) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    std::vector<mx::array> held;
    for (const auto& a : inputs) held.push_back(mx::array::unsafe_weak_copy(a));
    held.push_back(mx::array::unsafe_weak_copy(out));
    const AttentionJob j = job_of(inputs, scale_, causal_, masked_, held.back().data<void>(), rows_major_);
    encoder.dispatch([j, held = std::move(held)]() { run_job(j); });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    return {output_shape(inputs[0], inputs[2], rows_major_)};
  }
  const char* name() const override { return "Attention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const Attention&>(other);
    return scale_ == o.scale_ && causal_ == o.causal_ && masked_ == o.masked_ && rows_major_ == o.rows_major_;
  }

  static mx::Shape output_shape(const mx::array& q, const mx::array& v, bool rows_major) {
    if (rows_major) return {q.shape(0), q.shape(2), q.shape(1) * v.shape(3)};
    mx::Shape shape = q.shape();
    shape.back() = v.shape(3);
    return shape;
  }

 private:
  float scale_;
  bool causal_;
  bool masked_;
  bool rows_major_;
};

}  // namespace

void attention_now(const mx::array& q, const mx::array& k, const mx::array& v, float scale, mx::array& out) {
  run_job(job_of({q, k, v}, scale, false, false, out.data<void>()));
}

namespace {

mx::array make_attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                         const std::optional<mx::array>& mask, bool causal, bool rows_major) {
  const mx::Dtype t = q.dtype();
  const bool types = (t == mx::float32 || t == mx::bfloat16 || t == mx::float16) && k.dtype() == t && v.dtype() == t;
  const bool shapes = q.ndim() == 4 && k.ndim() == 4 && v.ndim() == 4 && k.shape(0) == q.shape(0) &&
                      v.shape(0) == q.shape(0) && k.shape(1) > 0 && q.shape(1) % k.shape(1) == 0 &&
                      v.shape(1) == k.shape(1) && k.shape(3) == q.shape(3) && v.shape(2) == k.shape(2);
  if (!types || !shapes) throw std::invalid_argument("Invalid attention operands");
  std::vector<mx::array> inputs = {q, k, v};
  if (mask) {
    // Broadcast to [batch, heads, rows, keys] by strides alone; only the mask's own axes are stored.
    const mx::Dtype m = mask->dtype();
    bool fits = (m == mx::bool_ || m == mx::float32 || m == mx::bfloat16 || m == mx::float16) && mask->ndim() >= 1 &&
                mask->ndim() <= 4;
    const mx::Shape full = {q.shape(0), q.shape(1), q.shape(2), k.shape(2)};
    for (int d = 0; fits && d < static_cast<int>(mask->ndim()); ++d) {
      const int along = mask->shape(d);
      const int want = full[static_cast<std::size_t>(4 - mask->ndim() + d)];
      fits = along == want || along == 1;
    }
    if (!fits) throw std::invalid_argument("Invalid attention mask");
    inputs.push_back(*mask);
  }
  keep_freed_buffers();
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  return mx::array(Attention::output_shape(q, v, rows_major), t,
                   std::make_shared<Attention>(stream, scale, causal, mask.has_value(), rows_major),
                   std::move(inputs));
}

}  // namespace

mx::array attention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    const std::optional<mx::array>& mask, bool causal) {
  return make_attention(q, k, v, scale, mask, causal, false);
}

mx::array attention_rows(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                         const std::optional<mx::array>& mask, bool causal) {
  return make_attention(q, k, v, scale, mask, causal, true);
}

}  // namespace quorin::platform
