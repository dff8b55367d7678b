/*
 * Turns raw RGB bytes into a fixed-size set of float cells. patchify_image first shrinks a picture
 * with a side above 768 to fit a 768 x 768 box, by averaging whole blocks when the reduction is
 * large enough and then by cubic resampling. It then resamples the result to a grid whose sides
 * are multiples of 48 and cuts that grid into cells. cubic_weights supplies the fixed-point
 * weights that resample_rgb applies first along rows, then along columns. Each stage rounds back
 * to bytes, so changing the order or merging stages changes the output.
 */
#include "brain/gemma/image_patches.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {
namespace {

constexpr double kTargetArea = 645120.0;  // 280 cells of 48 x 48
constexpr std::int32_t kFirstStageSide = 768;
// One strip of 280 cells: 280 * 48 = 13440, which just fills kPatchBudget.
constexpr std::int32_t kLongestGridSide = 13440;
constexpr std::int64_t kFixedOne = std::int64_t{1} << 22;

// Cubic convolution kernel, zero from distance 2 on. It is negative between 1 and 2, for example
// cubic(1.5) = -0.0625, so weighted sums can leave the 0..255 range.
double cubic(double t) {
  const double a = std::fabs(t);
  if (a < 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
  if (a < 2.0) return -0.5 * a * a * a + 2.5 * a * a - 4.0 * a + 2.0;
  return 0.0;
}

// Clamps the over- and undershoot that negative weights cause. The shift truncates, so callers
// start their sums at kFixedOne / 2 to get rounding.
std::uint8_t fixed_to_byte(std::int64_t acc) {
  if (acc < 0) return 0;
  if (acc >= 255 * kFixedOne) return 255;
  return static_cast<std::uint8_t>(acc >> 22);
}

struct Size {
  std::int32_t width;
  std::int32_t height;
};

// Sets the longer side to 768 and picks the floor or the ceiling for the other, whichever keeps
// the aspect ratio closer. For 1000 x 300 the exact height is 230.4; 768/230 misses the ratio by
// less than 768/231, so 230 wins. A tie takes the floor, and the lower bound of 1 keeps very long
// pictures from losing a side.
Size first_stage_target(std::int32_t width, std::int32_t height) {
  const double r = static_cast<double>(width) / static_cast<double>(height);
  const double side = kFirstStageSide;
  if (r > 1.0) {
    const double a = std::max(std::floor(side / r), 1.0);
    const double b = std::max(std::ceil(side / r), 1.0);
    const double chosen = std::fabs(r - side / a) <= std::fabs(r - side / b) ? a : b;
    return {kFirstStageSide, static_cast<std::int32_t>(chosen)};
  }
  const double a = std::max(std::floor(r * side), 1.0);
  const double b = std::max(std::ceil(r * side), 1.0);
  const double chosen = std::fabs(r - a / side) <= std::fabs(r - b / side) ? a : b;
  return {static_cast<std::int32_t>(chosen), kFirstStageSide};
}

std::vector<std::uint8_t> box_reduce(const std::uint8_t* rgb, std::int32_t width, std::int32_t height,
                                     std::int32_t fx, std::int32_t fy, std::int32_t out_width,
                                     std::int32_t out_height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 3);
  for (std::int32_t oy = 0; oy < out_height; ++oy) {
    const std::int32_t y0 = oy * fy;
    // Blocks at the right and bottom edges may be cut short, so n below counts the pixels really
    // present.
    const std::int32_t y1 = std::min((oy + 1) * fy, height);
    for (std::int32_t ox = 0; ox < out_width; ++ox) {
      const std::int32_t x0 = ox * fx;
      const std::int32_t x1 = std::min((ox + 1) * fx, width);
      const auto n = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      // Division by n becomes a multiplication by 2^24 / n and a shift, with n / 2 added for
      // rounding. With n = 4 and a sum of 10, m is 4194304 and (10 + 2) * m >> 24 gives 3.
      const auto m = static_cast<std::uint32_t>(16777216.0f / static_cast<float>(n));
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = rgb + (static_cast<std::size_t>(y) * width + x0) * 3;
        for (std::int32_t x = x0; x < x1; ++x, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      std::uint8_t* o = out.data() + (static_cast<std::size_t>(oy) * out_width + ox) * 3;
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((m * (sum[c] + n / 2)) >> 24);
    }
  }
  return out;
}

}  // namespace

std::vector<ResampleWeights> cubic_weights(std::int32_t in_size, std::int32_t out_size, float extent) {
  const double scale = (extent != 0.0f ? static_cast<double>(extent) : static_cast<double>(in_size)) / out_size;
  const double filter = std::max(scale, 1.0);
  const double support = 2.0 * filter;
  std::vector<ResampleWeights> result(static_cast<std::size_t>(out_size));
  std::vector<double> raw;
  for (std::int32_t i = 0; i < out_size; ++i) {
    const double center = scale * (i + 0.5);
    const auto first = static_cast<std::int64_t>(std::max(std::trunc(center - support + 0.5), 0.0));
    const auto last = std::min(static_cast<std::int64_t>(std::trunc(center + support + 0.5)),
                               static_cast<std::int64_t>(in_size));
    ResampleWeights& entry = result[static_cast<std::size_t>(i)];
    entry.first = static_cast<std::int32_t>(first);
    // An extent longer than the input can put a window wholly outside it; the weights stay empty,
    // and resample_rgb writes 0 there.
    if (first >= last) continue;
    raw.clear();
    double sum = 0.0;
    for (std::int64_t j = first; j < last; ++j) {
      raw.push_back(cubic((static_cast<double>(j) - center + 0.5) / filter));
      sum += raw.back();
    }
    entry.weights.reserve(raw.size());
    for (const double value : raw) {
      // Dividing by the sum of the weights kept makes windows clipped at an edge add up to about 1
      // again, so borders do not darken.
      const double w = sum != 0.0 ? value / sum : 0.0;
      // Rounds half away from zero into 22 fractional bits; 4194304 is 2^22, the same unit as
      // kFixedOne.
      const double fixed = w >= 0.0 ? std::trunc(w * 4194304.0 + 0.5) : std::trunc(w * 4194304.0 - 0.5);
      entry.weights.push_back(static_cast<std::int32_t>(fixed));
    }
  }
  return result;
}

std::vector<std::uint8_t> resample_rgb(const std::uint8_t* rgb, std::int32_t in_width, std::int32_t in_height,
                                       std::int32_t out_width, std::int32_t out_height, float extent_x,
                                       float extent_y) {
  // A side is copied only when it neither changes length nor covers a part of its input.
  const auto unchanged = [](std::int32_t in, std::int32_t out, float extent) {
    return out == in && (extent == 0.0f || extent == static_cast<float>(in));
  };
  // Holds the horizontal result, out_width x in_height, already rounded to bytes; the vertical
  // pass reads from it.
  std::vector<std::uint8_t> across;
  if (unchanged(in_width, out_width, extent_x)) {
    across.assign(rgb, rgb + static_cast<std::size_t>(in_width) * in_height * 3);
  } else {
    const std::vector<ResampleWeights> weights = cubic_weights(in_width, out_width, extent_x);
    across.resize(static_cast<std::size_t>(out_width) * in_height * 3);
    for (std::int32_t y = 0; y < in_height; ++y) {
      const std::uint8_t* row = rgb + static_cast<std::size_t>(y) * in_width * 3;
      std::uint8_t* out = across.data() + static_cast<std::size_t>(y) * out_width * 3;
      for (std::int32_t x = 0; x < out_width; ++x) {
        const ResampleWeights& w = weights[static_cast<std::size_t>(x)];
        std::int64_t acc[3] = {kFixedOne / 2, kFixedOne / 2, kFixedOne / 2};
        const std::uint8_t* p = row + static_cast<std::size_t>(w.first) * 3;
        for (const std::int32_t weight : w.weights) {
          acc[0] += std::int64_t{weight} * p[0];
          acc[1] += std::int64_t{weight} * p[1];
          acc[2] += std::int64_t{weight} * p[2];
          p += 3;
        }
        for (int c = 0; c < 3; ++c) out[3 * x + c] = w.weights.empty() ? 0 : fixed_to_byte(acc[c]);
      }
    }
  }
  if (unchanged(in_height, out_height, extent_y)) return across;

  const std::vector<ResampleWeights> weights = cubic_weights(in_height, out_height, extent_y);
  const std::size_t row_bytes = static_cast<std::size_t>(out_width) * 3;
  std::vector<std::uint8_t> result(row_bytes * out_height);
  std::vector<std::int64_t> acc(row_bytes);
  for (std::int32_t y = 0; y < out_height; ++y) {
    const ResampleWeights& w = weights[static_cast<std::size_t>(y)];
    std::uint8_t* out = result.data() + static_cast<std::size_t>(y) * row_bytes;
    if (w.weights.empty()) continue;  // already 0
    std::fill(acc.begin(), acc.end(), kFixedOne / 2);
    for (std::size_t k = 0; k < w.weights.size(); ++k) {
      const std::int64_t weight = w.weights[k];
      const std::uint8_t* row = across.data() + (static_cast<std::size_t>(w.first) + k) * row_bytes;
      // Adds one whole input row at a time, so a single row of accumulators serves all columns.
      for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += weight * row[i];
    }
    for (std::size_t i = 0; i < row_bytes; ++i) out[i] = fixed_to_byte(acc[i]);
  }
  return result;
}

// The buffer must hold exactly width * height * 3 bytes. The product for the pixel limit is taken
// in 64 bits, since two large 32-bit sides would overflow.
ImagePatches patchify_image(const std::uint8_t* rgb, std::size_t count, std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1 || std::int64_t{width} * height > 24000000 ||
      count != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    throw std::invalid_argument("Invalid RGB image dimensions");
  }
  std::vector<std::uint8_t> picture;
  const std::uint8_t* current = rgb;
  if (width > kFirstStageSide || height > kFirstStageSide) {
    const Size target = first_stage_target(width, height);
    // Block averaging does about half of the reduction and leaves the rest to the cubic filter. A
    // width of 4000 going to 768 is a factor of 5.2, half of that is 2.6, so fx is 2.
    const auto fx = static_cast<std::int32_t>(
        std::max(std::trunc(static_cast<double>(width) / target.width * 0.5), 1.0));
    const auto fy = static_cast<std::int32_t>(
        std::max(std::trunc(static_cast<double>(height) / target.height * 0.5), 1.0));
    float extent_x = 0.0f, extent_y = 0.0f;
    std::int32_t source_width = width, source_height = height;
    std::vector<std::uint8_t> reduced;
    if (fx >= 2 || fy >= 2) {
      source_width = (width + fx - 1) / fx;
      source_height = (height + fy - 1) / fy;
      reduced = box_reduce(rgb, width, height, fx, fy, source_width, source_height);
      current = reduced.data();
      // The rounded-up size counts a partial last block as whole, and the extent corrects this:
      // 4001 pixels with fx = 2 give 2001 columns but cover 2000.5.
      extent_x = static_cast<float>(static_cast<double>(width) / fx);
      extent_y = static_cast<float>(static_cast<double>(height) / fy);
    }
    picture = resample_rgb(current, source_width, source_height, target.width, target.height, extent_x, extent_y);
    // Must point at picture before this block ends, because reduced is destroyed with it.
    current = picture.data();
    width = target.width;
    height = target.height;
  }

