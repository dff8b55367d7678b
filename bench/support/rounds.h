// How many rounds a benchmark of whole program runs takes of each case: QUORIN_BENCH_ROUNDS
// when it is a positive count, so that a quick look can take fewer and a close one more.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quorin::bench {

inline int rounds(int fallback) {
  const char* text = std::getenv("QUORIN_BENCH_ROUNDS");
  int count = 0;
  if (text == nullptr || std::from_chars(text, text + std::strlen(text), count).ec != std::errc() || count < 1) {
    return fallback;
  }
  return count;
}

}  // namespace quorin::bench
