// Speculative rounds of the tiny target with the tiny drafter: greedy
// speculative generation equals the target's own greedy tokens (with a drafter
// that always agrees and with the random one), a rejected round leaves the
// caches of one plain step, and the round's refusals, cancellations, budget
// and keys.
#include "brain/gemma/gemma_policy.h"
#include "brain/gemma/gemma_speculative.h"
#include "tests/brain/gemma/gemma_variant_fixture.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin {
namespace {

namespace mx = mlx::core;
using namespace variant_fixture;

constexpr int kPrompt = 40;
constexpr int kReply = 24;

// Generation may only draw these tokens; elsewhere the mask blocks.
mx::array allowed_mask() {
  std::vector<float> m(262144, -1e30f);
  for (int t = 1000; t < 1016; ++t) m[static_cast<std::size_t>(t)] = 0.0f;
  return mx::array(m.data(), {262144}, mx::float32);
}

std::vector<std::int32_t> prompt_ids() {
  std::mt19937 rng(11);
  std::vector<std::int32_t> ids(kPrompt);
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % 262144u);
  return ids;
}

std::unique_ptr<GemmaModel> tiny_target() { return GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 2048); }

std::uint32_t greedy(const mx::array& logits, const mx::array& mask) {
  return sample_token(mx::reshape(logits, {1, 262144}), mask, std::nullopt, 0.0).item<std::uint32_t>();
}

// The target alone: the prompt, then one token per step.
std::vector<std::uint32_t> target_greedy(GemmaModel& model, const mx::array& mask) {
  const auto prompt = prompt_ids();
  mx::array h = model.step(prompt.data(), prompt.size(), true);
  std::vector<std::uint32_t> out{greedy(model.full_logits(h), mask)};
  while (out.size() < kReply) {
    const std::int32_t t = static_cast<std::int32_t>(out.back());
    out.push_back(greedy(model.full_logits(model.step(&t, 1, true)), mask));
  }
  model.reset();
  return out;
}

// Proposes what a list says for each position, or one fixed token.
class ScriptedDrafter : public GemmaDrafter {
 public:
  ScriptedDrafter() : GemmaDrafter(drafter_folder(), drafter_dims()) {}
  std::pair<mx::array, mx::array> forward(const mx::array& x, const SharedKv& sliding, const SharedKv& full,
                                          std::int32_t q, std::int32_t c) const override {
    ++calls;
    if (cancel_inside) cancel_inside->store(true);
    const std::int32_t next = c - first_position + 1;
    const std::uint32_t token = fixed >= 0 ? static_cast<std::uint32_t>(fixed) : script.at(static_cast<std::size_t>(next));
    std::vector<float> logits(262144, 0.0f);
    logits[token] = 50.0f;
    (void)x;
    (void)sliding;
    (void)full;
    (void)q;
    return {mx::zeros({1, 1, 128}, mx::bfloat16), mx::array(logits.data(), {1, 1, 262144}, mx::float32)};
  }
  std::vector<std::uint32_t> script;  // the target's greedy reply
  std::int32_t first_position = kPrompt;
  std::int32_t fixed = -1;
  std::atomic<bool>* cancel_inside = nullptr;
  mutable int calls = 0;
};

struct Generation {
  std::vector<std::uint32_t> tokens;
  int rounds = 0;
  int accepted = 0;
};

GemmaModel::MtpHandoff prompt_handoff(GemmaModel& model) {
  const auto prompt = prompt_ids();
  GemmaModel::MtpHandoff h = model.step_for_mtp(prompt.data(), prompt.size(), false);
  const int n = h.states.shape(1);
  h.states = mx::slice(h.states, {0, n - 1, 0}, {1, n, h.states.shape(2)});
  mx::eval(h.states);
  return h;
}

Generation speculative_greedy(GemmaModel& model, const GemmaDrafter& drafter, const mx::array& mask) {
  GemmaModel::MtpHandoff handoff = prompt_handoff(model);
  Generation g;
  g.tokens.push_back(greedy(model.verify_logits(handoff.states), mask));
  MtpKeys keys = split_mtp_key(mx::random::key(5));
  std::atomic<bool> cancel{false};
  while (g.tokens.size() < kReply) {
    auto round = model.mtp_round(drafter, handoff, g.tokens.back(), mask, keys,
                                 kReply - static_cast<std::int32_t>(g.tokens.size()), cancel, 0.0);
    EXPECT_TRUE(round.has_value());
    if (!round) break;
    ++g.rounds;
    g.accepted += round->accepted;
    g.tokens.insert(g.tokens.end(), round->tokens.begin(), round->tokens.end());
    if (!round->handoff) break;
    handoff = *round->handoff;
    EXPECT_EQ(handoff.position, model.caches()[0].position);
  }
  model.reset();
  return g;
}

