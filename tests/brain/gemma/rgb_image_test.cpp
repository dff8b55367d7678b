/*
 * Builds pictures in memory, with fixture encoders or byte by byte, and checks the pixels, the
 * size or the exact refusal text that decoding gives. Most tests go through decode, which yields
 * an RgbImage, or refusal, which yields the message, or "(decoded)" when the picture was accepted.
 * Others call the EXIF reader, the GIF key scan, the bitmap conversion and the orientation step
 * directly, where a whole picture could not isolate the case. Lossless formats are compared
 * exactly and lossy ones within a few levels. The last test cuts and damages pictures at random
 * and accepts only known outcomes.
 */
#include "brain/gemma/image_source.h"
#include "brain/gemma/rgb_image.h"

#include "tests/brain/gemma/picture_fixtures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>

namespace quorin {
namespace {

using testing::Bytes;
using testing::uniform;

using testing::decode;
using testing::refusal;

// Every message the decoder may give for a picture it refuses.
const std::set<std::string>& decoder_messages() {
  // The damaged-picture test accepts just these texts or "(decoded)", so a new or reworded refusal
  // has to be entered here too.
  static const std::set<std::string> messages = {
      "Image must be at most 8 MB", "Unrecognized image", "Invalid image properties",
      "Image dimensions are too large", "Invalid JPEG header", "Invalid JPEG data", "Cannot decode image",
      "Unsupported image pixel layout", "Unsupported CMYK image container", "Unsupported image color space",
      "Unsupported image channels", "Unsupported image palette", "Invalid palette index", "Incomplete image pixels",
      "Invalid GIF palette", "Invalid GIF extension", "Invalid GIF frame", "Invalid GIF transparency",
      "Invalid CMYK TIFF", "Unsupported CMYK TIFF layout", "Invalid TIFF tile size", "Invalid TIFF row size",
      "Incomplete TIFF tile", "Incomplete TIFF row"};
  return messages;
}

// The tolerance is inclusive and applies to each channel; 0 asks for equality. The bytes are
// promoted to int, so a negative difference does not wrap.
bool near(const std::uint8_t* pixel, int r, int g, int b, int tolerance) {
  return std::abs(pixel[0] - r) <= tolerance && std::abs(pixel[1] - g) <= tolerance &&
         std::abs(pixel[2] - b) <= tolerance;
}

// Pixels are packed three bytes each with no padding between rows. In a picture 32 wide, (31, 0)
// starts at byte 93. x and y are not checked, and the pointer is good only while the image's pixel
// buffer lives.
const std::uint8_t* at(const RgbImage& image, int x, int y) {
  return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
}

// ---- JPEG ----

TEST(GemmaImageJpeg, ExifOrientationSixTurnsThePictureUpright) {
  // 64 x 32, the top-left 16 x 16 block red, the rest blue.
  const int w = 64, h = 32;
  Bytes rgb = uniform(static_cast<std::size_t>(w) * h, {0, 0, 255});
  // A 16 x 16 corner fills a whole JPEG coding unit even with 4:2:0 chroma, so red and blue are
  // not averaged within one unit.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = 255, p[1] = 0, p[2] = 0;
    }
  }
  const Bytes plain = testing::encode_jpeg(rgb, w, h);
  const RgbImage stored = decode(plain);
  ASSERT_EQ(stored.width, w);
  const RgbImage upright = decode(testing::with_exif_orientation(plain, 6));
  EXPECT_EQ(upright.width, h);
  EXPECT_EQ(upright.height, w);
  EXPECT_TRUE(near(at(upright, h - 1, 0), 255, 0, 0, 8)) << "file pixel (0,0) ends at the top right";
  // The upright top left comes from stored pixel (0, 31), the bottom left, which is blue.
  EXPECT_TRUE(near(at(upright, 0, 0), 0, 0, 255, 8));
  // Both sides start from the same compressed data, so the turn can be compared exactly although
  // JPEG is lossy.
  EXPECT_EQ(upright.pixels, apply_orientation(stored, 6).pixels);
}

// EXIF defines 1 to 8. The values 0 and 9 are included to show that an undefined tag leaves the
// picture as stored.
TEST(GemmaImageJpeg, EveryExifOrientationInBothByteOrders) {
  const int w = 24, h = 8;
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  // The values wrap at 256 and vary from pixel to pixel, so a wrong turn or mirror shows in the
  // comparison.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 5);
  const Bytes plain = testing::encode_jpeg(rgb, w, h);
  const RgbImage stored = decode(plain);
  for (const bool big_endian : {false, true}) {
    for (int orientation = 0; orientation <= 9; ++orientation) {
      const RgbImage image = decode(testing::with_exif_orientation(plain, orientation, big_endian));
      // Orientations 5 to 8 swap the axes: 24 x 8 comes out as 8 x 24.
      const bool turned = orientation >= 5 && orientation <= 8;
      EXPECT_EQ(image.width, turned ? h : w) << orientation << (big_endian ? " MM" : " II");
      EXPECT_EQ(image.height, turned ? w : h) << orientation << (big_endian ? " MM" : " II");
      EXPECT_EQ(image.pixels, apply_orientation(stored, orientation).pixels)
          << orientation << (big_endian ? " MM" : " II");
    }
  }
}

