// The audio encoder's elementwise operations on the CPU pool: GELU (with the
// stem's bias) and layer norm, each row or span of values a task.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <optional>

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

}  // namespace quorin::asr
