// A single-token step of one E4B layer as two operations of ours around the
// cache's own update, in place of the forty MLX operations of the composed layer:
// at 42 layers a step, their dispatch cost a third of the decode on the CPU. Each
// runs the kernels the composed operations run, in their order and rounding, so
// the step gives the same bits.
#pragma once

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_e4b.h"

#include <mlx/array.h>

#include <vector>

namespace quorin {

// h bfloat16 [1, 1, hidden]: the layer's input norm, its query (and, for a layer that
// owns a cache, key and value) projections, their norms and the rotation. Returns
// q [1, heads, 1, hd] and, owning a cache, k and v [1, kv_heads, 1, hd].
std::vector<mlx::core::array> e4b_step_head(const GemmaE4B::Layer& layer, const GemmaDims& dims,
                                            const mlx::core::array& h, const brain::RopeAngles& angles);
// The rest of the layer from the attention on: keys and values [1, kv_heads, L, hd]
// as the cache gives them, per_layer [1, 1, layers, per_layer] the step's per-layer
// inputs, of which row `index` is this layer's. Returns the layer's output h.
mlx::core::array e4b_step_tail(const GemmaE4B::Layer& layer, const GemmaDims& dims, int index,
                               const mlx::core::array& h, const mlx::core::array& q, const mlx::core::array& keys,
                               const mlx::core::array& values, const mlx::core::array& per_layer);
// Whether a step's operands take the fused path: one token, bfloat16 throughout.
bool e4b_step_fits(const GemmaE4B::Layer& layer, const mlx::core::array& h);
// Holds later steps to the composed MLX operations, so tests compare the two on one
// model; false returns to the fused path.
void force_composed_e4b_steps(bool composed);

}  // namespace quorin
