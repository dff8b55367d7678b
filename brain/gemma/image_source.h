// The picture source behind decode_image for every file that is neither a JPEG
// nor a CMYK TIFF: recognises the container, reports picture 0's size and
// orientation from its headers, and decodes picture 0 as stored into a bitmap
// described the way the conversion expects (sample size, pixel size, row size,
// byte order, alpha placement, colour model, palette). PNG through libpng, GIF
// through giflib, WebP through libwebp, HEIF through libheif, other TIFF through
// libtiff; JPEG and PNG/WebP orientation through our own EXIF reader.
#pragma once

#include "brain/gemma/rgb_image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorin::image {

// Values as the conversion tests them.
inline constexpr std::uint32_t kFloatComponents = 0x100;
inline constexpr std::uint32_t kByteOrderMask = 0x7000;
inline constexpr std::uint32_t kByteOrder16Little = 0x1000;
inline constexpr std::uint32_t kByteOrder32Little = 0x2000;

enum AlphaInfo : std::uint32_t {
  kAlphaNone = 0,
  kAlphaPremultipliedLast = 1,
  kAlphaPremultipliedFirst = 2,
  kAlphaLast = 3,
  kAlphaFirst = 4,
  kAlphaNoneSkipLast = 5,
  kAlphaNoneSkipFirst = 6,
  kAlphaOnly = 7,
};

enum ColorModel : std::int32_t {
  kModelUnknown = -1,
  kModelMonochrome = 0,
  kModelRgb = 1,
  kModelCmyk = 2,
  kModelLab = 3,
  kModelIndexed = 5,
};

enum class Container { jpeg, png, gif, webp, heif, tiff };

struct Properties {
  std::int32_t width = 0;  // 0 when the header does not say
  std::int32_t height = 0;
  std::optional<std::int32_t> orientation;
};

struct Bitmap {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bits_per_component = 0;
  std::uint32_t bits_per_pixel = 0;
  std::size_t bytes_per_row = 0;
  std::uint32_t bitmap_info = 0;
  std::uint32_t alpha_info = kAlphaNone;
  ColorModel model = kModelUnknown;
  ColorModel base_model = kModelUnknown;  // indexed pictures only
  std::vector<std::uint8_t> palette;      // R, G, B per entry
  std::vector<std::uint8_t> data;
};

// The container the bytes start like, if any.
std::optional<Container> recognise(const std::uint8_t* bytes, std::size_t count);

// The number of pictures in a recognised container (0 when its structure is unreadable).
std::size_t picture_count(Container container, const std::uint8_t* bytes, std::size_t count);

// Header facts of picture 0; none when the header cannot be read.
std::optional<Properties> properties(Container container, const std::uint8_t* bytes, std::size_t count);

// Picture 0 as stored; none when it cannot be decoded or its header size
// exceeds the pixel cap (checked before any pixel buffer is allocated).
std::optional<Bitmap> create_image(Container container, const std::uint8_t* bytes, std::size_t count);

// The conversion of a created picture into RGB bytes (size, layout, colour
// model and palette checks, the GIF key colour), with the input bytes for the
// GIF scan. Throws std::invalid_argument with the conversion's messages.
RgbImage convert_bitmap(const Bitmap& bitmap, const std::uint8_t* bytes, std::size_t count);

struct KeyColour {
  std::uint8_t red = 0, green = 0, blue = 0;
};
// The transparent colour of a GIF's first picture, from the input bytes alone.
// Throws "Invalid GIF palette", "Invalid GIF extension", "Invalid GIF frame" or
// "Invalid GIF transparency".
std::optional<KeyColour> gif_key_colour(const std::uint8_t* bytes, std::size_t count);

// The orientation tag (274) of an EXIF block (a TIFF header with IFD 0);
// none when absent or unreadable. Never reads outside the block.
std::optional<std::int32_t> exif_orientation(const std::uint8_t* bytes, std::size_t count);

}  // namespace quorin::image
