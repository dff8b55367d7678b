// Small values the conversation makes for its page and its stores: summoning
// ids, the base64 text of speech samples, the local-time line of a prompt,
// uniform draws, and the wall clock in whole milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace quorin {

// "summoning:" and a fresh random UUID in lower case (36 characters).
std::string new_summoning_id();

// RFC 4648 base64 with "=" padding of the samples' little-endian bytes.
std::string base64_pcm16(const std::int16_t* samples, std::size_t count);

// "[Local time: YYYY-MM-DD HH:MM; ZONE]\n" for a wall-clock time in seconds.
std::string local_time_line(std::int64_t unix_seconds);
std::string local_time_line();

// a + (b - a) * u with u in [0, 1) from the top 53 bits of one draw, so b never comes out.
double uniform_draw(std::mt19937_64& engine, double a, double b);

// An engine seeded once from the system's random device.
std::mt19937_64 seeded_engine();

// Wall-clock milliseconds since the Unix epoch, whole (microseconds / 1000).
double wall_clock_ms();

}  // namespace quorin
