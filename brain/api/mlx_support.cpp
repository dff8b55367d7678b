#include "brain/api/mlx_kernels.h"
#include "brain/api/mlx_support.h"

#include <array>
#include <charconv>

#if __has_include(<mlx/version.h>) && __has_include(<mlx/memory.h>)
#include <mlx/memory.h>
#include <mlx/version.h>
#define QUORIN_BRAIN_HAS_MLX 1
#else
#define QUORIN_BRAIN_HAS_MLX 0
#endif

namespace quorin::brain {
namespace {

#if QUORIN_BRAIN_HAS_MLX
constexpr std::array<int, 3> kMlxVersion = {MLX_VERSION_MAJOR, MLX_VERSION_MINOR, MLX_VERSION_PATCH};
#else
// The release the MLX back end is written for, when this build has no MLX headers.
constexpr std::array<int, 3> kMlxVersion = {0, 32, 2};
#endif

}  // namespace

void apply_mlx_limits(std::uint64_t cache_limit, std::uint64_t wired_limit) {
#if QUORIN_BRAIN_HAS_MLX
  if (cache_limit != 0) mlx::core::set_cache_limit(static_cast<std::size_t>(cache_limit));
  if (wired_limit != 0) mlx::core::set_wired_limit(static_cast<std::size_t>(wired_limit));
#else
  (void)cache_limit;
  (void)wired_limit;
#endif
}

std::string mlx_version_text() {
  std::string text;
  for (std::size_t i = 0; i < kMlxVersion.size(); ++i) {
    if (i) text.push_back('.');
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, kMlxVersion[i]);
    text.append(digits, written.ptr);
  }
  return text;
}

}  // namespace quorin::brain

#if QUORIN_BRAIN_HAS_MLX
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"

namespace quorin::brain {
namespace {

namespace mx = mlx::core;

constexpr int kGroup = 64;
constexpr int kRowBlock = 8;      // input rows that share one decoded weight word
constexpr int kOutputTile = 16;   // output rows per task: their weights stay in cache across row blocks
constexpr int kBlockGroups = 8;   // groups of the input walked by all of a tile's rows in turn
constexpr int kPrefetchAhead = 2048;  // weight bytes fetched ahead of the decoding

template <typename T>
void widen_as(const mx::array& a, float* to) {
  const T* from = a.data<T>();
  for (std::size_t i = 0; i < a.size(); ++i) to[i] = static_cast<float>(from[i]);
}

// bfloat16 widens by a shift, exactly, eight at a time.
__attribute__((target("avx2,fma,f16c"))) void widen_bf16_avx2(const mx::bfloat16_t* from, std::size_t n, float* to) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(to + i, platform::load8(from + i));
  for (; i < n; ++i) to[i] = static_cast<float>(from[i]);
}

void widen(const mx::array& a, float* to) {
  switch (a.dtype()) {
    case mx::float32: return widen_as<float>(a, to);
    case mx::bfloat16:
      if (platform::simd_path()) return widen_bf16_avx2(a.data<mx::bfloat16_t>(), a.size(), to);
      return widen_as<mx::bfloat16_t>(a, to);
    default: return widen_as<mx::float16_t>(a, to);
  }
}

struct Job {
  const float* x;        // [m, k] widened activations
  const float* xp;       // the same, each 16 in a group as its 8 even then its 8 odd ones
  const float* xw;       // on AVX-512 with one or two rows: each 32 as its 16 even then its 16 odd ones
  const float* xsums;    // [m, k / 64] sums of each group of activations
  const std::uint32_t* w;
  const std::uint16_t* scales;  // [n, k / 64], bfloat16 or float16 bits, widened as read
  const std::uint16_t* biases;
  bool bf16_tables;
  void* out;             // [m, n] in the activations' dtype, written by the tasks themselves
  mx::Dtype out_type;
  int m, n, k;

  void put(std::size_t i, float v) const {
    if (out_type == mx::float32) {
      static_cast<float*>(out)[i] = v;
    } else if (out_type == mx::bfloat16) {
      static_cast<mx::bfloat16_t*>(out)[i] = mx::bfloat16_t(v);
    } else {
      static_cast<mx::float16_t*>(out)[i] = mx::float16_t(v);
    }
  }

