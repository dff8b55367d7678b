#include "brain/api/mlx_support.h"

#include <array>
#include <charconv>

#if __has_include(<mlx/version.h>) && __has_include(<mlx/memory.h>)
#include <mlx/memory.h>
#include <mlx/version.h>
#define QUORIN_BRAIN_HAS_MLX 1
#else
#define QUORIN_BRAIN_HAS_MLX 0
#endif

namespace quorin::brain {
namespace {

#if QUORIN_BRAIN_HAS_MLX
constexpr std::array<int, 3> kMlxVersion = {MLX_VERSION_MAJOR, MLX_VERSION_MINOR, MLX_VERSION_PATCH};
#else
// The release the MLX back end is written for, when this build has no MLX headers.
constexpr std::array<int, 3> kMlxVersion = {0, 32, 2};
#endif

}  // namespace

void apply_mlx_limits(std::uint64_t cache_limit, std::uint64_t wired_limit) {
#if QUORIN_BRAIN_HAS_MLX
  if (cache_limit != 0) mlx::core::set_cache_limit(static_cast<std::size_t>(cache_limit));
  if (wired_limit != 0) mlx::core::set_wired_limit(static_cast<std::size_t>(wired_limit));
#else
  (void)cache_limit;
  (void)wired_limit;
#endif
}

std::string mlx_version_text() {
  std::string text;
  for (std::size_t i = 0; i < kMlxVersion.size(); ++i) {
    if (i) text.push_back('.');
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, kMlxVersion[i]);
    text.append(digits, written.ptr);
  }
  return text;
}

}  // namespace quorin::brain
