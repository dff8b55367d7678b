// The fallback decoder on the tiny target: greedy decoding equals the target's
// own greedy tokens after prompts of 300 and 1,500 tokens (the longer one fed
// so that the sliding rings have turned), the cache layout it imports, the
// shared weight buffers, the end marker and the refusals.
#include "brain/gemma/gemma_fallback.h"
#include "brain/gemma/gemma_policy.h"
#include "tests/brain/gemma/gemma_variant_fixture.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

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

// Length of a compared reply, counting the first token, which the target picks from the prompt.
// The decoder therefore makes 11 of the 12.
constexpr int kReply = 12;

// Sixteen ids, 1000 to 1015, used both as the fallback's rows and, through rows_mask, as the only
// ids the target may choose.
std::vector<std::int32_t> reply_rows() {
  std::vector<std::int32_t> rows;
  for (int t = 1000; t < 1016; ++t) rows.push_back(t);
  return rows;
}

// Gives 0 to the listed ids and -1e30 to the rest of the vocabulary, so the target's greedy choice
// falls among the same rows the decoder has.
mx::array rows_mask(const std::vector<std::int32_t>& rows) {
  std::vector<float> m(262144, -1e30f);
  for (std::int32_t t : rows) m[static_cast<std::size_t>(t)] = 0.0f;
  return mx::array(m.data(), {262144}, mx::float32);
}

// The length is also the seed, so prompt(n) returns the same ids on each call, and the standard
// fixes the output of mt19937 on every platform. Ids cover the whole vocabulary of 262144.
std::vector<std::int32_t> prompt(int n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % 262144u);
  return ids;
}

// Chunks of 512, then `single` tokens one step each (which turns the rings).
mx::array feed(GemmaModel& model, const std::vector<std::int32_t>& ids, int single) {
  // For 1,500 ids with 300 single steps, 1,200 go in as chunks of 512, 512 and 176. With no single
  // steps the chunks are 512, 512 and 476.
  const int chunked = static_cast<int>(ids.size()) - single;
  mx::array h(0.0f);
  for (int at = 0; at < chunked; at += 512) {
    h = model.step(ids.data() + at, static_cast<std::size_t>(std::min(512, chunked - at)), true);
  }
  // The result is the output of the last step alone, which is enough to pick the next token. An
  // empty prompt would return the scalar placeholder.
  for (int at = chunked; at < static_cast<int>(ids.size()); ++at) h = model.step(&ids[static_cast<std::size_t>(at)], 1, true);
  return h;
}

// Temperature 0 and no random key make the choice repeatable, and item() forces the evaluation.
std::uint32_t greedy(const mx::array& logits, const mx::array& mask) {
  return sample_token(mx::reshape(logits, {1, 262144}), mask, std::nullopt, 0.0).item<std::uint32_t>();
}

// prompt is the number of tokens before the reply, and single says how many of them, counted from
// the end, are fed one at a time.
struct GreedyCase {
  const char* name;
  int prompt;
  int single;
};

TEST(GemmaFallbackDecode, GreedyEqualsTheTargetsGreedyTokens) {
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 2048);
  const std::vector<std::int32_t> rows = reply_rows();
  const mx::array mask = rows_mask(rows);
  // One decoder serves all three cases, so they also check that start() works again after reset().
  // Building it moves the model's projections onto shared buffers, so the target's own steps below
  // read those as well.
  GemmaFallback fallback(*model, rows);
  const std::vector<GreedyCase> cases = {
      {"300 tokens in one chunk", 300, 0},
      {"1,500 tokens, the last 300 one by one", 1500, 300},
      {"1,500 tokens in chunks", 1500, 0},
  };
  for (const GreedyCase& c : cases) {
    const std::vector<std::int32_t> ids = prompt(c.prompt);
    std::vector<std::uint32_t> target{greedy(model->full_logits(feed(*model, ids, c.single)), mask)};
    while (target.size() < kReply) {
      const std::int32_t t = static_cast<std::int32_t>(target.back());
      // Each round feeds the newest token and picks the next one. The twelfth is picked but never
      // fed, so the caches end 11 positions after the prompt.
      target.push_back(greedy(model->full_logits(model->step(&t, 1, true)), mask));
    }
    // Must be taken before the reset, since it is compared with the decoder's caches at the end of
    // the case.
    const GemmaModel::Snapshot after_target = model->snapshot();
    model->reset();

    // Brings the model back to the state just after the prompt, which is what start() imports.
    feed(*model, ids, c.single);
    // The position is that of the last cached token, 299 for a prompt of 300. The first reply
    // token is passed in separately because it is not in the caches yet.
    fallback.start(target[0], c.prompt - 1, 42, 0.0f);
    model->reset();  // the decoder holds its own copy of the state
    std::vector<std::uint32_t> decoded{target[0]};
    while (decoded.size() < kReply) {
      const std::int32_t t = fallback.next_token();
      // A negative value marks the end of the reply. Stopping here matters because the cast below
      // would turn it into a huge id.
      ASSERT_GE(t, 0) << c.name;
      decoded.push_back(static_cast<std::uint32_t>(t));
    }
    EXPECT_EQ(decoded, target) << c.name;
    // For a prompt of 300 this is 299 + 11 = 310, the same last position the target's snapshot
    // holds.
    const std::int32_t last = c.prompt - 1 + kReply - 1;
    EXPECT_EQ(fallback.position(), last);
    // The decoder's caches hold what the target's hold, slot by position.
    std::vector<mx::array> sliding, global;
    const GemmaDims dims = model->dims();
    for (const GemmaCache& cache : after_target.caches) {
      auto [k, v] = cache.handoff();
      const int heads = cache.full ? dims.global_kv_heads : dims.kv_heads;
      const int dim = cache.full ? dims.global_head_dim : dims.head_dim;
      (cache.full ? global : sliding)
          .push_back(import_fallback_cache(k, cache.full, last, model->capacity(), dims.sliding_window, heads, dim));
    }
    // Inputs 3 and 5 are the stacked sliding and global keys, in layer order. A small tolerance is
    // allowed because the decoder computed the reply's rows itself.
    EXPECT_LT(relative_error(fallback.inputs()[3], mx::stack(sliding)), 0.02f) << c.name;
    EXPECT_LT(relative_error(fallback.inputs()[5], mx::stack(global)), 0.02f) << c.name;
    fallback.reset();
  }
}

