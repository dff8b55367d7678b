// Our CPU 4-bit product against MLX's own quantized_matmul on random weights:
// one, seven and sixty-four rows, widths that no thread or tile count divides,
// every activation type, both table types, and a matrix larger than the
// last-level cache; and the dequantizing row gather of the same tables.
#include "brain/api/mlx_support.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <string>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;

// One 4-bit table in MLX's affine layout with n rows. Each uint32 of w packs eight codes, and each
// group of 64 codes has one scale and one bias.
struct Weights {
  mx::array w, scales, biases;
};

// k must be a multiple of 64, or the divisions drop codes. k = 576 gives 72 words and 9 groups a
// row. The three draws use keys seed, seed + 1 and seed + 2, so codes, scales and biases come from
// separate streams and a rerun repeats them.
Weights random_weights(int n, int k, mx::Dtype table, std::uint64_t seed) {
  mx::array w = mx::view(mx::random::bits({n, k / 8}, 4, mx::random::key(seed)), mx::uint32);
  // With scales up to 0.02 and biases from -0.15 to 0, code 15 reaches at most 0.3 and code 0 at
  // least -0.15, so the weights take both signs and the sums partly cancel.
  mx::array s = mx::astype(
      mx::random::uniform(mx::array(0.001f), mx::array(0.02f), {n, k / 64}, mx::float32, mx::random::key(seed + 1)), table);
  mx::array b = mx::astype(
      mx::random::uniform(mx::array(-0.15f), mx::array(0.0f), {n, k / 64}, mx::float32, mx::random::key(seed + 2)), table);
  // MLX is lazy. Evaluating here finishes the random draws before either product reads the tables.
  mx::eval({w, s, b});
  return {w, s, b};
}

// Passes when each element is within a relative tolerance of the reference plus a small absolute
// share of the largest element. The absolute part is for sums that cancel to nearly zero, where a
// relative bound alone would demand more than rounding allows.
void expect_matches_mlx(int m, int n, int k, mx::Dtype act, mx::Dtype table, const std::string& what) {
  // The seed depends on the shape alone: 7 x 576 by 1003 gives 49 + 1003 + 576 = 1628. All
  // activation types of one shape therefore meet the same codes.
  Weights q = random_weights(n, k, table, static_cast<std::uint64_t>(m * 7 + n + k));
  mx::array x = mx::astype(mx::random::normal({m, k}, mx::float32, 0.0f, 1.0f, mx::random::key(99)), act);
  mx::array ours = brain::quantized_product(x, q.w, q.scales, q.biases);
  // MLX's float32 path is the accurate one; the others are compared after the same rounding.
  mx::array theirs = mx::quantized_matmul(mx::astype(x, mx::float32), q.w, q.scales, q.biases, true, 64, 4, "affine");
  ASSERT_EQ(ours.shape(), (mx::Shape{m, n})) << what;
  ASSERT_EQ(ours.dtype(), act) << what;
  const float scale = mx::max(mx::abs(theirs)).item<float>();
  // 1/128 and 1/1024 are the spacing of bfloat16 and float16 values just above 1, so a narrow
  // result may differ by about one step of its last place.
  const double tolerance = act == mx::float32 ? 2e-5 : (act == mx::bfloat16 ? 1.0 / 128 : 1.0 / 1024);
  // The reference is rounded to the activation type first, then both sides are widened to float32,
  // so the subtraction adds no narrow rounding of its own.
  mx::array diff = mx::abs(mx::subtract(mx::astype(ours, mx::float32), mx::astype(mx::astype(theirs, act), mx::float32)));
  mx::array bound = mx::add(mx::multiply(mx::abs(theirs), mx::array(static_cast<float>(tolerance))),
                            mx::array(static_cast<float>(2e-5 * scale)));
  EXPECT_TRUE(mx::all(mx::less_equal(diff, bound)).item<bool>())
      << what << ": worst " << mx::max(diff).item<float>() << " of " << scale;
}

