// The vision encoders of the Gemma model folder: the cells of one picture
// (ImagePatches) become one soft-token embedding each, in the language model's
// width, ready for the image prefill. A folder whose language model is 2,560
// wide carries the E4B vision tower (a 16-layer transformer over 16 x 16
// sub-patches, pooled back to one vector per cell); every other folder must be
// a unified model with its two-projection embedder. Built once per loaded
// model on the worker thread, immutable afterwards; no threads or locks.
#pragma once

#include <mlx/array.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorin {

// The widths the loaders check a folder against. The public constructor uses
// only the production record; tests build the same encoders from a smaller one
// (GemmaVisionTestAccess).
struct GemmaVisionDims {
  int unified_width = 3840;  // "mm_embed_dim": the unified embedder's model space
  int e4b_text_width = 2560; // a language model this wide carries the E4B tower
  int hidden = 768;          // E4B tower width
  int intermediate = 3072;
  int layers = 16;
  int heads = 12;
  int head_dim = 64;
};

// Every "vision_tower." and "embed_vision." tensor of an E4B folder.
using E4BVisionWeights = std::unordered_map<std::string, mlx::core::array>;

// Checks the folder's "vision_config" and loads and evaluates the tower's
// tensors. std::invalid_argument "Unsupported E4B vision configuration",
// "Invalid E4B vision shard", "Missing E4B vision weight"; JSON and MLX errors
// pass through.
E4BVisionWeights load_e4b_vision_weights(const std::filesystem::path& folder);
E4BVisionWeights load_e4b_vision_weights(const std::filesystem::path& folder, const GemmaVisionDims& dims);

// pixels float32 [1, 280, 6912], positions int32 [1, 280, 2] -> [count, width],
// evaluated. std::invalid_argument "Invalid E4B image input", "Invalid E4B
// image positions", "Empty E4B image"; std::out_of_range for a missing tensor.
mlx::core::array encode_e4b_image(const E4BVisionWeights& weights, const mlx::core::array& pixels,
                                  const mlx::core::array& positions);
// The same over a tower of `layers` layers (the loader's dims record).
mlx::core::array encode_e4b_image(const E4BVisionWeights& weights, const mlx::core::array& pixels,
                                  const mlx::core::array& positions, int layers);

class GemmaVision {
 public:
  // Reads "config.json" and "model.safetensors.index.json" of the folder and
  // loads the variant's weights, all evaluated. Throws; leaves nothing behind.
  explicit GemmaVision(const std::string& model_dir);
  ~GemmaVision();
  GemmaVision(const GemmaVision&) = delete;
  GemmaVision& operator=(const GemmaVision&) = delete;

  // The soft tokens of one picture, one row per filled cell, evaluated.
  mlx::core::array encode(const mlx::core::array& pixels, const mlx::core::array& positions) const;

  bool is_e4b() const { return e4b_ != nullptr; }
  const std::vector<mlx::core::array>& tensors() const { return tensors_; }

 private:
  friend struct GemmaVisionTestAccess;
  GemmaVision(const std::string& model_dir, const GemmaVisionDims& dims);

  std::vector<mlx::core::array> tensors_;  // the 14 unified tensors; empty for E4B
  std::unique_ptr<E4BVisionWeights> e4b_;
  GemmaVisionDims dims_;
};

}  // namespace quorin
