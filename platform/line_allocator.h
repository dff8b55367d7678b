// Storage that starts on a 64-byte cache line. From malloc's 16-byte boundary
// every 64-byte vector load of a buffer spans two lines; in the decoder's row
// loop, reading its input so, the output projection took four times as long.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace quorin::platform {

inline constexpr std::size_t kCacheLine = 64;

// Line-aligned blocks of up to kMostKeptBytes go back to a list of the thread
// that frees them, by power-of-two size, and the next block of that size on the
// thread comes from there: a decode step's kernels make and drop a few small
// buffers each, hundreds of times a step, on the thread that runs the others'
// splits, and the aligned heap's way there and back took about a microsecond a
// buffer while the workers waited. Larger blocks go to the heap directly.
inline constexpr std::size_t kMostKeptBytes = std::size_t{1} << 18;
void* take_line_block(std::size_t bytes);
void give_line_block(void* p, std::size_t bytes) noexcept;

template <class T>
struct LineAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  template <class U>
  struct rebind {
    using other = LineAllocator<U>;
  };
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(take_line_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { give_line_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

}  // namespace quorin::platform
