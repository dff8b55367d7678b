// Builds the Gemma model classes at the small widths of a fixture folder that
// tools/fixtures/gemma_model.py wrote: the dims record comes from the folder's
// own configuration, so the loaders' checks run unchanged against it.
#pragma once

#include "brain/gemma/gemma_model.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quorin {

struct GemmaTestAccess {
  static GemmaDims dims_of(const std::filesystem::path& folder);
  // The same for a folder of the E4B layout (per-layer inputs, shared key-value layers).
  static GemmaDims e4b_dims_of(const std::filesystem::path& folder);
  static std::unique_ptr<GemmaModel> model(const std::filesystem::path& folder, const std::vector<std::int32_t>& rows,
                                           std::int32_t capacity);
  static std::unique_ptr<GemmaModel> model(const std::filesystem::path& folder, const std::vector<std::int32_t>& rows,
                                           std::int32_t capacity, const GemmaDims& dims);
  static std::unique_ptr<GemmaVocabulary> vocabulary(const std::filesystem::path& folder,
                                                     const std::vector<std::int32_t>& rows, const GemmaDims& dims);
};

// The folders the build writes (see tests/brain/gemma/CMakeLists.txt).
std::filesystem::path gemma_tiny_folder();

// Seven single-token steps of `ids` after a 509-token prompt of them, on a model
// from `make`, once on the fused step and once held to the composed operations, on
// the kernels' vector paths and then on their portable loops: the pairs (fused,
// composed) of each step's output and of caches 0 and 5 at the end, vector paths
// first. The window of 512 turns on the way.
std::vector<std::pair<mlx::core::array, mlx::core::array>> fused_and_composed_steps(
    const std::function<std::unique_ptr<GemmaModel>()>& make, const std::vector<std::int32_t>& ids);

}  // namespace quorin