// Each k is a whole number of 64-code groups (576 is 9, 3840 is 60), as the tables need, while
// heights such as 1003, 517 and 33 leave remainders.
TEST(QuantizedProduct, MatchesMlxAcrossShapesAndTypes) {
  struct Row {
    int m, n, k;
  };
  const Row shapes[] = {{1, 1003, 576}, {7, 1003, 576}, {64, 517, 192}, {1, 33, 64}, {9, 16, 3840}};
  const mx::Dtype acts[] = {mx::float32, mx::bfloat16, mx::float16};
  const mx::Dtype tables[] = {mx::bfloat16, mx::float16};
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable loop" : "run-time choice");
    // The switch stays set after this call and governs the products made inside the loop below.
    brain::force_portable_product(portable);
    for (const Row& s : shapes) {
      for (mx::Dtype a : acts) {
        for (mx::Dtype t : tables) {
          const std::string what = std::to_string(s.m) + "x" + std::to_string(s.k) + " by " + std::to_string(s.n) +
                                   " act " + std::to_string(static_cast<int>(a.val())) + " table " +
                                   std::to_string(static_cast<int>(t.val()));
          expect_matches_mlx(s.m, s.n, s.k, a, t, what);
        }
      }
    }
  }
  // Puts back the run-time choice for later tests in the same process. A failed ASSERT inside
  // expect_matches_mlx returns from that helper only, so this line is still reached.
  brain::force_portable_product(false);
}

TEST(QuantizedProduct, MatrixLargerThanTheLastLevelCache) {
  // 8192 x 131072 at 4 bits: 512 MiB of codes.
  expect_matches_mlx(1, 8192, 131072, mx::float32, mx::bfloat16, "large");
}

