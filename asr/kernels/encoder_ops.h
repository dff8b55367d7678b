// The audio encoder's elementwise operations on the CPU pool: GELU (with the
// stem's bias) and layer norm, each row or span of values a task; and the
// layers' products with the GELU or residual add that follows them.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <optional>

#include "platform/float_product.h"

namespace quorin::asr {

// x · (1 + erf(x / √2)) / 2 of float32 x, with bias [C] added first along the last
// axis (C = x's last extent) when given.
mlx::core::array gelu(const mlx::core::array& x, const std::optional<mlx::core::array>& bias = std::nullopt);

// The same on the calling thread for y[i] = GELU(x[i] + bias[(first + i) % width])
// (bias null for none), i < n; y may be x. Each value's result is the op's.
void gelu_span(const float* x, const float* bias, std::size_t width, std::size_t first, std::size_t n, float* y);

// Layer norm over the last axis of float32 x with weight and bias [C]: the mean
// and variance in float over each row, then (x - mean) / √(variance + eps) ·
// weight + bias.
mlx::core::array layer_norm(const mlx::core::array& x, const mlx::core::array& weight, const mlx::core::array& bias,
                            float eps);

// gelu(platform::float_product(x, w, bias)) bit for bit, each product task
// activating its own piece of the output.
mlx::core::array linear_gelu(const mlx::core::array& x, const platform::FloatWeights& w,
                             const mlx::core::array& bias);

// residual + platform::float_product(x, w, bias) bit for bit, residual of the
// product's shape, added by each product task to its own piece.
mlx::core::array linear_residual(const mlx::core::array& x, const platform::FloatWeights& w,
                                 const mlx::core::array& bias, const mlx::core::array& residual);

}  // namespace quorin::asr
