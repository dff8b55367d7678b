// The speech engine's plain tensor record: int64 dimensions and float32
// values in row-major order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quorin::pocket {

struct TensorBuffer {
  std::vector<std::int64_t> dims;
  std::vector<float> values;

  TensorBuffer() = default;
  // Zeroed values for the shape, each dim below 1 counting as 1; rank 0 holds none.
  explicit TensorBuffer(std::vector<std::int64_t> shape) : dims(std::move(shape)) {
    if (dims.empty()) return;
    std::size_t n = 1;
    for (const std::int64_t d : dims) n *= static_cast<std::size_t>(d < 1 ? 1 : d);
    values.assign(n, 0.0f);
  }
  bool empty() const { return dims.empty() && values.empty(); }
};

}  // namespace quorin::pocket
