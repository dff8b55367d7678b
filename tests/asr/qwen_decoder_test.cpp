/*
 * Builds small decoders from the shared test weights and compares their weight checks, rotary
 * tables, token embedding, tied logits and penalised greedy choice with values worked out here or
 * with exact error texts. The embedding tests read the quantized table directly and redo its
 * arithmetic, so they depend on the packing: 8-bit codes four to a word, with one scale and one
 * bias per 64 columns. The greedy tests use a decoder without layers whose logits are set through
 * the biases, which leaves the penalty and the tie rules as the only things that decide the
 * result. Refusals are compared by message, so a changed wording fails here too.
 */
#include "asr/decoder/qwen_decoder.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "asr/kernels/token_selection_kernels.h"
#include "tests/asr/asr_fixture.h"
#include "tests/support/vector_paths.h"

namespace quorin {
namespace {
namespace mx = mlx::core;
using Map = std::unordered_map<std::string, mx::array>;

// Passes only when the call throws something derived from std::exception with exactly this text. A
// call that returns is recorded as a non-fatal failure, so the remaining rows of a table still
// run.
template <class F>
void expect_message(F&& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "accepted, expected " << message;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// A bfloat16 is the upper half of a float32, so shifting its bits up by 16 widens it exactly:
// 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy reinterprets the bits without breaking the
// aliasing rules.
float bf16_value(std::uint16_t bits) {
  const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
  float f;
  std::memcpy(&f, &wide, 4);
  return f;
}

// Goes down to bfloat16 and back, so the result is a float holding just the 8 significant bits
// that bfloat16 keeps.
float bf16_round(float v) { return static_cast<float>(mx::bfloat16_t(v)); }

TEST(QwenDecoderWeights, RefusesEachWrongNameShapeAndDtype) {
  struct Row {
    const char* name;
    std::function<void(Map&)> edit;
    const char* message;
  };
  // The messages name a tensor without its "model." prefix. Where only the dtype is meant to be
  // wrong the shape stays right, as with the 151936 x 2 embedding scales, so that the dtype alone
  // causes the refusal.
  const std::vector<Row> rows = {
      {"missing biases of the last layer's down projection",
       [](Map& m) { m.erase("model.layers.1.mlp.down_proj.biases"); },
       "missing decoder weight: layers.1.mlp.down_proj.biases"},
      {"missing embedding", [](Map& m) { m.erase("model.embed_tokens.weight"); },
       "missing decoder weight: embed_tokens.weight"},
      {"key projection of another width",
       [](Map& m) { m.insert_or_assign("model.layers.0.self_attn.k_proj.weight", mx::zeros({1024, 31}, mx::uint32)); },
       "invalid decoder weight: layers.0.self_attn.k_proj.weight"},
      {"float32 final norm", [](Map& m) { m.insert_or_assign("model.norm.weight", mx::ones({128})); },
       "invalid decoder weight: norm.weight"},
      {"float16 embedding scales",
       [](Map& m) { m.insert_or_assign("model.embed_tokens.scales", mx::ones({151936, 2}, mx::float16)); },
       "invalid decoder weight: embed_tokens.scales"},
      {"int32 codes of the gate projection",
       [](Map& m) { m.insert_or_assign("model.layers.1.mlp.gate_proj.weight", mx::zeros({256, 32}, mx::int32)); },
       "invalid decoder weight: layers.1.mlp.gate_proj.weight"},
      {"query norm of half a head",
       [](Map& m) { m.insert_or_assign("model.layers.0.self_attn.q_norm.weight", mx::ones({64}, mx::bfloat16)); },
       "invalid decoder weight: layers.0.self_attn.q_norm.weight"},
      {"missing output projection scales", [](Map& m) { m.erase("model.layers.0.self_attn.o_proj.scales"); },
       "missing decoder weight: layers.0.self_attn.o_proj.scales"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from its own map: the edit changes it and the constructor then takes it by
    // move, so nothing carries over to the next row.
    Map weights = testing::asr_weights();
    row.edit(weights);
    expect_message([&] { QwenDecoder(std::move(weights), testing::tiny_decoder_dims(), 64); }, row.message);
  }
  // The file loader knows only the production widths.
  expect_message([] { QwenDecoder::load(testing::asr_model_file(), false, 64); },
                 "invalid decoder weight: embed_tokens.weight");
  expect_message([] { QwenDecoder::load(testing::asr_model_file(), true, 64); },
                 "invalid decoder weight: embed_tokens.weight");
  // The two budgets just outside the accepted range of 1 to 4096. The same file with a budget of
  // 64 is refused for its embedding, so the message expected here also shows that the budget is
  // checked before the weights.
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{4097}}) {
    expect_message([&] { QwenDecoder::load(testing::asr_model_file(), false, budget); },
                   "invalid decoder token budget");
    expect_message([&] { QwenDecoder(testing::asr_weights(), testing::tiny_decoder_dims(), budget); },
                   "invalid decoder token budget");
  }
}

TEST(QwenDecoderWeights, RotaryTablesCoverTheWholeBudget) {
  QwenDecoder decoder(testing::asr_weights(), testing::tiny_decoder_dims(), 4096);
  EXPECT_EQ(decoder.layer_count(), 2u);
  const mx::array& c = decoder.rotary_cos();
  const mx::array& s = decoder.rotary_sin();
  ASSERT_EQ(c.shape(), (mx::Shape{4096, 64}));
  ASSERT_EQ(s.dtype(), mx::float32);
  // The tables are read with no eval in this test, so the constructor has to leave them evaluated.
  const float* cv = c.data<float>();
  const float* sv = s.data<float>();
  EXPECT_EQ(cv[0], 1.0f);
  EXPECT_EQ(sv[0], 0.0f);
  // Position 4095 is the last row that a budget of 4096 needs; a table one row short would already
  // fail on its shape.
  for (int p : {1, 17, 4095}) {
    for (int i : {0, 1, 32, 63}) {
      // The turn per position falls from 1 at i = 0 through 0.001 at i = 32 to about 1.24e-6 at i
      // = 63. The tolerance grows with the angle, since a float angle loses absolute precision as
      // it grows: at position 4095 it is about 1.02e-3 for i = 0 but stays near 2e-4 for i = 32.
      const double inv = std::pow(1000000.0, -static_cast<double>(i) / 64.0);
      EXPECT_NEAR(cv[p * 64 + i], std::cos(p * inv), 2e-4 * (1 + p * inv * 1e-3)) << p << "," << i;
      EXPECT_NEAR(sv[p * 64 + i], std::sin(p * inv), 2e-4 * (1 + p * inv * 1e-3)) << p << "," << i;
    }
  }
  // Frequency 0 turns by exactly the position.
  EXPECT_FLOAT_EQ(sv[4095 * 64], static_cast<float>(std::sin(4095.0)));
}

TEST(QwenDecoderWeights, EmbedsTokensAsDequantizedRows) {
  Map weights = testing::asr_weights();
  // These handles share the table's buffers and are taken before the map is moved into the
  // decoder, so the raw codes can still be read afterwards.
  mx::array codes = weights.at("model.embed_tokens.weight");
  mx::array scales = weights.at("model.embed_tokens.scales");
  mx::array biases = weights.at("model.embed_tokens.biases");
  mx::eval(codes, scales, biases);
  QwenDecoder decoder(std::move(weights), testing::tiny_decoder_dims(), 8);

  // The last row, the first and one between, out of order, so the output has to follow the order
  // of the ids.
  const std::int32_t ids[] = {151935, 0, 151644};
  mx::array e = decoder.embed_tokens(ids, 3, true);
  ASSERT_EQ(e.shape(), (mx::Shape{1, 3, 128}));
  ASSERT_EQ(e.dtype(), mx::bfloat16);
  mx::array got = mx::astype(e, mx::float32);
  mx::eval(got);
  // Each uint32 holds four codes with the lowest byte first, so on a little-endian processor the
  // bytes of a row lie in column order.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(codes.data<std::uint32_t>());
  const auto* sbits = reinterpret_cast<const std::uint16_t*>(scales.data<mx::bfloat16_t>());
  const auto* bbits = reinterpret_cast<const std::uint16_t*>(biases.data<mx::bfloat16_t>());
  for (int k = 0; k < 3; ++k) {
    for (int c = 0; c < 128; ++c) {
      // A row has 128 code bytes but two scales and two biases, one for each 64 columns. Row
      // 151935, column 70 reads byte 19447750 and scale 303871.
      const std::size_t row = static_cast<std::size_t>(ids[k]);
      // The CPU dequantizes in bfloat16: the product is rounded, then the sum.
      const float product = bf16_round(bf16_value(sbits[row * 2 + c / 64]) * bytes[row * 128 + c]);
      const float want = bf16_round(product + bf16_value(bbits[row * 2 + c / 64]));
      EXPECT_EQ(got.data<float>()[k * 128 + c], want) << k << "," << c;
    }
  }
  const std::int32_t one = 7;
  EXPECT_EQ(decoder.embed_tokens(&one, 1, false).shape(), (mx::Shape{1, 1, 128}));

  // 151936 is the first id past the last row, and nine ids are one more than this decoder's budget
  // of 8.
  const std::int32_t bad_high = 151936, bad_negative = -1;
  const std::vector<std::int32_t> nine(9, 1);
  expect_message([&] { decoder.embed_tokens(&bad_high, 1, false); }, "invalid token id");
  expect_message([&] { decoder.embed_tokens(&bad_negative, 1, false); }, "invalid token id");
  expect_message([&] { decoder.embed_tokens(ids, 0, false); }, "invalid token count");
  expect_message([&] { decoder.embed_tokens(nine.data(), 9, false); }, "invalid token count");
  // The three index arrays fail on dtype, rank and count in turn: two int64 ids, a 1 x 2 array,
  // and nine ids against the budget of 8.
  expect_message([&] { decoder.embed(mx::array({1, 2}, mx::int64)); }, "invalid token index");
  expect_message([&] { decoder.embed(mx::zeros({1, 2}, mx::int32)); }, "invalid token index");
  expect_message([&] { decoder.embed(mx::zeros({9}, mx::int32)); }, "invalid token index");

  // The kernel a step's chain embeds its token with gives the same rows, and zeros
  // for an id no table row has.
  KernelSlot slot;
  slot.kernel = asr::cpu_kernel("embedding", {"tokens", "weight", "scales", "biases"}, {"out"},
                                asr::token_embedding_rows);
  // The last two ids have no row in the table. embed_tokens would throw on them, so the expected
  // rows are its output for the first four ids followed by two rows of zeros.
  const std::vector<std::int32_t> step_ids = {151935, 0, 151644, 2025, std::numeric_limits<std::int32_t>::max(), -1};
  mx::array rows = launch_kernel(slot, {mx::array(step_ids.data(), {6}, mx::int32), codes, scales, biases},
                                 {{1, 6, 128}}, mx::bfloat16, {128, 1, 1}, {128, 1, 1},
                                 {{"HIDDEN_SIZE", 128}, {"VOCAB_SIZE", QwenDecoder::kVocabulary}})[0];
  mx::array want = mx::concatenate(
      {decoder.embed_tokens(step_ids.data(), 4, false), mx::zeros({1, 2, 128}, mx::bfloat16)}, 1);
  EXPECT_TRUE(mx::array_equal(rows, want).item<bool>());
}

TEST(QwenDecoderWeights, LogitsUseTheTiedEmbedding) {
  QwenDecoder decoder(testing::asr_weights(), testing::tiny_decoder_dims(), 8);
  const std::int32_t id = 42;
  // An embedding row scores itself higher than a random row on average; the
  // exact check compares against the dequantized rows.
  mx::array hidden = decoder.embed_tokens(&id, 1, true);
  mx::array logits = decoder.logits(hidden);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, 1, 151936}));
  // The token's own row, an unrelated one and the last row of the vocabulary.
  const std::int32_t probe[] = {42, 7, 151935};
  mx::array rows = mx::astype(decoder.embed_tokens(probe, 3, true), mx::float32);
  mx::array h = mx::astype(hidden, mx::float32);
  // The same logits as float32 dot products of the dequantized rows with the hidden state. The
  // bound below scales with the largest of the three: if that is 10, a difference under 0.55
  // passes.
  mx::array want = mx::sum(mx::reshape(rows, {3, 128}) * mx::reshape(h, {1, 128}), 1);
  mx::array got = mx::astype(mx::take(mx::reshape(logits, {151936}), mx::array(probe, {3}, mx::int32)), mx::float32);
  EXPECT_LT(mx::max(mx::abs(got - want)).item<float>(), 0.05f * (1.0f + mx::max(mx::abs(want)).item<float>()));
  // The first tensor has the default float32 dtype, and the second has nine positions where the
  // budget is 8.
  expect_message([&] { decoder.logits(mx::zeros({1, 1, 128})); }, "invalid decoder embeddings");
  expect_message([&] { decoder.logits(mx::zeros({1, 9, 128}, mx::bfloat16)); }, "invalid decoder embeddings");
}

