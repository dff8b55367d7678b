// The E4B layers of the smaller Gemma profile: 42 decoder layers of which only
// the first 24 compute keys and values (the rest attend with those of layers 22
// and 23), and the per-layer input embeddings that feed a gated side path into
// every layer. `GemmaModel` loads it when the folder's width is 2560 and runs
// its forward pass between the token embedding and the final norm.
#pragma once

#include "brain/gemma/gemma_cache.h"
#include "brain/gemma/gemma_dims.h"
#include "brain/gemma/gemma_model.h"

#include <mlx/array.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin {

// The ids that read per-layer row 0: the image placeholder and its two neighbours.
inline constexpr std::int32_t kE4bPlaceholderIds[] = {258880, 258881, 258884};
// Words and groups of one per-layer table row: 42 layers x 256 values.
inline constexpr int kE4bTableWords = 1344;
inline constexpr int kE4bTableGroups = 168;

using E4bTensorMap = std::map<std::string, mlx::core::array>;

// Moves `name` out of the map, checks shape and dtype, evaluates it.
// Throws std::invalid_argument "Invalid E4B tensor: " + name.
mlx::core::array take_e4b_tensor(E4bTensorMap& tensors, const std::string& name, const mlx::core::Shape& shape,
                                 mlx::core::Dtype dtype);
QuantizedLinear take_e4b_linear(E4bTensorMap& tensors, const std::string& name, int in, int out);
mlx::core::array quantized_linear(const QuantizedLinear& p, const mlx::core::array& x);

// The per-layer token embedding gather: ids int32 [1, n] and the packed table;
// bfloat16 [1, n, width], each value (code x scale + bias) x 16 rounded in
// bfloat16 as the kernel computes it. The placeholder ids read row 0; only the
// first `width` values of a row are read, the row stride stays the table's own.
mlx::core::array quorin_e4b_layer_embedding(const mlx::core::array& ids, const QuantizedLinear& table, int width);

struct GemmaE4B {
  struct Layer {
    QuantizedLinear q_proj, o_proj, gate_proj, up_proj, down_proj, per_layer_input_gate, per_layer_projection;
    std::optional<QuantizedLinear> k_proj, v_proj;  // layers that own a cache only
    // input, post-attention, pre-ff, post-ff, post-per-layer-input, q, layer scalar [, k]
    std::vector<mlx::core::array> norms;
    bool full = false;
  };

  // Throws std::invalid_argument (texts "Unsupported E4B ...", "Invalid E4B ...").
  static std::unique_ptr<GemmaE4B> load(const std::filesystem::path& model_dir);
  // The same checks against `dims` (the tests' small E4B folders).
  static std::unique_ptr<GemmaE4B> load(const std::filesystem::path& model_dir, const GemmaDims& dims);

  // h bfloat16 [1, n, hidden] (the token embeddings); updates caches 0..kv_layers-1.
  // With `caches_only` the cache-owning layers alone run and their output is returned.
  mlx::core::array forward(const std::int32_t* ids, std::size_t n, const mlx::core::array& h,
                           std::vector<GemmaCache>& caches, bool caches_only) const;

  std::vector<Layer> layers;
  std::optional<QuantizedLinear> embed_tokens_per_layer;
  std::optional<QuantizedLinear> per_layer_model_projection;
  // Its rows for the cache-owning layers alone: evaluated views of its buffers.
  std::optional<QuantizedLinear> cache_layers_projection;
  std::optional<mlx::core::array> per_layer_projection_norm;
  std::optional<mlx::core::array> rope_periods;
  GemmaDims dims;
};

}  // namespace quorin
