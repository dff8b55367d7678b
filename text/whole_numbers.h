// Doubles from outside made whole without undefined behaviour: out-of-range
// values saturate instead of being cast.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorin {

// Truncated toward zero; NaN gives 0, values past the range give its ends.
inline std::int64_t saturate_to_int64(double value) noexcept {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

inline std::uint64_t saturate_to_uint64(double value) noexcept {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace quorin
