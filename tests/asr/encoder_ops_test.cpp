/*
 * Checks the encoder's GELU, layer norm and combined linear kernels against independent
 * references: formulas built from MLX operations, a portable loop and a plain sum in double. The
 * two numeric tests repeat their shape tables on each path that vector_paths returns and set the
 * shared pool's thread count per shape. MLX evaluates lazily, so results are forced while the path
 * and thread count under test are still in force. The last test passes operands of wrong type or
 * shape and expects invalid_argument.
 */
#include "asr/kernels/encoder_ops.h"

#include <gtest/gtest.h>
#include <mlx/fast.h>
#include <mlx/mlx.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"
#include "platform/float_product.h"
#include "platform/mlx_cpu.h"
#include "tests/support/pool_threads.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

// The largest absolute difference between two arrays. item() evaluates whatever is still lazy, so
// pending kernels run inside this call, under the caller's current path and thread count.
float worst(const mx::array& a, const mx::array& b) { return mx::max(mx::abs(a - b)).item<float>(); }

// Against MLX's own forms of the same operations, on one thread and on several,
// with shapes whose rows and values do not divide evenly among the tasks.
TEST(EncoderOps, GeluAndLayerNormMatchTheFrameworkForms) {
  struct Row {
    mx::Shape shape;
    unsigned threads;
  };
  const Row rows[] = {{{1, 1}, 8}, {{3, 7, 5}, 3}, {{8, 64, 50, 48}, 8}, {{104, 896}, 8}, {{13, 33}, 1}};
  platform::CpuPool& pool = platform::CpuPool::shared();
  const testing::KeepPoolThreads keep;
  std::uint64_t seed = 11;
  for (const testing::VectorPath& path : testing::vector_paths()) {
    SCOPED_TRACE(path.name);
    const testing::UsePath use(path);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.shape.size());
      pool.set_threads(row.threads);
      // Weight and bias run along the last axis: shape {3, 7, 5} takes vectors of 5.
      const int c = row.shape.back();
      // Values far out on both tails, where erf saturates.
      const mx::array x = mx::random::normal(row.shape, mx::float32, 0.5f, 3.0f, mx::random::key(seed++));
      const mx::array bias = mx::random::normal({c}, mx::float32, 0.0f, 1.0f, mx::random::key(seed++));
      const mx::array weight = mx::random::normal({c}, mx::float32, 1.0f, 0.5f, mx::random::key(seed++));
      // GELU as v * (1 + erf(v / sqrt 2)) / 2, which tends to v far on the positive side and to 0
      // far on the negative side.
      auto exact = [](const mx::array& v) { return v * (1.0f + mx::erf(v / 1.4142135f)) / 2.0f; };
      EXPECT_LT(worst(asr::gelu(x), exact(x)), 1e-5f);
      EXPECT_LT(worst(asr::gelu(x, bias), exact(x + bias)), 1e-5f);
      EXPECT_LT(worst(asr::layer_norm(x, weight, bias, 1e-5f), mx::fast::layer_norm(x, weight, bias, 1e-5f)), 1e-5f);
    }
  }
  // The vector path's erf against the portable loop's std::erf, over both tails,
  // the saturated ends and a length that leaves a partial vector.
  const mx::array wide = mx::linspace(-12.0f, 12.0f, 100003);
  const mx::array bias = mx::linspace(-0.5f, 0.5f, 100003);
  std::vector<mx::array> paths;
  for (const bool portable : {false, true}) {
    platform::force_portable_path(portable);
    paths.push_back(asr::gelu(wide));
    paths.push_back(asr::gelu(mx::reshape(wide, {1, 100003}), bias));
    // Evaluate before the next pass switches the path, or a lazy result could be computed on the
    // wrong one. The vector results land at 0 and 1, the portable ones at 2 and 3, hence the i + 2
    // below.
    mx::eval(paths);
  }
  platform::force_portable_path(false);
  for (int i = 0; i < 2; ++i) {
    const mx::array v = i == 0 ? wide : wide + bias;
    const mx::array portable = mx::reshape(paths[i + 2], paths[i].shape());
    // The error is scaled by 1 + |v|, since GELU grows with its input: near zero the limit is
    // about 2e-7 absolute, at v = 12 it is 13 * 2e-7 = 2.6e-6.
    EXPECT_LT(mx::max(mx::abs(paths[i] - portable) / (1.0f + mx::abs(v))).item<float>(), 2e-7f);
  }
  // A strided view is read in its logical order.
  const mx::array x = mx::random::normal({6, 10}, mx::float32, 0.0f, 1.0f, mx::random::key(99));
  // The transposed view is [10, 6], so both vectors have length 6. Ones and zeros leave the bare
  // normalisation, and reading the buffer in memory order would mix values from different rows.
  const mx::array w = mx::ones({6}), b = mx::zeros({6});
  EXPECT_LT(worst(asr::layer_norm(mx::transpose(x), w, b, 1e-5f), mx::fast::layer_norm(mx::transpose(x), w, b, 1e-5f)),
            1e-5f);
}