  // Scales the area to kTargetArea, enlarging small pictures too, then rounds both sides down to
  // whole cells. For 768 x 576, s is about 1.208, which gives 14 rows and 19 columns: 266 cells, a
  // 912 x 672 grid.
  const double s = std::sqrt(kTargetArea / (static_cast<double>(width) * height));
  const auto rows = static_cast<std::int64_t>(std::floor(s * height / kPatchSide));
  std::int32_t grid_width = 0, grid_height = 0;
  if (rows >= 1) {
    const auto cols = static_cast<std::int64_t>(std::floor(s * width / kPatchSide));
    if (cols >= 1) {
      grid_width = static_cast<std::int32_t>(cols * kPatchSide);
      grid_height = static_cast<std::int32_t>(rows * kPatchSide);
    } else {
      grid_width = kPatchSide;
      // Too narrow for one full column, so one column is forced and the height follows the
      // whole-number ratio, capped at 280 cells. The wide case below mirrors this.
      grid_height = std::min((height / width) * kPatchSide, kLongestGridSide);
    }
  } else {
    grid_width = std::min((width / height) * kPatchSide, kLongestGridSide);
    grid_height = kPatchSide;
  }
  const std::vector<std::uint8_t> grid = resample_rgb(current, width, height, grid_width, grid_height, 0.0f, 0.0f);

