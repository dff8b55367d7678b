// Float matrix products of our MLX models on OpenBLAS's single-threaded sgemm,
// tiled over the shared CPU pool, in place of MLX's own CPU product, which runs
// far below the machine's speed here; and, for weights kept as panels, on a
// multiply-add loop of our own (see FloatWeights).
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace quorin::platform {

class WeightArena;

// x [..., K] times the transpose of w [N, K], plus bias [N] when given: [..., N].
// All of one type (float32, bfloat16 or float16); the sums run in float32 and are
// rounded once to that type. Throws std::invalid_argument "Invalid float product
// operands" for other shapes or types.
mlx::core::array float_product(const mlx::core::array& x, const mlx::core::array& w,
                               const std::optional<mlx::core::array>& bias);

// What a product's task does next to its piece of out, rows [r0, r0 + rows) by
// columns [c0, c0 + cols), once their sums are stored: an elementwise step on
// values still in the caches, instead of a pass of its own over the output.
using ProductFinish = std::function<void(std::size_t r0, std::size_t rows, std::size_t c0, std::size_t cols)>;

// out [m, n] = x [m, k] times the transpose of w [n, k] (+ bias [n] when not null),
// float32 row-major, in tiles over the pool; the caller's thread takes part.
// `finish`, when set, runs on each tile.
void float_product_rows(const float* x, const float* w, const float* bias, float* out, std::size_t m, std::size_t n,
                        std::size_t k, const ProductFinish& finish = {});

// A float32 weight matrix [n, k] kept for products with few rows of x (the
// encoder's layers take about a hundred positions): where the processor has AVX2
// and FMA, with or without AVX-512, in panels of 16 of its rows, input-major ([n /
// 16, k, 16], the last panel's missing rows zeros), read by our own multiply-add
// loop, since sgemm packs both operands again in every tile and at a hundred rows
// that took a fifth of its time, and on AVX-512 machines runs OpenBLAS's AVX2
// kernels; elsewhere the matrix as it is, for sgemm.
struct FloatWeights {
  mlx::core::array data;
  int n = 0, k = 0;
  bool panels = false;
};
// Throws std::invalid_argument "Invalid float product operands" unless w is a
// float32 matrix. The panels go into `arena` where one is given (it must have
// room for float_weights_bytes), else into an arena of their own.
FloatWeights float_weights(const mlx::core::array& w, WeightArena* arena = nullptr);
// The arena bytes float_weights takes for an n x k matrix.
std::size_t float_weights_bytes(int n, int k);
// x [..., K] float32 times w's transpose, plus bias [N] when given: [..., N].
// Throws as float_product does.
mlx::core::array float_product(const mlx::core::array& x, const FloatWeights& w,
                               const std::optional<mlx::core::array>& bias);
// That product's shape: x's with its last axis w's n. Throws "Invalid float
// product operands" unless x is float32 with w's k inputs and bias float32 [n].
mlx::core::Shape product_shape(const mlx::core::array& x, const FloatWeights& w,
                               const std::optional<mlx::core::array>& bias);

// The panels run here: AVX2 and FMA (simd_path()), on AVX-512 where
// avx512_path() holds. Each sum runs over the inputs in order on either, so both
// give the same bits on any pool.
bool panel_path();
// out [m, n] = x [m, k] times the transpose of the matrix whose panels are
// `panels` (+ bias [n] when not null), over the pool; only where panel_path().
// `finish`, when set, runs on each task's piece.
void panel_product_rows(const float* x, const float* panels, const float* bias, float* out, std::size_t m,
                        std::size_t n, std::size_t k, const ProductFinish& finish = {});
// The same for `rows` rows of x and the panels [first, first + count) alone,
// into those panels' columns of out's rows (row stride n), on the calling thread.
void panel_rows(const float* x, const float* panels, const float* bias, float* out, std::size_t rows,
                std::size_t first, std::size_t count, std::size_t n, std::size_t k);

}  // namespace quorin::platform
