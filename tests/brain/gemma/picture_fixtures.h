// Pictures for the decoder tests, written in memory by the formats' own encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin::testing {

using Bytes = std::vector<std::uint8_t>;

// RGB (or CMYK when `cmyk`) pixels; 4:4:4 at quality 100 unless `photo` (4:2:0, quality 90).
Bytes encode_jpeg(const Bytes& pixels, int width, int height, bool cmyk = false, bool photo = false);
// The JPEG with an EXIF block carrying the orientation tag right after its start marker,
// in Intel ("II") or Motorola ("MM") byte order.
Bytes with_exif_orientation(const Bytes& jpeg, int orientation, bool big_endian = false);

struct TiffLayout {
  bool separate = false;
  bool tiled = false;
  int tile_side = 16;
  bool deflate = false;
  int photometric = 5;  // 5 separated (CMYK), 1 grey
  int samples = 4;
  int bits = 8;
  int orientation = 1;
};
// Samples are interleaved per pixel in `pixels` whatever the layout.
Bytes encode_tiff(const Bytes& pixels, int width, int height, const TiffLayout& layout);

struct PngPalette {
  Bytes rgb;        // 3 bytes per entry
  Bytes alpha;      // tRNS entries, may be empty
};
// Rows in PNG byte order (16-bit samples big-endian).
Bytes encode_png(const Bytes& rows, int width, int height, int color_type, int bit_depth,
                 const std::optional<PngPalette>& palette = std::nullopt);

struct GifFrame {
  Bytes indexes;  // width * height
  int transparent = -1;
};
// Global colour table of `palette` (3 bytes per entry, a power of two entries; empty: none).
Bytes encode_gif(int width, int height, const Bytes& palette, const std::vector<GifFrame>& frames);

Bytes encode_webp_lossless(const Bytes& rgb, int width, int height);

// None when libheif here cannot both encode and decode HEVC.
std::optional<Bytes> encode_heic(const Bytes& rgb, int width, int height);

// `count` pixels of one colour.
Bytes uniform(std::size_t count, std::initializer_list<std::uint8_t> colour);

}  // namespace quorin::testing