  float table(const std::uint16_t* t, std::size_t i) const {
    if (bf16_tables) return std::bit_cast<float>(static_cast<std::uint32_t>(t[i]) << 16);
    return static_cast<float>(std::bit_cast<mx::float16_t>(t[i]));
  }
};

// Output rows [r0, r1) for input rows [i0, i1), at most kRowBlock of them.
void block_portable(const Job& j, int r0, int r1, int i0, int i1) {
  const int groups = j.k / kGroup;
  for (int r = r0; r < r1; ++r) {
    float acc[kRowBlock] = {};
    const std::uint32_t* wr = j.w + static_cast<std::size_t>(r) * (j.k / 8);
    for (int g = 0; g < groups; ++g) {
      float part[kRowBlock] = {};
      for (int word = 0; word < 8; ++word) {
        const std::uint32_t packed = wr[g * 8 + word];
        const int base = g * kGroup + word * 8;
        for (int q = 0; q < 8; ++q) {
          const float code = static_cast<float>((packed >> (4 * q)) & 15u);
          for (int i = i0; i < i1; ++i) part[i - i0] += code * j.x[static_cast<std::size_t>(i) * j.k + base + q];
        }
      }
      const float s = j.table(j.scales, static_cast<std::size_t>(r) * groups + g);
      const float b = j.table(j.biases, static_cast<std::size_t>(r) * groups + g);
      for (int i = i0; i < i1; ++i) {
        acc[i - i0] += s * part[i - i0] + b * j.xsums[static_cast<std::size_t>(i) * groups + g];
      }
    }
    for (int i = i0; i < i1; ++i) j.put(static_cast<std::size_t>(i) * j.n + r, acc[i - i0]);
  }
}

// The processor widens half floats itself, far cheaper than the portable conversion.
__attribute__((target("avx2,fma,f16c"))) inline float table_f16c(const Job& j, std::uint16_t bits) {
  if (j.bf16_tables) return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
  return _cvtsh_ss(bits);
}

// Each byte holds two neighbours (low nibble first), so 8 bytes widened to 8 lanes give
// the 8 even codes of 16 elements by masking and the 8 odd ones by shifting; the
// activations were reordered to match, and no lane shuffles are needed.
// The 8 even and 8 odd codes of each 16 weights of group g of a row, as floats.
__attribute__((target("avx2,fma,f16c"))) inline void decode_group(const std::uint8_t* wb, int g, __m256 even[4],
                                                              __m256 odd[4]) {
  const __m256i nibble = _mm256_set1_epi32(15);
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wb + g * 32 + c * 8)));
    even[c] = _mm256_cvtepi32_ps(_mm256_and_si256(bytes, nibble));
    odd[c] = _mm256_cvtepi32_ps(_mm256_srli_epi32(bytes, 4));
  }
}

// Rows is a constant so the accumulators live in registers: a loop-carried sum through
// memory would cost more than the decoding. One or two input rows (decode) take the
// codes' dot product per group in two independent chains and apply scale and bias after
// it; more rows (prefill, verification) share one dequantized group, which keeps the
// registers to the decoded weights and one accumulator per row.
template <int Rows>
__attribute__((target("avx2,fma,f16c"))) void block_avx2_rows(const Job& j, int r0, int r1, int i0) {
  const int groups = j.k / kGroup;
  const std::size_t k = static_cast<std::size_t>(j.k);
  const float* x = j.xp + static_cast<std::size_t>(i0) * k;
  // The tile's output rows walk the input in blocks of groups, so the activations of all
  // the rows stay in the first-level cache while each weight byte is read once.
  __m256 acc_tile[kOutputTile][Rows];
  float bias_tile[kOutputTile][Rows];
  for (int t = 0; t < r1 - r0; ++t) {
    for (int i = 0; i < Rows; ++i) {
      acc_tile[t][i] = _mm256_setzero_ps();
      bias_tile[t][i] = 0;
    }
  }
  // One or two rows of activations fit the first-level cache whole, so each weight row
  // is read straight through: one sequential stream for the prefetchers.
  const int block = Rows <= 2 ? groups : kBlockGroups;
  for (int g0 = 0; g0 < groups; g0 += block) {
   const int g1 = std::min(groups, g0 + block);
   for (int r = r0; r < r1; ++r) {
    __m256 acc[Rows];
    float bias_acc[Rows];
    for (int i = 0; i < Rows; ++i) {
      acc[i] = acc_tile[r - r0][i];
      bias_acc[i] = bias_tile[r - r0][i];
    }
    const auto* wb = reinterpret_cast<const std::uint8_t*>(j.w + static_cast<std::size_t>(r) * (j.k / 8));
    const std::uint16_t* scales = j.scales + static_cast<std::size_t>(r) * groups;
    const std::uint16_t* biases = j.biases + static_cast<std::size_t>(r) * groups;
    for (int g = g0; g < g1; ++g) {
      const float scale = table_f16c(j, scales[g]);
      const float bias = table_f16c(j, biases[g]);
      const __m256 s = _mm256_set1_ps(scale);
      const std::size_t at = static_cast<std::size_t>(g) * kGroup;
      if constexpr (Rows <= 2) {
        // Decoding leaves the loads few and far apart, too few in flight to keep memory
        // busy; fetching ahead brings one core from a third of its read rate to all of it.
        _mm_prefetch(reinterpret_cast<const char*>(wb + g * 32 + kPrefetchAhead), _MM_HINT_T0);
        __m256 even[4], odd[4];
        decode_group(wb, g, even, odd);
        for (int i = 0; i < Rows; ++i) {
          const float* xg = x + i * k + at;
          __m256 p0 = _mm256_mul_ps(even[0], _mm256_loadu_ps(xg));
          __m256 p1 = _mm256_mul_ps(odd[0], _mm256_loadu_ps(xg + 8));
#pragma GCC unroll 3
          for (int c = 1; c < 4; ++c) {
            p0 = _mm256_fmadd_ps(even[c], _mm256_loadu_ps(xg + 16 * c), p0);
            p1 = _mm256_fmadd_ps(odd[c], _mm256_loadu_ps(xg + 16 * c + 8), p1);
          }
          acc[i] = _mm256_fmadd_ps(s, _mm256_add_ps(p0, p1), acc[i]);
          bias_acc[i] += bias * j.xsums[static_cast<std::size_t>(i0 + i) * groups + g];
        }
      } else {
        // 16 weights at a time, so the accumulators and the weights fit the registers.
        const __m256 b = _mm256_set1_ps(bias);
        const __m256i nibble = _mm256_set1_epi32(15);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m256i bytes =
              _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wb + g * 32 + c * 8)));
          const __m256 even = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(bytes, nibble)), s, b);
          const __m256 odd = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(bytes, 4)), s, b);