// A head-only decoder (no layers) whose embedding has all codes 0 but a few,
// so with a hidden state of ones a row's logit is 64 x (sum of its biases).
class HeadFixture {
 public:
  static constexpr int kHidden = 128;

  HeadFixture(float default_logit, const std::map<int, float>& logits, int nudged_row = -1) {
    // A row of 128 codes takes 32 words. Word 16 starts at column 64, the first column of the
    // second group.
    std::vector<std::uint32_t> codes(static_cast<std::size_t>(QwenDecoder::kVocabulary) * kHidden / 4, 0);
    std::vector<float> scales(static_cast<std::size_t>(QwenDecoder::kVocabulary) * 2, 1.0f / 256.0f);
    // Each of the two groups adds 64 times its bias, so a logit divided by 128 goes into both: 2.0
    // gives 0.015625 twice, and 64 x 0.03125 is 2.0 again. The bias is rounded to bfloat16 below,
    // so a logit of 2.9 really comes out as 2.90625.
    std::vector<float> biases(scales.size(), default_logit / 128.0f);
    for (const auto& [id, logit] : logits) {
      biases[static_cast<std::size_t>(id) * 2] = biases[static_cast<std::size_t>(id) * 2 + 1] = logit / 128.0f;
    }
    // Code 1 at column 64 adds one scale (1/256) to that row's logit, below a
    // bfloat16 step at 2.0.
    if (nudged_row >= 0) codes[static_cast<std::size_t>(nudged_row) * kHidden / 4 + 16] = 1;
    Map m;
    m.insert_or_assign("model.embed_tokens.weight",
                       mx::array(codes.begin(), {QwenDecoder::kVocabulary, kHidden / 4}, mx::uint32));
    m.insert_or_assign("model.embed_tokens.scales",
                       mx::astype(mx::array(scales.begin(), {QwenDecoder::kVocabulary, 2}), mx::bfloat16));
    m.insert_or_assign("model.embed_tokens.biases",
                       mx::astype(mx::array(biases.begin(), {QwenDecoder::kVocabulary, 2}), mx::bfloat16));
    m.insert_or_assign("model.norm.weight", mx::ones({kHidden}, mx::bfloat16));
    DecoderDims dims;
    dims.hidden_size = kHidden;
    dims.mlp_size = 256;
    // With no layers the map needs nothing beyond the embedding and the final norm.
    dims.layers = 0;
    decoder_ = std::make_unique<QwenDecoder>(std::move(m), dims, 16);
  }