// Leading axes are kept and the last one, 128 wide, becomes the table's 40 rows.
TEST(QuantizedProduct, BatchedLeadingAxesAndRefusals) {
  Weights q = random_weights(40, 128, mx::bfloat16, 5);
  mx::array x = mx::random::normal({1, 3, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  mx::array ours = brain::quantized_product(x, q.w, q.scales, q.biases);
  EXPECT_EQ(ours.shape(), (mx::Shape{1, 3, 40}));
  mx::array theirs = mx::quantized_matmul(x, q.w, q.scales, q.biases, true, 64, 4, "affine");
  EXPECT_TRUE(mx::allclose(ours, theirs, 1e-4, 1e-4).item<bool>());
  // The refusals have to come from the call itself. Nothing evaluates these results, so an error
  // delayed until evaluation would not be seen here.
  EXPECT_THROW(brain::quantized_product(mx::zeros({2, 100}), q.w, q.scales, q.biases), std::invalid_argument);
  EXPECT_THROW(brain::quantized_product(mx::zeros({2, 128}, mx::int32), q.w, q.scales, q.biases), std::invalid_argument);
  EXPECT_THROW(brain::quantized_product(x, q.w, mx::astype(q.scales, mx::float32), q.biases), std::invalid_argument);
}

// Several tables of one input in one run: each result is the lone product's, bit for bit,
// whatever the tables' heights (tiles of one table must not spill into the next).
TEST(QuantizedProducts, EachTableGivesItsOwnProduct) {
  // The three tables share the width 576 but differ in height, and the third holds float16 beside
  // two of bfloat16, so one call has to handle mixed table types.
  const Weights a = random_weights(1003, 576, mx::bfloat16, 31);
  const Weights b = random_weights(16, 576, mx::bfloat16, 32);
  const Weights c = random_weights(517, 576, mx::float16, 33);
  for (int m : {1, 7}) {
    mx::array x = mx::astype(mx::random::normal({1, m, 576}, mx::float32, 0.0f, 1.0f, mx::random::key(34)), mx::bfloat16);
    const std::vector<mx::array> all = brain::quantized_products(
        x, {{a.w, a.scales, a.biases}, {b.w, b.scales, b.biases}, {c.w, c.scales, c.biases}});
    ASSERT_EQ(all.size(), 3u);
    const Weights* tables[] = {&a, &b, &c};
    for (std::size_t i = 0; i < 3; ++i) {
      const mx::array alone = brain::quantized_product(x, tables[i]->w, tables[i]->scales, tables[i]->biases);
      EXPECT_EQ(all[i].shape(), alone.shape());
      EXPECT_TRUE(mx::array_equal(all[i], alone).item<bool>()) << "table " << i << " rows " << m;
    }
  }
  // One table of the wrong width, 128 against 576, refuses the whole call although the first table
  // fits.
  const Weights narrow = random_weights(8, 128, mx::bfloat16, 35);
  EXPECT_THROW(brain::quantized_products(mx::zeros({1, 576}), {{a.w, a.scales, a.biases}, {narrow.w, narrow.scales,
                                                                                            narrow.biases}}),
               std::invalid_argument);
  EXPECT_THROW(brain::quantized_products(mx::zeros({1, 576}), {}), std::invalid_argument);
}

// The embedding gathers: rows of the same tables, dequantized exactly as MLX's own
// operations on the table's type give them.
TEST(QuantizedRows, EqualMlxDequantizedRowsAndZeroOutsideTheTable) {
  for (mx::Dtype table : {mx::bfloat16, mx::float16}) {
    Weights q = random_weights(300, 512, table, 11);
    // Takes in the first and last rows of 300, a repeated row and an order that is not sorted.
    const std::int32_t picked[6] = {0, 299, 17, 17, 150, 3};
    mx::array ids(picked, {2, 3}, mx::int32);
    // 192 columns are the first three groups of a 512-wide row; the reference is computed at full
    // width and then cut.
    for (int columns : {512, 192}) {
      mx::array ours = brain::quantized_rows(ids, q.w, q.scales, q.biases, columns);
      ASSERT_EQ(ours.shape(), (mx::Shape{2, 3, columns}));
      ASSERT_EQ(ours.dtype(), table);
      mx::array flat = mx::reshape(ids, {6});
      mx::array theirs = mx::dequantize(mx::take(q.w, flat, 0), mx::take(q.scales, flat, 0), mx::take(q.biases, flat, 0),
                                        64, 4, "affine");
      theirs = mx::slice(mx::reshape(theirs, {2, 3, 512}), {0, 0, 0}, {2, 3, columns});
      // MLX's dequantize may fuse the multiply and add; the composed ops round after each.
      mx::array codes = mx::astype(
          mx::bitwise_and(mx::right_shift(mx::reshape(mx::take(q.w, flat, 0), {6, 64, 1}),
                                          mx::reshape(mx::arange(0, 32, 4, mx::uint32), {1, 1, 8})),
                          mx::array(15u)),
          table);
      // Eight codes from each of 64 words, lowest four bits first, regroup as 8 groups of 64. The
      // added last axis spreads each group's scale and bias over its 64 codes.
      mx::array composed = mx::add(mx::multiply(mx::reshape(codes, {6, 8, 64}), mx::expand_dims(mx::take(q.scales, flat, 0), -1)),
                                   mx::expand_dims(mx::take(q.biases, flat, 0), -1));
      composed = mx::slice(mx::reshape(composed, {2, 3, 512}), {0, 0, 0}, {2, 3, columns});
      EXPECT_TRUE(mx::array_equal(ours, composed).item<bool>()) << columns;
      EXPECT_TRUE(mx::allclose(mx::astype(ours, mx::float32), mx::astype(theirs, mx::float32), 1e-2, 1e-3).item<bool>());
    }
  }
  Weights q = random_weights(8, 128, mx::bfloat16, 12);
  // -1 and 8 lie just outside the 8 rows, one on each side; 2 is a real row.
  const std::int32_t outside[3] = {-1, 8, 2};
  mx::array rows = brain::quantized_rows(mx::array(outside, {3}, mx::int32), q.w, q.scales, q.biases, 128);
  EXPECT_TRUE(mx::all(mx::equal(mx::slice(rows, {0, 0}, {2, 128}), mx::array(0.0f))).item<bool>());
  // Guards against a gather that returns zeros everywhere, which would satisfy the check above.
  EXPECT_FALSE(mx::all(mx::equal(mx::slice(rows, {2, 0}, {3, 128}), mx::array(0.0f))).item<bool>());
  const mx::array two = mx::array({1, 2}, mx::int32);
  EXPECT_THROW(brain::quantized_rows(two, q.w, q.scales, q.biases, 96), std::invalid_argument);   // not whole groups
  EXPECT_THROW(brain::quantized_rows(two, q.w, q.scales, q.biases, 192), std::invalid_argument);  // past the row
  // 64 columns would be accepted, so the unsigned ids are what is refused.
  EXPECT_THROW(brain::quantized_rows(mx::astype(two, mx::uint32), q.w, q.scales, q.biases, 64), std::invalid_argument);
}

}  // namespace
}  // namespace quorin
