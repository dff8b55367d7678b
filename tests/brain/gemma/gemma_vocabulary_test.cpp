// The token table on the small fixture: the three embedding routes agree, the
// CPU route to the bit with a double-precision decoding of the tables, the heads keep their shapes and the soft cap, the
// reply head of the 2560-wide layout fills only the allowed columns, and the
// loader refuses bad allowed lists before it reads a file.
#include "tests/brain/gemma/gemma_model_fixture.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;

std::vector<std::int32_t> spread_ids(int n) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back((i * 104729 + 17) % 262144);
  return ids;
}

GemmaVocabulary& shared_vocabulary() {
  static auto v = GemmaTestAccess::vocabulary(gemma_tiny_folder(), spread_ids(64),
                                              GemmaTestAccess::dims_of(gemma_tiny_folder()));
  return *v;
}

// Routes that round every step in bfloat16 lose up to a rounding step of the
// bias they cancel against (|bias| < 0.25 in the fixture), scaled by E.
void expect_bf16_close(const mx::array& a, const mx::array& b, const std::string& what, double atol = 1e-3) {
  ASSERT_EQ(a.shape(), b.shape()) << what;
  EXPECT_EQ(a.dtype(), mx::bfloat16) << what;
  EXPECT_TRUE(mx::allclose(mx::astype(a, mx::float32), mx::astype(b, mx::float32), 1.0 / 64, atol).item<bool>()) << what;
}

std::uint16_t bf16_bits(double v) {
  const float f = static_cast<float>(v);
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

double bf16_value(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// The embedding of one token decoded in double precision from the raw tables.
std::vector<std::uint16_t> decoded_row(const GemmaVocabulary& v, std::int32_t id, double e) {
  const auto& t = v.tables();
  const int h = v.hidden();
  const std::uint32_t* w = t.weight.data<std::uint32_t>() + static_cast<std::ptrdiff_t>(id) * (h / 8);
  const auto* s = reinterpret_cast<const std::uint16_t*>(t.scales.data<mx::bfloat16_t>()) + id * (h / 64);
  const auto* b = reinterpret_cast<const std::uint16_t*>(t.biases.data<mx::bfloat16_t>()) + id * (h / 64);
  std::vector<std::uint16_t> out;
  for (int c = 0; c < h; ++c) {
    const double code = (w[c / 8] >> (4 * (c % 8))) & 15u;
    const double value = code * bf16_value(s[c / 64]) + bf16_value(b[c / 64]);
    out.push_back(bf16_bits(bf16_value(bf16_bits(value)) * e));
  }
  return out;
}

TEST(GemmaVocabularyEmbed, RoutesAgree) {
  GemmaVocabulary& v = shared_vocabulary();
  const float e = GemmaTestAccess::dims_of(gemma_tiny_folder()).embed_scale;
  const double rounding = 0.25 * e / 128.0;
  for (int n : {1, 8, 9, 300}) {
    std::vector<std::int32_t> ids = spread_ids(n);
    const std::string tag = std::to_string(n) + " ids";
    mx::array kernel = v.embed(ids.data(), ids.size(), EmbeddingPath::kernel);
    expect_bf16_close(v.embed(ids.data(), ids.size(), EmbeddingPath::graph), kernel, tag + " graph", rounding);
    mx::array automatic = v.embed(ids.data(), ids.size(), EmbeddingPath::automatic);
    if (n <= 8) {
      mx::array cpu = v.embed(ids.data(), ids.size(), EmbeddingPath::cpu);
      expect_bf16_close(cpu, kernel, tag + " cpu", rounding);
      EXPECT_TRUE(mx::array_equal(automatic, cpu).item<bool>()) << tag;
      // The CPU route rounds once after a fused multiply-add, then after the scale.
      mx::eval(cpu);
      const auto* bits = reinterpret_cast<const std::uint16_t*>(cpu.data<mx::bfloat16_t>());
      for (int j = 0; j < n; ++j) {
        const std::vector<std::uint16_t> want = decoded_row(v, ids[static_cast<std::size_t>(j)], e);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bits + j * v.hidden())) << tag << " row " << j;
      }
    } else {
      EXPECT_TRUE(mx::array_equal(automatic, kernel).item<bool>()) << tag;
    }
  }
  // A later CPU call does not disturb an earlier result.
  std::vector<std::int32_t> a = spread_ids(3);
  mx::array first = v.embed(a.data(), 3, EmbeddingPath::cpu);
  mx::array copy = mx::copy(first);
  mx::eval(copy);
  std::vector<std::int32_t> b = {5, 6, 7};
  v.embed(b.data(), 3, EmbeddingPath::cpu);
  EXPECT_TRUE(mx::array_equal(first, copy).item<bool>());
}

