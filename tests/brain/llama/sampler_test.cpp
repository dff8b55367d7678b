// Token draws and the token policy: greedy choices, refused inputs, draws that
// follow the softmax, the block search against a plain scan, the first-token
// boost and bans, and the seeded draw numbers.
#include "brain/llama/policy.h"
#include "brain/llama/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

// This is 2^18, the largest vocabulary the sampler accepts: the refusal table has 262145 rejected.
// Valid ids end at 262143.
constexpr std::int32_t V = 262144;

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The fixed seed gives the same row on each run. The exact values depend on the standard library's
// normal distribution, so the tests compare against results computed from the row, not against
// stored numbers.
std::vector<float> random_row(std::size_t n, std::uint32_t seed, float spread) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> row(n);
  for (float& x : row) x = normal(rng);
  return row;
}

// A plain scan over every id with the same single-precision weights.
std::uint32_t scan_draw(const std::vector<float>& logits, const std::vector<float>& bias, double t, double u) {
  const float s = static_cast<float>(1.0 / t);
  float top = -std::numeric_limits<float>::infinity();
  // Subtracting the largest scaled logit makes the top weight exp(0) = 1, so no weight can
  // overflow, however large the logits are.
  for (std::size_t i = 0; i < logits.size(); ++i) top = std::fmax(top, s * (logits[i] + bias[i]));
  float total = 0;
  // At the floor of -104 the exponential is too small for single precision and rounds to zero. An
  // id biased by -1e30 therefore adds nothing to the total.
  for (std::size_t i = 0; i < logits.size(); ++i) total += std::exp(std::fmax(s * (logits[i] + bias[i]) - top, -104.0f));
  const double target = static_cast<double>(total) * u;
  float running = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // The weights are added again in the same order and precision as for the total, so the running
    // sum ends at that same value.
    running += std::exp(std::fmax(s * (logits[i] + bias[i]) - top, -104.0f));
    // The comparison is strict so that an id of zero weight is never picked: with u = 0 the target
    // is 0, and the sum has to rise above it first.
    if (static_cast<double>(running) > target) return static_cast<std::uint32_t>(i);
  }
  return static_cast<std::uint32_t>(logits.size() - 1);
}

