// The small E4B and drafter folders the build writes beside the tiny target
// (see tests/brain/gemma/CMakeLists.txt), the dims records that load them, and
// the helpers the E4B, drafter, speculative and fallback tests share.
#pragma once

#include "brain/gemma/gemma_drafter.h"
#include "tests/brain/gemma/gemma_model_fixture.h"

#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace quorin {

struct GemmaDrafterTestAccess {
  static std::unique_ptr<GemmaDrafter> drafter(const std::filesystem::path& folder, const GemmaDrafterDims& dims) {
    return std::unique_ptr<GemmaDrafter>(new GemmaDrafter(folder, dims));
  }
};

namespace variant_fixture {

inline std::filesystem::path e4b_folder() { return std::filesystem::path(QUORIN_BINARY_DIR) / "fixtures/gemma_e4b_tiny"; }
inline std::filesystem::path drafter_folder() {
  return std::filesystem::path(QUORIN_BINARY_DIR) / "fixtures/gemma_drafter_tiny";
}

inline float bf16_rounded(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  return std::bit_cast<float>(((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16) << 16);
}

// The E4B widths of the small folder: 42 layers, 24 of them with caches.
inline GemmaDims e4b_dims() {
  GemmaDims d;
  d.hidden = 128;
  d.layers = 42;
  d.heads = 2;
  d.head_dim = 64;
  d.global_head_dim = 128;
  d.kv_heads = 2;
  d.global_kv_heads = 2;
  d.intermediate = 256;
  d.sliding_window = 512;
  d.embed_scale = bf16_rounded(std::sqrt(128.0f));
  d.graph_embed_scale = std::sqrt(128.0f);
  d.e4b_width = true;
  d.per_layer = 64;
  d.kv_layers = 24;
  d.e4b_kv_heads = 2;
  return d;
}

// The drafter that reads the tiny target (width 128, window 512).
inline GemmaDrafterDims drafter_dims() {
  GemmaDrafterDims d;
  d.hidden = 128;
  d.backbone = 128;
  d.heads = 4;
  d.head_dim = 64;
  d.global_head_dim = 128;
  d.kv_heads = 2;
  d.global_kv_heads = 1;
  d.intermediate = 256;
  d.sliding_window = 512;
  return d;
}

inline std::vector<std::int32_t> first_rows(int n) {
  std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

inline std::vector<std::int32_t> ids_of(const mlx::core::array& a) {
  mlx::core::array c = mlx::core::astype(a, mlx::core::int32);
  mlx::core::eval(c);
  return {c.data<std::int32_t>(), c.data<std::int32_t>() + c.size()};
}

// Root-mean-square difference relative to the reference's own size.
inline float relative_error(const mlx::core::array& got, const mlx::core::array& want) {
  namespace mx = mlx::core;
  mx::array g = mx::astype(mx::reshape(got, want.shape()), mx::float32);
  mx::array w = mx::astype(want, mx::float32);
  mx::array diff = mx::subtract(g, w);
  const float error = std::sqrt(mx::mean(mx::multiply(diff, diff)).item<float>());
  const float size = std::sqrt(mx::mean(mx::multiply(w, w)).item<float>());
  return error / size;
}

inline bool same_array(const mlx::core::array& a, const mlx::core::array& b) {
  return a.shape() == b.shape() && mlx::core::array_equal(a, b).item<bool>();
}

// Cache records equal in every field and in the keys and values they hold.
inline bool same_cache(const GemmaCache& a, const GemmaCache& b) {
  if (a.position != b.position || a.full != b.full || a.write != b.write || a.keys.has_value() != b.keys.has_value()) {
    return false;
  }
  if (!a.keys) return true;
  return same_array(*a.keys, *b.keys) && same_array(*a.values, *b.values);
}

}  // namespace variant_fixture
}  // namespace quorin
