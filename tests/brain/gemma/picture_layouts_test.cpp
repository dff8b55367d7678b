// Picture layouts that an independent decoder reads one way and ours once read
// another: TIFF alpha, odd tile sizes, 16-bit grey, subsampled CMYK JPEG, and a
// resampling side whose length stays while its extent changes.
#include "brain/gemma/image_patches.h"
#include "brain/gemma/rgb_image.h"

#include "tests/brain/gemma/picture_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorin {
namespace {

using testing::Bytes;

using testing::decode;
using testing::refusal;

// Deterministic sample bytes that differ from pixel to pixel and channel to channel.
Bytes pattern(std::size_t count, unsigned seed) {
  Bytes out(count);
  // Unsigned arithmetic wraps round, so a seed gives the same bytes on every run.
  unsigned v = seed * 2654435761u;
  for (std::size_t i = 0; i < count; ++i) {
    v = v * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps.
    out[i] = static_cast<std::uint8_t>(v >> 16);
  }
  return out;
}

// Describes one TIFF: what its samples mean, how they are stored, and its size. The tile sides are
// 0 for strips, where the encoder does not use them.
struct TiffRow {
  const char* name;
  int photometric;  // 1 grey, 2 RGB, 3 palette
  int samples;
  int bits;
  int extra_sample;  // -1 none
  bool tiled;
  int tile_width;
  int tile_length;
  bool deflate;
  bool big_endian;
  int width;
  int height;
};

// What the picture must come out as: the stored colour (the upper byte of a 16-bit
// sample, the palette entry, 0 or 255 for bilevel), whatever the alpha says.
Bytes expected_rgb(const TiffRow& row, const Bytes& samples, const std::vector<std::uint16_t>& colormap) {
  const std::size_t pixels = static_cast<std::size_t>(row.width) * row.height;
  const std::size_t bytes = row.bits == 16 ? 2 : 1;
  Bytes out(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    // Bilevel input has one byte per pixel before packing; otherwise the step is all samples of a
    // pixel, 8 bytes for 16-bit RGBA.
    const std::uint8_t* p = samples.data() + i * (row.bits == 1 ? 1 : row.samples * bytes);
    if (row.bits == 1) {
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = p[0] ? 255 : 0;
    } else if (row.photometric == 3) {
      const std::size_t entries = colormap.size() / 3;
      // The map holds all reds, then all greens, then all blues, so with 256 entries index 5 reads
      // positions 5, 261 and 517.
      for (int c = 0; c < 3; ++c) out[3 * i + c] = static_cast<std::uint8_t>(colormap[c * entries + p[0]] >> 8);
    } else if (row.photometric == 1) {
      // In a 16-bit sample p[0] is the upper byte, as the input is big-endian. An alpha after the
      // grey value is skipped.
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = p[0];
    } else {
      for (int c = 0; c < 3; ++c) out[3 * i + c] = p[c * bytes];
    }
  }
  return out;
}

// Sends the same samples through encode_tiff and the decoder, and through expected_rgb, then
// compares the two. Alpha takes no part in the expected colours, so a decoder that blends or
// multiplies by it fails.
TEST(GemmaPictureLayouts, TiffOutsideTheCmykPathKeepsItsStoredColours) {
  // Tile byte counts here are not multiples of 1,024 unless said otherwise.
  const TiffRow rows[] = {
      {"rgb unassociated alpha, strips", 2, 4, 8, 2, false, 0, 0, false, false, 7, 5},
      {"rgb unassociated alpha, 16-bit", 2, 4, 16, 2, false, 0, 0, false, true, 6, 4},
      {"grey unassociated alpha", 1, 2, 8, 2, false, 0, 0, false, false, 9, 3},
      {"grey unassociated alpha, 16-bit tiles", 1, 2, 16, 2, true, 16, 16, false, false, 20, 18},
      {"rgb unspecified extra sample", 2, 4, 8, 0, false, 0, 0, true, false, 5, 5},
      {"rgb tiles 16 x 16", 2, 3, 8, -1, true, 16, 16, false, false, 21, 19},
      {"rgb tiles 16 x 16, deflate", 2, 3, 8, -1, true, 16, 16, true, false, 21, 19},
      {"rgb tiles 32 x 48", 2, 3, 8, -1, true, 32, 48, false, true, 40, 50},
      {"rgba tiles 16 x 16 (1,024 bytes)", 2, 4, 8, 2, true, 16, 16, false, false, 17, 17},
      {"grey tiles 16 x 16", 1, 1, 8, -1, true, 16, 16, false, false, 33, 17},
      {"grey 16-bit strips, little-endian", 1, 1, 16, -1, false, 0, 0, false, false, 2, 3},
      {"grey 16-bit strips, big-endian", 1, 1, 16, -1, false, 0, 0, false, true, 2, 3},
      {"grey 16-bit tiles, little-endian", 1, 1, 16, -1, true, 16, 16, false, false, 2, 3},
      {"grey 16-bit tiles, big-endian", 1, 1, 16, -1, true, 16, 16, false, true, 2, 3},
      {"grey 16-bit tiles, deflate", 1, 1, 16, -1, true, 16, 32, true, false, 19, 35},
      {"rgb 16-bit tiles", 2, 3, 16, -1, true, 16, 16, false, false, 18, 5},
      {"palette tiles", 3, 1, 8, -1, true, 16, 16, false, false, 18, 20},
      {"palette strips", 3, 1, 8, -1, false, 0, 0, false, true, 5, 4},
      {"bilevel tiles", 1, 1, 1, -1, true, 16, 16, false, false, 19, 21},
      {"bilevel strips", 1, 1, 1, -1, false, 0, 0, false, false, 11, 4},
  };
  for (const TiffRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t pixels = static_cast<std::size_t>(row.width) * row.height;
    // The seed depends on the size, so pictures of different sizes get different samples.
    Bytes samples = pattern(pixels * (row.bits == 1 ? 1 : row.samples * (row.bits / 8)), row.width * 31 + row.height);
    if (row.bits == 1) {
      // encode_tiff sets a bit for any nonzero byte; reducing to 0 or 1 keeps both values
      // frequent.
      for (std::uint8_t& s : samples) s &= 1;
    }
    if (row.extra_sample == 2) {
      // Some pixels fully transparent, some opaque: their colours must not change.
      const std::size_t step = static_cast<std::size_t>(row.samples) * (row.bits / 8);
      for (std::size_t i = 0; i < pixels; i += 3) {
        // Clears the alpha, the last sample, of every third pixel. In 16-bit RGBA a pixel has 8
        // bytes, so these are bytes 7 and 6.
        for (int b = 0; b < row.bits / 8; ++b) samples[i * step + step - 1 - b] = 0;
      }
    }
    std::vector<std::uint16_t> colormap;
    testing::TiffLayout layout;
    layout.photometric = row.photometric;
    layout.samples = row.samples;
    layout.bits = row.bits;
    layout.extra_sample = row.extra_sample;
    layout.tiled = row.tiled;
    layout.tile_side = row.tile_width;
    layout.tile_length = row.tile_length;
    layout.deflate = row.deflate;
    layout.big_endian = row.big_endian;
    if (row.photometric == 3) {
      // Entries c * 257: the same byte whichever way a decoder narrows 16-bit entries.
      colormap.resize(3 * 256);
      const Bytes entries = pattern(colormap.size(), 7);
      // For example 200 * 257 = 51400, and both 51400 >> 8 and 51400 / 257 give 200.
      for (std::size_t i = 0; i < colormap.size(); ++i) colormap[i] = static_cast<std::uint16_t>(entries[i] * 257);
      layout.colormap = colormap;
    }
    const Bytes file = testing::encode_tiff(samples, row.width, row.height, layout);
    RgbImage image;
    ASSERT_NO_THROW(image = decode(file));
    // The loop below indexes the decoded pixels by the expected size, so a wrong size must stop
    // the test first.
    ASSERT_EQ(image.width, row.width);
    ASSERT_EQ(image.height, row.height);
    const Bytes want = expected_rgb(row, samples, colormap);
    std::size_t wrong = 0;
    // Mismatches are counted so that a broken layout gives one failure and not one for each byte.
    for (std::size_t i = 0; i < want.size(); ++i) wrong += image.pixels[i] != want[i];
    EXPECT_EQ(wrong, 0u) << "first pixel " << int(image.pixels[0]) << " want " << int(want[0]);
  }
}

// Uses the hand-built file because its last tile stops at the last byte, so a reader that goes
// past a tile also goes past the end of the file.
TEST(GemmaPictureLayouts, UncompressedTilesEndingTheFile) {
  struct Row {
    const char* name;
    int samples, photometric, width, height, tile_width, tile_length, bits;
  };
  const Row rows[] = {
      {"rgb, one 16 x 16 tile (768 bytes)", 3, 2, 16, 16, 16, 16, 8},
      {"rgb, 2 x 2 tiles", 3, 2, 30, 20, 16, 16, 8},
      {"grey, 16 x 32 tiles (512 bytes)", 1, 1, 20, 40, 16, 32, 8},
      {"rgba, 16 x 16 (1,024 bytes)", 4, 2, 16, 16, 16, 16, 8},
      {"rgba, 48 x 16", 4, 2, 50, 10, 48, 16, 8},
      {"grey 16-bit, 2 x 3 in one tile", 1, 1, 2, 3, 16, 16, 16},
      {"grey 16-bit, 3 x 2 tiles", 1, 1, 40, 20, 16, 16, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t pixel_bytes = static_cast<std::size_t>(row.samples) * (row.bits / 8);
    const Bytes samples = pattern(static_cast<std::size_t>(row.width) * row.height * pixel_bytes, row.width);
    RgbImage image;
    ASSERT_NO_THROW(image = decode(testing::tiled_tiff_data_last(samples, row.width, row.height, row.tile_width,
                                                                 row.tile_length, row.samples, row.photometric,
                                                                 row.bits)));
    ASSERT_EQ(image.width, row.width);
    ASSERT_EQ(image.height, row.height);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(row.width) * row.height; ++i) {
      for (int c = 0; c < 3; ++c) {
        // The upper byte of a 16-bit sample comes first in `samples`.
        wrong += image.pixels[3 * i + c] != samples[i * pixel_bytes + (row.samples >= 3 ? c : 0) * (row.bits / 8)];
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(GemmaPictureLayouts, TiffWithAssociatedAlphaIsPremultipliedAndRefused) {
  testing::TiffLayout layout;
  layout.photometric = 2;
  layout.samples = 4;
  layout.extra_sample = 1;
  // If the picture were accepted, refusal would return "(decoded)" and the comparison would show
  // it.
  EXPECT_EQ(refusal(testing::encode_tiff(pattern(4 * 4 * 4, 3), 4, 4, layout)), "Unsupported image pixel layout");
}

TEST(GemmaPictureLayouts, CmykTiffInOddTilesThroughTheMemoryMap) {
  // CMYK tiles of 16 x 32 in separate planes hold 512 bytes each.
  const int w = 23, h = 37;
  const Bytes cmyk = pattern(static_cast<std::size_t>(w) * h * 4, 11);
  testing::TiffLayout strips;
  // The reference is the same picture in interleaved strips. Equality shows that tile layout and
  // compression do not affect the result; it does not fix the CMYK conversion itself.
  const RgbImage reference = decode(testing::encode_tiff(cmyk, w, h, strips));
  for (const bool deflate : {false, true}) {
    testing::TiffLayout tiles;
    tiles.tiled = true;
    tiles.separate = true;
    tiles.tile_side = 16;
    // A picture of 23 x 37 needs 2 x 2 such tiles in each of the four planes, with the right and
    // bottom ones only partly filled.
    tiles.tile_length = 32;
    tiles.deflate = deflate;
    const RgbImage image = decode(testing::encode_tiff(cmyk, w, h, tiles));
    EXPECT_EQ(image.pixels, reference.pixels) << (deflate ? "deflate" : "uncompressed");
  }
}

// Blocks of one colour, 16 pixels a side. Against libjpeg's own decoding of the same
// file the pixels must agree exactly; against the colours written, block interiors
// (away from the smoothing of subsampled components at block edges) within 2 per
// channel, the rounding of the transform at quality 100.
TEST(GemmaPictureLayouts, SubsampledCmykJpegDecodesWithTheKeyAsDelivered) {
  const int w = 48, h = 32;
  Bytes cmyk(static_cast<std::size_t>(w) * h * 4);
  const Bytes colours = pattern(6 * 4, 5);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Three blocks across and two down use the six colours: pixel (20, 17) is in block 1 * 3 + 1
      // = 4.
      const std::size_t block = static_cast<std::size_t>(y / 16) * 3 + x / 16;
      for (int c = 0; c < 4; ++c) cmyk[(static_cast<std::size_t>(y) * w + x) * 4 + c] = colours[block * 4 + c];
    }
  }
  // Multiplies each ink by the key and rounds to the nearest: 200 with key 128 gives (25600 + 127)
  // / 255 = 100. A larger sample means less ink here, so no inversion is needed.
  const auto rgb_of = [](const std::uint8_t* p, int c) { return static_cast<int>((p[c] * unsigned{p[3]} + 127) / 255); };
  struct Sampling {
    const char* name;
    int h, v;
  };
  // The factors apply to component 0. At 2 x 2 a coded unit covers 16 x 16 pixels, the size of the
  // colour blocks, so every transform block is flat.
  for (const Sampling sampling : {Sampling{"4:4:4", 1, 1}, Sampling{"4:2:2", 2, 1}, Sampling{"4:2:0", 2, 2}}) {
    for (const bool ycck : {false, true}) {
      SCOPED_TRACE(std::string(sampling.name) + (ycck ? " YCCK" : " CMYK"));
      const Bytes file = testing::encode_cmyk_jpeg(cmyk, w, h, sampling.h, sampling.v, ycck);
      const RgbImage image = decode(file);
      ASSERT_EQ(image.width, w);
      ASSERT_EQ(image.height, h);
      int rw = 0, rh = 0;
      const Bytes reference = testing::decode_cmyk_jpeg(file, rw, rh);
      ASSERT_EQ(rw, w);
      ASSERT_EQ(rh, h);
      std::size_t differing = 0;
      int worst_interior = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * w + x;
          // Keeps columns and rows 3 to 12 of each block, 100 of its 256 pixels.
          const bool interior = x % 16 >= 3 && x % 16 <= 12 && y % 16 >= 3 && y % 16 <= 12;
          for (int c = 0; c < 3; ++c) {
            // The reference went through the same lossy file, so no tolerance is needed here; only
            // the comparison with the written colours has one.
            differing += image.pixels[3 * i + c] != rgb_of(reference.data() + 4 * i, c);
            if (interior) {
              worst_interior = std::max(worst_interior, std::abs(image.pixels[3 * i + c] - rgb_of(cmyk.data() + 4 * i, c)));
            }
          }
        }
      }
      EXPECT_EQ(differing, 0u);
      EXPECT_LE(worst_interior, 2);
    }
  }
}

TEST(GemmaPictureLayouts, ResamplingFollowsTheExtentWhenTheLengthStays) {
  // Four columns and four rows of a gradient, rescaled from their first two.
  const int side = 4;
  Bytes rgb(static_cast<std::size_t>(side) * side * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // The largest value is 40 * 3 + 10 * 3 + 2 = 152, so nothing wraps.
      for (int c = 0; c < 3; ++c) rgb[(static_cast<std::size_t>(y) * side + x) * 3 + c] = static_cast<std::uint8_t>(40 * x + 10 * y + c);
    }
  }
  // The same two passes by hand from the weights; the picture is square, so
  // both sides share them.
  const std::vector<ResampleWeights> wx = cubic_weights(side, side, 2.0f);
  // Drops the 22 fraction bits. The limits are tested before the cast, because cubic weights can
  // be negative and push a sum below 0 or above 255, where a cast would wrap.
  const auto fixed = [](std::int64_t acc) -> std::uint8_t {
    if (acc < 0) return 0;
    if (acc >= (std::int64_t{255} << 22)) return 255;
    return static_cast<std::uint8_t>(acc >> 22);
  };
  Bytes across(rgb.size());
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Starts at one half in 22-bit fixed point, so the later shift rounds to the nearest
        // instead of down.
        std::int64_t acc = std::int64_t{1} << 21;
        const ResampleWeights& w = wx[static_cast<std::size_t>(x)];
        for (std::size_t k = 0; k < w.weights.size(); ++k) {
          acc += std::int64_t{w.weights[k]} * rgb[(static_cast<std::size_t>(y) * side + w.first + k) * 3 + c];
        }
        across[(static_cast<std::size_t>(y) * side + x) * 3 + c] = w.weights.empty() ? 0 : fixed(acc);
      }
    }
  }
  Bytes both(rgb.size());
  for (int y = 0; y < side; ++y) {
    const ResampleWeights& w = wx[static_cast<std::size_t>(y)];
    for (int i = 0; i < side * 3; ++i) {
      std::int64_t acc = std::int64_t{1} << 21;
      for (std::size_t k = 0; k < w.weights.size(); ++k) {
        // Works down the columns of the first pass's result. That result is already rounded and
        // clamped to bytes, so swapping the passes could change the values. A row is side * 3
        // bytes, and i runs over all channels alike.
        acc += std::int64_t{w.weights[k]} * across[(static_cast<std::size_t>(w.first) + k) * side * 3 + i];
      }
      both[static_cast<std::size_t>(y) * side * 3 + i] = w.weights.empty() ? 0 : fixed(acc);
    }
  }
  // Makes sure that this extent changes the picture; otherwise a resampler that skips the pass for
  // equal lengths would also pass the next check.
  ASSERT_NE(across, rgb);
  // The vertical extent of 0 stands for the whole side, so only the horizontal pass runs.
  EXPECT_EQ(resample_rgb(rgb.data(), side, side, side, side, 2.0f, 0.0f), across);
  EXPECT_EQ(resample_rgb(rgb.data(), side, side, side, side, 2.0f, 2.0f), both);
  // An extent of 0 or of the whole side leaves the picture as it is.
  EXPECT_EQ(resample_rgb(rgb.data(), side, side, side, side, 0.0f, 0.0f), rgb);
  // An extent equal to the side asks for no scaling, so the bytes have to come back unchanged.
  EXPECT_EQ(resample_rgb(rgb.data(), side, side, side, side, 4.0f, 4.0f), rgb);
}

}  // namespace
}  // namespace quorin
