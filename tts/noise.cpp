/*
 * Draws random floats from one shared four-word state: seeding replaces it and every uniform draw
 * advances it, so a sequence repeats only with the same seed and order of calls.
 */
#include "tts/noise.h"

#include <cmath>

namespace quorin::pocket {
namespace {

// Must not be all zero, or every draw would be zero.
std::uint64_t g_state[4] = {1, 2, 3, 4};

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void seed_noise(std::uint64_t seed) {
  for (std::uint64_t k = 1; k <= 4; ++k) g_state[k - 1] = mix(seed + k * 0x9E3779B97F4A7C15ull);
}

std::uint64_t next_noise() {
  std::uint64_t* s = g_state;
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

float uniform_noise() { return static_cast<float>(next_noise() >> 11) * 0x1.0p-53f; }

float gaussian_noise(float scale) {
  float u1 = uniform_noise();
  // Drawn before any redraw of u1; swapping them changes seeded results.
  const float u2 = uniform_noise();
  while (!(u1 > 1e-10f)) u1 = uniform_noise();
  return std::sqrt(-2.0f * std::log(u1)) * scale * std::cos(6.2831855f * u2);
}

}  // namespace quorin::pocket
