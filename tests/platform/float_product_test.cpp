#include "platform/float_product.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "platform/weight_arena.h"
#include "tests/support/pool_threads.h"
#include "tests/support/vector_paths.h"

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
// each element type, on every path this processor has (the kept weights as
// panels on either vector width, or for sgemm), against a plain double loop over
// the values the product saw.
TEST(FloatProduct, MatchesAPlainLoop) {
  struct Row {
    const char* name;
    int m, n, k;
    bool bias;
    unsigned threads;
    mx::Dtype type;
    double tolerance;
    bool panels = false;  // through float_weights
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
      {"no inputs", 5, 20, 0, true, 8, mx::float32, 1e-5},
      {"no inputs, bfloat16", 5, 20, 0, false, 8, mx::bfloat16, 1e-5},
      // Rows past whole passes of six and past one tile, columns past whole panels,
      // inputs past one depth block and not a multiple of eight.
      {"panels", 263, 50, 1100, true, 8, mx::float32, 1e-4, true},
      {"panels without bias", 104, 896, 64, false, 3, mx::float32, 1e-5, true},
      {"panels, one row, one column", 1, 1, 7, true, 8, mx::float32, 1e-5, true},
      {"panels on one thread", 13, 40, 515, true, 1, mx::float32, 1e-5, true},
      {"panels, no inputs", 5, 20, 0, true, 8, mx::float32, 1e-5, true},
      // An odd number of panels, the last one part filled, rows in two slices of
      // uneven passes, inputs past one block.
      {"panels in row slices", 101, 1030, 300, true, 8, mx::float32, 1e-5, true},
      {"panels, one row, two panels and a part", 1, 40, 260, false, 8, mx::float32, 1e-5, true},
  };
  CpuPool& pool = CpuPool::shared();
  const testing::KeepPoolThreads keep;
  for (const testing::VectorPath& path : testing::vector_paths()) {
    SCOPED_TRACE(path.name);
    const testing::UsePath use(path);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      pool.set_threads(row.threads);
      mx::array x = mx::astype(mx::array(randoms(static_cast<std::size_t>(row.m) * row.k, 1).data(), {row.m, row.k}),
                               row.type);
      if (std::string(row.name) == "leading axes") x = mx::reshape(x, {2, 3, row.k});
      const mx::array w = mx::astype(
          mx::array(randoms(static_cast<std::size_t>(row.n) * row.k, 2).data(), {row.n, row.k}), row.type);
      const mx::array b = mx::astype(mx::array(randoms(static_cast<std::size_t>(row.n), 3).data(), {row.n}), row.type);
      const std::optional<mx::array> bias = row.bias ? std::optional<mx::array>(b) : std::nullopt;
      const mx::array got = row.panels ? float_product(x, float_weights(w), bias) : float_product(x, w, bias);
      mx::Shape want_shape = x.shape();
      want_shape.back() = row.n;
      EXPECT_EQ(got.shape(), want_shape);
      EXPECT_EQ(got.dtype(), row.type);
      const std::vector<float> xv = read(x), wv = read(w), bv = read(b), out = read(got);
      for (int i = 0; i < row.m; ++i) {
        for (int j = 0; j < row.n; ++j) {
          double sum = row.bias ? bv[static_cast<std::size_t>(j)] : 0.0;
          for (int c = 0; c < row.k; ++c) {
            sum += static_cast<double>(xv[static_cast<std::size_t>(i) * row.k + c]) *
                   wv[static_cast<std::size_t>(j) * row.k + c];
          }
          ASSERT_NEAR(out[static_cast<std::size_t>(i) * row.n + j], sum, row.tolerance * (1 + std::abs(sum)))
              << i << ", " << j;
        }
      }
    }
  }
}

// Each sum takes its inputs in one order on any split, on the panels as on the
// sgemm tiles, so the pool's size (and with it the split of the rows) changes no
// bit; and the two vector widths' panels give the same bits. Without the vector
// paths the weights stay as they were.
TEST(FloatProduct, PanelsGiveOneResultOnEveryPoolSize) {
  const mx::array weights = mx::array(randoms(70 * 600, 6).data(), {70, 600});
  CpuPool& pool = CpuPool::shared();
  const testing::KeepPoolThreads keep;
  for (int m : {31, 104}) {
    SCOPED_TRACE(m);
    const mx::array x = mx::array(randoms(static_cast<std::size_t>(m) * 600, 7).data(), {m, 600});
    std::vector<float> panel_bits;
    for (const testing::VectorPath& path : testing::vector_paths()) {
      SCOPED_TRACE(path.name);
      const testing::UsePath use(path);
      const FloatWeights w = float_weights(weights);
      EXPECT_EQ(w.panels, !path.portable);
      EXPECT_EQ(w.n, 70);
      EXPECT_EQ(w.k, 600);
      // Kept panels start on a cache line, so that no panel row's load spans two.
      if (w.panels) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data.data<float>()) % 64, 0u);
      std::vector<std::vector<float>> outs;
      for (unsigned threads : {1u, 3u, 8u}) {
        pool.set_threads(threads);
        outs.push_back(read(float_product(x, w, std::nullopt)));
      }
      EXPECT_EQ(outs[0], outs[1]);
      EXPECT_EQ(outs[0], outs[2]);
      if (!w.panels) continue;
      if (panel_bits.empty()) panel_bits = outs[0];
      EXPECT_EQ(outs[0], panel_bits);
    }
  }
}

// Panels packed into an arena given for them take what float_weights_bytes says,
// and give the product panels of their own give.
TEST(FloatProduct, KeptPanelsFillTheArenaGiven) {
  if (!panel_path()) GTEST_SKIP() << "no panels on this processor";
  const mx::array weights = mx::array(randoms(70 * 600, 6).data(), {70, 600});
  const mx::array x = mx::array(randoms(31 * 600, 7).data(), {31, 600});
  WeightArena arena(float_weights_bytes(70, 600));
  const FloatWeights kept = float_weights(weights, &arena);
  EXPECT_EQ(arena.used(), float_weights_bytes(70, 600));
  EXPECT_EQ(read(float_product(x, kept, std::nullopt)), read(float_product(x, float_weights(weights), std::nullopt)));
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
  const FloatWeights kept = float_weights(w);
  const struct {
    const char* name;
    std::function<void()> call;
  } rows[] = {
      {"inner sizes differ", [&] { (void)float_product(x, mx::zeros({3, 9}), std::nullopt); }},
      {"weight not a matrix", [&] { (void)float_product(x, mx::zeros({3, 8, 1}), std::nullopt); }},
      {"bias of another length", [&] { (void)float_product(x, w, mx::zeros({4})); }},
      {"types differ", [&] { (void)float_product(x, mx::zeros({3, 8}, mx::bfloat16), std::nullopt); }},
      {"integer operands",
       [] { (void)float_product(mx::zeros({4, 8}, mx::int32), mx::zeros({3, 8}, mx::int32), std::nullopt); }},
      {"kept weights not float32", [] { (void)float_weights(mx::zeros({3, 8}, mx::bfloat16)); }},
      {"kept weights not a matrix", [] { (void)float_weights(mx::zeros({3, 8, 1})); }},
      {"inner sizes differ from kept", [&] { (void)float_product(mx::zeros({4, 9}), kept, std::nullopt); }},
      {"x not float32 for kept", [&] { (void)float_product(mx::zeros({4, 8}, mx::bfloat16), kept, std::nullopt); }},
      {"bias of another length for kept", [&] { (void)float_product(x, kept, mx::zeros({4})); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid float product operands");
    }
  }
}

}  // namespace
}  // namespace quorin::platform
