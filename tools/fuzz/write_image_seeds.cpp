// Writes a small seed corpus for the picture-decoding fuzzer: one picture of
// each container the decoder reads, made by the formats' own encoders.
#include "tests/brain/gemma/picture_fixtures.h"

#include <png.h>

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorin_decode_image_seeds FOLDER\n";
    return 2;
  }
  namespace t = quorin::testing;
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  // The picture is smaller than the 16-pixel tile side set below, so a single tile covers it and
  // reaches past its right and bottom edges.
  const int w = 12, h = 9;
  t::Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  // The cast keeps the low eight bits, so the ramp wraps: index 23 gives 253 and index 24 gives
  // 264, stored as 8.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 11);
  // Four bytes a pixel; the CMYK JPEG and both TIFF seeds share this buffer.
  t::Bytes cmyk(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = static_cast<std::uint8_t>(i * 5);
  t::TiffLayout tiled;
  tiled.tiled = true;
  tiled.separate = true;
  tiled.tile_side = 16;
  // Both bytes of a 16-bit grey sample are 0x80, so the sample is 0x8080 in either byte order.
  const std::pair<const char*, t::Bytes> seeds[] = {
      {"exif.jpg", t::with_exif_orientation(t::encode_jpeg(rgb, w, h), 6)},
      {"cmyk.jpg", t::encode_jpeg(cmyk, w, h, true)},
      {"rgb.png", t::encode_png(rgb, w, h, PNG_COLOR_TYPE_RGB, 8)},
      {"grey16.png", t::encode_png(t::Bytes(static_cast<std::size_t>(w) * h * 2, 0x80), w, h, PNG_COLOR_TYPE_GRAY, 16)},
      {"key.gif", t::encode_gif(w, h, {0, 0, 0, 10, 20, 30}, {{t::Bytes(static_cast<std::size_t>(w) * h, 1), 1}})},
      {"lossless.webp", t::encode_webp_lossless(rgb, w, h)},
      {"strips.tif", t::encode_tiff(cmyk, w, h, {})},
      {"tiles.tif", t::encode_tiff(cmyk, w, h, tiled)},
  };
  for (const auto& [name, bytes] : seeds) {
    // The temporary stream closes at the end of the statement, which flushes each file before the
    // next is opened.
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
