#include "asr/kernels/stem_convolution.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <stdexcept>

#include "asr/kernels/encoder_ops.h"
#include "platform/cpu_pool.h"
#include "platform/mlx_cpu.h"
#include "tests/support/pool_threads.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

// The stem convolution as patches times the kernel, against MLX's own
// convolution of the same operands: odd and even extents, one channel, a single
// position, inputs that give threads fewer tiles than they have, pieces of the
// split cut into several tiles, outputs that leave a panel part filled or a last
// panel alone, patches past one block of inputs; on every path this processor
// has (the panels on either vector width, sgemm), with the kernel given each
// call and kept from load.
TEST(StemConvolution, MatchesTheFrameworkConvolution) {
  struct Row {
    const char* name;
    int batch, height, width, channels, outputs;
    unsigned threads;
  };
  const Row rows[] = {
      {"single position", 1, 1, 1, 1, 4, 8},   {"first stem layer", 2, 128, 100, 1, 16, 8},
      {"odd extents", 3, 7, 5, 6, 5, 3},        {"wide channels", 1, 64, 13, 96, 24, 8},
      {"one thread", 2, 16, 9, 8, 8, 1},       {"three panels", 1, 20, 11, 3, 40, 8},
      {"two blocks of inputs", 1, 40, 30, 40, 40, 2},   {"one channel, a panel part filled", 2, 9, 7, 1, 20, 3},
      {"pieces longer than a tile", 1, 64, 40, 8, 20, 2},
  };
  platform::CpuPool& pool = platform::CpuPool::shared();
  const testing::KeepPoolThreads keep;
  std::uint64_t seed = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pool.set_threads(row.threads);
    const mx::array x =
        mx::random::normal({row.batch, row.height, row.width, row.channels}, mx::float32, 0.0f, 1.0f,
                           mx::random::key(seed++));
    const mx::array w = mx::random::normal({row.outputs, 3, 3, row.channels}, mx::float32, 0.0f, 0.3f,
                                           mx::random::key(seed++));
    const mx::array b = mx::random::normal({row.outputs}, mx::float32, 0.0f, 0.3f, mx::random::key(seed++));
    const mx::array want = mx::conv2d(x, w, {2, 2}, {1, 1});
    for (const testing::VectorPath& path : testing::vector_paths()) {
      SCOPED_TRACE(path.name);
      const testing::UsePath use(path);
      const mx::array got = asr::stem_convolution(x, w);
      ASSERT_EQ(got.shape(), want.shape());
      EXPECT_LT(mx::max(mx::abs(got - want)).item<float>(), 1e-4f);
      // With its GELU in the same pass: the two ops' bits.
      const mx::array fused = asr::stem_convolution_gelu(x, w, b);
      const mx::array apart = asr::gelu(got, b);
      EXPECT_TRUE(mx::array_equal(fused, apart).item<bool>());
      // With the kernel kept from load (packed where the panels run): the same bits.
      const mx::array kept = asr::stem_convolution_gelu(x, asr::stem_weights(w), b);
      EXPECT_TRUE(mx::array_equal(kept, apart).item<bool>());
    }
  }
}

TEST(StemConvolution, RefusesOperandsThatDoNotFit) {
  const mx::array x = mx::zeros({1, 8, 8, 4});
  EXPECT_THROW(asr::stem_convolution(x, mx::zeros({2, 3, 3, 5})), std::invalid_argument);
  EXPECT_THROW(asr::stem_convolution(x, mx::zeros({2, 5, 5, 4})), std::invalid_argument);
  EXPECT_THROW(asr::stem_convolution(mx::zeros({8, 8, 4}), mx::zeros({2, 3, 3, 4})), std::invalid_argument);
  EXPECT_THROW(asr::stem_convolution(mx::zeros({1, 8, 8, 4}, mx::bfloat16), mx::zeros({2, 3, 3, 4}, mx::bfloat16)),
               std::invalid_argument);
  EXPECT_THROW(asr::stem_convolution_gelu(x, mx::zeros({2, 3, 3, 4}), mx::zeros({3})), std::invalid_argument);
  EXPECT_THROW(asr::stem_convolution_gelu(x, mx::zeros({2, 3, 3, 5}), mx::zeros({2})), std::invalid_argument);
  EXPECT_THROW(asr::stem_weights(mx::zeros({2, 5, 5, 4})), std::invalid_argument);
  EXPECT_THROW(asr::stem_weights(mx::zeros({2, 3, 3, 4}, mx::bfloat16)), std::invalid_argument);
  const platform::FloatWeights kept = asr::stem_weights(mx::zeros({2, 3, 3, 4}));
  EXPECT_THROW(asr::stem_convolution_gelu(x, kept, mx::zeros({3})), std::invalid_argument);
  EXPECT_THROW(asr::stem_convolution_gelu(mx::zeros({1, 8, 8, 5}), kept, mx::zeros({2})), std::invalid_argument);
}

}  // namespace
}  // namespace quorin
