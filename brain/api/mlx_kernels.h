// The bodies of our MLX operations (brain/api/mlx_support.h), for the task of a
// fused operation: each runs at once, on the calling thread and the CPU pool, on
// evaluated row-ordered operands, into the buffer `out` already has. Each gives the
// bits its operation gives.
#pragma once

#include <mlx/array.h>

#include <vector>

namespace quorin::brain {

// inputs: x, then w, scales, biases of each table; outs: one per table.
void quantized_products_now(const std::vector<mlx::core::array>& inputs, std::vector<mlx::core::array>& outs);
// `weight` may be null; `out` of the type rms_norm gives.
void rms_norm_now(const mlx::core::array& x, const mlx::core::array* weight, mlx::core::array& out, float eps);
void gelu_gate_now(const mlx::core::array& gate, const mlx::core::array& up, mlx::core::array& out);
// heads [B, T, N, D] with the angles' cos and sin [T, D/2]; out [B, N, T, D].
void rope_heads_now(const mlx::core::array& heads, const mlx::core::array& cos, const mlx::core::array& sin,
                    mlx::core::array& out);

}  // namespace quorin::brain
