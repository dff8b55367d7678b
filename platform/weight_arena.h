// Memory for weights that every step streams through: one mapping asked for 2 MB
// pages where the kernel grants them. Read from 4 KB pages, a stream of weights
// walks a page table every 4 KB; on two cores of a Zen 3 machine the decode went
// a few per cent faster on the larger pages.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <memory>

namespace quorin::platform {

class WeightArena {
 public:
  // Reserves `capacity` bytes of address space; pages fault in as they are written.
  explicit WeightArena(std::size_t capacity);

  // `bytes` of the arena, 64-byte aligned; throws std::bad_alloc when it is full.
  void* allocate(std::size_t bytes);

  // A copy of `a` (evaluated here if it is not) in the arena, or `a` itself where
  // this MLX build's buffers have a layout the arena does not know. The arena's
  // memory lives as long as this object or any array it gave out.
  mlx::core::array hold(const mlx::core::array& a);

  // Room for an array of `nbytes` to be written in place, from a cache line, or
  // null where this MLX build's buffers have a layout the arena does not know.
  void* place(std::size_t nbytes);
  // The array over `data` from `place`, once written, without a copy; it keeps
  // the arena's memory alive as `hold`'s arrays do.
  mlx::core::array adopt(void* data, std::size_t nbytes, const mlx::core::Shape& shape, mlx::core::Dtype dtype);

  // Bytes `hold` and `place` take for an array of `nbytes`; `allocate` takes them less 64.
  static std::size_t footprint(std::size_t nbytes);

  std::size_t used() const;

 private:
  struct Mapping;
  std::shared_ptr<Mapping> mapping_;
};

}  // namespace quorin::platform
