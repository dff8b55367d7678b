// The prompt block's product on the tile registers against the plain loop, over
// shapes whose tokens and rows do not fill the last tile and row block.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "asr/kernels/quantized_matmul.h"
#include "asr/kernels/tile_product.h"
#include "platform/mlx_cpu.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

struct Shape {
  int tokens, rows, k;
};

// Plain loop in double: per group, scale x (codes . x) + bias x (sum of x), as the
// decoder's own products define the 8-bit affine product.
std::vector<double> plain(const std::vector<std::uint8_t>& codes, const std::vector<asr::bf16>& scales,
                          const std::vector<asr::bf16>& biases, const std::vector<asr::bf16>& x, const Shape& s) {
  const int groups = s.k / 64;
  std::vector<double> out(static_cast<std::size_t>(s.tokens) * s.rows);
  for (int t = 0; t < s.tokens; ++t) {
    for (int r = 0; r < s.rows; ++r) {
      double total = 0;
      for (int g = 0; g < groups; ++g) {
        double dot = 0, sum = 0;
        for (int i = g * 64; i < g * 64 + 64; ++i) {
          const double v = static_cast<float>(x[static_cast<std::size_t>(t) * s.k + i]);
          dot += v * codes[static_cast<std::size_t>(r) * s.k + i];
          sum += v;
        }
        const std::size_t at = static_cast<std::size_t>(r) * groups + g;
        total += static_cast<float>(scales[at]) * dot + static_cast<float>(biases[at]) * sum;
      }
      out[static_cast<std::size_t>(t) * s.rows + r] = total;
    }
  }
  return out;
}

TEST(PromptProduct, TilesMatchThePlainLoopAndTheDequantizedPath) {
  if (!asr::tile_product_available()) GTEST_SKIP() << "no tile registers with bfloat16 products";
  // 8 and 16 tokens fill whole tiles, 17 and 40 leave a partial one (40: a pair
  // and a single tile); 48 and 1000 rows end in a partial row block.
  const Shape shapes[] = {{8, 48, 64}, {16, 1000, 256}, {17, 64, 192}, {40, 1000, 128}};
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Shape& s : shapes) {
    const int groups = s.k / 64;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(s.rows) * s.k);
    std::vector<asr::bf16> scales(static_cast<std::size_t>(s.rows) * groups, asr::bf16(0.0f)), biases = scales;
    std::vector<asr::bf16> x(static_cast<std::size_t>(s.tokens) * s.k, asr::bf16(0.0f));
    for (auto& c : codes) c = static_cast<std::uint8_t>(gen());
    for (auto& v : scales) v = asr::bf16(0.001f + 0.01f * std::abs(unit(gen)));
    for (auto& v : biases) v = asr::bf16(-std::abs(unit(gen)));
    for (auto& v : x) v = asr::bf16(unit(gen));
    const std::vector<double> want = plain(codes, scales, biases, x, s);

    const mx::array w = mx::view(mx::array(codes.data(), {s.rows, s.k}, mx::uint8), mx::uint32);
    const mx::array sa(scales.data(), {s.rows, groups}, mx::bfloat16), ba(biases.data(), {s.rows, groups}, mx::bfloat16);
    const mx::array xa(x.data(), {s.tokens, s.k}, mx::bfloat16);
    std::vector<mx::array> results;
    for (const bool portable : {false, true}) {
      platform::force_portable_path(portable);
      mx::array y = mx::astype(asr::quantized_matmul_8bit(xa, w, sa, ba), mx::float32);
      mx::eval(y);
      results.push_back(y);
    }
    platform::force_portable_path(false);
    const float* tiles = results[0].data<float>();
    const float* dequantized = results[1].data<float>();
    for (std::size_t i = 0; i < want.size(); ++i) {
      // One rounding to bfloat16 (half a step of 2^-8 relative), plus float sums.
      const double step = std::ldexp(1.0, std::ilogb(want[i]) - 7);
      ASSERT_NEAR(tiles[i], want[i], step + 1e-4) << s.tokens << "x" << s.rows << "x" << s.k << " at " << i;
      ASSERT_NEAR(tiles[i], dequantized[i], 2 * step + 1e-4) << s.tokens << "x" << s.rows << "x" << s.k << " at " << i;
    }
  }
}

}  // namespace
}  // namespace quorin