  QwenDecoder& decoder() { return *decoder_; }
  static mx::array ones() { return mx::ones({1, 1, kHidden}, mx::bfloat16); }

 private:
  std::unique_ptr<QwenDecoder> decoder_;
};

TEST(GreedyHead, PicksThePenalisedArgmax) {
  struct Row {
    const char* name;
    float default_logit;
    std::map<int, float> logits;
    std::vector<std::int32_t> history;
    float factor;
    int expected;
    // The row that gets the extra 1/256, or -1 for none.
    int nudged_row = -1;
  };
  // A penalised logit is divided by the factor when positive and multiplied when negative, so it
  // drops either way: 3.0 at factor 2 becomes 1.5 and loses to 2.0, while -1.0 becomes -2.0, which
  // still beats -4.0 but not -1.5. An id listed twice at factor 1.4 gives 3.0 / 1.4 = 2.14 and
  // wins; a second division would give 1.53 and lose. The nudged row 10 scores 2.0039, less than
  // half a bfloat16 step of 1/64 above 2.0, so it ties with row 3 and the smaller id wins.
  const std::vector<Row> rows = {
      {"factor 1 is the plain argmax", -4.0f, {{7, 1.0f}, {9, 2.0f}}, {9}, 1.0f, 9},
      {"a positive logit is divided", -4.0f, {{5, 3.0f}, {9, 2.0f}}, {5}, 2.0f, 9},
      {"a negative logit is multiplied", -4.0f, {{5, -1.0f}}, {5}, 2.0f, 5},
      {"multiplied past the others", -1.5f, {{5, -1.0f}}, {5}, 2.0f, 0},
      {"equal best scores give the smaller id", -4.0f, {{150000, 2.0f}, {100, 2.0f}}, {}, 1.0f, 100},
      {"equal scores inside one block", -4.0f, {{34, 2.0f}, {33, 2.0f}}, {}, 1.0f, 33},
      {"empty history with a factor", -4.0f, {{5, 3.0f}, {9, 2.0f}}, {}, 1.5f, 5},
      {"an id listed twice is penalised once", -4.0f, {{5, 3.0f}, {9, 2.0f}}, {5, 5}, 1.4f, 5},
      {"penalising the runner-up keeps the leader", -4.0f, {{5, 3.0f}, {9, 2.0f}}, {9}, 4.0f, 5},
      {"penalties at the first and last rows of a block", -4.0f, {{16, 3.0f}, {31, 2.9f}, {47, 2.0f}}, {31, 16},
       2.0f, 47},
      {"the last vocabulary row", -4.0f, {{151935, 5.0f}}, {}, 1.0f, 151935},
      {"logits are rounded to bfloat16 before they compare", -4.0f, {{3, 2.0f}, {10, 2.0f}}, {}, 1.0f, 3, 10},
      {"all equal gives id 0", 1.0f, {}, {}, 1.0f, 0},
      {"a NaN logit never wins", -4.0f, {{5, std::numeric_limits<float>::quiet_NaN()}, {9, 2.0f}}, {5}, 2.0f, 9},
      {"a block of NaNs leaves the best to the others", std::numeric_limits<float>::quiet_NaN(), {{40, -3.0f}},
       {}, 1.0f, 40},
  };
  // The whole table runs again on each vector path, since the choice must not depend on which row
  // loop computes the logits.
  for (const auto& path : testing::vector_paths()) {
    const testing::UsePath use(path);
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << path.name << ": " << row.name);
      HeadFixture f(row.default_logit, row.logits, row.nudged_row);
      EXPECT_EQ(f.decoder().head_greedy(HeadFixture::ones(), row.history.data(), row.history.size(), row.factor),
                row.expected);
    }
  }
}