TEST(GemmaVocabularyEmbed, Refusals) {
  GemmaVocabulary& v = shared_vocabulary();
  std::vector<std::int32_t> many(513, 1);
  std::int32_t high = 262144;
  std::int32_t negative = -5;
  struct Row {
    const char* name;
    const std::int32_t* ids;
    std::size_t count;
    EmbeddingPath path;
    const char* error;
  };
  const Row rows[] = {
      {"no ids", many.data(), 0, EmbeddingPath::automatic, "Embedding token count outside 1..512"},
      {"513 ids", many.data(), 513, EmbeddingPath::automatic, "Embedding token count outside 1..512"},
      {"id 262144", &high, 1, EmbeddingPath::automatic, "Invalid Gemma token"},
      {"id -5", &negative, 1, EmbeddingPath::graph, "Invalid Gemma token"},
      {"nine on the CPU", many.data(), 9, EmbeddingPath::cpu, "CPU embedding candidate supports at most eight tokens"},
      {"unknown route", many.data(), 2, static_cast<EmbeddingPath>(7), "Invalid embedding path"},
  };
  for (const Row& row : rows) {
    try {
      v.embed(row.ids, row.count, row.path);
      ADD_FAILURE() << row.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
}

TEST(GemmaVocabularyHeads, ShapesSoftCapAndTheReplyHeadOfTheNarrowLayout) {
  GemmaVocabulary& v = shared_vocabulary();
  mx::array x = mx::astype(mx::random::normal({3, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(4)), mx::bfloat16);
  mx::array row = v.row_head(x, false);
  EXPECT_EQ(row.shape(), (mx::Shape{3, 64}));
  expect_bf16_close(v.row_head(x, true), row, "fused row head");
  mx::array full = v.full_head(x, true);
  EXPECT_EQ(full.shape(), (mx::Shape{3, 262144}));
  // Column j of the row head is the allowed token's column of the full head.
  std::vector<std::int32_t> allowed = spread_ids(64);
  mx::array picked = mx::take(full, mx::array(allowed.data(), {64}, mx::int32), 1);
  expect_bf16_close(row, picked, "row head columns");

  // Huge inputs push the logits far out; the cap holds them inside [-30, 30].
  mx::array loud = mx::astype(mx::multiply(x, mx::array(2000.0f)), mx::bfloat16);
  mx::array capped = mx::astype(v.full_head(loud, true), mx::float32);
  EXPECT_LE(mx::max(mx::abs(capped)).item<float>(), 30.0f);
  EXPECT_GT(mx::max(mx::abs(capped)).item<float>(), 29.0f);

  struct Bad {
    const char* name;
    mx::array x;
  };
  const Bad bad[] = {{"nine rows", mx::zeros({9, 128}, mx::bfloat16)},
                     {"float32", mx::zeros({2, 128}, mx::float32)},
                     {"other width", mx::zeros({2, 64}, mx::bfloat16)}};
  for (const Bad& b : bad) {
    EXPECT_THROW(v.row_head(b.x, false), std::invalid_argument) << b.name;
    EXPECT_THROW(v.full_head(b.x, true), std::invalid_argument) << b.name;
  }

  // The narrow layout pads five allowed ids to eight rows of token 0.
  GemmaDims narrow = GemmaTestAccess::dims_of(gemma_tiny_folder());
  narrow.e4b_width = true;
  std::vector<std::int32_t> five = {900, 3, 70000, 262143, 12};
  auto small = GemmaTestAccess::vocabulary(gemma_tiny_folder(), five, narrow);
  EXPECT_EQ(small->tables().allowed_weight.shape(0), 8);
  mx::array padded = small->tables().allowed_padded;
  EXPECT_EQ(padded.shape(0), 8);
  EXPECT_EQ(mx::sum(mx::astype(mx::equal(mx::slice(padded, {5}, {8}), mx::array(0)), mx::int32)).item<int>(), 3);
  mx::array r5 = small->row_head(x, false);
  EXPECT_EQ(r5.shape(), (mx::Shape{3, 5}));
  mx::array reply = small->reply_head(x);
  mx::eval(reply);
  EXPECT_EQ(reply.shape(), (mx::Shape{3, 262144}));
  mx::array cols(five.data(), {5}, mx::int32);
  EXPECT_TRUE(mx::array_equal(mx::take(reply, cols, 1), r5).item<bool>());
  const float outside = mx::sum(mx::abs(mx::astype(reply, mx::float32))).item<float>() -
                        mx::sum(mx::abs(mx::astype(r5, mx::float32))).item<float>();
  EXPECT_NEAR(outside, 0.0f, 1e-2f);
  EXPECT_THROW(small->reply_head(mx::zeros({9, 128}, mx::bfloat16)), std::invalid_argument);
  // Five allowed ids of the full layout need no filler.
  auto wide = GemmaTestAccess::vocabulary(gemma_tiny_folder(), five, GemmaTestAccess::dims_of(gemma_tiny_folder()));
  EXPECT_EQ(wide->tables().allowed_weight.shape(0), 5);
}

TEST(GemmaVocabularyLoad, AllowedListsAreCheckedBeforeAnyFile) {
  struct Row {
    const char* name;
    std::vector<std::int32_t> ids;
    const char* error;
  };
  std::vector<std::int32_t> too_many(262145);
  std::iota(too_many.begin(), too_many.end(), 0);
  const Row rows[] = {
      {"none", {}, "Invalid allowed vocabulary size"},
      {"262145 ids", too_many, "Invalid allowed vocabulary size"},
      {"repeated", {4, 5, 4}, "Invalid/duplicate allowed token"},
      {"262144", {262144}, "Invalid/duplicate allowed token"},
      {"-1", {-1}, "Invalid/duplicate allowed token"},
  };
  for (const Row& row : rows) {
    try {
      GemmaVocabulary v("/nonexistent/gemma", row.ids.data(), row.ids.size());
      ADD_FAILURE() << row.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.error) << row.name;
    }
  }
  too_many.pop_back();
  auto every = GemmaTestAccess::vocabulary(gemma_tiny_folder(), too_many, GemmaTestAccess::dims_of(gemma_tiny_folder()));
  EXPECT_EQ(every->tables().allowed_weight.shape(0), 262144);
  // The public loader knows only the production widths.
  std::vector<std::int32_t> one = {1};
  EXPECT_THROW(GemmaVocabulary(gemma_tiny_folder(), one.data(), 1), std::invalid_argument);
}

}  // namespace
}  // namespace quorin
