/*
 * Checks a packet's size and declared sample count, then assembles its little-endian fields byte
 * by byte, so neither host byte order nor alignment matters.
 */
#include "voice/audio/browser_pcm.h"

#include <cstring>
#include <stdexcept>

namespace quorin {

namespace {
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace

BrowserPcmPacket read_browser_pcm(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size != kBrowserPcmPacketBytes) {
    throw std::invalid_argument("Expected one 320-sample browser PCM packet");
  }
  // The count sits behind the 4-byte word and the 8 opaque bytes, and the samples start at byte
  // 16.
  if (read_u32_le(bytes + 12) != kBrowserPcmSamples) {
    throw std::invalid_argument("Invalid browser PCM sample count");
  }
  BrowserPcmPacket packet;
  packet.prefix_word = read_u32_le(bytes);
  std::memcpy(packet.prefix_value.data(), bytes + 4, 8);
  const std::uint8_t* samples = bytes + 16;
  for (std::size_t i = 0; i < kBrowserPcmSamples; ++i) {
    // The bytes 00 80 give 0x8000, which is -32768 as a signed value and -1.0 after scaling by
    // 1/32768.
    const auto raw = static_cast<std::uint16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
    const auto value = static_cast<std::int16_t>(raw);
    packet.samples[i] = static_cast<float>(value) * 0.000030517578125f;
  }
  return packet;
}

}  // namespace quorin
