// The logit soft cap and the gated GELU of ours against MLX's own fused kernels
// for the same operations: equal bit for bit in every element type, over values
// from far below to far above the cap and past one pool chunk; and the norm
// against MLX's own.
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
  mx::array z = mx::random::uniform(mx::array(-400.0f), mx::array(400.0f), {3, 9001}, mx::float32, mx::random::key(21));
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
  const mx::array a = mx::random::normal({2, 10240 + 37}, mx::float32, 0.0f, 3.0f, mx::random::key(22));
  const mx::array b = mx::random::normal({2, 10240 + 37}, mx::float32, 0.0f, 1.0f, mx::random::key(23));
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array ta = mx::astype(a, t), tb = mx::astype(b, t);
    const mx::array ours = brain::gelu_gate(ta, tb);
    ASSERT_EQ(ours.dtype(), t);
    EXPECT_TRUE(mx::array_equal(ours, theirs({ta, tb})[0]).item<bool>()) << "type " << static_cast<int>(t.val());
  }
  EXPECT_THROW(brain::gelu_gate(a, mx::astype(b, mx::bfloat16)), std::invalid_argument);
  EXPECT_THROW(brain::gelu_gate(a, mx::zeros({3})), std::invalid_argument);
}

// The norm against MLX's own: equal up to the order of the float32 sum of squares.
TEST(RmsNorm, MatchesMlxWithAndWithoutWeight) {
  const mx::array x = mx::random::normal({3, 5, 2560}, mx::float32, 0.0f, 4.0f, mx::random::key(24));
  const mx::array w = mx::random::uniform(mx::array(0.5f), mx::array(1.5f), {2560}, mx::float32, mx::random::key(25));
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
  EXPECT_THROW(brain::rms_norm(x, mx::zeros({16}), 1e-6f), std::invalid_argument);
  EXPECT_THROW(brain::rms_norm(mx::astype(x, mx::int32), std::nullopt, 1e-6f), std::invalid_argument);
  EXPECT_THROW(brain::rms_norm(x, mx::astype(w, mx::int32), 1e-6f), std::invalid_argument);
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

}  // namespace
}  // namespace quorin
