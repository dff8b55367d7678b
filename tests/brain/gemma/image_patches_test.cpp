/*
 * Runs patchify_image, resample_rgb and cubic_weights on synthetic pictures and compares the
 * results exactly. For patchify_image the checks cover the scaled size, the number of cells, their
 * positions and the unused rest of a buffer whose size is the same for every picture. The two
 * lower-level functions are held to literal bytes and fixed-point weights, so a change in rounding
 * shows there directly and not only as a shifted colour in a finished cell.
 */
#include "brain/gemma/image_patches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorin {
namespace {

struct GridCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  std::int32_t width, height;
  // Scaled size in pixels, a multiple of 48 on both sides, and the cells it holds: 912 x 672 is 19
  // x 14 = 266.
  std::int32_t grid_width, grid_height, count;
};

class GemmaImagePatchGrid : public ::testing::TestWithParam<GridCase> {};

// Every case is also a picture of one colour, which must come out exact.
TEST_P(GemmaImagePatchGrid, ScalesToTheGridAndKeepsAUniformColour) {
  const GridCase& row = GetParam();
  const std::uint8_t colour[3] = {201, 7, 96};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(row.width) * row.height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = colour[i % 3];
  const ImagePatches patches = patchify_image(rgb.data(), rgb.size(), row.width, row.height);
  EXPECT_EQ(patches.width, row.grid_width);
  EXPECT_EQ(patches.height, row.grid_height);
  // The count bounds the loops below, so a wrong one has to end the test here.
  ASSERT_EQ(patches.count, row.count);
  // Room for 280 cells of 48 x 48 x 3 = 6912 floats, however few the picture fills; the positions
  // hold two integers per cell.
  ASSERT_EQ(patches.pixels.size(), 280u * 6912u);
  ASSERT_EQ(patches.positions.size(), 560u);

  const float unit = 1.0f / 255.0f;
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(patches.count) * 6912; ++i) {
    // Exact equality holds because the expected value is also a product with the rounded 1/255; a
    // division by 255 could differ in the last bit.
    if (patches.pixels[i] != static_cast<float>(colour[i % 3]) * unit) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "cell values that left the colour";
  // Unused cells stay zero: a picture of 256 cells leaves 24 of them.
  for (std::size_t i = static_cast<std::size_t>(patches.count) * 6912; i < patches.pixels.size(); ++i) {
    ASSERT_EQ(patches.pixels[i], 0.0f);
  }
  const std::int32_t across = patches.width / 48;
  for (std::int32_t c = 0; c < 280; ++c) {
    if (c < patches.count) {
      // Cells run row by row and store the column first: with 19 across, cell 20 is at (1, 1).
      EXPECT_EQ(patches.positions[2 * c], c % across);
      EXPECT_EQ(patches.positions[2 * c + 1], c / across);
    } else {
      EXPECT_EQ(patches.positions[2 * c], -1);
      EXPECT_EQ(patches.positions[2 * c + 1], -1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, GemmaImagePatchGrid,
                         ::testing::Values(GridCase{"Small100", 100, 100, 768, 768, 256},
                                           GridCase{"Wide1024x768", 1024, 768, 912, 672, 266},
                                           GridCase{"Photo4000x3000", 4000, 3000, 912, 672, 266},
                                           GridCase{"Portrait3000x4000", 3000, 4000, 672, 912, 266},
                                           GridCase{"Largest6000x4000", 6000, 4000, 960, 624, 260},
                                           GridCase{"Square800", 800, 800, 768, 768, 256},
                                           GridCase{"Strip768x10", 768, 10, 7008, 48, 146},
                                           GridCase{"Line768x1", 768, 1, 13440, 48, 280},
                                           GridCase{"Column1x2000", 1, 2000, 48, 13440, 280}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GemmaImagePatches, CellsCarryTheirPartOfThePicture) {
  // 96 x 96 in four quadrants; the grid is 768 x 768, so cell (0, 0) is all top-left colour.
  std::vector<std::uint8_t> rgb(96 * 96 * 3);
  for (int y = 0; y < 96; ++y) {
    // Only red is written, as 0, 100, 50 or 150 by quadrant; green and blue stay 0.
    for (int x = 0; x < 96; ++x) rgb[(y * 96 + x) * 3] = static_cast<std::uint8_t>((x < 48 ? 0 : 100) + (y < 48 ? 0 : 50));
  }
  const ImagePatches patches = patchify_image(rgb.data(), rgb.size(), 96, 96);
  ASSERT_EQ(patches.count, 256);
  EXPECT_EQ(patches.pixels[0], 0.0f);
  // Cell 255 is row 15, column 15 of 16 x 16. A row inside a cell takes 48 * 3 = 144 floats, so
  // this index is the red value.
  const std::size_t last = 255 * 6912 + 47 * 144 + 47 * 3;  // bottom-right pixel of the last cell
  EXPECT_EQ(patches.pixels[last], 150.0f * (1.0f / 255.0f));
  EXPECT_EQ(patches.positions[2 * 255], 15);
  EXPECT_EQ(patches.positions[2 * 255 + 1], 15);
}

// Values worked out apart from this code from the kernel, the 2^21 rounding term and the clamp.
TEST(GemmaImagePatches, ResamplingRoundsAndClampsInFixedPoint) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> in;
    std::int32_t out_size;
    std::vector<std::uint8_t> out;
  };
  // Halving, first output: (100 * 1923834 + 200 * 502623 - 255 * 155987 + 2^21) >> 22 = 60.
  const Row rows[] = {
      {"Halving", {0, 100, 200, 255}, 2, {60, 221}},
      {"EdgeRingsAreClamped", {0, 0, 255, 255}, 8, {0, 0, 0, 52, 203, 255, 255, 255}},
      {"PeakUpscaled", {10, 200, 30}, 7, {0, 29, 128, 200, 138, 48, 14}},
  };
  for (const Row& row : rows) {
    const auto n = static_cast<std::int32_t>(row.in.size());
    std::vector<std::uint8_t> across, down;
    // Each value is repeated for the three channels, so the same bytes serve as an n x 1 and as a
    // 1 x n picture.
    for (const std::uint8_t v : row.in) across.insert(across.end(), {v, v, v});
    down = across;
    std::vector<std::uint8_t> expected;
    for (const std::uint8_t v : row.out) expected.insert(expected.end(), {v, v, v});
    EXPECT_EQ(resample_rgb(across.data(), n, 1, row.out_size, 1, 0.0f, 0.0f), expected) << row.name << " across";
    EXPECT_EQ(resample_rgb(down.data(), 1, n, 1, row.out_size, 0.0f, 0.0f), expected) << row.name << " down";
  }
}

TEST(GemmaImagePatches, RefusesWrongDimensions) {
  std::vector<std::uint8_t> rgb(10 * 10 * 3);
  // The zero and oversized rows pass a byte count that matches their sides, so only the dimensions
  // can cause the refusal. The oversized one claims far more bytes than the buffer holds and must
  // be refused before any pixel is read.
  for (const auto& [w, h, count] : std::vector<std::tuple<int, int, std::size_t>>{
           {10, 10, rgb.size() - 1}, {0, 10, 0}, {10, -1, 0}, {6001, 4000, 6001u * 4000u * 3u}}) {
    try {
      patchify_image(rgb.data(), count, w, h);
      FAIL() << w << "x" << h;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid RGB image dimensions");
    }
  }
}

TEST(GemmaImagePatches, CubicWeightsRoundInFixedPoint) {
  // Halving four inputs: filter scale 2, every input within the support.
  const std::vector<ResampleWeights> weights = cubic_weights(4, 2, 0.0f);
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_EQ(weights[0].first, 0);
  // The first output is centred at 1.0, equally far from inputs 0 and 1, hence two equal weights.
  // The four add up to 2^22, which stands for 1.
  EXPECT_EQ(weights[0].weights, (std::vector<std::int32_t>{1923834, 1923834, 502623, -155987}));
  EXPECT_EQ(weights[1].weights, (std::vector<std::int32_t>{-155987, 502623, 1923834, 1923834}));
  // The reduced 6000 x 4000 picture: 1334 rows of which 1333.3334 are covered, to 512.
  const std::vector<ResampleWeights> covered = cubic_weights(1334, 512, 1333.3334f);
  EXPECT_EQ(covered[0].first, 0);
  // Seven weights from row 1327 end at row 1333, the last one there is.
  EXPECT_EQ(covered[511].first, 1327);
  EXPECT_EQ(covered[511].weights,
            (std::vector<std::int32_t>{-39323, -116073, 24411, 692708, 1428738, 1458735, 745108}));
  // These add up to 2^22 - 1: each weight is rounded by itself and the sum is not corrected
  // afterwards.
  EXPECT_EQ(cubic_weights(2000, 768, 2000.0f)[767].weights,
            (std::vector<std::int32_t>{-14, -79946, -117910, 209949, 1070775, 1711525, 1399924}));
  // Same size: the pass is skipped and the bytes are copied.
  const std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(resample_rgb(rgb.data(), 2, 1, 2, 1, 0.0f, 0.0f), rgb);
}

}  // namespace
}  // namespace quorin
