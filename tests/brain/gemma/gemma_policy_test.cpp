// The sampling policy: its refusals, its masks, the forced delivery token, the
// first-token temperature, the top-64 nucleus rule and the keyed draws.
#include "brain/gemma/gemma_policy.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;

// Valid token ids run from 0 to 262143, so this count is itself the first id out of range. The
// refusal table uses it in that role, and full-width logits and masks have this many entries.
constexpr int kVocab = 262144;

// Ids are consecutive, so a row index is the id minus `first`. With the default, token 140 sits at
// row 40, and the row-space checks below depend on that offset.
std::vector<std::uint32_t> row_ids(int n, std::uint32_t first = 100) {
  std::vector<std::uint32_t> r(static_cast<std::size_t>(n));
  std::iota(r.begin(), r.end(), first);
  return r;
}

// Casting first lets one helper read a draw whatever its integer type. `item` forces the lazy MLX
// graph to run and needs an array holding exactly one element.
std::uint32_t value_of(const mx::array& a) { return mx::astype(a, mx::uint32).item<std::uint32_t>(); }

// Each table row is built once: a null `error` means construction must succeed, otherwise the
// exact message is compared. Matching the text, not just the exception type, shows which check
// refused the input.
TEST(GemmaPolicy, ConstructionRefusals) {
  const auto rows = row_ids(64);
  const std::vector<std::uint32_t> tone = {100};
  struct Row {
    const char* name;
    std::vector<std::uint32_t> rows, bans, tones;
    double boost;
    const char* error;
  };
  // Overwriting index 5 turns 105 into a second 104. The tone 105 given with this list is then no
  // longer a row either, so the expected row message also fixes that rows are checked ahead of
  // tones.
  std::vector<std::uint32_t> repeated = rows;
  repeated[5] = repeated[4];
  std::vector<std::uint32_t> high = rows;
  high[0] = 262144;
  // 63 and 64 rows stand on either side of the minimum. A token that is both tone and banned is
  // accepted, which the fixture further down relies on with 150.
  const Row table[] = {
      {"63 rows", row_ids(63), {}, tone, 0.15, "Invalid Gemma policy metadata"},
      {"no tones", rows, {}, {}, 0.15, "Invalid Gemma policy metadata"},
      {"repeated row", repeated, {}, {105}, 0.15, "Invalid/duplicate Gemma row"},
      {"row 262144", high, {}, {105}, 0.15, "Invalid/duplicate Gemma row"},
      {"ban outside the rows", rows, {7}, tone, 0.15, "Invalid/duplicate Gemma policy token"},
      {"tone twice", rows, {}, {101, 101}, 0.15, "Invalid/duplicate Gemma policy token"},
      {"NaN boost", rows, {}, tone, std::nan(""), "Invalid Gemma first-token boost"},
      {"banned tone", rows, {100}, tone, 0.15, nullptr},
      {"64 rows", rows, {}, tone, 0.15, nullptr},
  };
  for (const Row& row : table) {
    try {
      GemmaPolicy p(row.rows, row.bans, row.tones, row.boost);
      EXPECT_EQ(row.error, nullptr) << row.name;
    } catch (const std::invalid_argument& e) {
      // A null expectation would be useless to the string comparison that follows, so an
      // unexpected refusal ends the test here and prints its message.
      ASSERT_NE(row.error, nullptr) << row.name << ": " << e.what();
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
  // Without bans the allowed masks equal the row masks.
  GemmaPolicy p(rows, {}, tone, 0.15);
  EXPECT_TRUE(mx::array_equal(p.masks()[1], p.masks()[0]).item<bool>());
  // The absolute value matters: blocking entries are negative, and a plain maximum of zero would
  // still hold if some entries were blocked.
  EXPECT_EQ(mx::max(mx::abs(p.masks()[3])).item<float>(), 0.0f);
  // The blocking value is finite: it survives being added twice.
  EXPECT_EQ(mx::min(mx::add(p.masks()[0], p.masks()[0])).item<float>(), -2e30f);
}

// Rows cover 100 to 299. Token 150 is deliberately both a tone and a ban, so a forced draw may
// return it while an ordinary draw may not.
struct Fixture {
  std::vector<std::uint32_t> rows = row_ids(200);
  std::vector<std::uint32_t> bans = {150, 151};
  std::vector<std::uint32_t> tones = {120, 121, 150};
  // Members initialise in declaration order, so this must stay below the three lists it is built
  // from.
  GemmaPolicy policy{rows, bans, tones, 0.15};
  // Logits that strongly favour token 151 (banned), then 300 (not a row), then 140.
  mx::array logits = [] {
    std::vector<float> v(kVocab, 0.0f);
    v[151] = 50.0f;
    v[300] = 40.0f;
    v[140] = 8.0f;
    return mx::array(v.data(), {kVocab}, mx::float32);
  }();
};

// With the flags true and false the draw must land in the tone list. With both true it goes back
// to the ordinary allowed rows, bans included.
TEST(GemmaPolicy, FirstTokenMasksAndForcedDeliveryToken) {
  Fixture f;
  std::set<std::uint32_t> tones(f.tones.begin(), f.tones.end());
  for (int seed = 0; seed < 20; ++seed) {
    mx::array key = mx::random::key(static_cast<std::uint64_t>(seed));
    // The three tones all have logit 0 against 50 for token 151, so a tone can only win here if
    // everything else is masked out.
    const std::uint32_t forced = value_of(f.policy.sample(f.logits, true, false, key, 0.8));
    EXPECT_TRUE(tones.count(forced)) << forced;
    const std::uint32_t free_draw = value_of(f.policy.sample(f.logits, true, true, key, 0.8));
    EXPECT_TRUE(free_draw >= 100 && free_draw < 300 && free_draw != 150 && free_draw != 151) << free_draw;
  }
  // Zero and negative temperatures need no key and take the largest permitted logit. Tokens 151
  // and 300 score higher but are masked, which leaves 140 with 8.
  EXPECT_EQ(value_of(f.policy.sample(f.logits, false, false, std::nullopt, 0.0)), 140u);
  EXPECT_EQ(value_of(f.policy.sample(f.logits, false, false, std::nullopt, -1.0)), 140u);
  // Batched logits yield one token per row, so a single row of shape {1, vocab} gives shape {1}
  // and this pair gives {2}, also after conversion to bfloat16.
  mx::array batch = mx::stack({f.logits, f.logits});
  EXPECT_EQ(f.policy.sample(mx::reshape(f.logits, {1, kVocab}), false, false, std::nullopt, 0.0).shape(),
            (mx::Shape{1}));
  EXPECT_EQ(f.policy.sample(mx::astype(batch, mx::bfloat16), false, false, std::nullopt, 0.0).shape(), (mx::Shape{2}));

  // The row-space draw: row indices, the same masks by row.
  std::vector<float> row_values(200, 0.0f);
  row_values[51] = 50.0f;  // token 151, banned
  row_values[40] = 9.0f;   // token 140
  mx::array row_logits(row_values.data(), {200}, mx::float32);
  // The result is a row index, 40, and not the token id 140. Row 51 has the largest value but
  // belongs to the banned token 151.
  EXPECT_EQ(value_of(f.policy.sample_nucleus(row_logits, false, false, std::nullopt, 0.0, 0.9)), 40u);
  // Rows 20, 21 and 50 are the tones 120, 121 and 150 less the offset of 100.
  const std::uint32_t forced_row = value_of(f.policy.sample_nucleus(row_logits, true, false, mx::random::key(3), 0.5, 0.9));
  EXPECT_TRUE(forced_row == 20 || forced_row == 21 || forced_row == 50) << forced_row;
}

TEST(GemmaPolicy, FirstTokenTemperatureIsBoostedAndCapped) {
  Fixture f;
  struct Row {
    double requested;
    double drawn;
  };
  // The drawn temperature is the request plus the 0.15 boost, limited to 1.0: 0.7 becomes 0.85,
  // 0.9 would reach 1.05 and is cut to 1.0, and 1.3 is lowered to 1.0.
  const Row rows[] = {{0.7, 0.85}, {0.9, 1.0}, {1.3, 1.0}};
  // Flat enough logits that the temperature decides the draw.
  mx::array logits = mx::multiply(mx::random::normal({kVocab}, mx::float32, 0.0f, 1.0f, mx::random::key(8)),
                                  mx::array(3.0f));
  for (const Row& row : rows) {
    for (int seed = 0; seed < 6; ++seed) {
      // Both draws share this key, so they see the same randomness, and a difference can come only
      // from the temperature or the masks.
      mx::array key = mx::random::key(static_cast<std::uint64_t>(100 + seed));
      const std::uint32_t got = value_of(f.policy.sample(logits, false, false, key, row.requested));
      // The expected draw rebuilds the policy by hand: the allowed mask is added to the logits,
      // then the row mask is passed on as well. A token outside the rows is blocked by both, hence
      // the need for a blocking value that can be added twice.
      const std::uint32_t want =
          value_of(sample_token(mx::add(logits, f.policy.masks()[1]), f.policy.masks()[0], key, row.drawn));
      EXPECT_EQ(got, want) << row.requested;
    }
  }
  // Infinity is refused and not reduced to the 1.0 limit as a large finite request would be.
  for (double t : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(f.policy.sample(logits, false, false, std::nullopt, t), std::invalid_argument);
  }
}

TEST(GemmaPolicy, InputRefusals) {
  Fixture f;
  // The shape matches a real MLX key, so the element type alone is wrong.
  mx::array int_key = mx::zeros({2}, mx::int32);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* error;
  };
  // Mostly one property is wrong per entry. The 63 logits come with a mask of equal length, so
  // their count is what is refused, and bfloat16 is refused for a mask although the policy takes
  // it for logits.
  const Row rows[] = {
      {"nine rows", [&] { f.policy.sample(mx::zeros({9, kVocab}), false, false, std::nullopt, 0.5); },
       "Invalid Gemma policy logits"},
      {"float16", [&] { f.policy.sample(mx::zeros({kVocab}, mx::float16), false, false, std::nullopt, 0.5); },
       "Invalid Gemma policy logits"},
      {"policy int32 key", [&] { f.policy.sample(f.logits, false, false, int_key, 0.5); }, "Invalid Gemma policy key"},
      {"nucleus two-dimensional rows", [&] { f.policy.sample_nucleus(mx::zeros({1, 200}), false, false, std::nullopt, 0.5, 0.9); },
       "Invalid Gemma policy logits"},
      {"draw int32 key", [&] { sample_token(f.logits, f.policy.masks()[0], int_key, 0.5); }, "Invalid Gemma sampling key"},
      {"mask one short", [&] { sample_token(f.logits, mx::zeros({kVocab - 1}), std::nullopt, 0.5); },
       "Invalid Gemma sampling mask"},
      {"bfloat16 mask", [&] { sample_token(f.logits, mx::zeros({kVocab}, mx::bfloat16), std::nullopt, 0.5); },
       "Invalid Gemma sampling mask"},
      {"63 logits", [&] { sample_token(mx::zeros({63}), mx::zeros({63}), std::nullopt, 0.5); }, "Invalid Gemma sampling input"},
      {"NaN temperature", [&] { sample_token(f.logits, f.policy.masks()[0], std::nullopt, std::nan("")); },
       "Invalid Gemma sampling input"},
      {"top_p 0", [&] { nucleus_sample(mx::zeros({100}), std::nullopt, 0.5, 0.0); }, "Invalid Gemma nucleus input"},
      {"top_p NaN", [&] { nucleus_sample(mx::zeros({100}), std::nullopt, 0.5, std::nan("")); }, "Invalid Gemma nucleus input"},
      {"nucleus of a matrix", [&] { nucleus_sample(mx::zeros({2, 100}), std::nullopt, 0.5, 0.9); }, "Invalid Gemma nucleus input"},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      // Reached only when the call returned normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << row.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
}

TEST(GemmaPolicy, NucleusKeepsTheTop64AndKeysRepeat) {
  // Values 1000 - i: index i ranks i-th; flattened so that every candidate has weight.
  std::vector<float> v(500);
  // Values fall from 10.00 to 5.01 in steps of 0.01. At temperature 1 the 64th candidate still has
  // about exp(-0.63), or 0.53, of the first one's weight.
  for (int i = 0; i < 500; ++i) v[static_cast<std::size_t>(i)] = (1000.0f - static_cast<float>(i)) * 0.01f;
  mx::array logits(v.data(), {500}, mx::float32);
  std::set<std::uint32_t> seen;
  for (int seed = 0; seed < 300; ++seed) {
    mx::array key = mx::random::key(static_cast<std::uint64_t>(seed));
    // A top_p above 1 is accepted and leaves the limit of 64 as the only cut. Without that cut,
    // more than half of the probability would lie at index 64 or beyond, so 300 seeds would expose
    // it.
    const std::uint32_t wide = value_of(nucleus_sample(logits, key, 1.0, 1.5));
    EXPECT_LT(wide, 64u);
    seen.insert(wide);
    // Even a tiny top_p keeps the best candidate, so the nucleus is not left empty.
    EXPECT_EQ(value_of(nucleus_sample(logits, key, 1.0, 1e-9)), 0u);
    EXPECT_EQ(value_of(nucleus_sample(logits, key, 1.0, 1.5)), wide) << "same key, same token";
  }
  // Guards against a draw that stays under 64 merely because it keeps returning a few top tokens.
  EXPECT_GT(seen.size(), 30u);
  Fixture f;
  mx::array key = mx::random::key(42);
  EXPECT_EQ(value_of(sample_token(f.logits, f.policy.masks()[0], key, 0.9)),
            value_of(sample_token(f.logits, f.policy.masks()[0], key, 0.9)));
}

}  // namespace
}  // namespace quorin