  const std::int32_t across = grid_width / kPatchSide;
  const std::int32_t down = grid_height / kPatchSide;
  const std::int64_t cells = std::int64_t{across} * down;
  // The buffers below have room for kPatchBudget cells, so a larger count must stop here.
  if (cells > kPatchBudget) throw std::logic_error("Image patch budget exceeded");

  ImagePatches patches;
  patches.pixels.assign(static_cast<std::size_t>(kPatchBudget) * kPatchFloats, 0.0f);
  patches.positions.assign(static_cast<std::size_t>(kPatchBudget) * 2, -1);
  patches.count = static_cast<std::int32_t>(cells);
  patches.width = grid_width;
  patches.height = grid_height;
  const float unit = 1.0f / 255.0f;
  const std::size_t grid_row = static_cast<std::size_t>(grid_width) * 3;
  for (std::int32_t i = 0; i < down; ++i) {
    for (std::int32_t j = 0; j < across; ++j) {
      const std::size_t c = static_cast<std::size_t>(i) * across + j;
      patches.positions[2 * c] = j;
      patches.positions[2 * c + 1] = i;
      float* cell = patches.pixels.data() + c * kPatchFloats;
      for (std::int32_t k = 0; k < kPatchSide; ++k) {
        // Row k of cell (i, j) starts at grid row i * 48 + k and byte j * 144; cell rows end up
        // contiguous in the output.
        const std::uint8_t* src =
            grid.data() + (static_cast<std::size_t>(i) * kPatchSide + k) * grid_row + static_cast<std::size_t>(j) * kPatchSide * 3;
        float* dst = cell + static_cast<std::size_t>(k) * kPatchSide * 3;
        for (std::size_t l = 0; l < static_cast<std::size_t>(kPatchSide) * 3; ++l) dst[l] = static_cast<float>(src[l]) * unit;
      }
    }
  }
  return patches;
}

}  // namespace quorin
