/*
 * Turns random bits, PCM samples and clock readings into the ids, text and numbers the
 * conversation uses. The only state kept between calls is one random engine per thread inside the
 * id maker, seeded by the engine factory further down. The two local-time functions form one path:
 * the one without arguments reads the system clock and hands whole seconds to the other.
 */
#include "conversation/host/session_values.h"

#include <chrono>
#include <ctime>

namespace quorin {

std::string new_summoning_id() {
  // One engine per thread, seeded on that thread's first call, so drawing needs no lock.
  static thread_local std::mt19937_64 engine = seeded_engine();
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t draw = engine();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(draw >> (8 * j));
  }
  // Only the high bits are replaced: 0xa7 here becomes 0x47, and 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "summoning:";
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string base64_pcm16(const std::int16_t* samples, std::size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t size = count * 2;
  // Picks bytes by shifting, so the order does not depend on the host: sample 0x1234 yields 0x34,
  // then 0x12.
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    const auto sample = static_cast<std::uint16_t>(samples[i / 2]);
    return i % 2 == 0 ? (sample & 0xffu) : (sample >> 8);
  };
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte is left after two samples (4 bytes), two after one sample (2 bytes). The missing
  // bytes count as zero bits.
  if (size - i == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string local_time_line(std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  char when[64];
  char zone[64];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the
  // strings are built from the returned lengths.
  const std::size_t when_size = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  const std::size_t zone_size = std::strftime(zone, sizeof zone, "%Z", &local);
  return "[Local time: " + std::string(when, when_size) + "; " + std::string(zone, zone_size) + "]\n";
}

std::string local_time_line() {
  const auto now = std::chrono::system_clock::now();
  return local_time_line(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

double uniform_draw(std::mt19937_64& engine, double a, double b) {
  // 53 bits fit a double exactly, so the conversion cannot round up: the largest u is 1 - 2^-53.
  const double u = static_cast<double>(engine() >> 11) * 0x1.0p-53;
  return a + (b - a) * u;
}

std::mt19937_64 seeded_engine() {
  std::random_device device("/dev/urandom");
  return std::mt19937_64(device());
}

double wall_clock_ms() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // The division is on integers: 1234567 microseconds give 1234.0.
  return static_cast<double>(micros / 1000);
}

}  // namespace quorin