#pragma GCC unroll 8
          for (int i = 0; i < Rows; ++i) {
            const float* xg = x + i * k + at + 16 * c;
            acc[i] = _mm256_fmadd_ps(even, _mm256_loadu_ps(xg), acc[i]);
            acc[i] = _mm256_fmadd_ps(odd, _mm256_loadu_ps(xg + 8), acc[i]);
          }
        }
      }
    }
    for (int i = 0; i < Rows; ++i) {
      acc_tile[r - r0][i] = acc[i];
      bias_tile[r - r0][i] = bias_acc[i];
    }
   }
  }
  for (int r = r0; r < r1; ++r) {
    for (int i = 0; i < Rows; ++i) {
      j.put(static_cast<std::size_t>(i0 + i) * j.n + r,
            platform::horizontal_sum(acc_tile[r - r0][i]) + bias_tile[r - r0][i]);
    }
  }
}

// One or two input rows where the CPU has AVX-512: 16 bytes of codes give 16 even and 16
// odd codes, so a group takes four widenings where AVX2 takes eight, with a fourth of the
// loads; that matters once the decoding, not the memory, bounds a core's rate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int Rows>
__attribute__((target("avx512f,avx2,fma,f16c"))) void decode_avx512_rows(const Job& j, int r0, int r1, int i0) {
  const int groups = j.k / kGroup;
  const std::size_t k = static_cast<std::size_t>(j.k);
  const float* x = j.xw + static_cast<std::size_t>(i0) * k;
  const __m512i nibble = _mm512_set1_epi32(15);
  for (int r = r0; r < r1; ++r) {
    __m512 acc[Rows];
    float bias_acc[Rows];
    for (int i = 0; i < Rows; ++i) {
      acc[i] = _mm512_setzero_ps();
      bias_acc[i] = 0;
    }
    const auto* wb = reinterpret_cast<const std::uint8_t*>(j.w + static_cast<std::size_t>(r) * (j.k / 8));
    const std::uint16_t* scales = j.scales + static_cast<std::size_t>(r) * groups;
    const std::uint16_t* biases = j.biases + static_cast<std::size_t>(r) * groups;
    for (int g = 0; g < groups; ++g) {
      const std::uint8_t* codes = wb + g * 32;
      _mm_prefetch(reinterpret_cast<const char*>(codes + kPrefetchAhead), _MM_HINT_T0);
      const __m512i lo = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
      const __m512i hi = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16)));
      const __m512 even0 = _mm512_cvtepi32_ps(_mm512_and_si512(lo, nibble));
      const __m512 odd0 = _mm512_cvtepi32_ps(_mm512_srli_epi32(lo, 4));
      const __m512 even1 = _mm512_cvtepi32_ps(_mm512_and_si512(hi, nibble));
      const __m512 odd1 = _mm512_cvtepi32_ps(_mm512_srli_epi32(hi, 4));
      const __m512 scale = _mm512_set1_ps(table_f16c(j, scales[g]));
      const float bias = table_f16c(j, biases[g]);
      for (int i = 0; i < Rows; ++i) {
        const float* xg = x + i * k + static_cast<std::size_t>(g) * kGroup;
        __m512 p0 = _mm512_mul_ps(even0, _mm512_loadu_ps(xg));
        __m512 p1 = _mm512_mul_ps(odd0, _mm512_loadu_ps(xg + 16));
        p0 = _mm512_fmadd_ps(even1, _mm512_loadu_ps(xg + 32), p0);
        p1 = _mm512_fmadd_ps(odd1, _mm512_loadu_ps(xg + 48), p1);
        acc[i] = _mm512_fmadd_ps(scale, _mm512_add_ps(p0, p1), acc[i]);
        bias_acc[i] += bias * j.xsums[static_cast<std::size_t>(i0 + i) * groups + g];
      }
    }
    for (int i = 0; i < Rows; ++i) {
      j.put(static_cast<std::size_t>(i0 + i) * j.n + r, _mm512_reduce_add_ps(acc[i]) + bias_acc[i]);
    }
  }
}
#pragma GCC diagnostic pop

