// The speculative drafter of the full Gemma model: four layers of width 1024
// with no cache of their own that attend over the target's last sliding and
// last full-attention keys and values, fed with the last token's embedding and
// the target's final-normed state, and proposing the next token. Loads the
// drafter folder ("config.json", "model.safetensors") and runs one token.
#pragma once

#include "brain/gemma/gemma_dims.h"
#include "brain/gemma/gemma_model.h"

#include <mlx/array.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace quorin {

inline constexpr std::uintmax_t kDrafterConfigLimit = 8388608;

using SharedKv = std::pair<mlx::core::array, mlx::core::array>;

// keys [1, heads, 1..most_rows, dim] bfloat16, values of the same shape and type;
// else std::invalid_argument "Invalid shared drafter KV".
void check_shared_kv(const mlx::core::array& keys, const mlx::core::array& values, int heads, int dim, int most_rows);
// The additive bfloat16 mask [1, 1, 1, L] of one attention kind; none when every row is seen.
std::optional<mlx::core::array> drafter_attention_mask(std::int32_t q, std::int32_t c, std::int32_t rows, bool full,
                                                       std::int32_t window = 1024);

class GemmaDrafter {
 public:
  struct Layer {
    std::vector<QuantizedLinear> projections;  // q, o, gate, up, down
    std::vector<mlx::core::array> norms;       // input, post-attention, pre-ff, post-ff, q, layer scalar
  };

  // Throws std::invalid_argument (texts "Unsupported ...", "Invalid drafter weight: ...").
  explicit GemmaDrafter(const std::filesystem::path& folder);
  virtual ~GemmaDrafter() = default;

  // x bfloat16 [1, 1, 2 * backbone]; the sliding and full pairs of the target;
  // q the query position, c the key-visibility limit. Returns the lazy
  // (projected state [1, 1, backbone], logits [1, 1, 262144]).
  // Virtual so that tests can stand in a drafter whose proposals they choose.
  virtual std::pair<mlx::core::array, mlx::core::array> forward(const mlx::core::array& x, const SharedKv& sliding,
                                                        const SharedKv& full, std::int32_t q, std::int32_t c) const;

  const GemmaDrafterDims& dims() const { return dims_; }

  std::vector<QuantizedLinear> projections;  // pre_projection, post_projection, embed_tokens
  std::vector<Layer> layers;
  std::optional<mlx::core::array> final_norm;
  std::optional<mlx::core::array> rope_periods;

 protected:
  friend struct GemmaDrafterTestAccess;
  // Checks the folder against `dims` (the tests' small drafters).
  GemmaDrafter(const std::filesystem::path& folder, const GemmaDrafterDims& dims);

 private:
  void load(const std::filesystem::path& folder);

  GemmaDrafterDims dims_;
};

}  // namespace quorin
