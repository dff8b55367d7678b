// The pooled concatenation against MLX's own, over every axis and pool size.
#include "platform/mlx_cpu.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <stdexcept>
#include <string>
#include <tuple>

#include "platform/cpu_pool.h"
#include "tests/support/pool_threads.h"

namespace quorin::platform {
namespace {
namespace mx = mlx::core;

TEST(PooledConcatenate, JoinsAsMlxDoesOnEveryAxis) {
  // Made before the loop, which resizes the one pool that CpuPool::shared() hands out.
  const testing::KeepPoolThreads keep;
  // A cache's layout [1, heads, positions, dim] in bfloat16, a float32 one with
  // several slabs, and a strided (transposed) first operand.
  const mx::array cache = mx::astype(mx::reshape(mx::arange(0.0f, 2.0f * 8 * 5 * 16), {2, 8, 5, 16}), mx::bfloat16);
  const mx::array block = mx::astype(mx::reshape(mx::arange(0.0f, 2.0f * 8 * 7 * 16), {2, 8, 7, 16}), mx::bfloat16);
  const mx::array floats = mx::reshape(mx::arange(0.0f, 24.0f), {2, 3, 4});
  // Reversing the axes of {4, 3, 2} gives {2, 3, 4}, the shape of floats, while the elements still
  // lie in their old order. Copying them as plain row-order bytes would put wrong values in the
  // result.
  const mx::array strided = mx::transpose(mx::reshape(mx::arange(0.0f, 24.0f), {4, 3, 2}));
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    CpuPool::shared().set_threads(threads);
    // 5 + 7 positions give {2, 8, 12, 16}: in each of the 2 * 8 = 16 leading slabs, 80 elements of
    // cache come before 112 of block.
    EXPECT_TRUE(mx::array_equal(pooled_concatenate(cache, block, 2), mx::concatenate({cache, block}, 2)).item<bool>());
    // -1 counts from the end, so on these three axes it must join as 2 does.
    for (int axis : {0, 1, 2, -1}) {
      SCOPED_TRACE(axis);
      const mx::array want = mx::concatenate({floats, floats}, axis);
      EXPECT_TRUE(mx::array_equal(pooled_concatenate(floats, floats, axis), want).item<bool>());
    }
    EXPECT_TRUE(
        mx::array_equal(pooled_concatenate(strided, floats, 1), mx::concatenate({strided, floats}, 1)).item<bool>());
    const mx::array empty = mx::zeros({2, 0, 4});
    EXPECT_TRUE(mx::array_equal(pooled_concatenate(empty, floats, 1), floats).item<bool>());
  }
}

TEST(PooledConcatenate, RefusesOperandsThatDoNotJoin) {
  const mx::array floats = mx::zeros({2, 3, 4});
  // Each row breaks one condition: sizes 3 and 5 on axis 1 clash because the join runs along axis
  // 2, and axis 3 is one past the last of three.
  for (const auto& [name, other, axis] : {std::tuple{"another dtype", mx::zeros({2, 3, 4}, mx::bfloat16), 1},
                                          std::tuple{"another rank", mx::zeros({2, 3}), 1},
                                          std::tuple{"another size off the axis", mx::zeros({2, 5, 4}), 2},
                                          std::tuple{"an axis past the last", mx::zeros({2, 3, 4}), 3}}) {
    SCOPED_TRACE(name);
    try {
      (void)pooled_concatenate(floats, other, axis);
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid concatenation operands");
    }
  }
}

}  // namespace
}  // namespace quorin::platform