TEST(GreedyHead, RefusesBadSelectionsAndHiddenStates) {
  HeadFixture f(-4.0f, {});
  QwenDecoder& d = f.decoder();
  // The ids are valid, so only their number is wrong: the fixture's budget is 16.
  const std::vector<std::int32_t> seventeen(17, 1);
  const std::int32_t high = 151936, negative = -1;
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // In the last three rows the penalty selection itself is valid, so the refusal comes from the
  // hidden state's positions, dtype or width.
  const std::vector<Row> rows = {
      {"factor below 1", [&] { d.select_penalty(nullptr, 0, 0.5f); }, "invalid penalty selection"},
      {"infinite factor",
       [&] { d.select_penalty(nullptr, 0, std::numeric_limits<float>::infinity()); }, "invalid penalty selection"},
      {"NaN factor", [&] { d.select_penalty(nullptr, 0, std::nanf("")); }, "invalid penalty selection"},
      {"history longer than the budget", [&] { d.select_penalty(seventeen.data(), 17, 1.0f); },
       "invalid penalty selection"},
      {"history id past the vocabulary", [&] { d.select_penalty(&high, 1, 1.0f); }, "invalid penalty token"},
      {"negative history id", [&] { d.select_penalty(&negative, 1, 1.0f); }, "invalid penalty token"},
      {"two positions to the head",
       [&] { d.head_argmax(mx::ones({1, 2, 128}, mx::bfloat16), d.select_penalty(nullptr, 0, 1.0f)); },
       "invalid penalty selection"},
      {"float32 hidden state",
       [&] { d.head_argmax(mx::ones({1, 1, 128}), d.select_penalty(nullptr, 0, 1.0f)); },
       "invalid decoder embeddings"},
      {"hidden state of another width",
       [&] { d.head_argmax(mx::ones({1, 1, 64}, mx::bfloat16), d.select_penalty(nullptr, 0, 1.0f)); },
       "invalid decoder embeddings"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_message(row.call, row.message);
  }
  // An empty history still yields an array of one id. That id is -1, which matches no vocabulary
  // row, and the count stays 0.
  const PenaltySelection empty = d.select_penalty(nullptr, 0, 1.5f);
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.ids.size(), 1u);
  EXPECT_EQ(empty.ids.item<std::int32_t>(), -1);
}