// Rows that name their position: p / 256 and p mod 256 in the first two values,
// both exact in bfloat16.
mx::array position_rows(int first, int count, int heads, int dim) {
  // Position 1499 becomes 5 and 219, since 5 * 256 + 219 = 1499. It is split because bfloat16 has
  // only 8 significant bits and could not hold 1499 itself.
  mx::array p = mx::arange(first, first + count, mx::int32);
  mx::array high = mx::astype(mx::floor_divide(p, mx::array(256)), mx::bfloat16);
  mx::array low = mx::astype(mx::remainder(p, mx::array(256)), mx::bfloat16);
  mx::array pair = mx::stack({high, low}, -1);  // [count, 2]
  mx::array row = mx::concatenate({pair, mx::zeros({count, dim - 2}, mx::bfloat16)}, 1);
  // Every head gets the same rows; slot_value can therefore read the first head alone.
  return mx::broadcast_to(mx::reshape(row, {1, 1, count, dim}), {1, heads, count, dim});
}

// Rebuilds the position from the first two values of a slot in head 0. An empty slot also reads as
// 0, so a 0 by itself does not show that position 0 is stored there.
float slot_value(const mx::array& imported, int slot) {
  mx::array v = mx::astype(mx::slice(imported, {0, slot, 0}, {1, slot + 1, 2}), mx::float32);
  mx::eval(v);
  return v.data<float>()[0] * 256.0f + v.data<float>()[1];
}