void block_avx2(const Job& j, int r0, int r1, int i0, int i1) {
  if (j.xw) {
    if (i1 - i0 == 1) return decode_avx512_rows<1>(j, r0, r1, i0);
    if (i1 - i0 == 2) return decode_avx512_rows<2>(j, r0, r1, i0);
  }
  switch (i1 - i0) {
    case 1: return block_avx2_rows<1>(j, r0, r1, i0);
    case 2: return block_avx2_rows<2>(j, r0, r1, i0);
    case 3: return block_avx2_rows<3>(j, r0, r1, i0);
    case 4: return block_avx2_rows<4>(j, r0, r1, i0);
    case 5: return block_avx2_rows<5>(j, r0, r1, i0);
    case 6: return block_avx2_rows<6>(j, r0, r1, i0);
    case 7: return block_avx2_rows<7>(j, r0, r1, i0);
    default: return block_avx2_rows<8>(j, r0, r1, i0);
  }
}

// A vector's 64-bit quarters as 0, 2, 1, 3.
__attribute__((target("avx2,fma,f16c"))) inline __m256 quarters_in_order(__m256 v) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8));
}

// Each `width` values in a row as their even ones, then their odd ones: the order in which
// the widened codes of a byte's two nibbles meet them. Sixteen values at a time (`width` a
// multiple of 16, as a group's 64 values give): the even and odd lanes of two vectors,
// then their quarters back in order.
__attribute__((target("avx2,fma,f16c"))) void even_then_odd_avx2(const float* xs, std::size_t n, std::size_t width,
                                                                   float* out) {
  const std::size_t half = width / 2;
  for (std::size_t base = 0; base < n; base += width) {
    for (std::size_t p = 0; p < width; p += 16) {
      const __m256 a = _mm256_loadu_ps(xs + base + p);
      const __m256 b = _mm256_loadu_ps(xs + base + p + 8);
      _mm256_storeu_ps(out + base + p / 2, quarters_in_order(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
      _mm256_storeu_ps(out + base + half + p / 2, quarters_in_order(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    }
  }
}

// The activations' forms for one product. A decode step makes hundreds of products
// of one row each, so a thread keeps buffers of that size from one to the next
// rather than zeroing fresh ones; a prompt's larger inputs get their own.
struct ProductInputs {
  static constexpr std::size_t kKept = 1 << 16;  // floats
  std::vector<float> xs, sums, reordered;
  float* take(std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

ProductInputs& kept_inputs() {
  thread_local ProductInputs kept;
  return kept;
}

// inputs: x, then w, scales, biases of each table; one output per table. The activations
// are widened, summed and reordered once for all tables, and all of their tiles go to the
// pool as one run, so a layer's projections of one input cost one fan-out.
}  // namespace

void quantized_products_now(const std::vector<mx::array>& inputs, std::vector<mx::array>& outs) {
  const mx::array& x = inputs[0];
  const int k = x.shape(-1);
  const int m = static_cast<int>(x.size() / static_cast<std::size_t>(k));
  const int groups = k / kGroup;
  const std::size_t values = static_cast<std::size_t>(m) * k;
  ProductInputs large;
  ProductInputs& held = values <= ProductInputs::kKept ? kept_inputs() : large;
  float* xs = held.take(held.xs, values);
  float* sums = held.take(held.sums, static_cast<std::size_t>(m) * groups);
  widen(x, xs);
  for (int i = 0; i < m; ++i) {
    for (int g = 0; g < groups; ++g) {
      float s = 0;
      for (int c = 0; c < kGroup; ++c) s += xs[static_cast<std::size_t>(i) * k + g * kGroup + c];
      sums[static_cast<std::size_t>(i) * groups + g] = s;
    }
  }
  const bool simd = platform::simd_path();
  // One or two rows on AVX-512 take their own layout, and only that one.
  const bool wide = m <= 2 && platform::avx512_path();
  float* reordered = simd ? held.take(held.reordered, values) : nullptr;
  if (simd) even_then_odd_avx2(xs, values, wide ? 32 : 16, reordered);
  std::vector<Job> jobs;
  std::vector<int> first_tile = {0};  // tiles of the tables before each one
  for (std::size_t t = 0; t < outs.size(); ++t) {
    const mx::array& w = inputs[1 + 3 * t];
    const mx::array& scales = inputs[2 + 3 * t];
    const mx::array& biases = inputs[3 + 3 * t];
    const bool bf16_tables = scales.dtype() == mx::bfloat16;
    auto bits = [](const mx::array& a) { return reinterpret_cast<const std::uint16_t*>(a.data<void>()); };
    const int n = w.shape(0);
    jobs.push_back(Job{xs, wide ? nullptr : reordered, wide ? reordered : nullptr, sums, w.data<std::uint32_t>(),
                       bits(scales), bits(biases), bf16_tables, outs[t].data<void>(), outs[t].dtype(), m, n, k});
    first_tile.push_back(first_tile.back() + (n + kOutputTile - 1) / kOutputTile);
  }
  platform::CpuPool::shared().run(first_tile.back(), [&](int tile) {
    const auto table = static_cast<std::size_t>(
        std::upper_bound(first_tile.begin(), first_tile.end(), tile) - first_tile.begin() - 1);
    const Job& job = jobs[table];
    const int r0 = (tile - first_tile[table]) * kOutputTile;
    const int r1 = std::min(job.n, r0 + kOutputTile);
    for (int i0 = 0; i0 < m; i0 += kRowBlock) {
      const int i1 = std::min(m, i0 + kRowBlock);
      if (simd) {
        block_avx2(job, r0, r1, i0, i1);
      } else {
        block_portable(job, r0, r1, i0, i1);
      }
    }
  });
}

namespace {

class QuantizedProducts : public platform::CpuMultiPrimitive {
 public:
  explicit QuantizedProducts(mx::Stream stream) : platform::CpuMultiPrimitive(stream) {}
  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (mx::array& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& a : inputs) encoder.set_input_array(a);
    for (auto& out : outputs) encoder.set_output_array(out);
    std::vector<mx::array> in, out;
    for (const auto& a : inputs) in.push_back(mx::array::unsafe_weak_copy(a));
    for (const auto& a : outputs) out.push_back(mx::array::unsafe_weak_copy(a));
    encoder.dispatch([in = std::move(in), out = std::move(out)]() mutable { quantized_products_now(in, out); });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    std::vector<mx::Shape> shapes;
    for (std::size_t t = 1; t < inputs.size(); t += 3) {
      mx::Shape shape = inputs[0].shape();
      shape.back() = inputs[t].shape(0);
      shapes.push_back(shape);
    }
    return shapes;
  }
  const char* name() const override { return "QuantizedProducts"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

// Dequantized rows of a 4-bit table: row ids[i], its first `columns` values, as code *
// scale + bias with the product and the sum each rounded to the table's type, as
// MLX's own operations on that type give them. An id outside the table gives a row of
// zeros rather than a read past it.
template <typename T>
void gather_rows(const std::int32_t* ids, std::size_t count, const std::uint32_t* w, const std::uint16_t* scales,
                 const std::uint16_t* biases, int rows, int k, int columns, T* out) {
  const int groups = k / kGroup;
  auto widen_table = [](std::uint16_t bits) {
    if constexpr (std::is_same_v<T, mx::bfloat16_t>) {
      return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
    } else {
      return static_cast<float>(std::bit_cast<mx::float16_t>(bits));
    }
  };
  platform::CpuPool::shared().run(static_cast<int>(count), [&](int i) {
    T* to = out + static_cast<std::size_t>(i) * columns;
    const std::int32_t id = ids[i];
    if (id < 0 || id >= rows) {
      std::fill(to, to + columns, T(0.0f));
      return;
    }
    const std::uint32_t* words = w + static_cast<std::size_t>(id) * (k / 8);
    for (int g = 0; g < columns / kGroup; ++g) {
      const float s = widen_table(scales[static_cast<std::size_t>(id) * groups + g]);
      const float b = widen_table(biases[static_cast<std::size_t>(id) * groups + g]);
      for (int word = 0; word < 8; ++word) {
        const std::uint32_t packed = words[g * 8 + word];
        for (int q = 0; q < 8; ++q) {
          const T scaled(static_cast<float>((packed >> (4 * q)) & 15u) * s);
          to[g * kGroup + word * 8 + q] = T(static_cast<float>(scaled) + b);
        }
      }
    }
  });
}

class QuantizedRows : public platform::CpuPrimitive {
 public:
  QuantizedRows(mx::Stream stream, int columns) : platform::CpuPrimitive(stream), columns_(columns) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    encoder.dispatch([ids = mx::array::unsafe_weak_copy(inputs[0]), w = mx::array::unsafe_weak_copy(inputs[1]),
                      s = mx::array::unsafe_weak_copy(inputs[2]), b = mx::array::unsafe_weak_copy(inputs[3]),
                      o = mx::array::unsafe_weak_copy(out), columns = columns_]() mutable {
      const auto bits = [](const mx::array& t) { return reinterpret_cast<const std::uint16_t*>(t.data<void>()); };
      const int rows = w.shape(0);
      const int k = w.shape(1) * 8;
      if (s.dtype() == mx::bfloat16) {
        gather_rows(ids.data<std::int32_t>(), ids.size(), w.data<std::uint32_t>(), bits(s), bits(b), rows, k, columns,
                    o.data<mx::bfloat16_t>());
      } else {
        gather_rows(ids.data<std::int32_t>(), ids.size(), w.data<std::uint32_t>(), bits(s), bits(b), rows, k, columns,
                    o.data<mx::float16_t>());
      }
    });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape.push_back(columns_);
    return {shape};
  }
  const char* name() const override { return "QuantizedRows"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return columns_ == static_cast<const QuantizedRows&>(other).columns_;
  }

 private:
  int columns_;
};

// A half type has 65,536 values, so a function of one such value, computed once per
// value by the scalar code, is looked up thereafter: equal bit for bit to computing it,
// a tenth of the time of its tanh.
template <typename T>
constexpr bool kHalf = std::is_same_v<T, mx::bfloat16_t> || std::is_same_v<T, mx::float16_t>;

template <typename T, typename F>
std::vector<T> table_of_values(F f) {
  std::vector<T> table(65536);
  for (std::uint32_t bits = 0; bits < table.size(); ++bits) {
    table[bits] = f(std::bit_cast<T>(static_cast<std::uint16_t>(bits)));
  }
  return table;
}

template <typename T>
std::uint16_t bits_of(T v) {
  return std::bit_cast<std::uint16_t>(v);
}

// Elements of an elementwise operation per piece of the pool: a looked-up half type
// costs a few nanoseconds an element, so a decode step's rows run on the calling thread.
template <typename T>
constexpr std::size_t kElementGrain = kHalf<T> ? 32768 : 2048;

// tanh(z / cap) * cap with each operation rounded to T, as MLX's fused elementwise kernel
// on T computes it (the same std::tanh).
template <typename T>
T soft_capped(T z, T cap) {
  const T ratio(static_cast<float>(z) / static_cast<float>(cap));
  const T bent(std::tanh(static_cast<float>(ratio)));
  return T(static_cast<float>(bent) * static_cast<float>(cap));
}

// One table per cap a half type is capped at (the reply head uses one).
template <typename T>
const std::vector<T>& soft_cap_table(T cap) {
  static std::mutex mutex;
  static std::list<std::pair<std::uint16_t, std::vector<T>>> tables;  // stable across additions
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [bits, table] : tables) {
    if (bits == bits_of(cap)) return table;
  }
  tables.emplace_back(bits_of(cap), table_of_values<T>([cap](T z) { return soft_capped(z, cap); }));
  return tables.back().second;
}

// Split over the pool: the reply head's 262,144 logits took a tenth of a decode step on
// one thread with tanh computed.
template <typename T>
void soft_cap_values(const T* z, T* out, std::size_t n, float cap) {
  const T typed_cap(cap);
  const T* table = nullptr;
  if constexpr (kHalf<T>) table = soft_cap_table(typed_cap).data();
  platform::CpuPool::shared().run_ranges(n, kElementGrain<T>, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if constexpr (kHalf<T>) {
        out[i] = table[bits_of(z[i])];
      } else {
        out[i] = soft_capped(z[i], typed_cap);
      }
    }
  });
}

class SoftCap : public platform::CpuPrimitive {
 public:
  SoftCap(mx::Stream stream, float cap) : platform::CpuPrimitive(stream), cap_(cap) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(inputs[0]);
    encoder.set_output_array(out);
    encoder.dispatch([z = mx::array::unsafe_weak_copy(inputs[0]), o = mx::array::unsafe_weak_copy(out),
                      cap = cap_]() mutable {
      switch (z.dtype()) {
        case mx::float32: return soft_cap_values(z.data<float>(), o.data<float>(), z.size(), cap);
        case mx::bfloat16: return soft_cap_values(z.data<mx::bfloat16_t>(), o.data<mx::bfloat16_t>(), z.size(), cap);
        default: return soft_cap_values(z.data<mx::float16_t>(), o.data<mx::float16_t>(), z.size(), cap);
      }
    });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "SoftCap"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    return cap_ == static_cast<const SoftCap&>(other).cap_;
  }

 private:
  float cap_;
};

// The gated tanh-form GELU, gelu(gate) * up, each operation rounded to T in the order
// MLX's fused kernel of the same expression takes them, split over the pool. Everything
// before the product with `up` depends on the gate alone: a half type looks it up.
template <typename T>
T gelu_of(T gate) {
  const float cubic(T(0.044715f)), root(T(0.7978846f)), one(T(1.0f)), half(T(0.5f));
  auto r = [](float v) { return static_cast<float>(T(v)); };
  const float x = static_cast<float>(gate);
  const float inner = r(x + r(cubic * r(r(x * x) * x)));
  const float g = r(one + r(std::tanh(r(root * inner))));
  return T(r(half * x) * g);
}

template <typename T>
void gelu_gate_values(const T* a, const T* b, T* out, std::size_t n) {
  const T* table = nullptr;
  if constexpr (kHalf<T>) {
    static const std::vector<T> gelu = table_of_values<T>(gelu_of<T>);
    table = gelu.data();
  }
  platform::CpuPool::shared().run_ranges(n, kElementGrain<T>, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      T g;
      if constexpr (kHalf<T>) {
        g = table[bits_of(a[i])];
      } else {
        g = gelu_of(a[i]);
      }
      out[i] = T(static_cast<float>(g) * static_cast<float>(b[i]));
    }
  });
}

}  // namespace