TEST(GreedyHead, RepeatedLaunchesReuseTheirRecords) {
  HeadFixture f(-4.0f, {{9, 2.0f}, {4, 1.0f}});
  QwenDecoder& d = f.decoder();
  // Id 4 is left out on purpose: it is never penalised, so its logit of 1.0 wins once id 9 falls
  // from 2.0 to 2.0 / 8 = 0.25.
  const std::vector<std::int32_t> history = {9, 1, 2, 3, 5, 6, 7, 8, 10};
  EXPECT_EQ(d.head_greedy(HeadFixture::ones(), history.data(), 1, 1.0f), 9);
  // Other small histories and factors match the record by dtype and rank.
  EXPECT_EQ(d.head_greedy(HeadFixture::ones(), history.data(), 5, 8.0f), 4);
  // The counter stands at 1 after two runs: it counts new launch records, not calls. A record made
  // for each call would still give the right tokens and would show only here.
  EXPECT_EQ(d.kernel_slot(DecoderKernel::lm_head_penalty_argmax_block).launches, 1u);
  EXPECT_EQ(d.kernel_slot(DecoderKernel::penalty_argmax_final).launches, 1u);
  // Eight or more ids no longer count as a small input: one new record.
  EXPECT_EQ(d.head_greedy(HeadFixture::ones(), history.data(), 9, 8.0f), 4);
  EXPECT_EQ(d.kernel_slot(DecoderKernel::lm_head_penalty_argmax_block).launches, 2u);
  EXPECT_EQ(d.kernel_slot(DecoderKernel::penalty_argmax_final).launches, 1u);
}

}  // namespace
}  // namespace quorin
