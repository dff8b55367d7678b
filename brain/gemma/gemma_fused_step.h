// A single-token step of one decoder layer, of either layout, as two operations of
// ours around the cache's own update, in place of the thirty to forty MLX operations
// of the composed layer: at a few dozen layers a step, their dispatch cost a third
// of the decode on the CPU. Each runs the kernels the composed operations run, in
// their order and rounding, so the step gives the same bits.
#pragma once

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_e4b.h"
#include "brain/gemma/gemma_model.h"

#include <mlx/array.h>

#include <optional>
#include <vector>

namespace quorin {

// What one layer's step reads, as either layout holds it.
struct FusedStepWeights {
  const mlx::core::array* input_norm = nullptr;
  const QuantizedLinear* q = nullptr;
  const QuantizedLinear* k = nullptr;  // null: the layer attends with another's cache
  const QuantizedLinear* v = nullptr;  // null with a key: the value is the raw key
  const mlx::core::array* q_norm = nullptr;
  const mlx::core::array* k_norm = nullptr;
  const QuantizedLinear* o = nullptr;
  const mlx::core::array* post_attention_norm = nullptr;
  const mlx::core::array* pre_ff_norm = nullptr;
  const QuantizedLinear* gate = nullptr;
  const QuantizedLinear* up = nullptr;
  const QuantizedLinear* down = nullptr;
  const mlx::core::array* post_ff_norm = nullptr;
  // The E4B side path from the per-layer inputs; null in the full layout.
  const QuantizedLinear* side_gate = nullptr;
  const QuantizedLinear* side_projection = nullptr;
  const mlx::core::array* side_norm = nullptr;
  const mlx::core::array* layer_scalar = nullptr;
  int heads = 0, kv_heads = 0, head_dim = 0, intermediate = 0, per_layer = 0;
};

FusedStepWeights fused_step_weights(const GemmaE4B::Layer& layer, const GemmaDims& dims);
FusedStepWeights fused_step_weights(const GemmaBlock& block);

// Whether a step takes the fused path: h [1, 1, width], bfloat16 throughout.
bool fused_step_fits(const FusedStepWeights& w, const mlx::core::array& h);
// The input norm, the query (and the key and value) projections, their norms and
// the rotation: q [1, heads, 1, hd] and, with a key, k and v [1, kv_heads, 1, hd].
std::vector<mlx::core::array> fused_step_head(const FusedStepWeights& w, const mlx::core::array& h,
                                              const brain::RopeAngles& angles);
// The rest of the layer from the attention on: keys and values [1, kv_heads, L, hd]
// as the cache gives them; with the side path, per_layer [1, 1, layers, per_layer]
// the step's per-layer inputs, of which row `index` is this layer's. Returns the
// layer's output.
mlx::core::array fused_step_tail(const FusedStepWeights& w, const mlx::core::array& h, const mlx::core::array& q,
                                 const mlx::core::array& keys, const mlx::core::array& values,
                                 const std::optional<mlx::core::array>& per_layer, int index);
// Holds later steps to the composed MLX operations, so tests compare the two on one
// model; false returns to the fused path.
void force_composed_steps(bool composed);

}  // namespace quorin
