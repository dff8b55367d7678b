// Cuts one RGB picture into the vision encoder's cells: scales it so that its
// area comes close to 280 cells of 48 x 48 pixels (box averaging and cubic
// resampling in fixed point), then lays the cells out as floats in 0..1 with
// their grid positions. Pure computation; nothing is kept between pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin {

inline constexpr std::int32_t kPatchSide = 48;
inline constexpr std::int32_t kPatchBudget = 280;
inline constexpr std::size_t kPatchFloats = 6912;  // 48 * 48 * 3

struct ImagePatches {
  std::vector<float> pixels;            // kPatchBudget * kPatchFloats, zero past `count`
  std::vector<std::int32_t> positions;  // (column, row) per cell, -1 past `count`
  std::int32_t count = 0;
  std::int32_t width = 0;   // scaled picture, cells across * 48
  std::int32_t height = 0;  // scaled picture, cells down * 48
};

struct ResampleWeights {
  std::int32_t first = 0;
  std::vector<std::int32_t> weights;  // 22 fractional bits, from input index `first` on
};

// Throws std::invalid_argument "Invalid RGB image dimensions" and
// std::logic_error "Image patch budget exceeded".
ImagePatches patchify_image(const std::uint8_t* rgb, std::size_t count, std::int32_t width, std::int32_t height);

// Separable cubic resampling, horizontal pass first. An extent of 0 covers the
// whole input side; another value is the input length the output side covers.
std::vector<std::uint8_t> resample_rgb(const std::uint8_t* rgb, std::int32_t in_width, std::int32_t in_height,
                                       std::int32_t out_width, std::int32_t out_height, float extent_x,
                                       float extent_y);

std::vector<ResampleWeights> cubic_weights(std::int32_t in_size, std::int32_t out_size, float extent);

}  // namespace quorin