// Each block is a TIFF header whose bytes 4 to 7 give the directory's offset, then a two-byte
// entry count and twelve-byte entries of tag, type, count and value. Unusable blocks must give
// nullopt, not an exception.
TEST(GemmaImageJpeg, ExifReaderStaysInsideItsBlock) {
  struct Row {
    const char* name;
    Bytes block;
    std::optional<std::int32_t> orientation;
  };
  // "Short" needs 8 + 2 + 12 = 22 bytes, and "EntryCut" stops at 19. "DirectoryPastTheEnd" uses
  // the largest 32-bit offset, where adding to it in 32 bits would wrap back into the block.
  // "ManyEntriesClaimed" announces 65535 entries and holds none. "Long" keeps its value in the
  // last of four big-endian bytes, "Short" in the first of two little-endian ones.
  const Row rows[] = {
      {"Short", {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0}, 7},
      {"Long", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 4, 0, 0, 0, 1, 0, 0, 0, 3}, 3},
      {"AfterOtherTags", {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 0x0F, 0x01, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                          0x12, 0x01, 3, 0, 1, 0, 0, 0, 8, 0, 0, 0}, 8},
      {"TwoValues", {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 2, 0, 0, 0, 6, 0, 6, 0}, std::nullopt},
      {"EntryCut", {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6}, std::nullopt},
      {"DirectoryPastTheEnd", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {"ManyEntriesClaimed", {'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF}, std::nullopt},
      {"NotTiff", {'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(image::exif_orientation(row.block.data(), row.block.size()), row.orientation) << row.name;
  }
}

TEST(GemmaImageJpeg, CmykPixelsUseTheKeyAsDelivered) {
  // TurboJPEG hands CMYK back as stored (Adobe inverted), so K = 255 means no ink.
  const int w = 16, h = 16;
  // Each colour is scaled by the key: with K = 255, 128 stays 128; with K = 0, below, every
  // channel falls to 0.
  const RgbImage full = decode(testing::encode_jpeg(uniform(w * h, {255, 128, 0, 255}), w, h, true));
  EXPECT_TRUE(near(at(full, 3, 3), 255, 128, 0, 2));
  const RgbImage black = decode(testing::encode_jpeg(uniform(w * h, {255, 128, 0, 0}), w, h, true));
  EXPECT_TRUE(near(at(black, 3, 3), 0, 0, 0, 2));
}

// 6000 x 4000 is 24,000,000 pixels, the largest size these tests see accepted; 6001 x 4000 is
// refused in the TIFF and PNG tests.
TEST(GemmaImageJpeg, LargestPictureDecodesAndTruncationFails) {
  const int w = 6000, h = 4000;
  const Bytes jpeg = testing::encode_jpeg(uniform(static_cast<std::size_t>(w) * h, {40, 80, 120}), w, h);
  const RgbImage image = decode(jpeg);
  EXPECT_EQ(image.width, w);
  EXPECT_EQ(image.height, h);
  EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(w) * h * 3);
  // Half the file still has its header, so the size is read and the failure comes from the pixel
  // data. Four bytes, on the next line, are enough to recognise a JPEG but hold no size.
  EXPECT_EQ(refusal(Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)), "Invalid JPEG data");
  EXPECT_EQ(refusal(Bytes(jpeg.begin(), jpeg.begin() + 4)), "Invalid image properties");
}

// ---- TIFF ----

TEST(GemmaImageTiff, CmykLayoutsGiveIdenticalPixels) {
  // TIFF tile sides are multiples of 16, and neither 37 nor 21 is, so the right and bottom tiles
  // are partly padding that must not reach the picture.
  const int w = 37, h = 21;
  Bytes cmyk(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 random(7);
  for (std::uint8_t& v : cmyk) v = static_cast<std::uint8_t>(random());
  // Two known pixels: no ink is white; full key is black whatever the rest.
  std::fill_n(cmyk.begin(), 4, 0);
  cmyk[4] = 10, cmyk[5] = 200, cmyk[6] = 30, cmyk[7] = 255;

  // Ink values are inverted, multiplied by the inverted key and divided by 255; adding 127 rounds
  // to nearest. For C = 55 and K = 55, 200 * 200 = 40000, and 40127 / 255 gives 157, where plain
  // division would give 156. The formula must match the decoder's to the last unit, as the
  // comparison below has no tolerance.
  const auto expected_at = [&](int i) {
    const unsigned k = 255u - cmyk[4 * i + 3];
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(((255u - cmyk[4 * i]) * k + 127) / 255),
                                       static_cast<std::uint8_t>(((255u - cmyk[4 * i + 1]) * k + 127) / 255),
                                       static_cast<std::uint8_t>(((255u - cmyk[4 * i + 2]) * k + 127) / 255)};
  };
  Bytes expected;
  for (int i = 0; i < w * h; ++i) {
    const auto rgb = expected_at(i);
    expected.insert(expected.end(), rgb.begin(), rgb.end());
  }
  struct Layout {
    const char* name;
    testing::TiffLayout layout;
  };
  // Storage order, tiling and deflate change where the samples lie but not their values, so one
  // expected buffer serves all five layouts.
  const Layout layouts[] = {
      {"contiguous strips", {.separate = false, .tiled = false}},
      {"separate strips", {.separate = true, .tiled = false}},
      {"contiguous tiles", {.separate = false, .tiled = true}},
      {"separate tiles", {.separate = true, .tiled = true}},
      {"separate deflate tiles", {.separate = true, .tiled = true, .deflate = true}},
  };
  for (const Layout& row : layouts) {
    const RgbImage image = decode(testing::encode_tiff(cmyk, w, h, row.layout));
    EXPECT_EQ(image.width, w) << row.name;
    EXPECT_EQ(image.height, h) << row.name;
    EXPECT_EQ(image.pixels, expected) << row.name;
    EXPECT_TRUE(near(image.pixels.data(), 255, 255, 255, 0)) << row.name;
    EXPECT_TRUE(near(image.pixels.data() + 3, 0, 0, 0, 0)) << row.name;
  }
}

TEST(GemmaImageTiff, OrientationTagAndLayoutRefusals) {
  const int w = 4, h = 2;
  // In this TIFF data 0 means no ink, so the picture is white except for the one pixel given a
  // full key.
  Bytes cmyk = uniform(w * h, {0, 0, 0, 0});
  cmyk[3] = 255;  // pixel (0, 0) black
  testing::TiffLayout turned;
  turned.orientation = 6;
  const RgbImage image = decode(testing::encode_tiff(cmyk, w, h, turned));
  EXPECT_EQ(image.width, h);
  EXPECT_EQ(image.height, w);
  // Orientation 6 moves stored (0, 0) to the top right, which is x = 1 in a picture now 2 wide.
  EXPECT_TRUE(near(at(image, 1, 0), 0, 0, 0, 0));

  // Sixteen-bit samples take 4 * 2 = 8 bytes a pixel, hence the buffer size below. The buffers fit
  // their layouts, so it is the layout that is refused.
  testing::TiffLayout wide;
  wide.bits = 16;
  EXPECT_EQ(refusal(testing::encode_tiff(Bytes(w * h * 8, 0), w, h, wide)), "Unsupported CMYK TIFF layout");
  testing::TiffLayout three;
  three.samples = 3;
  EXPECT_EQ(refusal(testing::encode_tiff(Bytes(w * h * 3, 0), w, h, three)), "Unsupported CMYK TIFF layout");
  // The directory offset, 0x7FFFFFFF, lies far past the eight bytes given. The next input has a
  // reachable directory that claims no entries.
  EXPECT_EQ(refusal({'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}), "Invalid CMYK TIFF");
  EXPECT_EQ(refusal({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}), "Invalid CMYK TIFF");
}

TEST(GemmaImageTiff, GreyTiffGoesThroughThePictureSource) {
  const int w = 5, h = 3;
  Bytes grey(static_cast<std::size_t>(w) * h);
  // The largest value is 14 * 17 = 238, so nothing wraps and all fifteen pixels differ.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 17);
  testing::TiffLayout layout;
  layout.photometric = 1;
  layout.samples = 1;
  layout.orientation = 3;
  const RgbImage image = decode(testing::encode_tiff(grey, w, h, layout));
  ASSERT_EQ(image.width, w);
  ASSERT_EQ(image.height, h);
  // Orientation 3 turns the stored picture half round.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Output (0, 0) reads index 2 * 5 + 4 = 14, the last stored pixel.
      const std::uint8_t v = grey[static_cast<std::size_t>(h - 1 - y) * w + (w - 1 - x)];
      EXPECT_TRUE(near(at(image, x, y), v, v, v, 0)) << x << "," << y;
    }
  }
}

// A hand-written CMYK TIFF whose tags claim a huge picture; refused from the tags.
Bytes cmyk_tiff_header(std::uint32_t width, std::uint32_t length, std::uint32_t tile = 0) {
  // One directory entry with a count of 1; put below as tag, type, count and value, twelve bytes
  // in all.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  // TIFF wants directory entries in rising tag order, so additions have to keep to it.
  std::vector<Entry> entries = {{256, 4, width}, {257, 4, length}, {258, 3, 8},  {259, 3, 1},
                                {262, 3, 5},     {277, 3, 4},      {284, 3, 1}};
  if (tile != 0) {
    entries.push_back({322, 4, tile});
    entries.push_back({323, 4, tile});
    // The data are said to start at byte 200 and to be 16 bytes long, which is why the file is
    // padded to 216 below.
    entries.push_back({324, 4, 200});
    entries.push_back({325, 4, 16});
  } else {
    // Position 4 puts 273 between 262 and 277 and keeps the tags rising; 278 and 279 can simply
    // follow 277 only because 284 is compared by no one here.
    entries.insert(entries.begin() + 4, {273, 4, 200});
    entries.push_back({278, 4, length});
    entries.push_back({279, 4, 16});
  }
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Low byte first, to agree with the "II" mark; put32 writes its low half first for the same
  // reason.
  const auto put16 = [&](std::uint32_t v) { out.push_back(v & 0xFF), out.push_back((v >> 8) & 0xFF); };
  const auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  put16(static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put16(e.tag), put16(e.type), put32(1);
    // A type 3 value is two bytes wide and sits at the start of the four-byte value field, so two
    // zero bytes fill the rest.
    if (e.type == 3) {
      put16(e.value), put16(0);
    } else {
      put32(e.value);
    }
  }
  // A next-directory offset of 0 ends the chain.
  put32(0);
  // The longest directory, eleven entries, ends at 8 + 2 + 132 + 4 = 146, so the resize only adds
  // zeros and never cuts an entry.
  out.resize(216, 0);
  return out;
}

TEST(GemmaImageTiff, HugeTagsAndTilesAreRefusedBeforeReading) {
  // 6001 * 4000 is 24,004,000 pixels, one column above the size that is accepted.
  EXPECT_EQ(refusal(cmyk_tiff_header(6001, 4000)), "Image dimensions are too large");
  EXPECT_EQ(refusal(cmyk_tiff_header(100000, 100000)), "Image dimensions are too large");
  // A 16 x 16 picture whose single tile would take 4096 x 4096 x 4 bytes is within the
  // cap but its 16 data bytes are short; 8192 x 8192 x 4 bytes passes the cap.
  EXPECT_EQ(refusal(cmyk_tiff_header(16, 16, 4096)), "Incomplete TIFF tile");
  EXPECT_EQ(refusal(cmyk_tiff_header(16, 16, 8192)), "Invalid TIFF tile size");
  // Without tiles the same shortage shows up as a row: 16 pixels of 4 bytes need 64 bytes and 16
  // are there.
  EXPECT_EQ(refusal(cmyk_tiff_header(16, 16)), "Incomplete TIFF row");
}

// ---- PNG ----

TEST(GemmaImagePng, SixteenBitSamplesKeepTheirUpperByte) {
  // PNG stores 16-bit samples high byte first, so 0x1234 becomes 0x12.
  const RgbImage grey = decode(testing::encode_png({0x80, 0x00, 0x12, 0x34}, 2, 1, PNG_COLOR_TYPE_GRAY, 16));
  EXPECT_TRUE(near(at(grey, 0, 0), 128, 128, 128, 0));
  EXPECT_TRUE(near(at(grey, 1, 0), 0x12, 0x12, 0x12, 0));
  // These samples tell truncation from rescaling: 0x01FF and 0xFF00 give 1 and 255 by their upper
  // byte, but 2 and 254 when divided by 257 and rounded.
  const RgbImage rgb = decode(testing::encode_png({0x01, 0xFF, 0xFF, 0x00, 0x7F, 0xFF}, 1, 1, PNG_COLOR_TYPE_RGB, 16));
  EXPECT_TRUE(near(at(rgb, 0, 0), 1, 255, 127, 0));
}

TEST(GemmaImagePng, AlphaIsIgnoredAndPalettesAreLookedUp) {
  // The first pixel has alpha 0 and still yields 10, 20, 30: colours are neither blended with a
  // background nor multiplied by alpha.
  const RgbImage straight =
      decode(testing::encode_png({10, 20, 30, 0, 40, 50, 60, 128}, 2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8));
  EXPECT_TRUE(near(at(straight, 0, 0), 10, 20, 30, 0));
  EXPECT_TRUE(near(at(straight, 1, 0), 40, 50, 60, 0));
  const testing::PngPalette palette{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {}};
  // Index 2 selects palette bytes 6 to 8, which are 7, 8, 9.
  const RgbImage indexed = decode(testing::encode_png({2, 0, 1}, 3, 1, PNG_COLOR_TYPE_PALETTE, 8, palette));
  EXPECT_TRUE(near(at(indexed, 0, 0), 7, 8, 9, 0));
  EXPECT_TRUE(near(at(indexed, 1, 0), 1, 2, 3, 0));
  // 0xC0 holds the 2-bit samples 3, 0, 0, 0. The top value 3 has to stretch to 255, not stay 3.
  const RgbImage low = decode(testing::encode_png({0xC0}, 4, 1, PNG_COLOR_TYPE_GRAY, 2));
  EXPECT_TRUE(near(at(low, 0, 0), 255, 255, 255, 0));
  EXPECT_TRUE(near(at(low, 1, 0), 0, 0, 0, 0));
}

TEST(GemmaImagePng, InputSizeLimits) {
  Bytes png = testing::encode_png({1, 2, 3}, 1, 1, PNG_COLOR_TYPE_RGB, 8);
  // Zeros after the end of the PNG do not stop it decoding, so the size alone decides: exactly
  // kMaxImageBytes passes and one byte more fails.
  png.resize(kMaxImageBytes, 0);
  EXPECT_EQ(decode(png).width, 1);
  png.push_back(0);
  EXPECT_EQ(refusal(png), "Image must be at most 8 MB");
  // Empty input is refused with the same text as input that is too long.
  EXPECT_EQ(refusal({}), "Image must be at most 8 MB");
}

// Overwrites the width at bytes 16 to 19 and the height at 20 to 23, high byte first: 6001 becomes
// 0, 0, 0x17, 0x71. The rest of the file, the header's checksum included, stays that of the 1 x 1
// picture.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes png = testing::encode_png({1, 2, 3}, 1, 1, PNG_COLOR_TYPE_RGB, 8);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  return png;
}

TEST(GemmaImagePng, HeaderSizesAreCheckedBeforeDecoding) {
  EXPECT_EQ(refusal(png_header(6001, 4000)), "Image dimensions are too large");
  // In 32 bits this product would wrap to 1 and look small, so the check has to multiply in a
  // wider type or compare by division.
  EXPECT_EQ(refusal(png_header(0x7FFFFFFF, 0x7FFFFFFF)), "Image dimensions are too large");
  // An empty side gets the same message as one that is too large.
  EXPECT_EQ(refusal(png_header(0, 5)), "Image dimensions are too large");
  // Within the cap but the data do not fit the claimed size.
  EXPECT_EQ(refusal(png_header(6000, 4000)), "Cannot decode image");
}

// ---- GIF ----

TEST(GemmaImageGif, TransparentPixelsTakeTheKeyColour) {
  const Bytes palette = {0, 0, 0, 200, 0, 0, 10, 20, 30, 0, 0, 200};
  // The first frame marks index 2 as transparent, and the middle pixel must still show that
  // entry's colour, 10, 20, 30. The second frame would paint all three pixels 0, 0, 200 if it were
  // drawn.
  const Bytes gif = testing::encode_gif(3, 1, palette, {{{1, 2, 3}, 2}, {{3, 3, 3}, -1}});
  const RgbImage image = decode(gif);
  ASSERT_EQ(image.width, 3);
  EXPECT_TRUE(near(at(image, 0, 0), 200, 0, 0, 0));
  EXPECT_TRUE(near(at(image, 1, 0), 10, 20, 30, 0));
  EXPECT_TRUE(near(at(image, 2, 0), 0, 0, 200, 0)) << "the first frame only";

  // Index 5 is past the four colours of the table, so there is no colour to take.
  EXPECT_EQ(refusal(testing::encode_gif(3, 1, palette, {{{1, 2, 3}, 5}})), "Invalid GIF transparency");
  // The encoder refuses to write a file without any colour table, so this one is written by hand:
  // one pixel, transparent index 0, LZW codes clear, 0, end.
  const Bytes no_table = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x21, 0xF9, 4, 1, 0, 0, 0, 0,
                          0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B};
  EXPECT_EQ(refusal(no_table), "Invalid GIF transparency");
}

// One input for the key scan. A case ends in a refusal, in a key colour, or in neither when the
// input simply has no key to offer.
struct ScanCase {
  const char* name;
  Bytes bytes;
  const char* error;  // nullptr: no failure
  bool key;
};

// The header and screen descriptor take 13 bytes. The top bit of packed announces a global table
// and its low three bits n give 2^(n+1) colours: 0x80 means 2 colours or 6 bytes, 0x87 means 256
// colours or 768 bytes. table_bytes is separate, so a case can announce more than it holds.
Bytes gif_prefix(std::uint8_t packed, std::size_t table_bytes) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, packed, 0, 0};
  for (std::size_t i = 0; i < table_bytes; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GemmaImageGif, ScanStaysInsideTheInput) {
  // The flag byte 1 marks a transparent colour and the byte before the terminator names index 1.
  const Bytes control = {0x21, 0xF9, 4, 1, 0, 0, 1, 0};
  const Bytes frame = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 1, 0, 0x3B};
  // The cases separate a cut from an end. A sub-block that claims 9 bytes and has 1 is an error,
  // while input that stops where the next block or sub-block would begin just yields no key.
  // "LocalTableCut" announces 4 colours, 12 bytes, with 0x81 and holds 2 bytes.
  const ScanCase cases[] = {
      {"TableLongerThanInput", gif_prefix(0x87, 10), "Invalid GIF palette", false},
      {"NoBlocks", gif_prefix(0x80, 6), nullptr, false},
      {"KeyFromGlobalTable", concat(concat(gif_prefix(0x80, 6), control), frame), nullptr, true},
      {"ExtensionCut", concat(gif_prefix(0x80, 6), {0x21, 0xF9, 4, 1, 0}), "Invalid GIF extension", false},
      {"SubBlockCut", concat(gif_prefix(0x80, 6), {0x21, 0xFE, 9, 'x'}), "Invalid GIF extension", false},
      {"SubBlocksRunOut", concat(gif_prefix(0x80, 6), {0x21, 0xFE, 1, 'x'}), nullptr, false},
      {"FrameCut", concat(concat(gif_prefix(0x80, 6), control), {0x2C, 0, 0, 0, 0}), "Invalid GIF frame", false},
      {"LocalTableCut",
       concat(concat(gif_prefix(0x00, 0), control), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81, 1, 2}),
       "Invalid GIF palette", false},
      {"IndexOutsideTable", concat(concat(gif_prefix(0x00, 0), control), frame), "Invalid GIF transparency", false},
      {"OtherBlock", concat(gif_prefix(0x80, 6), {0x3B}), nullptr, false},
  };
  for (const ScanCase& row : cases) {
    // Only std::invalid_argument counts as a refusal; any other exception escapes and fails the
    // test. An expected error that never comes is caught by the first check after the call.
    try {
      const auto key = image::gif_key_colour(row.bytes.data(), row.bytes.size());
      EXPECT_EQ(row.error, nullptr) << row.name;
      EXPECT_EQ(key.has_value(), row.key) << row.name;
      // gif_prefix numbers its table bytes from 0, so entry 1 starts at byte 3 and its red is 3.
      if (key) EXPECT_EQ(key->red, 3) << row.name;
    } catch (const std::invalid_argument& e) {
      ASSERT_NE(row.error, nullptr) << row.name << ": " << e.what();
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
}

TEST(GemmaImageGif, HugeScreensAndFramesAreRefused) {
  Bytes gif = testing::encode_gif(3, 1, {0, 0, 0, 1, 1, 1}, {{{1, 0, 1}, -1}});
  Bytes screen = gif;
  // Bytes 6 to 9 are the screen's width and height, now 65535 each.
  screen[6] = screen[7] = screen[8] = screen[9] = 0xFF;
  EXPECT_EQ(refusal(screen), "Image dimensions are too large");
  // A 65535 x 65535 frame on a small screen would take billions of pixels to decode.
  Bytes frame = gif;
  // The frame follows the 13 header bytes and the 6 bytes of a two-colour table, as a frame
  // without transparency has no control block in front here. The assertion below stops the test if
  // the encoder ever writes something in between.
  const std::size_t descriptor = 13 + 6;
  ASSERT_EQ(frame[descriptor], 0x2C);
  // Offsets 5 to 8 in the descriptor are the frame's width and height; the four bytes before them
  // are its position.
  frame[descriptor + 5] = frame[descriptor + 6] = frame[descriptor + 7] = frame[descriptor + 8] = 0xFF;
  EXPECT_EQ(refusal(frame), "Cannot decode image");
}

// ---- WebP and HEIC ----

TEST(GemmaImageWebp, LosslessPixelsComeBackExactly) {
  const int w = 7, h = 5;
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  // The values wrap at 256, and exact equality with the source is fair because the encoding is
  // lossless.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 13);
  const RgbImage image = decode(testing::encode_webp_lossless(rgb, w, h));
  EXPECT_EQ(image.width, w);
  EXPECT_EQ(image.height, h);
  EXPECT_EQ(image.pixels, rgb);
}

TEST(GemmaImageHeic, DecodesWhenLibheifCanHere) {
  const int w = 64, h = 48;
  const std::optional<Bytes> heic = testing::encode_heic(uniform(static_cast<std::size_t>(w) * h, {200, 100, 50}), w, h);
  // Without a codec the test is skipped rather than failed, so a passing run does not by itself
  // show that HEIC was decoded.
  if (!heic) GTEST_SKIP() << "libheif here has no HEVC encoder and decoder";
  const RgbImage image = decode(*heic);
  EXPECT_EQ(image.width, w);
  EXPECT_EQ(image.height, h);
  EXPECT_TRUE(near(at(image, 10, 10), 200, 100, 50, 8));
}

// ---- the conversion of created pictures ----

image::Bitmap bitmap(std::uint32_t bpc, std::uint32_t bpp, image::ColorModel model, Bytes data,
                     std::uint32_t alpha = image::kAlphaNone, std::uint32_t info = 0) {
  // A single pixel whose row is exactly as long as its bits need: 24 bits give 3 bytes. Cases that
  // need a wrong row length or height change the result afterwards.
  image::Bitmap b;
  b.width = 1;
  b.height = 1;
  b.bits_per_component = bpc;
  b.bits_per_pixel = bpp;
  b.bytes_per_row = bpp / 8;
  b.model = model;
  b.alpha_info = alpha;
  b.bitmap_info = info;
  b.data = std::move(data);
  return b;
}

TEST(GemmaImageConversion, LayoutsAndRefusals) {
  struct Row {
    const char* name;
    image::Bitmap bitmap;
    std::array<int, 3> rgb;  // or the refusal
    const char* error;
  };
  // Index 1 selects the second palette entry, 4, 5, 6. The six bytes hold two entries, so index 2
  // in past_palette is the first one out of range.
  image::Bitmap indexed = bitmap(8, 8, image::kModelIndexed, {1});
  indexed.base_model = image::kModelRgb;
  indexed.palette = {1, 2, 3, 4, 5, 6};
  image::Bitmap past_palette = indexed;
  past_palette.data = {2};
  image::Bitmap grey_palette = indexed;
  grey_palette.base_model = image::kModelMonochrome;
  // Two rows of 3 bytes are claimed and 3 bytes are given. narrow instead has a row of 2 bytes for
  // a 3-byte pixel, which is refused as a layout and not as missing data.
  image::Bitmap short_rows = bitmap(8, 24, image::kModelRgb, {1, 2, 3});
  short_rows.height = 2;
  image::Bitmap narrow = bitmap(8, 24, image::kModelRgb, {1, 2, 3});
  narrow.bytes_per_row = 2;
  // With little-endian 32-bit order the bytes 3, 2, 1, 9 read backwards as 9, 1, 2, 3: alpha
  // first, then the colour. In "Rgb16Little" the pair 0xFF, 0x01 is 0x01FF, whose upper byte is 1.
  const Row rows[] = {
      {"BgraLittleEndian", bitmap(8, 32, image::kModelRgb, {3, 2, 1, 9}, image::kAlphaFirst, image::kByteOrder32Little),
       {1, 2, 3}, nullptr},
      {"ArgbDefaultOrder", bitmap(8, 32, image::kModelRgb, {9, 1, 2, 3}, image::kAlphaNoneSkipFirst), {1, 2, 3}, nullptr},
      {"Rgb16Little", bitmap(16, 48, image::kModelRgb, {0xFF, 0x01, 0, 0x80, 0, 0}, image::kAlphaNone,
                             image::kByteOrder16Little), {1, 0x80, 0}, nullptr},
      {"Grey16BigEndian", bitmap(16, 16, image::kModelMonochrome, {0x80, 0x00}), {128, 128, 128}, nullptr},
      {"Indexed", indexed, {4, 5, 6}, nullptr},
      {"Premultiplied", bitmap(8, 32, image::kModelRgb, {1, 2, 3, 4}, image::kAlphaPremultipliedLast), {}, "Unsupported image pixel layout"},
      {"FloatSamples", bitmap(8, 24, image::kModelRgb, {1, 2, 3}, 0, image::kFloatComponents), {}, "Unsupported image pixel layout"},
      {"TwelveBitSamples", bitmap(12, 36, image::kModelRgb, {1, 2, 3, 4, 5}), {}, "Unsupported image pixel layout"},
      {"RowsTooShort", narrow, {}, "Unsupported image pixel layout"},
      {"CmykContainer", bitmap(8, 32, image::kModelCmyk, {1, 2, 3, 4}), {}, "Unsupported CMYK image container"},
      {"LabColours", bitmap(8, 24, image::kModelLab, {1, 2, 3}), {}, "Unsupported image color space"},
      {"TooFewChannels", bitmap(8, 16, image::kModelRgb, {1, 2}), {}, "Unsupported image channels"},
      {"GreyPalette", grey_palette, {}, "Unsupported image palette"},
      {"IndexPastPalette", past_palette, {}, "Invalid palette index"},
      {"MissingRows", short_rows, {}, "Incomplete image pixels"},
  };
  for (const Row& row : rows) {
    try {
      const RgbImage image = image::convert_bitmap(row.bitmap, nullptr, 0);
      EXPECT_EQ(row.error, nullptr) << row.name;
      EXPECT_TRUE(near(image.pixels.data(), row.rgb[0], row.rgb[1], row.rgb[2], 0)) << row.name;
    } catch (const std::invalid_argument& e) {
      ASSERT_NE(row.error, nullptr) << row.name << ": " << e.what();
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
}

TEST(GemmaImageOrientation, EveryTagMovesPixelsAsTheTableSays) {
  // 3 x 2 picture, pixel value = its index.
  RgbImage source;
  source.width = 3;
  source.height = 2;
  // The index is kept in the red channel, which is enough to follow each pixel through the turn.
  for (int i = 0; i < 6; ++i) source.pixels.insert(source.pixels.end(), {std::uint8_t(i), 0, 0});
  struct Row {
    int orientation;
    int width;
    std::vector<int> order;  // output pixels' source indexes, row by row
  };
  // For tag 6 the output is 2 wide and reads 3, 0, then 4, 1, then 5, 2: each stored column, taken
  // from the bottom up, becomes a row. Tag 9 is undefined and leaves the order alone.
  const Row rows[] = {
      {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
      {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
      {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}}, {9, 3, {0, 1, 2, 3, 4, 5}},
  };
  for (const Row& row : rows) {
    const RgbImage out = apply_orientation(source, row.orientation);
    EXPECT_EQ(out.width, row.width) << row.orientation;
    std::vector<int> order;
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) order.push_back(out.pixels[i]);
    EXPECT_EQ(order, row.order) << row.orientation;
  }
}

// ---- hostile inputs ----

TEST(GemmaImageHostile, CutAndDamagedPicturesFailWithTheDecodersMessages) {
  const int w = 24, h = 17;
  Bytes rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  Bytes cmyk(static_cast<std::size_t>(w) * h * 4, 90);
  testing::TiffLayout tiled;
  tiled.tiled = true;
  tiled.separate = true;
  tiled.deflate = true;
  const std::vector<std::pair<const char*, Bytes>> pictures = {
      {"jpeg", testing::with_exif_orientation(testing::encode_jpeg(rgb, w, h), 6)},
      {"cmyk jpeg", testing::encode_jpeg(cmyk, w, h, true)},
      {"png", testing::encode_png(rgb, w, h, PNG_COLOR_TYPE_RGB, 8)},
      {"gif", testing::encode_gif(w, h, {0, 0, 0, 9, 9, 9}, {{Bytes(w * h, 1), 0}})},
      {"webp", testing::encode_webp_lossless(rgb, w, h)},
      {"cmyk tiff", testing::encode_tiff(cmyk, w, h, tiled)},
      {"strip tiff", testing::encode_tiff(cmyk, w, h, {})},
  };
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced. Adding or
  // reordering pictures shifts the damage the later ones receive.
  std::mt19937 random(99);
  for (const auto& [name, bytes] : pictures) {
    // The whole picture has to decode first; otherwise a fixture that is always refused would pass
    // every check below.
    ASSERT_EQ(refusal(bytes), "(decoded)") << name;
    // The step grows with the position: each length up to 16 is tried, then every second one, and
    // near 1600 about every hundredth. Headers are covered closely without decoding a long file at
    // each length.
    for (std::size_t cut = 1; cut < bytes.size(); cut += 1 + cut / 16) {
      const std::string message = refusal(Bytes(bytes.begin(), bytes.begin() + cut));
      EXPECT_TRUE(message == "(decoded)" || decoder_messages().count(message)) << name << " cut " << cut << ": " << message;
    }
    for (int round = 0; round < 200; ++round) {
      Bytes damaged = bytes;
      for (int flips = 0; flips < 4; ++flips) {
        // A hit may fall on unused bytes or write the value already there, so a damaged picture is
        // allowed to decode.
        damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
      }
      const std::string message = refusal(damaged);
      EXPECT_TRUE(message == "(decoded)" || decoder_messages().count(message)) << name << ": " << message;
    }
  }
  EXPECT_EQ(refusal({'h', 'e', 'l', 'l', 'o'}), "Unrecognized image");
  // The first two bytes are those of a JPEG, but the third is not 0xFF, so the format is not
  // recognised.
  EXPECT_EQ(refusal({0xFF, 0xD8, 0x00}), "Unrecognized image");
}

}  // namespace
}  // namespace quorin