TEST(Sampler, RefusedInputs) {
  Sampler sampler(V);
  const std::vector<float> row(V, 0.0f);
  // Id 3 appears twice here. The row without candidates passes this same list with a count of
  // zero, so it is refused for the count alone.
  const std::vector<std::uint32_t> dup = {3, 9, 3};
  const std::vector<std::uint32_t> far_id = {3, 262144};
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Row> rows = {
      {"infinite temperature", [&] { sampler.draw(row.data(), nullptr, inf, 0.5); }, "Invalid Gemma sampling input"},
      {"NaN temperature", [&] { sampler.draw(row.data(), nullptr, std::nan(""), 0.5); }, "Invalid Gemma sampling input"},
      {"u of one", [&] { sampler.draw(row.data(), nullptr, 1.0, 1.0); }, "Invalid sampler draw"},
      {"negative u", [&] { sampler.draw(row.data(), nullptr, 1.0, -0.1); }, "Invalid sampler draw"},
      {"duplicate candidates", [&] { sampler.draw_among(row.data(), dup.data(), 3, 1.0, 0.5); }, "Invalid sampler ids"},
      {"candidate past the vocabulary", [&] { sampler.draw_among(row.data(), far_id.data(), 2, 1.0, 0.5); },
       "Invalid sampler ids"},
      {"no candidates", [&] { sampler.draw_among(row.data(), dup.data(), 0, 1.0, 0.5); }, "Invalid sampler ids"},
      {"empty vocabulary", [] { Sampler(0); }, "Invalid sampler vocabulary"},
      {"vocabulary too large", [] { Sampler(262145); }, "Invalid sampler vocabulary"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(error_of(r.call), r.error);
  }
}

TEST(Sampler, GreedyTakesTheFirstLargest) {
  Sampler sampler(V);
  std::vector<float> row(V, -1.0f);
  std::vector<float> bias(V, 0.0f);
  row[500] = 3.0f;
  row[900] = 3.0f;
  row[100] = 2.5f;
  bias[100] = 0.5f;  // ties with the two above once biased, and comes first
  EXPECT_EQ(sampler.draw(row.data(), nullptr, 0.0, 0.3), 500u);
  EXPECT_EQ(sampler.draw(row.data(), bias.data(), 0.0, 0.3), 100u);
  // A temperature below zero is taken as greedy, just like zero.
  EXPECT_EQ(sampler.draw(row.data(), nullptr, -2.0, 0.3), 500u);
  EXPECT_EQ(sampler.draw(row.data(), nullptr, 1e-320, 0.3), 500u);  // 1/t is not finite
  // Ids 900 and 500 tie at 3.0 and 900 is listed first, yet 500 is expected, so ties go to the
  // smaller id and not to the earlier place in the list.
  const std::vector<std::uint32_t> ids = {900, 77, 500};
  EXPECT_EQ(sampler.draw_among(row.data(), ids.data(), 3, 0.0, 0.9), 500u);
  // No value compares as largest in a row of NaNs, so both the greedy and the random path are
  // expected to fall back to id 0.
  std::vector<float> nans(V, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(sampler.draw(nans.data(), nullptr, 0.0, 0.1), 0u);
  EXPECT_EQ(sampler.draw(nans.data(), nullptr, 1.0, 0.1), 0u);
}

TEST(Sampler, BlockSearchAgreesWithAPlainScan) {
  Sampler sampler(V);
  for (const float spread : {0.5f, 3.0f, 40.0f}) {
    const std::vector<float> row = random_row(V, 7, spread);
    std::vector<float> bias(V, 0.0f);
    // Every third id is shut out, so the search has to cope with zero weights spread through the
    // whole row.
    for (std::int32_t i = 0; i < V; i += 3) bias[i] = -1e30f;
    for (int k = 0; k < 60; ++k) {
      // The values run from about 0.006 to 0.99 in even steps, so the targets land all along the
      // row and not just near its start.
      const double u = (k + 0.37) / 60.0;
      for (const double t : {0.7, 1.0, 2.5}) {
        ASSERT_EQ(sampler.draw(row.data(), bias.data(), t, u), scan_draw(row, bias, t, u))
            << "spread " << spread << " u " << u << " t " << t;
      }
    }
  }
}

TEST(Sampler, DrawsFollowTheSoftmax) {
  Sampler sampler(200);
  const std::vector<float> row = random_row(200, 11, 1.5f);
  const double t = 0.8;
  std::vector<double> p(200);
  double z = 0;
  // The assignment inside the sum stores each unnormalized weight while adding it to z; dividing
  // by z later gives the probability.
  for (int i = 0; i < 200; ++i) z += p[i] = std::exp(row[i] / t);
  std::vector<int> counts(200, 0);
  const int n = 40000;
  for (int k = 0; k < n; ++k) ++counts[sampler.draw(row.data(), nullptr, t, draw_number(99, k))];
  for (int i = 0; i < 200; ++i) {
    const double expected = p[i] / z * n;
    // The margin is five times the square root of the expected count, which bounds the standard
    // deviation, plus 3 for ids that are hardly ever drawn. An expected count of 100 allows 53
    // either way.
    EXPECT_NEAR(counts[i], expected, 5 * std::sqrt(expected) + 3) << "id " << i;
  }
  // Among candidates the same law holds over the candidates alone.
  std::vector<std::uint32_t> ids = {5, 150, 77, 199};
  std::vector<int> among(200, 0);
  for (int k = 0; k < n; ++k) ++among[sampler.draw_among(row.data(), ids.data(), ids.size(), t, draw_number(5, k))];
  // Only the candidates' weights are summed, since their shares must add up to one without the
  // other ids.
  double zc = 0;
  for (std::uint32_t id : ids) zc += p[id];
  for (std::uint32_t id : ids) EXPECT_NEAR(among[id], p[id] / zc * n, 5 * std::sqrt(p[id] / zc * n) + 3);
  EXPECT_EQ(std::accumulate(among.begin(), among.end(), 0), n);
}

TEST(Sampler, DrawNumbersComeFromTheSeedAndCounter) {
  const auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const std::uint64_t g = 0x9e3779b97f4a7c15ull;
  for (const std::uint64_t seed : {0ull, 1ull, 0xdeadbeefull}) {
    const std::uint64_t a = mix(g);
    const std::uint64_t b = mix((seed ^ a) + g);
    // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
    // result can therefore come close to 1 but never reach it, which matters because the sampler
    // refuses a draw of 1.
    EXPECT_EQ(draw_number(seed, 0), static_cast<double>(b >> 11) / 9007199254740992.0);
    EXPECT_NE(draw_number(seed, 0), draw_number(seed, 1));
    EXPECT_GE(draw_number(seed, 5), 0.0);
    EXPECT_LT(draw_number(seed, 5), 1.0);
  }
}

struct PolicyLists {
  std::vector<std::uint32_t> rows, bans, tones;
};

// The rows are 1000, 1003 and so on up to 1297. The bans and tones are all taken from them, so
// these lists are valid and a test can break one rule at a time.
PolicyLists lists() {
  PolicyLists l;
  for (std::uint32_t i = 0; i < 100; ++i) l.rows.push_back(1000 + i * 3);
  l.bans = {1000, 1003};
  l.tones = {1006, 1009, 1012};
  return l;
}

TEST(Policy, RefusedLists) {
  struct Row {
    const char* name;
    std::function<void(PolicyLists&, double&)> change;
    std::string error;
  };
  // Resizing to 63 keeps the bans and tones among the rows, so only the count is wrong. Changing
  // row 4 also removes 1012, which is a tone, yet the row error is expected, so the rows are
  // checked before the tones.
  const std::vector<Row> rows = {
      {"infinite boost", [](auto&, double& b) { b = std::numeric_limits<double>::infinity(); },
       "Invalid Gemma first-token boost"},
      {"63 rows", [](PolicyLists& l, double&) { l.rows.resize(63); }, "Invalid Gemma policy metadata"},
      {"no tones", [](PolicyLists& l, double&) { l.tones.clear(); }, "Invalid Gemma policy metadata"},
      {"row past the vocabulary", [](PolicyLists& l, double&) { l.rows[4] = 262144; }, "Invalid/duplicate Gemma row"},
      {"row twice", [](PolicyLists& l, double&) { l.rows[4] = l.rows[5]; }, "Invalid/duplicate Gemma row"},
      {"tone that is not a row", [](PolicyLists& l, double&) { l.tones[1] = 7; },
       "Invalid/duplicate Gemma policy token"},
      {"ban twice", [](PolicyLists& l, double&) { l.bans = {1000, 1000}; }, "Invalid/duplicate Gemma policy token"},
      {"ban that is not a row", [](PolicyLists& l, double&) { l.bans = {1001}; },
       "Invalid/duplicate Gemma policy token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each case starts from fresh lists, so one change cannot carry over into the next.
    PolicyLists l = lists();
    double boost = 0.15;
    row.change(l, boost);
    EXPECT_EQ(error_of([&] {
                Policy(l.rows.data(), l.rows.size(), l.bans.data(), l.bans.size(), l.tones.data(), l.tones.size(),
                       boost);
              }),
              row.error);
  }
}

TEST(Policy, FirstTokenIsBoostedAndKeepsOffBans) {
  const PolicyLists l = lists();
  Policy policy(l.rows.data(), l.rows.size(), l.bans.data(), l.bans.size(), l.tones.data(), l.tones.size(), 0.15);
  std::vector<float> row = random_row(V, 3, 2.0f);
  // With a spread of 2 the other logits stay far below 50 and 60. These two ids would win nearly
  // every draw if the bans or the row list were ignored.
  row[1000] = 50.0f;  // banned: never first
  row[2000] = 60.0f;  // not a row: never at all
  Sampler reference(V);
  for (int k = 0; k < 50; ++k) {
    const double u = draw_number(17, k);
    const std::uint32_t first = policy.sample(row.data(), 0.9, u, false, false);
    // The request is for 0.9, but the matching reference draw is made at 1.0 with the first-token
    // bias, which shows the boost at work on the temperature.
    EXPECT_EQ(first, reference.draw(row.data(), policy.first_row(), 1.0, u));
    EXPECT_NE(first, 1000u);
    EXPECT_NE(first, 2000u);
    // The first flag limits the draw to the tones. With the second flag set as well, the limit is
    // lifted and the same u gives the ordinary first token again.
    const std::uint32_t tone = policy.sample(row.data(), 0.9, u, true, false);
    EXPECT_TRUE(tone == 1006 || tone == 1009 || tone == 1012) << tone;
    EXPECT_EQ(policy.sample(row.data(), 0.9, u, true, true), first);  // a prefix takes the full row
  }
  // At temperature 0 the first token is the largest logit among allowed rows.
  std::uint32_t best = l.rows[2];
  for (std::uint32_t id : l.rows) {
    if (id != 1000 && id != 1003 && row[id] > row[best]) best = id;
  }
  EXPECT_EQ(policy.sample(row.data(), 0.0, 0.5, false, false), best);
  // After the first token the bans no longer hold, so 1000 wins with 50. Id 2000 has the larger
  // logit but is not a row, so it stays out here too.
  EXPECT_EQ(policy.sampler().draw(row.data(), policy.later_row(), 0.0, 0.5), 1000u);
  EXPECT_EQ(error_of([&] { policy.sample(row.data(), std::nan(""), 0.5, false, false); }), "Invalid Gemma temperature");
}

}  // namespace
}  // namespace quorin::llama