TEST(GemmaFallbackLayout, SlotsFollowPositions) {
  // 1,500 cached positions: the sliding ring keeps 476..1499, position p in slot (p - 1) mod 1024.
  mx::array sliding = import_fallback_cache(position_rows(476, 1024, 2, 8), false, 1499, 4096, 1024, 2, 8);
  ASSERT_EQ(sliding.shape(), (mx::Shape{2, 1024, 8}));
  // The oldest kept position lands in (476 - 1) mod 1024 = 475 and the newest, 1499, in 1498 -
  // 1024 = 474, right beside it. Slot 0 holds 1025, which took the place of position 1.
  EXPECT_EQ(slot_value(sliding, 475), 476.0f);
  EXPECT_EQ(slot_value(sliding, 474), 1499.0f);
  EXPECT_EQ(slot_value(sliding, 0), 1025.0f);
  // A global cache does not turn: position p stays in slot p, and the result is as long as the
  // capacity.
  mx::array global = import_fallback_cache(position_rows(0, 1500, 1, 8), true, 1499, 4096, 1024, 1, 8);
  ASSERT_EQ(global.shape(), (mx::Shape{1, 4096, 8}));
  EXPECT_EQ(slot_value(global, 0), 0.0f);
  EXPECT_EQ(slot_value(global, 1499), 1499.0f);
  // 300 cached positions: position 0 in the last slot, p in slot p - 1.
  mx::array short_ring = import_fallback_cache(position_rows(0, 300, 2, 8), false, 299, 4096, 1024, 2, 8);
  EXPECT_EQ(slot_value(short_ring, 1023), 0.0f);
  EXPECT_EQ(slot_value(short_ring, 0), 1.0f);
  EXPECT_EQ(slot_value(short_ring, 298), 299.0f);
  EXPECT_EQ(slot_value(short_ring, 299), 0.0f);  // still empty

  // A sliding cache whose ring has turned hands its rows over in position order.
  GemmaDims dims = GemmaTestAccess::dims_of(gemma_tiny_folder());
  GemmaCache cache(false, 4096, 512, 0, dims);
  // 500 rows at once and then 200 single ones pass the 512-row window, so the ring keeps positions
  // 188 to 699.
  cache.append(position_rows(0, 500, dims.kv_heads, dims.head_dim), position_rows(0, 500, dims.kv_heads, dims.head_dim));
  for (int p = 500; p < 700; ++p) {
    cache.append(position_rows(p, 1, dims.kv_heads, dims.head_dim), position_rows(p, 1, dims.kv_heads, dims.head_dim));
  }
  auto [keys, values] = cache.fallback_handoff();
  ASSERT_EQ(keys.shape(2), 512);
  mx::array imported = import_fallback_cache(keys, false, 699, 4096, 512, dims.kv_heads, dims.head_dim);
  // Covers both ends of the kept range, 188 in slot 187 and 699 in slot 186, and the step from
  // slot 510 to 511 at positions 511 and 512.
  for (int p : {188, 400, 511, 512, 699}) EXPECT_EQ(slot_value(imported, (p - 1) % 512), static_cast<float>(p)) << p;

  // Ten rows end at position 9, and a capacity of 10 has no position 10. The next two cases have
  // the wrong number of heads and float32 rows, the default type of mx::zeros.
  EXPECT_THROW(import_fallback_cache(position_rows(0, 10, 2, 8), false, 10, 10, 1024, 2, 8), std::invalid_argument);
  EXPECT_THROW(import_fallback_cache(position_rows(0, 10, 2, 8), false, 9, 10, 1024, 1, 8), std::invalid_argument);
  EXPECT_THROW(import_fallback_cache(mx::zeros({1, 2, 10, 8}), false, 9, 10, 1024, 2, 8), std::invalid_argument);
}

// Returns the text of any standard exception, or "passed" if there was none. The exception's type
// is not checked.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "passed";
}

TEST(GemmaFallbackBuild, RowsAndSharedWeights) {
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 2048);
  EXPECT_EQ(message_of([&] { GemmaFallback(*model, std::vector<std::int32_t>{}); }), "Invalid fallback vocabulary");
  // Refused are a repeated id, the first id past the vocabulary and a negative one.
  EXPECT_EQ(message_of([&] { GemmaFallback(*model, std::vector<std::int32_t>{4, 9, 4}); }), "Invalid fallback row");
  EXPECT_EQ(message_of([&] { GemmaFallback(*model, std::vector<std::int32_t>{262144}); }), "Invalid fallback row");
  EXPECT_EQ(message_of([&] { GemmaFallback(*model, std::vector<std::int32_t>{-1}); }), "Invalid fallback row");

  const std::vector<std::int32_t> five = {10, 20, 30, 40, 50};
  GemmaFallback fallback(*model, five);
  const mx::array& vrows = fallback.inputs()[23];
  // Five rows are filled up to eight by repeating the last id, which adds no new choice. NV below
  // counts the padded rows.
  EXPECT_EQ(ids_of(vrows), (std::vector<std::int32_t>{10, 20, 30, 40, 50, 50, 50, 50}));
  int nv = 0;
  for (const auto& [name, value] : fallback.template_args()) {
    if (name == "NV") nv = std::get<int>(value);
  }
  EXPECT_EQ(nv, 8);
  EXPECT_EQ(fallback.template_args().size(), 37u);
  // Every projection of the model now reads the decoder's packed buffers.
  const mx::array& qkv = fallback.inputs()[7];
  // Addresses are compared, not contents: equal numbers in a second copy of the weights would not
  // pass.
  const std::uint32_t* begin = qkv.data<std::uint32_t>();
  const std::uint32_t* end = begin + qkv.size();
  const GemmaBlock& first = model->blocks()[0];
  EXPECT_EQ(first.projections[0].weight.data<std::uint32_t>(), begin);
  EXPECT_GE(first.projections[2].weight.data<std::uint32_t>(), begin);
  EXPECT_LT(first.projections[2].weight.data<std::uint32_t>(), end);
  const GemmaBlock& global = model->blocks()[5];
  // On layer 5 projections 1 and 2 start at the same address, so one stored matrix serves both.
  // The next check places it directly after projection 0.
  EXPECT_EQ(global.projections[2].weight.data<std::uint32_t>(), global.projections[1].weight.data<std::uint32_t>());
  EXPECT_EQ(global.projections[1].weight.data<std::uint32_t>(),
            fallback.inputs()[9].data<std::uint32_t>() + global.projections[0].weight.size());
  EXPECT_EQ(fallback.inputs()[19].data<std::uint32_t>(), model->vocabulary().tables().weight.data<std::uint32_t>());

  // The largest list without repeats, the whole vocabulary, must still build.
  std::vector<std::int32_t> everything(262144);
  for (int i = 0; i < 262144; ++i) everything[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(message_of([&] { GemmaFallback(*model, everything); }), "passed");
}

