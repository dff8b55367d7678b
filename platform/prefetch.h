// Asks for cache lines ahead of their loads. GCC 12's dead-code pass can delete a
// loop whose only work is the prefetch builtin: it took out the step attention's
// and the VNNI row loop's, and calls of a function that only asked for memory. An
// ask in inline assembly stays where it is put.
#pragma once

#include <cstddef>

namespace quorin::platform {

// The line holding p, into the first cache.
inline void prefetch_near(const void* p) { asm volatile("prefetcht0 (%0)" : : "r"(p)); }
// The line holding p, into the second cache.
inline void prefetch_far(const void* p) { asm volatile("prefetcht1 (%0)" : : "r"(p)); }
// The line holding p, owned for writing, so that stores to it need not wait.
inline void prefetch_to_write(const void* p) { asm volatile("prefetchw (%0)" : : "r"(p)); }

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
