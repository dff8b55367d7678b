// One browser microphone packet as the jar page sends it, 656 bytes: a header whose count
// says 320 samples, then those samples, 16-bit, of a square wave.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorin::testing {

// The square wave's RMS is `rms` (of full scale).
inline std::vector<std::uint8_t> square_wave_packet(double rms) {
  std::vector<std::uint8_t> p(656, 0);
  const std::uint32_t count = 320;
  std::memcpy(p.data() + 12, &count, 4);
  const auto level = static_cast<std::int16_t>(std::lround(rms * 32768));
  for (std::size_t i = 0; i < 320; ++i) {
    const std::int16_t v = i % 2 ? level : static_cast<std::int16_t>(-level);
    std::memcpy(p.data() + 16 + 2 * i, &v, 2);
  }
  return p;
}

}  // namespace quorin::testing
