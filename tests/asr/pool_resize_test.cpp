// The recognizer's products while the shared pool changes size between them: a
// worker started by a resize once took up a split that was already over.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "asr/kernels/kernel_math.h"
#include "asr/kernels/qmv.h"
#include "asr/kernels/quantized_matmul.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "tests/support/pool_threads.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

// Nine tokens: the block product takes its dequantized path from eight on; the
// first three also go through its path of vector products.
constexpr std::size_t kRows = 1000, kInputs = 256, kGroups = kInputs / 64, kTokens = 9, kFewTokens = 3;

struct Projection {
  std::vector<std::uint8_t> codes = std::vector<std::uint8_t>(kRows * kInputs);
  std::vector<asr::bf16> scales = std::vector<asr::bf16>(kRows * kGroups, asr::bf16(0.0f));
  std::vector<asr::bf16> biases = std::vector<asr::bf16>(kRows * kGroups, asr::bf16(0.0f));
  std::vector<float> x = std::vector<float>(kTokens * kInputs);

  Projection() {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (auto& c : codes) c = static_cast<std::uint8_t>(gen());
    for (auto& s : scales) s = asr::bf16(0.001f + 0.01f * std::abs(unit(gen)));
    for (auto& b : biases) b = asr::bf16(-std::abs(unit(gen)));
    // Activations that bfloat16 holds exactly, so the MLX product sees the same ones.
    for (auto& v : x) v = static_cast<float>(asr::bf16(unit(gen)));
  }

  // The plain loop: dequantized rows times token t's activations, in double.
  std::vector<double> plain(std::size_t t) const {
    std::vector<double> out(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      double sum = 0;
      for (std::size_t i = 0; i < kInputs; ++i) {
        const std::size_t g = r * kGroups + i / 64;
        const double w = static_cast<double>(codes[r * kInputs + i]) * static_cast<float>(scales[g]) +
                         static_cast<float>(biases[g]);
        sum += w * x[t * kInputs + i];
      }
      out[r] = sum;
    }
    return out;
  }
};

TEST(PoolResize, ProductsStayRightAcrossResizes) {
  const Projection p;
  std::vector<std::vector<double>> want;
  for (std::size_t t = 0; t < kTokens; ++t) want.push_back(p.plain(t));
  // The same weights as MLX arrays for the block product, which runs on MLX's stream thread.
  const mx::array codes = mx::view(mx::array(p.codes.data(), {static_cast<int>(kRows), static_cast<int>(kInputs)},
                                             mx::uint8),
                                   mx::uint32);
  const mx::array scales(p.scales.data(), {static_cast<int>(kRows), static_cast<int>(kGroups)}, mx::bfloat16);
  const mx::array biases(p.biases.data(), {static_cast<int>(kRows), static_cast<int>(kGroups)}, mx::bfloat16);
  const mx::array x = mx::astype(mx::array(p.x.data(), {static_cast<int>(kTokens), static_cast<int>(kInputs)}),
                                 mx::bfloat16);
  mx::eval({codes, scales, biases, x});

  platform::CpuPool& pool = platform::CpuPool::shared();
  const testing::KeepPoolThreads keep;
  std::vector<float> out(kRows);
  for (int round = 0; round < 200; ++round) {
    for (unsigned threads : {1u, 8u, 2u, 8u}) {
      pool.set_threads(threads);
      asr::qmv(p.codes.data(), p.scales.data(), p.biases.data(), p.x.data(), kInputs, kRows, out.data());
      for (std::size_t r = 0; r < kRows; ++r) {
        ASSERT_NEAR(out[r], want[0][r], 1e-4 * (1 + std::abs(want[0][r])))
            << "vector product, round " << round << ", " << threads << " threads, row " << r;
      }
      for (const std::size_t tokens : {kFewTokens, kTokens}) {
        const mx::array xs = mx::slice(x, {0, 0}, {static_cast<int>(tokens), static_cast<int>(kInputs)});
        mx::array block = mx::astype(asr::quantized_matmul_8bit(xs, codes, scales, biases), mx::float32);
        mx::eval(block);
        const float* got = block.data<float>();
        for (std::size_t t = 0; t < tokens; ++t) {
          for (std::size_t r = 0; r < kRows; ++r) {
            // One rounding to bfloat16 at the end.
            ASSERT_NEAR(got[t * kRows + r], want[t][r], 1e-2 * (1 + std::abs(want[t][r])))
                << "block product of " << tokens << " tokens, round " << round << ", " << threads
                << " threads, token " << t << ", row " << r;
          }
        }
      }
    }
  }
}

// The prompt block's weights dequantized on every vector path as the portable
// loop rounds them (scale x code, then + bias), and summed in input order: the
// float32 block is that chain bit for bit, so that no rounding at the end hides a
// difference; the portable path's own sums agree to float rounding.
TEST(PoolResize, DequantizedBlocksAgreeOnEveryPath) {
  const Projection p;
  const mx::array codes = mx::view(mx::array(p.codes.data(), {static_cast<int>(kRows), static_cast<int>(kInputs)},
                                             mx::uint8),
                                   mx::uint32);
  const mx::array scales =
      mx::astype(mx::array(p.scales.data(), {static_cast<int>(kRows), static_cast<int>(kGroups)}, mx::bfloat16),
                 mx::float32);
  const mx::array biases =
      mx::astype(mx::array(p.biases.data(), {static_cast<int>(kRows), static_cast<int>(kGroups)}, mx::bfloat16),
                 mx::float32);
  const mx::array x = mx::array(p.x.data(), {static_cast<int>(kTokens), static_cast<int>(kInputs)});
  std::vector<float> chain(kTokens * kRows);
  for (std::size_t t = 0; t < kTokens; ++t) {
    for (std::size_t r = 0; r < kRows; ++r) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < kInputs; ++i) {
        const std::size_t g = r * kGroups + i / 64;
        const float scaled = static_cast<float>(p.scales[g]) * static_cast<float>(p.codes[r * kInputs + i]);
        acc = std::fma(scaled + static_cast<float>(p.biases[g]), p.x[t * kInputs + i], acc);
      }
      chain[t * kRows + r] = acc;
    }
  }
  const std::vector<double> first = p.plain(0);
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    mx::array block = asr::quantized_matmul_8bit(x, codes, scales, biases);
    mx::eval(block);
    const std::vector<float> got(block.data<float>(), block.data<float>() + block.size());
    if (!path.portable) {
      EXPECT_EQ(got, chain) << path.name;
    } else {
      for (std::size_t r = 0; r < kRows; ++r) ASSERT_NEAR(got[r], first[r], 1e-4 * (1 + std::abs(first[r]))) << r;
    }
  }
}

}  // namespace
}  // namespace quorin