void gelu_gate_now(const mx::array& a, const mx::array& b, mx::array& o) {
  switch (a.dtype()) {
    case mx::float32: return gelu_gate_values(a.data<float>(), b.data<float>(), o.data<float>(), a.size());
    case mx::bfloat16:
      return gelu_gate_values(a.data<mx::bfloat16_t>(), b.data<mx::bfloat16_t>(), o.data<mx::bfloat16_t>(), a.size());
    default:
      return gelu_gate_values(a.data<mx::float16_t>(), b.data<mx::float16_t>(), o.data<mx::float16_t>(), a.size());
  }
}

namespace {

class GeluGate : public platform::CpuPrimitive {
 public:
  explicit GeluGate(mx::Stream stream) : platform::CpuPrimitive(stream) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    encoder.dispatch([a = mx::array::unsafe_weak_copy(inputs[0]), b = mx::array::unsafe_weak_copy(inputs[1]),
                      o = mx::array::unsafe_weak_copy(out)]() mutable { gelu_gate_now(a, b, o); });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "GeluGate"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
};

// The reciprocal root of the row's float32 mean square plus eps, summed in order as
// MLX sums it; kept out of line so that no caller's instruction set fuses its sums.
template <typename X>
__attribute__((noinline)) float reciprocal_root(const X* row, int width, float eps) {
  float squares = 0;
  for (int c = 0; c < width; ++c) {
    const float v = static_cast<float>(row[c]);
    squares += v * v;
  }
  return 1.0f / std::sqrt(squares / static_cast<float>(width) + eps);
}

template <typename X, typename O>
void norm_row_portable(const X* row, const O* weight, O* to, int width, float eps) {
  const float scale = reciprocal_root(row, width, eps);
  for (int c = 0; c < width; ++c) {
    const O normed(static_cast<float>(row[c]) * scale);
    to[c] = weight ? O(static_cast<float>(normed) * static_cast<float>(weight[c])) : normed;
  }
}

// The same, scaling eight values at a time with each rounded to O as the scalar
// conversions round it, so the two paths agree bit for bit.
template <typename X, typename O>
__attribute__((target("avx2,fma,f16c"))) void norm_row_avx2(const X* row, const O* weight, O* to, int width,
                                                             float eps) {
  const float scale = reciprocal_root(row, width, eps);
  const __m256 s = _mm256_set1_ps(scale);
  int c = 0;
  for (; c + 8 <= width; c += 8) {
    O normed[8];
    platform::store8(normed, _mm256_mul_ps(platform::load8(row + c), s));
    if (weight) {
      platform::store8(to + c, _mm256_mul_ps(platform::load8(normed), platform::load8(weight + c)));
    } else {
      std::copy(normed, normed + 8, to + c);
    }
  }
  for (; c < width; ++c) {
    const O normed(static_cast<float>(row[c]) * scale);
    to[c] = weight ? O(static_cast<float>(normed) * static_cast<float>(weight[c])) : normed;
  }
}

// A decode step's norms are single rows or a few short ones, far cheaper than a split
// over the pool; only longer runs of rows are spread.
constexpr std::size_t kNormSplitElements = 32768;

// Root-mean-square norm of each last-axis row as MLX computes it on the CPU: the row
// (of type X) in float32, its mean square plus eps, the row times the reciprocal root
// rounded to the output type O, then times the weight (already of type O) in O. One
// dispatch in place of MLX's eight per norm.
template <typename X, typename O>
void rms_norm_rows(const X* x, const O* weight, O* out, std::size_t rows, int width, float eps) {
  const bool simd = platform::simd_path();
  const std::size_t grain = std::max<std::size_t>(1, kNormSplitElements / static_cast<std::size_t>(width));
  platform::CpuPool::shared().run_ranges(rows, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const X* row = x + r * static_cast<std::size_t>(width);
      O* to = out + r * static_cast<std::size_t>(width);
      if (simd) {
        norm_row_avx2(row, weight, to, width, eps);
      } else {
        norm_row_portable(row, weight, to, width, eps);
      }
    }
  });
}

}  // namespace

