// Scaled dot-product attention of our MLX models on the CPU over the CPU pool: the
// Gemma brain's and the recognizer's. A single query row is one task; a prompt
// block goes in blocks of rows, each a product of register tiles.
#pragma once

#include <mlx/array.h>

#include <optional>

namespace quorin::platform {

// q [B, H, T, D] against k [B, Hk, L, D] and v [B, Hk, L, Dv], H a multiple of Hk
// (query head h reads key head h / (H / Hk)), all float32, bfloat16 or float16.
// `mask` broadcasts to [B, H, T, L] and is boolean (true attends) or a float one
// added to the scores (-inf hides a key); `causal` lets query row t see keys
// 0 .. L - T + t. Scores, softmax and the weighted sum run in float32; the result
// is [B, H, T, Dv] in q's dtype, zeros for a row that sees no key. Caches' slices
// are read in place through their strides. Throws std::invalid_argument "Invalid
// attention operands" or "Invalid attention mask".
mlx::core::array attention(const mlx::core::array& q, const mlx::core::array& k, const mlx::core::array& v,
                           float scale, const std::optional<mlx::core::array>& mask, bool causal);

// The same with each query row's heads side by side, [B, T, H * Dv]: what a
// projection of the heads reads, without a transposed copy of [B, H, T, Dv].
mlx::core::array attention_rows(const mlx::core::array& q, const mlx::core::array& k, const mlx::core::array& v,
                                float scale, const std::optional<mlx::core::array>& mask, bool causal);

// The same as attention without a mask, not causal, at once on the calling thread and the pool,
// into `out`'s buffer: for a fused operation's task, whose operands are evaluated.
void attention_now(const mlx::core::array& q, const mlx::core::array& k, const mlx::core::array& v, float scale,
                   mlx::core::array& out);
}  // namespace quorin::platform
