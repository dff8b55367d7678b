// The logit soft cap and the gated GELU of ours against MLX's own fused kernels
// for the same operations: equal bit for bit in every element type, over values
// from far below to far above the cap and over enough of them to be spread over
// the pool; the norm against MLX's own; and the rotation against MLX's rope.
#include "brain/api/mlx_support.h"

#include <gtest/gtest.h>
#include <mlx/compile.h>
#include <mlx/fast.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <limits>
#include <optional>
#include <string>

namespace quorin {
namespace {

namespace mx = mlx::core;

std::vector<mx::array> capped(const std::vector<mx::array>& in) {
  mx::array cap(30.0f, in[0].dtype());
  return {mx::multiply(mx::tanh(mx::divide(in[0], cap)), cap)};
}

TEST(SoftCap, EqualsMlxFusedKernelBitForBit) {
  const auto theirs = mx::compile(capped, true);
  mx::array z = mx::random::uniform(mx::array(-400.0f), mx::array(400.0f), {9, 9001}, mx::float32, mx::random::key(21));
  const float specials[] = {0.0f, -0.0f, 1e-30f, 29.99f, 30.0f, -30.0f, 1e6f, -1e6f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  z = mx::concatenate({mx::flatten(z), mx::array(specials, {10})});
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array typed = mx::astype(z, t);
    const mx::array ours = brain::soft_cap(typed, 30.0f);
    const mx::array expected = theirs({typed})[0];
    ASSERT_EQ(ours.dtype(), t);
    EXPECT_TRUE(mx::array_equal(ours, expected).item<bool>()) << "type " << static_cast<int>(t.val());
  }
  EXPECT_THROW(brain::soft_cap(mx::zeros({4}, mx::int32), 30.0f), std::invalid_argument);
}

std::vector<mx::array> gated(const std::vector<mx::array>& in) {
  const mx::array& a = in[0];
  const mx::Dtype t = a.dtype();
  mx::array inner = mx::add(a, mx::multiply(mx::array(0.044715f, t), mx::multiply(mx::multiply(a, a), a)));
  mx::array g = mx::add(mx::array(1.0f, t), mx::tanh(mx::multiply(mx::array(0.7978846f, t), inner)));
  return {mx::multiply(mx::multiply(mx::multiply(mx::array(0.5f, t), a), g), in[1])};
}

TEST(GeluGate, EqualsMlxFusedKernelBitForBit) {
  const auto theirs = mx::compile(gated, true);
  const mx::array a = mx::random::normal({8, 10240 + 37}, mx::float32, 0.0f, 3.0f, mx::random::key(22));
  const mx::array b = mx::random::normal({8, 10240 + 37}, mx::float32, 0.0f, 1.0f, mx::random::key(23));
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array ta = mx::astype(a, t), tb = mx::astype(b, t);
    const mx::array ours = brain::gelu_gate(ta, tb);
    ASSERT_EQ(ours.dtype(), t);
    EXPECT_TRUE(mx::array_equal(ours, theirs({ta, tb})[0]).item<bool>()) << "type " << static_cast<int>(t.val());
  }
  EXPECT_THROW(brain::gelu_gate(a, mx::astype(b, mx::bfloat16)), std::invalid_argument);
  EXPECT_THROW(brain::gelu_gate(a, mx::zeros({3})), std::invalid_argument);
}

// Each of three element types, with and without a weight, against MLX's own norm:
// equal up to the order of the float32 sum of squares.
void check_norms_against_mlx(const mx::array& x, const mx::array& w) {
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array tx = mx::astype(x, t), tw = mx::astype(w, t);
    for (bool weighted : {true, false}) {
      const std::optional<mx::array> weight = weighted ? std::optional<mx::array>(tw) : std::nullopt;
      const mx::array ours = brain::rms_norm(tx, weight, 1e-6f);
      const mx::array theirs = mx::fast::rms_norm(tx, weight, 1e-6f);
      ASSERT_EQ(ours.dtype(), t);
      // At most one unit in the last place of the type where the sums round apart.
      const float ulp = t == mx::float32 ? 1e-5f : (t == mx::bfloat16 ? 1.0f / 128 : 1.0f / 1024);
      const mx::array diff = mx::abs(mx::subtract(mx::astype(ours, mx::float32), mx::astype(theirs, mx::float32)));
      const mx::array bound = mx::multiply(mx::add(mx::abs(mx::astype(theirs, mx::float32)), mx::array(1e-3f)),
                                           mx::array(ulp));
      EXPECT_TRUE(mx::all(mx::less_equal(diff, bound)).item<bool>())
          << "type " << static_cast<int>(t.val()) << (weighted ? " weighted" : "");
      // Rounded to a half type, the sums' order almost never shows.
      if (t != mx::float32) {
        EXPECT_GT(mx::mean(mx::astype(mx::equal(ours, theirs), mx::float32)).item<float>(), 0.95f);
      }
    }
  }
}

