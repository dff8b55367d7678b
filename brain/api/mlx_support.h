// The two things the facade asks of MLX itself: its buffer limits, set before
// an MLX back end is built, and its version text.
#pragma once

#include <cstdint>
#include <string>

namespace quorin::brain {

// Zero leaves MLX's own limit.
void apply_mlx_limits(std::uint64_t cache_limit, std::uint64_t wired_limit);
// "major.minor.patch" of the MLX this library was built against.
std::string mlx_version_text();

}  // namespace quorin::brain
