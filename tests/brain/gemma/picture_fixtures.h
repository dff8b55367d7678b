// Pictures for the decoder tests, written in memory by the formats' own encoders.
#pragma once

#include "brain/gemma/rgb_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin::testing {

using Bytes = std::vector<std::uint8_t>;

// decode_image of the bytes.
RgbImage decode(const Bytes& bytes);
// The decoder's refusal message (std::invalid_argument), or "(decoded)".
std::string refusal(const Bytes& bytes);

// RGB (or CMYK when `cmyk`) pixels; 4:4:4 at quality 100 unless `photo` (4:2:0, quality 90).
Bytes encode_jpeg(const Bytes& pixels, int width, int height, bool cmyk = false, bool photo = false);
// A CMYK JPEG written by libjpeg at quality 100, stored as YCCK (the Adobe transform) or
// as plain CMYK; component 0 is sampled h_factor x v_factor, the other three once.
Bytes encode_cmyk_jpeg(const Bytes& cmyk, int width, int height, int h_factor, int v_factor, bool ycck);
// CMYK samples of a CMYK or YCCK JPEG as libjpeg delivers them with its defaults.
Bytes decode_cmyk_jpeg(const Bytes& jpeg, int& width, int& height);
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
  int tile_length = 0;      // 0: the same as tile_side
  int extra_sample = -1;    // ExtraSamples value of the last sample (0, 1 associated, 2 unassociated); -1: none
  bool big_endian = false;  // "MM" files; 16-bit samples in `pixels` stay big-endian either way
  std::vector<std::uint16_t> colormap;  // palette pictures: 3 * 2^bits entries, red then green then blue
};
// Samples are interleaved per pixel in `pixels` whatever the layout, 16-bit ones
// big-endian; 1-bit samples are one byte (0 or 1) per pixel and packed here.
Bytes encode_tiff(const Bytes& pixels, int width, int height, const TiffLayout& layout);

// An uncompressed tiled TIFF of 8- or 16-bit samples (16-bit ones big-endian in
// `samples`) laid out as many writers lay it out: the directory first and the tile
// data last, so the last tile ends the file.
Bytes tiled_tiff_data_last(const Bytes& samples, int width, int height, int tile_width, int tile_length,
                           int samples_per_pixel, int photometric, int bits = 8);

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