void rms_norm_now(const mx::array& x, const mx::array* weight, mx::array& o, float eps) {
  const int width = x.shape(-1);
  if (width == 0 || x.size() == 0) return;
  const std::size_t rows = x.size() / static_cast<std::size_t>(width);
  auto run = [&](auto x_tag, auto out_tag) {
    using X = decltype(x_tag);
    using O = decltype(out_tag);
    rms_norm_rows(x.data<X>(), weight ? weight->data<O>() : nullptr, o.data<O>(), rows, width, eps);
  };
  // Mixed operands always come out in float32.
  if (o.dtype() == mx::float32) {
    switch (x.dtype()) {
      case mx::bfloat16: return run(mx::bfloat16_t{}, float{});
      case mx::float16: return run(mx::float16_t{}, float{});
      default: return run(float{}, float{});
    }
  }
  if (o.dtype() == mx::bfloat16) return run(mx::bfloat16_t{}, mx::bfloat16_t{});
  return run(mx::float16_t{}, mx::float16_t{});
}

namespace {

class RmsNorm : public platform::CpuPrimitive {
 public:
  RmsNorm(mx::Stream stream, float eps) : platform::CpuPrimitive(stream), eps_(eps) {}
  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& a : inputs) encoder.set_input_array(a);
    encoder.set_output_array(out);
    std::vector<mx::array> in;
    for (const auto& a : inputs) in.push_back(mx::array::unsafe_weak_copy(a));
    encoder.dispatch([in = std::move(in), o = mx::array::unsafe_weak_copy(out), eps = eps_]() mutable {
      rms_norm_now(in[0], in.size() > 1 ? &in[1] : nullptr, o, eps);
    });
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
  const char* name() const override { return "RmsNorm"; }
  bool is_equivalent(const mx::Primitive& other) const override { return eps_ == static_cast<const RmsNorm&>(other).eps_; }

