#include "platform/float_product.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"

namespace quorin::platform {
namespace {
namespace mx = mlx::core;

std::vector<float> randoms(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = unit(gen);
  return v;
}

std::vector<float> read(const mx::array& a) {
  mx::array f = mx::astype(mx::flatten(a), mx::float32);
  mx::eval(f);
  return {f.data<float>(), f.data<float>() + f.size()};
}

// Shapes around the tile edges, with and without bias, on several pool sizes, in
// each element type, against a plain double loop over the values the product saw.
TEST(FloatProduct, MatchesAPlainLoop) {
  struct Row {
    const char* name;
    int m, n, k;
    bool bias;
    unsigned threads;
    mx::Dtype type;
    double tolerance;
  };
  const Row rows[] = {
      {"one row", 1, 7, 5, true, 8, mx::float32, 1e-5},
      {"rows past one tile", 300, 50, 64, true, 3, mx::float32, 1e-5},
      {"columns not a multiple of the step", 104, 2700, 96, false, 8, mx::float32, 1e-5},
      {"column tiles of two widths", 104, 896, 64, true, 8, mx::float32, 1e-5},
      {"one thread", 40, 33, 17, true, 1, mx::float32, 1e-5},
      {"leading axes", 6, 48, 32, true, 8, mx::float32, 1e-5},
      {"bfloat16", 20, 40, 64, true, 4, mx::bfloat16, 1e-2},
      {"float16", 20, 40, 64, false, 4, mx::float16, 2e-3},
  };
  CpuPool& pool = CpuPool::shared();
  const unsigned before = pool.threads();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pool.set_threads(row.threads);
    mx::array x = mx::astype(mx::array(randoms(static_cast<std::size_t>(row.m) * row.k, 1).data(), {row.m, row.k}),
                             row.type);
    if (std::string(row.name) == "leading axes") x = mx::reshape(x, {2, 3, row.k});
    const mx::array w = mx::astype(
        mx::array(randoms(static_cast<std::size_t>(row.n) * row.k, 2).data(), {row.n, row.k}), row.type);
    const mx::array b = mx::astype(mx::array(randoms(static_cast<std::size_t>(row.n), 3).data(), {row.n}), row.type);
    const mx::array got = float_product(x, w, row.bias ? std::optional<mx::array>(b) : std::nullopt);
    mx::Shape want_shape = x.shape();
    want_shape.back() = row.n;
    EXPECT_EQ(got.shape(), want_shape);
    EXPECT_EQ(got.dtype(), row.type);
    const std::vector<float> xv = read(x), wv = read(w), bv = read(b), out = read(got);
    for (int i = 0; i < row.m; ++i) {
      for (int j = 0; j < row.n; ++j) {
        double sum = row.bias ? bv[static_cast<std::size_t>(j)] : 0.0;
        for (int c = 0; c < row.k; ++c) {
          sum += static_cast<double>(xv[static_cast<std::size_t>(i) * row.k + c]) * wv[static_cast<std::size_t>(j) * row.k + c];
        }
        ASSERT_NEAR(out[static_cast<std::size_t>(i) * row.n + j], sum, row.tolerance * (1 + std::abs(sum)))
            << i << ", " << j;
      }
    }
  }
  pool.set_threads(before);
}

TEST(FloatProduct, ReadsStridedInputsAsTheyAre) {
  // A transposed view as x: the product sees its logical values.
  const mx::array base = mx::array(randoms(64 * 24, 4).data(), {64, 24});
  const mx::array x = mx::transpose(base);  // [24, 64]
  const mx::array w = mx::array(randoms(10 * 64, 5).data(), {10, 64});
  const std::vector<float> got = read(float_product(x, w, std::nullopt));
  const std::vector<float> want = read(mx::matmul(x, mx::transpose(w)));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4);
}

TEST(FloatProduct, RefusesOperandsThatDoNotFit) {
  const mx::array x = mx::zeros({4, 8});
  const mx::array w = mx::zeros({3, 8});
  const struct {
    const char* name;
    mx::array x, w;
    std::optional<mx::array> bias;
  } rows[] = {
      {"inner sizes differ", x, mx::zeros({3, 9}), std::nullopt},
      {"weight not a matrix", x, mx::zeros({3, 8, 1}), std::nullopt},
      {"bias of another length", x, w, mx::zeros({4})},
      {"types differ", x, mx::zeros({3, 8}, mx::bfloat16), std::nullopt},
      {"integer operands", mx::zeros({4, 8}, mx::int32), mx::zeros({3, 8}, mx::int32), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      (void)float_product(row.x, row.w, row.bias);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid float product operands");
    }
  }
}

}  // namespace
}  // namespace quorin::platform
