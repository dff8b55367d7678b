// Float matrix products of our MLX models on OpenBLAS's single-threaded sgemm,
// tiled over the shared CPU pool, in place of MLX's own CPU product, which runs
// far below the machine's speed here.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <optional>

namespace quorin::platform {

// x [..., K] times the transpose of w [N, K], plus bias [N] when given: [..., N].
// All of one type (float32, bfloat16 or float16); the sums run in float32 and are
// rounded once to that type. Throws std::invalid_argument "Invalid float product
// operands" for other shapes or types.
mlx::core::array float_product(const mlx::core::array& x, const mlx::core::array& w,
                               const std::optional<mlx::core::array>& bias);

// out [m, n] = x [m, k] times the transpose of w [n, k] (+ bias [n] when not null),
// float32 row-major, in tiles over the pool; the caller's thread takes part.
void float_product_rows(const float* x, const float* w, const float* bias, float* out, std::size_t m, std::size_t n,
                        std::size_t k);

}  // namespace quorin::platform
