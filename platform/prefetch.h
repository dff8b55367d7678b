// Asks for cache lines ahead of their loads. GCC 12 deletes a loop whose only work
// is the prefetch builtin (its dead-code pass counts the builtin as no work), and so
// took out every such loop of ours; an ask in inline assembly stays where it is put.
#pragma once

#include <cstddef>

namespace quorin::platform {

// The line holding p, into the first cache.
inline void prefetch_near(const void* p) { asm volatile("prefetcht0 (%0)" : : "r"(p)); }
// The line holding p, into the second cache.
inline void prefetch_far(const void* p) { asm volatile("prefetcht1 (%0)" : : "r"(p)); }

// Every line of [p, p + bytes).
inline void prefetch_near(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t at = 0; at < bytes; at += 64) prefetch_near(c + at);
}
inline void prefetch_far(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t at = 0; at < bytes; at += 64) prefetch_far(c + at);
}

}  // namespace quorin::platform
