#include "platform/line_allocator.h"

#include <array>
#include <bit>

namespace quorin::platform {
namespace {

constexpr std::size_t kSmallestShift = 6;  // one line
constexpr std::size_t kClasses = std::bit_width(kMostKeptBytes) - kSmallestShift;
// Enough for every buffer of one kernel, of one size, alive at once.
constexpr std::size_t kKeptPerClass = 8;

struct KeptBlocks {
  std::array<std::array<void*, kKeptPerClass>, kClasses> blocks;
  std::array<std::size_t, kClasses> counts;
  bool closed;  // the thread is ending: blocks go to the heap
};

// Plain data, so that it stays usable while the thread's other thread-local
// objects, destroyed in any order, free their buffers into it.
KeptBlocks& kept() {
  thread_local KeptBlocks blocks{};
  return blocks;
}

// Returns the thread's blocks to the heap as it ends.
struct Release {
  ~Release() {
    KeptBlocks& k = kept();
    k.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (std::size_t i = 0; i < k.counts[c]; ++i) ::operator delete(k.blocks[c][i], std::align_val_t{kCacheLine});
      k.counts[c] = 0;
    }
  }
};

void ensure_release() {
  thread_local Release release;
  (void)release;
}

// The class of a block of `bytes` (at most kMostKeptBytes): the power of two it fits.
std::size_t class_of(std::size_t bytes) {
  return bytes <= (std::size_t{1} << kSmallestShift) ? 0 : std::bit_width(bytes - 1) - kSmallestShift;
}

}  // namespace

void* take_line_block(std::size_t bytes) {
  if (bytes > kMostKeptBytes) return ::operator new(bytes, std::align_val_t{kCacheLine});
  const std::size_t c = class_of(bytes);
  KeptBlocks& k = kept();
  if (k.counts[c] > 0) return k.blocks[c][--k.counts[c]];
  return ::operator new(std::size_t{1} << (c + kSmallestShift), std::align_val_t{kCacheLine});
}

void give_line_block(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes <= kMostKeptBytes) {
    KeptBlocks& k = kept();
    const std::size_t c = class_of(bytes);
    if (!k.closed && k.counts[c] < kKeptPerClass) {
      ensure_release();
      k.blocks[c][k.counts[c]++] = p;
      return;
    }
  }
  ::operator delete(p, std::align_val_t{kCacheLine});
}

}  // namespace quorin::platform
