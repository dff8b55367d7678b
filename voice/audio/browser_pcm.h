// One 656-byte microphone packet of the jar page: a header and 320 signed 16-bit
// samples at 16 kHz, decoded into floats in [-1, 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorin {

inline constexpr std::size_t kBrowserPcmPacketBytes = 656;
inline constexpr std::size_t kBrowserPcmSamples = 320;

struct BrowserPcmPacket {
  std::uint32_t prefix_word = 0;                 // not interpreted by the core
  std::array<std::uint8_t, 8> prefix_value{};    // not interpreted by the core
  std::array<float, kBrowserPcmSamples> samples{};
};

// Throws std::invalid_argument "Expected one 320-sample browser PCM packet" or
// "Invalid browser PCM sample count".
BrowserPcmPacket read_browser_pcm(const std::uint8_t* bytes, std::size_t size);

}  // namespace quorin