// On the vector path and the portable one: a decode row, rows whose width leaves a
// tail of seven past the vector lanes, and enough rows to be spread over the pool.
TEST(RmsNorm, MatchesMlxWithAndWithoutWeight) {
  struct Case {
    mx::Shape shape;
    bool portable;
  };
  const Case cases[] = {{{3, 5, 2560}, false}, {{3, 5, 2560}, true}, {{1, 1, 2560}, false},
                        {{4, 103}, false},     {{4, 103}, true},     {{64, 2048}, false}};
  for (const Case& c : cases) {
    const int width = c.shape.back();
    SCOPED_TRACE("width " + std::to_string(width) + " rows " + std::to_string(c.shape[0]) +
                 (c.portable ? " portable" : ""));
    brain::force_portable_product(c.portable);
    const mx::array x = mx::random::normal(c.shape, mx::float32, 0.0f, 4.0f, mx::random::key(24));
    const mx::array w =
        mx::random::uniform(mx::array(0.5f), mx::array(1.5f), {width}, mx::float32, mx::random::key(25));
    check_norms_against_mlx(x, w);
  }
  brain::force_portable_product(false);
  const mx::array x = mx::random::normal({3, 5, 2560}, mx::float32, 0.0f, 4.0f, mx::random::key(24));
  const mx::array w = mx::random::uniform(mx::array(0.5f), mx::array(1.5f), {2560}, mx::float32, mx::random::key(25));
  EXPECT_THROW(brain::rms_norm(x, mx::zeros({16}), 1e-6f), std::invalid_argument);
  EXPECT_THROW(brain::rms_norm(mx::astype(x, mx::int32), std::nullopt, 1e-6f), std::invalid_argument);
  EXPECT_THROW(brain::rms_norm(x, mx::astype(w, mx::int32), 1e-6f), std::invalid_argument);
}

// The vector path rounds every value as the portable loop does: equal bit for bit in
// each type, with and without a weight, for a decode row, a width that leaves a tail
// of seven past the vector lanes, enough rows to be spread over the pool, and values
// that overflow a half type or are not numbers.
TEST(RmsNorm, VectorPathEqualsThePortableLoop) {
  const mx::Shape shapes[] = {{1, 1, 2560}, {4, 103}, {64, 2048}};
  for (const mx::Shape& shape : shapes) {
    const int width = shape.back();
    mx::array x = mx::random::normal(shape, mx::float32, 0.0f, 4.0f, mx::random::key(29));
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), 7e4f, -7e4f, 3e38f, 1e-30f, -0.0f, 0.0f};
    // The specials open the last row; the NaN makes that whole row NaN.
    const int n = static_cast<int>(x.size());
    x = mx::reshape(mx::concatenate({mx::slice(mx::flatten(x), {0}, {n - width}), mx::array(specials, {7}),
                                     mx::slice(mx::flatten(x), {n - width + 7}, {n})}),
                    shape);
    const mx::array w = mx::random::uniform(mx::array(-1.5f), mx::array(1.5f), {width}, mx::float32, mx::random::key(30));
    for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
      const mx::array tx = mx::astype(x, t), tw = mx::astype(w, t);
      for (bool weighted : {true, false}) {
        SCOPED_TRACE("width " + std::to_string(width) + " type " + std::to_string(static_cast<int>(t.val())) +
                     (weighted ? " weighted" : ""));
        const std::optional<mx::array> weight = weighted ? std::optional<mx::array>(tw) : std::nullopt;
        brain::force_portable_product(true);
        const mx::array portable = mx::view(brain::rms_norm(tx, weight, 1e-6f), t == mx::float32 ? mx::uint32 : mx::uint16);
        mx::eval(portable);
        brain::force_portable_product(false);
        const mx::array vector = mx::view(brain::rms_norm(tx, weight, 1e-6f), t == mx::float32 ? mx::uint32 : mx::uint16);
        EXPECT_TRUE(mx::array_equal(vector, portable).item<bool>());
      }
    }
  }
  brain::force_portable_product(false);
}