// The products with their GELU or residual add against a loop in double on
// every path, and bit for bit against the product followed by the separate op,
// with columns that end in a partial panel and rows that split unevenly.
TEST(EncoderOps, FinishedLinearsAreTheProductThenTheirStep) {
  struct Row {
    const char* name;
    // x is [1, m, k] and the weights are [n, k], so a product is [1, m, n] and each of its values
    // sums k terms plus a bias.
    int m, n, k;
    unsigned threads;
  };
  const Row rows[] = {{"one value", 1, 1, 1, 1},
                      {"partial panel", 7, 21, 13, 3},
                      {"encoder rows", 104, 96, 64, 8},
                      {"many rows", 300, 40, 9, 2}};
  platform::CpuPool& pool = platform::CpuPool::shared();
  const testing::KeepPoolThreads keep;
  std::uint64_t seed = 40;
  for (const testing::VectorPath& path : testing::vector_paths()) {
    SCOPED_TRACE(path.name);
    const testing::UsePath use(path);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      pool.set_threads(row.threads);
      const mx::array x = mx::random::normal({1, row.m, row.k}, mx::float32, mx::random::key(seed++));
      const mx::array w = mx::random::normal({row.n, row.k}, mx::float32, mx::random::key(seed++));
      const mx::array b = mx::random::normal({row.n}, mx::float32, mx::random::key(seed++));
      const mx::array residual = mx::random::normal({1, row.m, row.n}, mx::float32, mx::random::key(seed++));
      const platform::FloatWeights weights = platform::float_weights(w);
      const mx::array activated = asr::linear_gelu(x, weights, b);
      const mx::array added = asr::linear_residual(x, weights, b, residual);
      const mx::array product = platform::float_product(x, weights, b);
      // data() below reads raw memory and evaluates nothing, so the results must be computed
      // first.
      mx::eval({activated, added, product});
      EXPECT_TRUE(mx::array_equal(activated, asr::gelu(product)).item<bool>());
      EXPECT_TRUE(mx::array_equal(added, residual + product).item<bool>());
      const float* xs = x.data<float>();
      const float* ws = w.data<float>();
      const float* bs = b.data<float>();
      const float* rs = residual.data<float>();
      for (int r = 0; r < row.m; ++r) {
        for (int c = 0; c < row.n; ++c) {
          double sum = bs[c];
          // Row c of the weights belongs to output column c.
          for (int i = 0; i < row.k; ++i) sum += static_cast<double>(xs[r * row.k + i]) * ws[c * row.k + i];
          const double gelu = sum * (1.0 + std::erf(sum / std::sqrt(2.0))) / 2.0;
          // The tolerance widens with the square root of the number of summed terms, as
          // accumulated float rounding tends to: 2e-5 for k = 1, 9e-5 for k = 64.
          const double bound = 1e-5 * (1.0 + std::sqrt(static_cast<double>(row.k)));
          ASSERT_NEAR(activated.data<float>()[r * row.n + c], gelu, bound) << r << ", " << c;
          ASSERT_NEAR(added.data<float>()[r * row.n + c], sum + rs[r * row.n + c], bound) << r << ", " << c;
        }
      }
    }
  }
}

TEST(EncoderOps, RefuseOperandsThatDoNotFit) {
  // No result here is evaluated, so the exception has to come from the call itself and not from a
  // later eval.
  const mx::array x = mx::zeros({4, 8});
  EXPECT_THROW(asr::gelu(mx::zeros({4, 8}, mx::bfloat16)), std::invalid_argument);
  EXPECT_THROW(asr::gelu(x, mx::zeros({4})), std::invalid_argument);
  EXPECT_THROW(asr::layer_norm(x, mx::ones({8}), mx::zeros({7}), 1e-5f), std::invalid_argument);
  EXPECT_THROW(asr::layer_norm(x, mx::ones({8}, mx::float16), mx::zeros({8}), 1e-5f), std::invalid_argument);
  // These weights take rows of 8 and give rows of 3. With x of [4, 8], a fitting bias has 3 values
  // and a fitting residual is float32 [4, 3]; each call below breaks one of these conditions.
  const platform::FloatWeights w = platform::float_weights(mx::zeros({3, 8}));
  EXPECT_THROW(asr::linear_gelu(x, w, mx::zeros({4})), std::invalid_argument);
  EXPECT_THROW(asr::linear_gelu(mx::zeros({4, 7}), w, mx::zeros({3})), std::invalid_argument);
  EXPECT_THROW(asr::linear_residual(x, w, mx::zeros({3}), mx::zeros({4, 4})), std::invalid_argument);
  EXPECT_THROW(asr::linear_residual(x, w, mx::zeros({3}), mx::zeros({4, 3}, mx::float16)), std::invalid_argument);
}

}  // namespace
}  // namespace quorin