 private:
  float eps_;
};

}  // namespace

void force_portable_product(bool portable) { platform::force_portable_path(portable); }

std::vector<mx::array> quantized_products(const mx::array& x, const std::vector<QuantizedTables>& tables) {
  const bool act = x.dtype() == mx::float32 || x.dtype() == mx::bfloat16 || x.dtype() == mx::float16;
  bool fits = act && x.ndim() >= 1 && x.shape(-1) % kGroup == 0 && !tables.empty();
  for (const QuantizedTables& t : tables) {
    fits = fits && (t.scales.dtype() == mx::bfloat16 || t.scales.dtype() == mx::float16) &&
           t.biases.dtype() == t.scales.dtype() && t.w.ndim() == 2 && t.w.dtype() == mx::uint32 &&
           t.w.shape(1) * 8 == x.shape(-1) && t.scales.shape() == mx::Shape{t.w.shape(0), x.shape(-1) / kGroup} &&
           t.biases.shape() == t.scales.shape();
  }
  if (!fits) throw std::invalid_argument("Invalid quantized product operands");
  platform::keep_freed_buffers();
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {platform::row_ordered(x, stream)};
  std::vector<mx::Shape> shapes;
  for (const QuantizedTables& t : tables) {
    for (const mx::array* a : {&t.w, &t.scales, &t.biases}) inputs.push_back(platform::row_ordered(*a, stream));
    mx::Shape shape = x.shape();
    shape.back() = t.w.shape(0);
    shapes.push_back(shape);
  }
  const std::vector<mx::Dtype> types(tables.size(), x.dtype());
  return mx::array::make_arrays(std::move(shapes), types, std::make_shared<QuantizedProducts>(stream),
                                std::move(inputs));
}