// The vision tower's operands: rows of one type with a weight of another (MLX
// promotes both to float32), transposed and sliced views, and an empty input.
TEST(RmsNorm, MatchesMlxOnMixedTypesViewsAndEmptyRows) {
  const mx::array x = mx::random::normal({2, 7, 96}, mx::float32, 0.0f, 3.0f, mx::random::key(26));
  const mx::array w = mx::random::uniform(mx::array(0.5f), mx::array(1.5f), {96}, mx::float32, mx::random::key(27));
  const auto close = [](const mx::array& ours, const mx::array& theirs) {
    const mx::array diff = mx::abs(mx::subtract(mx::astype(ours, mx::float32), mx::astype(theirs, mx::float32)));
    const mx::array bound = mx::multiply(mx::add(mx::abs(mx::astype(theirs, mx::float32)), mx::array(1e-3f)),
                                         mx::array(1e-5f));
    return ours.dtype() == theirs.dtype() && ours.shape() == theirs.shape() &&
           mx::all(mx::less_equal(diff, bound)).item<bool>();
  };
  const mx::Dtype types[] = {mx::float32, mx::bfloat16, mx::float16};
  for (mx::Dtype xt : types) {
    for (mx::Dtype wt : types) {
      if (xt == wt) continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(xt.val())) + " by " + std::to_string(static_cast<int>(wt.val())));
      const mx::array tx = mx::astype(x, xt), tw = mx::astype(w, wt);
      const mx::array ours = brain::rms_norm(tx, tw, 1e-6f);
      EXPECT_EQ(ours.dtype(), mx::float32);
      EXPECT_TRUE(close(ours, mx::fast::rms_norm(tx, tw, 1e-6f)));
    }
  }
  const mx::array square = mx::random::normal({96, 96}, mx::float32, 0.0f, 2.0f, mx::random::key(28));
  const mx::array views[] = {mx::transpose(square), mx::slice(square, {0, 0}, {96, 96}, {2, 1}),
                             mx::broadcast_to(mx::slice(square, {0, 0}, {1, 96}), {5, 96})};
  for (const mx::array& view : views) {
    EXPECT_TRUE(close(brain::rms_norm(view, w, 1e-6f), mx::fast::rms_norm(view, w, 1e-6f)));
    EXPECT_TRUE(close(brain::rms_norm(view, std::nullopt, 1e-6f), mx::fast::rms_norm(view, std::nullopt, 1e-6f)));
  }
  const mx::array empty = brain::rms_norm(mx::zeros({0, 96}), w, 1e-6f);
  mx::eval(empty);
  EXPECT_EQ(empty.shape(), (mx::Shape{0, 96}));
}

// Heads [1, T, N, D] rotated by our one operation against MLX's rope of the
// transposed heads, on both of our paths: the same bits, NaN and infinity included.
TEST(RopeHeads, EqualsMlxRopeBitForBit) {
  struct Case {
    mx::Dtype type;
    int tokens, heads, dims, offset;
    bool periods;  // the full layers' frequencies, a quarter of them turning
  };
  const Case cases[] = {
      {mx::bfloat16, 1, 8, 256, 130, false},  {mx::bfloat16, 1, 8, 512, 4000, true},
      {mx::bfloat16, 5, 2, 256, 0, false},    {mx::bfloat16, 3, 4, 512, 31999, true},
      {mx::float32, 2, 3, 72, 700, false},    {mx::float16, 2, 3, 72, 9, true},
      {mx::bfloat16, 40, 8, 256, 517, false},  // enough rows to split over the pool
  };
  for (const Case& c : cases) {
    mx::array x = mx::random::normal({1, c.tokens, c.heads, c.dims}, mx::float32, 0.0f, 4.0f, mx::random::key(c.dims));
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f};
    x = mx::reshape(mx::concatenate({mx::array(specials, {3}), mx::slice(mx::flatten(x), {3}, {static_cast<int>(x.size())})}),
                    x.shape());
    x = mx::astype(x, c.type);
    std::optional<mx::array> periods;
    if (c.periods) {
      const int k = c.dims;
      mx::array turning = mx::power(mx::array(1000000.0f), mx::divide(mx::arange(0, k / 4, 2, mx::float32),
                                                                         mx::array(static_cast<float>(k))));
      periods = mx::concatenate({turning, mx::full({k / 2 - k / 8}, std::numeric_limits<float>::infinity())});
    }
    const mx::array expected =
        periods ? mx::fast::rope(mx::transpose(x, {0, 2, 1, 3}), c.dims, false, std::nullopt, 1.0f, c.offset, periods)
                : mx::fast::rope(mx::transpose(x, {0, 2, 1, 3}), c.dims, false, 10000.0f, 1.0f, c.offset);
    const brain::RopeAngles angles = periods ? brain::rope_angles(c.tokens, c.offset, *periods, c.type)
                                             : brain::rope_angles(c.tokens, c.offset, c.dims, 10000.0f, c.type);
    for (bool portable : {false, true}) {
      brain::force_portable_product(portable);
      const mx::array ours = brain::rope_heads(x, angles);
      mx::eval(ours);
      brain::force_portable_product(false);
      ASSERT_EQ(ours.shape(), expected.shape());
      ASSERT_EQ(ours.dtype(), c.type);
      EXPECT_TRUE(mx::array_equal(ours, expected, true).item<bool>())
          << "dims " << c.dims << " tokens " << c.tokens << " offset " << c.offset << " portable " << portable;
    }
  }
  const brain::RopeAngles angles = brain::rope_angles(2, 0, 64, 10000.0f);
  EXPECT_THROW(brain::rope_heads(mx::zeros({1, 3, 2, 64}, mx::bfloat16), angles), std::invalid_argument);
  EXPECT_THROW(brain::rope_heads(mx::zeros({1, 2, 2, 64}, mx::float32), angles), std::invalid_argument);
  EXPECT_THROW(brain::rope_angles(1, 0, 63, 10000.0f), std::invalid_argument);
}

}  // namespace
}  // namespace quorin
