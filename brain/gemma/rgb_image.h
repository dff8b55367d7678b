// Turns the encoded bytes of one picture into upright 8-bit RGB pixels: CMYK
// TIFF through libtiff, JPEG through TurboJPEG, everything else through the
// picture source of image_source.h. Pure: no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin {

struct RgbImage {
  std::vector<std::uint8_t> pixels;  // width * height * 3, rows top to bottom, R G B
  std::int32_t width = 0;
  std::int32_t height = 0;
};

inline constexpr std::size_t kMaxImageBytes = 8388608;
inline constexpr std::int64_t kMaxImagePixels = 24000000;

// Throws std::invalid_argument with the decoder's message, or std::bad_alloc.
RgbImage decode_image(const std::uint8_t* bytes, std::size_t count);

// The source pixel at (x, y) moves as the orientation tag (1..8) says; any
// other value leaves the picture unchanged.
RgbImage apply_orientation(RgbImage image, std::int32_t orientation);

}  // namespace quorin
