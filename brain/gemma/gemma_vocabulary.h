// The Gemma token table: the 4-bit embedding matrix of every token, tied as the
// output projection, with the allowed rows that generation may produce. Turns
// ids into scaled bfloat16 embeddings (a CPU loop for up to eight tokens, the
// embedding functions, or plain MLX operations, all agreeing to bfloat16
// rounding) and final hidden states into soft-capped logits (row, full and
// reply heads).
#pragma once

#include "brain/gemma/gemma_dims.h"

#include <mlx/array.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorin {

inline constexpr std::int32_t kGemmaVocabularySize = 262144;

struct GemmaTestAccess;

// A model metadata file of at most 8 MiB as one JSON document.
nlohmann::json read_metadata_json(const std::filesystem::path& path);
// The same for the vision loader, where a missing file reads as empty input
// and so fails with the JSON library's parse error; a folder or a FIFO is
// "Gemma metadata cannot be read: " + path + ": " + why.
nlohmann::json read_vision_json(const std::filesystem::path& path);

// Moves prefix + name out of a loaded shard and checks its shape and dtype.
mlx::core::array take_vocabulary_tensor(std::unordered_map<std::string, mlx::core::array>& shard,
                                        const std::string& prefix, const std::string& name,
                                        const mlx::core::Shape& shape, mlx::core::Dtype dtype);

// The packed-word gathers that stand in for the GPU embedding kernels: ids
// int32 [count], the whole tables, out bfloat16 [count, hidden]; every step
// computed and rounded in bfloat16, as the kernels compute in their type T.
mlx::core::array quorin_gemma_embedding(const mlx::core::array& ids, const mlx::core::array& w,
                                        const mlx::core::array& scales, const mlx::core::array& biases,
                                        const GemmaDims& dims);
mlx::core::array quorin_e4b_embedding(const mlx::core::array& ids, const mlx::core::array& w,
                                      const mlx::core::array& scales, const mlx::core::array& biases,
                                      const GemmaDims& dims);

// x times the transposed 4-bit affine weight (groups of 64), in x's dtype,
// through the brain library's own CPU product: MLX's CPU backend runs these on
// one core, and its bfloat16 path accumulates in bfloat16 (about 2% off).
mlx::core::array gemma_quantized_product(const mlx::core::array& x, const mlx::core::array& w,
                                         const mlx::core::array& scales, const mlx::core::array& biases);

enum class EmbeddingPath : int { graph = 0, kernel = 1, cpu = 2, automatic = 3 };

class GemmaVocabulary {
 public:
  struct Tables {
    mlx::core::array weight;
    mlx::core::array scales;
    mlx::core::array biases;
    mlx::core::array allowed;
    mlx::core::array allowed_padded;
    mlx::core::array allowed_weight;
    mlx::core::array allowed_scales;
    mlx::core::array allowed_biases;
    std::vector<std::uint16_t> staging;
  };

  // Width 3840 or 2560, from the folder's configuration. Throws std::invalid_argument.
  GemmaVocabulary(const std::filesystem::path& model_dir, const std::int32_t* ids, std::size_t count);

  std::int32_t hidden() const { return hidden_; }
  const Tables& tables() const { return *tables_; }

  // bfloat16 [count, hidden].
  mlx::core::array embed(const std::int32_t* ids, std::size_t count, EmbeddingPath path);
  // [n, allowed count] soft-capped logits, evaluated.
  mlx::core::array row_head(const mlx::core::array& x, bool fused) const;
  // [n, 262144] soft-capped logits.
  mlx::core::array full_head(const mlx::core::array& x, bool evaluate) const;
  // [n, 262144]; at width 2560 only the allowed columns are computed, the rest 0.
  mlx::core::array reply_head(const mlx::core::array& x) const;

 private:
  friend struct GemmaTestAccess;
  friend class GemmaModel;
  // Checks the folder against `dims` alone (the model and the tests).
  GemmaVocabulary(const std::filesystem::path& model_dir, const std::int32_t* ids, std::size_t count,
                  const GemmaDims& dims);
  void load(const std::filesystem::path& model_dir, const std::int32_t* ids, std::size_t count,
            const GemmaDims* dims);
  mlx::core::array embed_cpu(const std::int32_t* ids, std::size_t count);

  std::int32_t hidden_ = 0;
  GemmaDims dims_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace quorin
