// The decoder's cache protocol: prompt-prefix restore, generation set-up, the
// step checks, and in-place rows of the generated buffers.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <functional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "asr/decoder/qwen_decoder.h"
#include "tests/asr/asr_fixture.h"

namespace quorin {
namespace {
namespace mx = mlx::core;

// Runs the call and compares the whole exception text, so rewording a decoder message breaks these
// tests. A call that returns normally is recorded as a failure through ADD_FAILURE, which is
// non-fatal, so the checks after it still run. Something thrown that does not derive from
// std::exception passes through uncaught here.
template <class F>
void expect_message(F&& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "accepted, expected " << message;
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// The budget is the total number of positions the caches may hold, prompt and later tokens
// together. Each call loads the weights anew, so two decoders in one test share no cache state.
std::unique_ptr<QwenDecoder> tiny_decoder(std::uint64_t budget) {
  return std::make_unique<QwenDecoder>(testing::asr_weights(), testing::tiny_decoder_dims(), budget);
}

// Ids climb in steps of 7, so they are distinct within a list: ids(6) gives 100, 107, 114, 121,
// 128, 135. Another start gives another list, as with ids(5, 3).
std::vector<std::int32_t> ids(std::size_t n, std::int32_t first = 100) {
  std::vector<std::int32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<std::int32_t>(i * 7);
  return out;
}

// Copies an array out as flat row-major floats. The eval must come before data(), since MLX arrays
// are lazy. The returned vector is a snapshot, which later in-place writes to the array's buffer
// cannot alter.
std::vector<float> host(const mx::array& a) {
  mx::array f = mx::astype(mx::flatten(a), mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

TEST(DecoderCache, PrefixRestoreMissAndLongPrefix) {
  auto d = tiny_decoder(512);
  const std::vector<std::int32_t> prefix = ids(120);
  d->prefill_prefix(prefix.data(), prefix.size(), {});
  EXPECT_EQ(d->active_length(), 120);
  ASSERT_EQ(d->prefix_ids(), prefix);
  // Held, so that no later array can be made at the same address and take its id.
  const mx::array kept = d->prefix_cache().front().keys;
  const std::uintptr_t stored = kept.id();
  // Read after the first prefill, so an equal count further down shows that the restore launched
  // no prefill kernel.
  const std::uint64_t launches = d->kernel_slot(DecoderKernel::qkv_norm_rope_prefill).launches;
  // Reset empties the active cache but leaves the stored prefix, which is what the second
  // prefill_prefix call relies on.
  d->reset();
  EXPECT_EQ(d->active_length(), 0);
  EXPECT_TRUE(d->active_cache().empty());

  // The same ids: restored, nothing computed, the very same arrays.
  int observed = 0;
  d->prefill_prefix(prefix.data(), prefix.size(), [&](unsigned, const mx::array&) { ++observed; });
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(d->active_length(), 120);
  EXPECT_EQ(d->active_cache().front().keys.id(), stored);
  EXPECT_EQ(d->kernel_slot(DecoderKernel::qkv_norm_rope_prefill).launches, launches);

  // Growing the active cache leaves the stored prefix as it was.
  const std::vector<float> before = host(d->prefix_cache().front().keys);
  // No generation was begun, so this step appends to the active cache and takes it from 120 to 121
  // positions.
  d->step(5, {}, nullptr);
  EXPECT_EQ(d->active_length(), 121);
  EXPECT_EQ(host(d->prefix_cache().front().keys), before);
  d->reset();

  // Another last id misses and replaces the stored prefix.
  std::vector<std::int32_t> other = prefix;
  // Only the last of 120 ids differs, so a match judged by length or by the leading ids alone
  // would wrongly restore the old prefix.
  other.back() += 1;
  d->prefill_prefix(other.data(), other.size(), {});
  EXPECT_EQ(d->prefix_ids(), other);
  EXPECT_NE(d->prefix_cache().front().keys.id(), stored);
  d->reset();

  // Past 256 ids a prefix is computed but not kept.
  const std::vector<std::int32_t> long_prefix = ids(300, 7);
  // 300 ids fit the budget of 512, so what applies here is the limit on keeping a prefix, not the
  // cache capacity. The prefix stored just before is dropped too, as both accessors come back
  // empty.
  d->prefill_prefix(long_prefix.data(), long_prefix.size(), {});
  EXPECT_EQ(d->active_length(), 300);
  EXPECT_TRUE(d->prefix_ids().empty());
  EXPECT_TRUE(d->prefix_cache().empty());
}

TEST(DecoderCache, ProtocolChecks) {
  auto d = tiny_decoder(16);
  const std::vector<std::int32_t> prompt = ids(6);
  struct Row {
    const char* name;
    std::function<void(QwenDecoder&)> call;
    const char* message;
  };
  // Captured by reference in a row below, so it has to outlive the table.
  const std::int32_t bad = 151936;
  // All rows share one decoder. That works because each refused call must leave it empty, which
  // the loop checks after every row.
  const std::vector<Row> on_empty = {
      {"step before any prefill", [](QwenDecoder& x) { x.step(1, {}, nullptr); }, "decoder step requires prefill"},
      {"generation before any prefill", [](QwenDecoder& x) { x.begin_generation(1); },
       "generation requires an unfrozen prefill cache"},
      {"no prefix ids", [](QwenDecoder& x) { x.prefill_prefix(nullptr, 0, {}); }, "invalid prefix extent"},
      {"prefix over the budget",
       [](QwenDecoder& x) {
         // One id more than the budget of 16.
         const std::vector<std::int32_t> many = ids(17);
         x.prefill_prefix(many.data(), many.size(), {});
       },
       "invalid prefix extent"},
      {"prefix id past the vocabulary", [&](QwenDecoder& x) { x.prefill_prefix(&bad, 1, {}); }, "invalid prefix token"},
      {"float32 embeddings", [](QwenDecoder& x) { x.forward(mx::zeros({1, 2, 128}), {}, false, nullptr, true); },
       "invalid decoder embeddings"},
  };
  for (const Row& row : on_empty) {
    SCOPED_TRACE(row.name);
    expect_message([&] { row.call(*d); }, row.message);
    EXPECT_EQ(d->active_length(), 0);
  }

  d->prefill_prefix(prompt.data(), prompt.size(), {});
  // The prompt takes 6 of 16 positions, so 10 remain: 11 is refused and 10 is accepted. Zero is
  // refused as well, and a refusal must leave the capacity at 0.
  expect_message([&] { d->begin_generation(11); }, "invalid generation capacity");
  expect_message([&] { d->begin_generation(0); }, "invalid generation capacity");
  EXPECT_EQ(d->generation_capacity(), 0u);
  d->begin_generation(10);
  EXPECT_EQ(d->generation_capacity(), 10u);
}

TEST(DecoderCache, BlockPastTheBudgetChangesNothing) {
  auto d = tiny_decoder(16);
  const std::vector<std::int32_t> prompt = ids(12);
  d->prefill_prefix(prompt.data(), prompt.size(), {});
  // The array's id is compared later, so a cache rebuilt with equal contents would still count as
  // a change.
  const std::uintptr_t keys = d->active_cache().front().keys.id();
  const std::vector<std::int32_t> block = ids(5, 3);
  // 12 held plus 5 new makes 17, one past the budget of 16.
  expect_message([&] { d->forward(d->embed_tokens(block.data(), 5, false), {}, false, nullptr, true); },
                 "decoder cache capacity exceeded");
  EXPECT_EQ(d->active_length(), 12);
  EXPECT_EQ(d->active_cache().front().keys.id(), keys);
  // Four more fit exactly.
  d->forward(d->embed_tokens(block.data(), 4, false), {}, false, nullptr, true);
  EXPECT_EQ(d->active_length(), 16);
  // The cache is full at 16 and no generation was begun, so the general capacity message is
  // expected, not the one for the generated buffer.
  expect_message([&] { d->step(1, {}, nullptr); }, "decoder cache capacity exceeded");
}

TEST(DecoderCache, GenerationWritesOneRowInPlaceAndStopsAtCapacity) {
  auto d = tiny_decoder(64);
  const std::vector<std::int32_t> prompt = ids(8);
  d->prefill_prefix(prompt.data(), prompt.size(), {});
  // Reserves three generated rows after the 8 prompt positions and freezes the prompt cache, so a
  // second begin_generation is refused.
  d->begin_generation(3);
  EXPECT_EQ(d->generation_base(), 8);
  expect_message([&] { d->begin_generation(1); }, "generation requires an unfrozen prefill cache");
  const std::vector<float> base = host(d->active_cache().front().keys);

  d->step(11, {}, nullptr);
  ASSERT_EQ(d->generated_cache().size(), d->layer_count());
  const mx::array buffer = d->generated_cache().front().keys;
  EXPECT_EQ(buffer.shape(), (mx::Shape{1, 8, 3, 128}));
  // The copy has to be taken before the next step, which writes into the same memory that buffer
  // refers to.
  const std::vector<float> after_one = host(buffer);
  d->step(12, {}, nullptr);
  // Same buffer, written in place: only row 1 of each head changed.
  EXPECT_EQ(d->generated_cache().front().keys.data<void>(), buffer.data<void>());
  const std::vector<float> after_two = host(d->generated_cache().front().keys);
  // The rows a decoder without the generated buffer appends for the same two
  // tokens at the same places, through its own step kernels: the row of each
  // token must hold its keys and values, in every layer.
  auto appending = tiny_decoder(64);
  appending->prefill_prefix(prompt.data(), prompt.size(), {});
  appending->step(11, {}, nullptr);
  appending->step(12, {}, nullptr);
  // Confirms that this decoder took the appending path; its active cache then holds 8 prompt rows
  // plus 2 token rows, hence the 10 in the shape below.
  ASSERT_EQ(appending->generation_capacity(), 0u);
  for (std::size_t layer = 0; layer < d->layer_count(); ++layer) {
    const LayerCache& written = d->generated_cache()[layer];
    const LayerCache& appended = appending->active_cache()[layer];
    ASSERT_EQ(appended.keys.shape(), (mx::Shape{1, 8, 10, 128}));
    for (const auto& [name, got, want] : {std::tuple{"keys", host(written.keys), host(appended.keys)},
                                          std::tuple{"values", host(written.values), host(appended.values)}}) {
      for (int h = 0; h < 8; ++h) {
        for (int r = 0; r < 2; ++r) {
          for (int k = 0; k < 128; ++k) {
            // Flat index into 8 heads of 3 rows of 128. For head 2, row 1, k 5 it is (2 * 3 + 1) *
            // 128 + 5 = 901.
            const std::size_t at = (static_cast<std::size_t>(h) * 3 + r) * 128 + k;
            // The same row in the appended cache, where each head has 10 rows and the first 8
            // belong to the prompt: (2 * 10 + 8 + 1) * 128 + 5 = 3717. Dropping the 8 would
            // compare against prompt rows.
            const std::size_t from = (static_cast<std::size_t>(h) * 10 + 8 + r) * 128 + k;
            ASSERT_EQ(got[at], want[from]) << name << " of layer " << layer << ", head " << h << ", row " << r
                                           << " at " << k;
          }
        }
      }
    }
  }
  for (int h = 0; h < 8; ++h) {
    // Row 0 holds the first token and row 2 has not been written yet, so the second step must
    // leave both alone. Row 1 is the one it wrote, already compared above.
    for (int r : {0, 2}) {
      for (int k = 0; k < 128; ++k) {
        const std::size_t at = (static_cast<std::size_t>(h) * 3 + r) * 128 + k;
        ASSERT_EQ(after_two[at], after_one[at]) << "head " << h << ", row " << r;
      }
    }
  }
  // The selection covers two ids, and the lazy step is given the same count, since it refuses a
  // history whose length disagrees.
  const PenaltySelection history = d->select_penalty(prompt.data(), 2, 1.1f);
  mx::array next = d->step_lazy(mx::array({13}), history.ids, 2, {}, 1.1f);
  mx::eval(next);
  // The lazy step fills the third and last row. The active length counts prompt and generated
  // rows, 8 + 3 = 11, while the frozen prompt keys still equal the copy taken at the start.
  EXPECT_EQ(d->generated_count(), 3);
  EXPECT_EQ(d->active_length(), 11);
  EXPECT_EQ(host(d->active_cache().front().keys), base);
  // 11 of 64 positions are in use, so the refusal comes from the capacity of 3 given to
  // begin_generation, not from the budget.
  expect_message([&] { d->step(14, {}, nullptr); }, "generated cache capacity exceeded");
  expect_message([&] { d->prefill(d->embed_tokens(prompt.data(), 2, false), {}, 1.0f); },
                 "reset before changing a frozen prompt cache");
  expect_message([&] { d->prefill_prefix(prompt.data(), 2, {}); }, "prefix restore requires empty active cache");
  // Reset also ends the generation: capacity and buffers go, and a step needs a new prefill first.
  d->reset();
  EXPECT_EQ(d->generation_capacity(), 0u);
  EXPECT_TRUE(d->generated_cache().empty());
  expect_message([&] { d->step(1, {}, nullptr); }, "decoder step requires prefill");
}

TEST(DecoderCache, LazyStepChecks) {
  auto d = tiny_decoder(64);
  const std::vector<std::int32_t> prompt = ids(4);
  d->prefill_prefix(prompt.data(), prompt.size(), {});
  // Holds the four prompt ids, matching the count of 4 the rows pass with it.
  const mx::array five = mx::array(prompt.data(), {4}, mx::int32);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Each row spoils one part of an otherwise acceptable call, so the message shows which check
  // refused it. The first passes five ids with a count of 4.
  const std::vector<Row> rows = {
      {"history longer than its count",
       [&] { d->step_lazy(mx::array({1}), mx::concatenate({five, mx::array({1})}), 4, {}, 1.1f); },
       "invalid lazy penalty history"},
      {"empty history", [&] { d->step_lazy(mx::array({1}), mx::zeros({0}, mx::int32), 0, {}, 1.1f); },
       "invalid lazy penalty history"},
      {"two tokens", [&] { d->step_lazy(mx::array({1, 2}), five, 4, {}, 1.1f); }, "invalid lazy token"},
      {"int64 token", [&] { d->step_lazy(mx::array({1}, mx::int64), five, 4, {}, 1.1f); }, "invalid lazy token"},
      {"factor below 1", [&] { d->step_lazy(mx::array({1}), five, 4, {}, 0.5f); }, "invalid penalty selection"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_message(row.call, row.message);
    // The length stays at the 4 prompt positions, so a refused lazy step has not advanced the
    // cache and the next row starts from the same state.
    EXPECT_EQ(d->active_length(), 4);
  }
}

}  // namespace
}  // namespace quorin