TEST(GemmaSpeculativeRound, GreedySpeculationGivesTheTargetsGreedyTokens) {
  auto model = tiny_target();
  const mx::array mask = allowed_mask();
  const std::vector<std::uint32_t> expected = target_greedy(*model, mask);

  ScriptedDrafter agreeing;
  agreeing.script = expected;
  Generation a = speculative_greedy(*model, agreeing, mask);
  EXPECT_EQ(a.tokens, expected);
  EXPECT_EQ(a.accepted, a.rounds);  // every proposal taken: two tokens per round
  EXPECT_LE(a.rounds, kReply / 2);

  auto random = GemmaDrafterTestAccess::drafter(drafter_folder(), drafter_dims());
  Generation r = speculative_greedy(*model, *random, mask);
  EXPECT_EQ(r.tokens, expected);
  EXPECT_LT(r.accepted, r.rounds);
}

TEST(GemmaSpeculativeRound, RejectedRoundLeavesTheCachesOfOnePlainStep) {
  auto model = tiny_target();
  const mx::array mask = allowed_mask();
  const std::vector<std::uint32_t> expected = target_greedy(*model, mask);
  GemmaModel::MtpHandoff handoff = prompt_handoff(*model);
  const std::uint32_t first = greedy(model->verify_logits(handoff.states), mask);
  ASSERT_EQ(first, expected[0]);
  const GemmaModel::Snapshot entry = model->snapshot();

  // An allowed token the target does not draw next.
  ScriptedDrafter wrong;
  wrong.fixed = expected[1] == 1000 ? 1001 : 1000;
  MtpKeys keys = split_mtp_key(mx::random::key(1));
  std::atomic<bool> cancel{false};
  auto round = model->mtp_round(wrong, handoff, first, mask, keys, 8, cancel, 0.0);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->accepted, 0);
  ASSERT_EQ(round->tokens.size(), 1u);
  ASSERT_TRUE(round->handoff);
  EXPECT_EQ(round->handoff->position, kPrompt + 1);
  EXPECT_EQ(round->handoff->states.shape(), (mx::Shape{1, 1, 128}));
  std::vector<GemmaCache> after_round = model->caches();

  model->restore(entry);
  const std::int32_t t = static_cast<std::int32_t>(first);
  mx::array plain = model->step(&t, 1, true);
  EXPECT_EQ(round->tokens[0], greedy(model->full_logits(plain), mask));
  EXPECT_EQ(round->tokens[0], expected[1]);
  for (std::size_t i = 0; i < after_round.size(); ++i) {
    const GemmaCache& a = after_round[i];
    const GemmaCache& b = model->caches()[i];
    ASSERT_EQ(a.position, kPrompt + 1) << i;
    ASSERT_EQ(a.position, b.position) << i;
    auto [ka, va] = a.handoff();
    auto [kb, vb] = b.handoff();
    ASSERT_EQ(ka.shape(), kb.shape()) << i;
    // Layer 0 sees the same inputs row by row; later layers differ by rounding only.
    if (i == 0) {
      EXPECT_TRUE(same_array(ka, kb));
      EXPECT_TRUE(same_array(va, vb));
    }
    EXPECT_LT(relative_error(ka, kb), 0.01f) << i;
    EXPECT_LT(relative_error(va, vb), 0.01f) << i;
  }
  // The next token drawn on either state is the same.
  const std::int32_t next = static_cast<std::int32_t>(round->tokens[0]);
  const std::uint32_t on_plain = greedy(model->full_logits(model->step(&next, 1, true)), mask);
  model->restore(entry);
  auto again = model->mtp_round(wrong, handoff, first, mask, keys, 8, cancel, 0.0);
  ASSERT_TRUE(again);
  auto bonus = model->mtp_round(wrong, *again->handoff, again->tokens[0], mask, keys, 8, cancel, 0.0);
  ASSERT_TRUE(bonus);
  EXPECT_EQ(bonus->tokens[0], on_plain);
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "passed";
}

