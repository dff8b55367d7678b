// The process-wide noise generator of the flow model (xoshiro256**), its
// SplitMix64 seeding and its Gaussian draw. Used by one generation thread at a
// time: the engine lock admits a single pass.
#pragma once

#include <cstdint>

namespace quorin::pocket {

// The four state words become the SplitMix64 finaliser of seed + k * golden gamma, k = 1..4.
void seed_noise(std::uint64_t seed);
std::uint64_t next_noise();
// 53 random bits as a float in [0, 1).
float uniform_noise();
// Box-Muller in float32: sqrt(-2 ln u1) * scale * cos(2 pi u2), u1 redrawn while <= 1e-10.
float gaussian_noise(float scale);

}  // namespace quorin::pocket