mx::array quantized_product(const mx::array& x, const mx::array& w, const mx::array& scales,
                            const mx::array& biases) {
  return quantized_products(x, {QuantizedTables{w, scales, biases}})[0];
}

mx::array quantized_rows(const mx::array& ids, const mx::array& w, const mx::array& scales, const mx::array& biases,
                         int columns) {
  const bool table = (scales.dtype() == mx::bfloat16 || scales.dtype() == mx::float16) &&
                     biases.dtype() == scales.dtype();
  if (ids.dtype() != mx::int32 || !table || w.ndim() != 2 || w.dtype() != mx::uint32 ||
      scales.shape() != mx::Shape{w.shape(0), w.shape(1) / 8} || biases.shape() != scales.shape() ||
      columns < kGroup || columns % kGroup != 0 || columns > w.shape(1) * 8) {
    throw std::invalid_argument("Invalid quantized rows operands");
  }
  platform::keep_freed_buffers();
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  mx::Shape shape = ids.shape();
  shape.push_back(columns);
  return mx::array(shape, scales.dtype(), std::make_shared<QuantizedRows>(stream, columns),
                   {platform::row_ordered(ids, stream), platform::row_ordered(w, stream),
                    platform::row_ordered(scales, stream), platform::row_ordered(biases, stream)});
}

mx::array gelu_gate(const mx::array& gate, const mx::array& up) {
  const mx::Dtype t = gate.dtype();
  if ((t != mx::float32 && t != mx::bfloat16 && t != mx::float16) || up.dtype() != t || up.shape() != gate.shape()) {
    throw std::invalid_argument("Invalid GELU gate operands");
  }
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  return mx::array(gate.shape(), t, std::make_shared<GeluGate>(stream),
                   {platform::row_ordered(gate, stream), platform::row_ordered(up, stream)});
}

mx::array rms_norm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
  const auto floating = [](mx::Dtype t) { return t == mx::float32 || t == mx::bfloat16 || t == mx::float16; };
  const mx::Dtype t = x.dtype();
  if (!floating(t) || x.ndim() < 1 ||
      (weight && (!floating(weight->dtype()) || weight->ndim() != 1 || weight->shape(0) != x.shape(-1)))) {
    throw std::invalid_argument("Invalid RMS norm operands");
  }
  // MLX's type promotion of two different floating types among these three is float32.
  const mx::Dtype out = weight && weight->dtype() != t ? mx::float32 : t;
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  std::vector<mx::array> inputs = {platform::row_ordered(x, stream)};
  if (weight) {
    inputs.push_back(platform::row_ordered(weight->dtype() == out ? *weight : mx::astype(*weight, out, stream), stream));
  }
  return mx::array(x.shape(), out, std::make_shared<RmsNorm>(stream, eps), std::move(inputs));
}

mx::array soft_cap(const mx::array& z, float cap) {
  if (z.dtype() != mx::float32 && z.dtype() != mx::bfloat16 && z.dtype() != mx::float16) {
    throw std::invalid_argument("Invalid soft cap operand");
  }
  const mx::Stream stream = mx::default_stream(mx::Device::cpu);
  return mx::array(z.shape(), z.dtype(), std::make_shared<SoftCap>(stream, cap), {platform::row_ordered(z, stream)});
}

}  // namespace quorin::brain
#endif