TEST(GemmaSpeculativeRound, RefusalsChangeNothing) {
  auto model = tiny_target();
  const mx::array mask = allowed_mask();
  GemmaModel::MtpHandoff handoff = prompt_handoff(*model);
  ScriptedDrafter wrong;
  wrong.fixed = 7;
  MtpKeys keys = split_mtp_key(mx::random::key(1));
  std::atomic<bool> cancel{false};
  GemmaModel::MtpHandoff moved = handoff;
  moved.position += 1;
  GemmaModel::MtpHandoff wide = handoff;
  wide.states = mx::zeros({1, 2, 128}, mx::bfloat16);
  struct Row {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Row> table = {
      {"hand-off position off the caches", [&] { model->mtp_round(wrong, moved, 1000, mask, keys, 4, cancel, 0.0); }},
      {"two-row hand-off state", [&] { model->mtp_round(wrong, wide, 1000, mask, keys, 4, cancel, 0.0); }},
      {"budget 0", [&] { model->mtp_round(wrong, handoff, 1000, mask, keys, 0, cancel, 0.0); }},
      {"token 262144", [&] { model->mtp_round(wrong, handoff, 262144, mask, keys, 4, cancel, 0.0); }},
      {"infinite temperature",
       [&] { model->mtp_round(wrong, handoff, 1000, mask, keys, 4, cancel, std::numeric_limits<double>::infinity()); }},
      {"bfloat16 mask",
       [&] { model->mtp_round(wrong, handoff, 1000, mx::astype(mask, mx::bfloat16), keys, 4, cancel, 0.0); }},
  };
  for (const Row& row : table) {
    EXPECT_EQ(message_of(row.call), "Invalid MTP round") << row.name;
    EXPECT_EQ(model->caches()[0].position, kPrompt) << row.name;
  }
  EXPECT_EQ(wrong.calls, 0);

  // A hand-off one short of the capacity is refused too.
  auto small = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), kPrompt + 1);
  GemmaModel::MtpHandoff edge = prompt_handoff(*small);
  EXPECT_EQ(message_of([&] { small->mtp_round(wrong, edge, 1000, mask, keys, 4, cancel, 0.0); }), "Invalid MTP round");

  mx::array int_key = mx::zeros({2}, mx::int32);
  EXPECT_EQ(message_of([&] { split_mtp_key(int_key); }), "Invalid MTP RNG state");
  MtpKeys pair = split_mtp_key(mx::random::key(3));
  EXPECT_TRUE(same_array(pair.verify_key, pair.draft_key));
}

TEST(GemmaSpeculativeRound, CancellationBudgetAndKeys) {
  auto model = tiny_target();
  const mx::array mask = allowed_mask();
  const std::vector<std::uint32_t> expected = target_greedy(*model, mask);
  GemmaModel::MtpHandoff handoff = prompt_handoff(*model);
  const GemmaModel::Snapshot entry = model->snapshot();
  ScriptedDrafter agreeing;
  agreeing.script = expected;
  const mx::array start_key = mx::random::key(9);

  // Cancelled at entry: nothing changes, the drafter never runs.
  {
    MtpKeys keys = split_mtp_key(start_key);
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(model->mtp_round(agreeing, handoff, expected[0], mask, keys, 4, cancel, 0.7));
    EXPECT_EQ(model->caches()[0].position, kPrompt);
    EXPECT_TRUE(same_array(keys.verify_key, start_key));
    EXPECT_EQ(agreeing.calls, 0);
  }
  // Cancelled while drafting: nothing returned and every cache empty.
  {
    MtpKeys keys = split_mtp_key(start_key);
    std::atomic<bool> cancel{false};
    agreeing.cancel_inside = &cancel;
    EXPECT_FALSE(model->mtp_round(agreeing, handoff, expected[0], mask, keys, 4, cancel, 0.7));
    agreeing.cancel_inside = nullptr;
    for (const GemmaCache& c : model->caches()) {
      EXPECT_EQ(c.position, 0);
      EXPECT_FALSE(c.keys.has_value());
    }
    EXPECT_TRUE(same_array(keys.verify_key, start_key));
  }
  // Budget 1 with an accepted proposal: one token, no hand-off, both positions kept.
  {
    model->restore(entry);
    MtpKeys keys = split_mtp_key(start_key);
    std::atomic<bool> cancel{false};
    auto round = model->mtp_round(agreeing, handoff, expected[0], mask, keys, 1, cancel, 0.0);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->accepted, 1);
    EXPECT_EQ(round->tokens, std::vector<std::uint32_t>{expected[1]});
    EXPECT_FALSE(round->handoff.has_value());
    EXPECT_EQ(model->caches()[0].position, kPrompt + 2);
    // Greedy rounds use no key.
    EXPECT_TRUE(same_array(keys.verify_key, start_key));
    EXPECT_TRUE(same_array(keys.draft_key, start_key));
  }
  // At a positive temperature the verification key moves and the pair ends equal.
  {
    model->restore(entry);
    MtpKeys keys = split_mtp_key(start_key);
    std::atomic<bool> cancel{false};
    auto round = model->mtp_round(agreeing, handoff, expected[0], mask, keys, 4, cancel, 0.7);
    ASSERT_TRUE(round);
    EXPECT_FALSE(same_array(keys.verify_key, start_key));
    EXPECT_TRUE(same_array(keys.verify_key, keys.draft_key));
    EXPECT_EQ(model->caches()[0].position, kPrompt + 1 + round->accepted);
    EXPECT_EQ(round->tokens.size(), static_cast<std::size_t>(1 + round->accepted));
  }
}

}  // namespace
}  // namespace quorin
