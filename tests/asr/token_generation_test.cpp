/*
 * Runs the decoder's generation loop by several routes and holds the results against stored
 * reference tokens and against each other. Most tests build a tiny decoder, feed it the prompt one
 * token at a time, then give generate_qwen either the last hidden state or a first token. A
 * finished call leaves the decoder with an active length of zero, so the prompt is fed again
 * before the next call on the same decoder, while a refused call keeps the prompt in place. The
 * HostSelector tests need no decoder: they call select_token on handmade logit rows and check the
 * range of the default uniform source.
 */
#include "asr/decoder/token_generation.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "tests/asr/asr_fixture.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

// Passes only if the call throws something derived from std::exception whose text equals the
// message exactly. A normal return is recorded as a failure, and the rows after it still run.
template <class F>
void expect_message(F&& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "accepted, expected " << message;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// MLX arrays are lazy, so the array is evaluated before its data pointer is read. The values are
// copied out, and the stored type has to be int32 because data<> does not convert.
std::vector<std::int32_t> reference_ints(const char* name) {
  mx::array a = testing::asr_reference().at(name);
  mx::eval(a);
  return std::vector<std::int32_t>(a.data<std::int32_t>(), a.data<std::int32_t>() + a.size());
}

// Each call gives a fresh decoder, so tests share no cache state. The default budget of 512 is
// also what the over-budget row in EndTokenLimitAndChecks counts on.
std::unique_ptr<QwenDecoder> tiny_decoder(bool fused_steps = true, std::uint64_t budget = 512) {
  DecoderDims dims = testing::tiny_decoder_dims();
  dims.fused_steps = fused_steps;
  return std::make_unique<QwenDecoder>(testing::asr_weights(), dims, budget);
}

// The prompt one token at a time: a one-token prefill, then plain steps.
mx::array feed_prompt(QwenDecoder& d, const std::vector<std::int32_t>& ids) {
  // Needs at least one id, since the first is read without a check. Four ids mean one forward and
  // three steps, and the result is the state after the last id, which generate_qwen takes as its
  // initial hidden state.
  mx::array hidden = d.forward(d.embed_tokens(ids.data(), 1, false), {}, false, nullptr, true);
  for (std::size_t i = 1; i < ids.size(); ++i) hidden = d.step(ids[i], {}, nullptr);
  return hidden;
}

// Sets only the limit and the penalty. The temperature keeps its default, with which the tests
// here pass an empty uniform source and nothing is drawn.
QwenGenerationOptions greedy(std::uint64_t tokens, float penalty = 1.05f) {
  QwenGenerationOptions o;
  o.max_tokens = tokens;
  o.repetition_penalty = penalty;
  return o;
}

// The run must stop by count and not by an end token, and must give its cache back: both the
// active length and the generation capacity return to zero.
TEST(TokenGeneration, GreedyTokensMatchNumpyReferenceOverTwentySteps) {
  auto d = tiny_decoder();
  const std::vector<std::int32_t> prompt = reference_ints("prompt_ids");
  const mx::array hidden = feed_prompt(*d, prompt);
  EXPECT_EQ(d->active_length(), static_cast<std::int32_t>(prompt.size()));
  const QwenGeneration g = generate_qwen(*d, hidden, greedy(20), nullptr, {}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(g.tokens, reference_ints("prompt_tokens"));
  EXPECT_EQ(g.status, GenerationStatus::token_limit);
  EXPECT_EQ(d->active_length(), 0);
  EXPECT_EQ(d->generation_capacity(), 0u);
  // Every generation step ran the fused single-token layers, all in one chain on one plan.
  EXPECT_GT(d->kernel_slot(DecoderKernel::row_write_split_gqa_sdpa).launches, 0u);
  EXPECT_EQ(d->step_chain().plans, 1u);
  EXPECT_GT(d->step_chain().relaunches, 0u);
}

// The two decoders differ only in fused_steps. Equal tokens alone would also come out if both took
// the same path, so the launch counters must show that each ran its own kernel and never the
// other's.
TEST(TokenGeneration, FusedAndPlainStepRecipesGiveTheSameTokens) {
  const std::vector<std::int32_t> prompt = reference_ints("prompt_ids");
  auto fused = tiny_decoder(true);
  auto plain = tiny_decoder(false);
  const QwenGeneration a =
      generate_qwen(*fused, feed_prompt(*fused, prompt), greedy(20), nullptr, {}, {}, std::nullopt, std::nullopt);
  const QwenGeneration b =
      generate_qwen(*plain, feed_prompt(*plain, prompt), greedy(20), nullptr, {}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(a.tokens, b.tokens);
  EXPECT_GT(fused->kernel_slot(DecoderKernel::row_write_split_gqa_sdpa).launches, 0u);
  EXPECT_EQ(fused->kernel_slot(DecoderKernel::split_kv_gqa_sdpa).launches, 0u);
  EXPECT_EQ(plain->kernel_slot(DecoderKernel::row_write_split_gqa_sdpa).launches, 0u);
  EXPECT_GT(plain->kernel_slot(DecoderKernel::split_kv_gqa_sdpa).launches, 0u);
}

TEST(TokenGeneration, PipelinedGreedyEqualsTheStepwiseLoop) {
  const std::vector<std::int32_t> prompt = reference_ints("prompt_ids");
  auto a = tiny_decoder();
  const mx::array hidden = feed_prompt(*a, prompt);
  const QwenGeneration stepwise = generate_qwen(*a, hidden, greedy(12), nullptr, {}, {}, std::nullopt, std::nullopt);

  // Mode 1: the first token forced, every next step scheduled before the current is read.
  auto b = tiny_decoder();
  // Fed only to fill the cache. The returned state is dropped, because this route starts from the
  // forced token instead; that token is the stepwise run's first, so both runs continue from the
  // same point.
  feed_prompt(*b, prompt);
  const QwenGeneration pipelined =
      generate_qwen(*b, std::nullopt, greedy(12), nullptr, {}, {}, stepwise.tokens.front(), std::nullopt);
  EXPECT_EQ(pipelined.tokens, stepwise.tokens);
  // With a cancel flag that stays clear, the same tokens.
  const std::atomic<bool> clear{false};
  // The run before emptied this decoder, so the prompt has to go in again.
  feed_prompt(*b, prompt);
  const QwenGeneration checked =
      generate_qwen(*b, std::nullopt, greedy(12), &clear, {}, {}, stepwise.tokens.front(), std::nullopt);
  EXPECT_EQ(checked.tokens, stepwise.tokens);
}

// An observer of a fused step is shown every layer's arrays, which the step's
// chain then gives out beside its caches; the step's result is the same.
TEST(TokenGeneration, ObservedFusedStepShowsEveryLayerAndKeepsItsResult) {
  const std::vector<std::int32_t> prompt = reference_ints("prompt_ids");
  // Same weights, same prompt and same steps, so a difference in the results can only come from
  // the observer.
  auto plain = tiny_decoder(), watched = tiny_decoder();
  for (QwenDecoder* d : {plain.get(), watched.get()}) {
    feed_prompt(*d, prompt);
    // The test steps the decoder directly instead of through generate_qwen, so it begins the
    // generation itself, after the prompt and before the first step.
    d->begin_generation(3);
  }
  std::map<unsigned, mx::Shape> seen;
  // emplace keeps the first shape for an id, so the size of the map counts distinct ids and not
  // calls.
  const StageObserver observer = [&](unsigned id, const mx::array& a) { seen.emplace(id, a.shape()); };
  for (const std::int32_t token : {11, 12}) {
    const mx::array want = plain->step(token, {}, nullptr);
    // Cleared before each watched step, so the second step has to show every layer again and
    // cannot pass on what the first one left.
    seen.clear();
    const mx::array got = watched->step(token, observer, nullptr);
    EXPECT_TRUE(mx::array_equal(got, want).item<bool>());
    // Seven distinct ids are expected per layer. The loop below looks at four of them, found at
    // the layer number plus 0, 100, 800 and 900.
    ASSERT_EQ(seen.size(), 7 * watched->layer_count());
    for (unsigned layer = 0; layer < watched->layer_count(); ++layer) {
      EXPECT_EQ(seen.at(layer), (mx::Shape{1, 1, watched->hidden_size()}));
      EXPECT_EQ(seen.at(layer + 800), (mx::Shape{1, 1, 4096}));
      EXPECT_EQ(seen.at(layer + 900), (mx::Shape{1, 1, 2048}));
      EXPECT_EQ(seen.at(layer + 100), (mx::Shape{1, 8, 3, 128}));
    }
  }
  EXPECT_GT(watched->step_chain().relaunches, 0u);
}

TEST(TokenGeneration, CancelMidwayKeepsTheTokensSoFar) {
  auto d = tiny_decoder();
  const mx::array hidden = feed_prompt(*d, reference_ints("prompt_ids"));
  std::atomic<bool> cancel{false};
  int seen = 0;
  const QwenGeneration g = generate_qwen(
      *d, hidden, greedy(20), &cancel,
      [&](int) {
        // The flag is raised from inside the callback for the third token. That token is still
        // kept and no fourth is added, so the result is exactly the first three reference tokens.
        if (++seen == 3) cancel = true;
      },
      {}, std::nullopt, std::nullopt);
  EXPECT_EQ(g.status, GenerationStatus::cancelled);
  const std::vector<std::int32_t> want = reference_ints("prompt_tokens");
  EXPECT_EQ(g.tokens, std::vector<std::int32_t>(want.begin(), want.begin() + 3));
  EXPECT_EQ(d->active_length(), 0);
}

// A call that stops before it reads the caller's pending first token, cancelled
// or asked for no tokens, returns only once that token's prefill is done, as it
// waits for a step it built ahead.
TEST(TokenGeneration, AStopBeforeThePendingFirstTokenWaitsForItsPrefill) {
  const std::vector<std::int32_t> prompt = reference_ints("prompt_ids");
  struct Row {
    const char* name;
    bool cancelled;
    std::uint64_t tokens;
    GenerationStatus status;
  };
  const Row rows[] = {
      {"cancelled", true, 20, GenerationStatus::cancelled},
      {"no tokens asked", false, 0, GenerationStatus::token_limit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = tiny_decoder();
    // The prefill gives the first token as an array that may still be pending. Its penalty equals
    // the default of greedy(), so prompt and loop use the same one.
    const mx::array first = d->prefill(d->embed_tokens(prompt.data(), prompt.size(), false), {}, 1.05f);
    // Copies of an mx::array share one underlying result. These handles are taken before the call,
    // as the decoder's own cache is reset by the time it returns.
    std::vector<mx::array> scheduled{first};
    for (const LayerCache& c : d->active_cache()) {
      scheduled.push_back(c.keys);
      scheduled.push_back(c.values);
    }
    const std::atomic<bool> cancel{row.cancelled};
    const QwenGeneration g =
        generate_qwen(*d, std::nullopt, greedy(row.tokens), &cancel, {}, {}, std::nullopt, first);
    EXPECT_EQ(g.status, row.status);
    EXPECT_TRUE(g.tokens.empty());
    EXPECT_EQ(d->active_length(), 0);
    // is_available only asks and does not wait, so it shows what was already finished when
    // generate_qwen returned.
    for (std::size_t i = 0; i < scheduled.size(); ++i) EXPECT_TRUE(scheduled[i].is_available()) << "array " << i;
  }
}

TEST(TokenGeneration, EndTokenLimitAndChecks) {
  auto d = tiny_decoder();
  const std::vector<std::int32_t> prompt = reference_ints("prompt_ids");
  mx::array hidden = feed_prompt(*d, prompt);
  // A forced end token ends at once.
  const QwenGeneration end =
      generate_qwen(*d, hidden, greedy(5), nullptr, {}, {}, kQwenEndToken, std::nullopt);
  // The end token itself is part of the returned tokens.
  EXPECT_EQ(end.tokens, std::vector<std::int32_t>{kQwenEndToken});
  EXPECT_EQ(end.status, GenerationStatus::end_token);

  hidden = feed_prompt(*d, prompt);
  const QwenGeneration none = generate_qwen(*d, hidden, greedy(0), nullptr, {}, {}, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.tokens.empty());
  EXPECT_EQ(none.status, GenerationStatus::token_limit);
  EXPECT_EQ(d->active_length(), 0);

  hidden = feed_prompt(*d, prompt);
  const QwenGeneration one = generate_qwen(*d, hidden, greedy(1), nullptr, {}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(one.tokens.size(), 1u);

  // Fed once for all the rows below. That works only because a refused call leaves the decoder
  // untouched, which the loop checks after each row.
  hidden = feed_prompt(*d, prompt);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each row breaks one rule. The missing hidden state is refused here with a penalty of 1.0,
  // although the pipelined test leaves it out with 1.05 and a forced token. The last row asks for
  // 512 tokens on a budget of 512 that the prompt has already begun to use.
  const std::vector<Row> rows = {
      {"NaN temperature",
       [&] {
         QwenGenerationOptions o = greedy(2);
         o.temperature = nan;
         generate_qwen(*d, hidden, o, nullptr, {}, {}, std::nullopt, std::nullopt);
       },
       "invalid generation options"},
      {"wrong hidden shape",
       [&] { generate_qwen(*d, mx::zeros({1, 2, 128}, mx::bfloat16), greedy(2), nullptr, {}, {}, std::nullopt, std::nullopt); },
       "invalid initial hidden state"},
      {"both first tokens",
       [&] { generate_qwen(*d, hidden, greedy(2), nullptr, {}, {}, 5, mx::array({5})); }, "ambiguous initial token"},
      {"no hidden state for the general loop",
       [&] { generate_qwen(*d, std::nullopt, greedy(2, 1.0f), nullptr, {}, {}, 5, std::nullopt); },
       "missing generation hidden state"},
      {"forced token past the vocabulary",
       [&] { generate_qwen(*d, hidden, greedy(2), nullptr, {}, {}, 151936, std::nullopt); }, "invalid initial token"},
      {"initial token array of two",
       [&] { generate_qwen(*d, std::nullopt, greedy(2), nullptr, {}, {}, std::nullopt, mx::array({5, 6})); },
       "invalid initial token array"},
      {"more tokens than the budget holds",
       [&] { generate_qwen(*d, hidden, greedy(512), nullptr, {}, {}, std::nullopt, std::nullopt); },
       "generation exceeds decoder budget"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_message(row.call, row.message);
    EXPECT_EQ(d->active_length(), static_cast<std::int32_t>(prompt.size()));
  }
}

TEST(HostSelector, PenaltyBanAndSampling) {
  // Ids 5, 9 and 11 rank in that order with logits 3, 2 and -1, and every other id lies far below.
  // Each penalty or ban therefore shows up as the next id winning.
  std::vector<float> row(QwenDecoder::kVocabulary, -10.0f);
  row[5] = 3.0f;
  row[9] = 2.0f;
  row[11] = -1.0f;
  QwenGenerationOptions o;
  o.no_repeat_ngram = 0;
  struct Row {
    const char* name;
    std::vector<std::int32_t> history;
    float penalty;
    std::uint64_t ngram;
    int expected;
  };
  // With penalty 2, id 5 falls from 3 to 1.5 and id 9 wins at 2. With 1.4 it falls to about 2.14
  // and still wins, while dividing once per repeat would give about 1.09 and lose. In the history
  // 7, 5, 7 the last id was followed by 5 before, so the bigram ban removes 5 and leaves 9.
  const std::vector<Row> rows = {
      {"no history", {}, 2.0f, 0, 5},
      {"penalty divides a positive logit", {5}, 2.0f, 0, 9},
      {"penalty 1 changes nothing", {5}, 1.0f, 0, 5},
      {"a repeated id is penalised once", {5, 5, 5}, 1.4f, 0, 5},
      {"unigram ban removes every produced id", {5, 9}, 1.0f, 1, 11},
      {"bigram ban after the same last id", {7, 5, 7}, 1.0f, 2, 9},
      {"n-gram longer than the history bans nothing", {5}, 1.0f, 3, 5},
      {"ids outside the vocabulary are skipped", {-4, 200000}, 2.0f, 1, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    o.repetition_penalty = r.penalty;
    o.no_repeat_ngram = r.ngram;
    EXPECT_EQ(select_token(row, r.history, o, {}), r.expected);
  }
  // A row of negative infinities gives id 0; NaN never wins.
  std::vector<float> dead(QwenDecoder::kVocabulary, -std::numeric_limits<float>::infinity());
  dead[3] = std::numeric_limits<float>::quiet_NaN();
  // Drops the penalty and n-gram length left over from the last row.
  o = {};
  EXPECT_EQ(select_token(dead, {}, o, {}), 0);

  o.temperature = 0.5f;
  expect_message([&] { select_token(row, {}, o, {}); }, "sampling requires a uniform source");
  struct Draw {
    const char* name;
    float value;
  };
  // Both ends of the range are refused. NaN needs its own row because every ordered comparison
  // with it is false, so a test for "too low" or "too high" would not catch it.
  for (const Draw& draw : {Draw{"zero", 0.0f}, Draw{"above one", 1.5f}, Draw{"exactly one", 1.0f},
                           Draw{"NaN", std::numeric_limits<float>::quiet_NaN()}}) {
    SCOPED_TRACE(draw.name);
    expect_message([&] { select_token(row, {}, o, [&] { return draw.value; }); },
                   "uniform draw outside production range");
  }
  // The same draw everywhere keeps the order of the logits.
  EXPECT_EQ(select_token(row, {}, o, [] { return 0.5f; }), 5);
  const std::vector<float> small{1.0f};
  expect_message([&] { select_token(small, {}, o, [] { return 0.5f; }); }, "invalid selector input extent");
}

TEST(HostSelector, DefaultSourceStaysBelowOne) {
  auto source = default_uniform_source();
  float lo = 1.0f, hi = 0.0f;
  // Many draws, because a value near an end of the range is rare. The bounds below keep the source
  // clear of zero and one, both of which select_token refuses.
  for (int i = 0; i < 200000; ++i) {
    const float u = source();
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  EXPECT_GE(lo, 0.000001f);
  EXPECT_LT(hi, 1.0f);
}

}  // namespace
}  // namespace quorin
