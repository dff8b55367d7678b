// The prompt block's RMS norm on the pool against the framework's own norm on
// rows of very different sizes, on every vector path the processor has and on
// the portable loop: the same rounding steps, so at most the last step of a
// value apart where the two sums of squares round differently.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <vector>

#include "asr/kernels/block_norm.h"
#include "platform/mlx_cpu.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

TEST(BlockNorm, RoundsAsTheFrameworksNorm) {
  const struct {
    const char* name;
    mx::Dtype dtype;
    int rows, width;
  } cases[] = {
      {"bfloat16 prompt block", mx::bfloat16, 37, 1024},
      {"float16, one row", mx::float16, 1, 256},
      {"float32", mx::float32, 9, 128},
      {"bfloat16, a width past whole vectors", mx::bfloat16, 5, 1028},
  };
  for (const testing::VectorPath& path : testing::vector_paths()) {
    SCOPED_TRACE(path.name);
    const testing::UsePath use(path);
    for (const auto& c : cases) {
      // Each row at its own scale, from 1e-3 to 1e3.
      mx::array scale = mx::power(mx::array(10.0f), mx::linspace(-3.0f, 3.0f, c.rows));
      mx::array x = mx::random::normal({1, c.rows, c.width}, mx::float32, 0.0f, 1.0f, mx::random::key(3)) *
                    mx::reshape(scale, {1, c.rows, 1});
      x = mx::astype(x, c.dtype);
      const mx::array w =
          mx::astype(mx::random::uniform(0.5f, 1.5f, {c.width}, mx::float32, mx::random::key(4)), c.dtype);
      mx::array ours = mx::astype(asr::block_rms_norm(x, w, 1e-6f), mx::float32);
      mx::array theirs = mx::astype(mx::fast::rms_norm(x, w, 1e-6f), mx::float32);
      mx::eval({ours, theirs});
      const float* a = ours.data<float>();
      const float* b = theirs.data<float>();
      const double step = c.dtype == mx::bfloat16 ? 1.0 / 128 : c.dtype == mx::float16 ? 1.0 / 1024 : 1e-6;
      for (std::size_t i = 0; i < ours.size(); ++i) {
        ASSERT_NEAR(a[i], b[i], step * std::abs(b[i]) + 1e-30) << c.name << " at " << i;
      }
    }
  }
}

TEST(BlockNorm, RefusesOtherOperands) {
  const mx::array x = mx::zeros({1, 4, 64}, mx::bfloat16);
  EXPECT_THROW(asr::block_rms_norm(x, mx::ones({32}, mx::bfloat16), 1e-6f), std::invalid_argument);
  EXPECT_THROW(asr::block_rms_norm(x, mx::ones({64}, mx::float32), 1e-6f), std::invalid_argument);
  EXPECT_THROW(asr::block_rms_norm(mx::zeros({4, 64}, mx::int32), mx::ones({64}, mx::int32), 1e-6f),
               std::invalid_argument);
}

}  // namespace
}  // namespace quorin
