// Builds the Gemma model classes at the small widths of a fixture folder that
// tools/fixtures/gemma_model.py wrote: the dims record comes from the folder's
// own configuration, so the loaders' checks run unchanged against it.
#pragma once

#include "brain/gemma/gemma_model.h"

#include <filesystem>
#include <memory>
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

}  // namespace quorin