TEST(GemmaFallbackDecode, StartRefusalsEndMarkerAndReset) {
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 64);
  GemmaFallback fallback(*model, std::vector<std::int32_t>{106});  // the end id only
  EXPECT_EQ(message_of([&] { fallback.next_token(); }), "Fallback is not loaded");
  const std::vector<std::int32_t> ids = prompt(20);
  model->feed(ids.data(), ids.size());
  // Twenty tokens were fed, so the last cached position is 19, and start() accepts no other.
  EXPECT_EQ(message_of([&] { fallback.start(5, 18, 1, 0.0f); }), "Invalid fallback start");
  EXPECT_EQ(message_of([&] { fallback.start(5, 19, 1, std::numeric_limits<float>::infinity()); }),
            "Invalid fallback start");
  EXPECT_EQ(message_of([&] { fallback.start(262144, 19, 1, 0.0f); }), "Invalid fallback start");
  fallback.start(5, 19, 1, 0.0f);
  EXPECT_EQ(fallback.next_token(), 106);  // the dispatch that ends the reply still returns its token
  // Once the end token has been returned, each further call gives -1 until reset().
  EXPECT_EQ(fallback.next_token(), -1);
  EXPECT_EQ(fallback.next_token(), -1);
  fallback.reset();
  EXPECT_EQ(message_of([&] { fallback.next_token(); }), "Fallback is not loaded");
  // After the reset these inputs shrink to one element each, so the decoder no longer holds the
  // imported caches.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 24}) EXPECT_EQ(fallback.inputs()[static_cast<std::size_t>(i)].size(), 1u) << i;

  // Decoding runs up to the context capacity and no further.
  model->reset();
  GemmaFallback wide(*model, reply_rows());
  const std::vector<std::int32_t> long_ids = prompt(62);
  // Fills positions 0 to 61 of 64, which leaves exactly two slots for the reply.
  model->feed(long_ids.data(), long_ids.size());
  wide.start(1000, 61, 1, 0.0f);
  EXPECT_GE(wide.next_token(), 1000);  // stores position 62
  EXPECT_GE(wide.next_token(), 1000);  // stores position 63, the last slot
  EXPECT_GE(wide.next_token(), 1000);  // decodes position 64 without storing it
  EXPECT_EQ(wide.position(), 64);
  // The call is refused before anything is dispatched, so the position checked next has not moved.
  EXPECT_EQ(message_of([&] { wide.next_token(); }), "Fallback context capacity exhausted");
  EXPECT_EQ(wide.position(), 64);

  // The kernel itself refuses a position past its capacity and reports it in its control block.
  std::vector<mx::array> inputs = wide.inputs();
  std::vector<std::int32_t> control(kFallbackCtlWords, 0);
  control[kFallbackCtlTok] = 1000;
  control[kFallbackCtlPos] = 64;
  inputs[0] = mx::array(control.data(), {kFallbackCtlWords}, mx::int32);
  FallbackDispatch d = quorin_fallback(inputs, wide.template_args());
  // The arrays are lazy; without this the control block could not be read.
  mx::eval(d.ctl);
  EXPECT_NE(d.ctl.data<std::int32_t>()[kFallbackCtlErr], 0);
}

TEST(GemmaFallbackDecode, TemperatureDrawsStayInTheRowsAndFollowTheSeed) {
  auto model = GemmaTestAccess::model(gemma_tiny_folder(), first_rows(64), 512);
  const std::vector<std::int32_t> rows = reply_rows();
  GemmaFallback fallback(*model, rows);
  const std::vector<std::int32_t> ids = prompt(30);
  // Each run feeds the same prompt and starts from the same token, so the seed is the only
  // difference. Both resets are needed: the next feed must begin at position 0, where start()
  // expects 29 as the last position.
  auto run = [&](std::uint64_t seed) {
    model->feed(ids.data(), ids.size());
    fallback.start(1000, 29, seed, 1.0f);
    std::vector<std::int32_t> out;
    for (int i = 0; i < 10; ++i) out.push_back(fallback.next_token());
    fallback.reset();
    model->reset();
    return out;
  };
  const auto a = run(7);
  for (std::int32_t t : a) EXPECT_TRUE(t >= 1000 && t < 1016) << t;
  EXPECT_EQ(run(7), a);
  EXPECT_NE(run(8), a);
}

}  // namespace
}  // namespace quorin
