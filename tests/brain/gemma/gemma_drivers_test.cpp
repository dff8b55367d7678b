// The target-only generation driver on the tiny model: admission against the
// context capacity, the life cycle and its misuse messages, cancellation before
// the first step, the token limit, and empty caches after finish or failure.
#include "brain/gemma/gemma_drivers.h"
#include "brain/gemma/gemma_prefix_cache.h"
#include "tests/brain/gemma/engine_fixture.h"

#include <gtest/gtest.h>
#include <mlx/random.h>

namespace quorin {
namespace {

using namespace engine_testing;
namespace mx = mlx::core;

const std::vector<std::uint32_t> kEosIds = {static_cast<std::uint32_t>(kEos)};

std::unique_ptr<GemmaGeneration> driver(GemmaModel& model, std::int32_t limit, std::string prefix = "",
                                        double temperature = 0.0, std::optional<std::uint64_t> seed = 7) {
  return std::make_unique<GemmaGeneration>(model, policy(), tokenizer(), kEosIds, limit, false, temperature,
                                           std::move(prefix), 0, 0, seed);
}

std::vector<std::int32_t> prompt(std::size_t n) { return tokenizer().encode(digits(n)); }

// Steps until the stream finishes; the pieces joined.
std::string run(GemmaGeneration& g, const std::atomic<bool>& cancel) {
  std::string text;
  while (!g.stream.finished) text += g.step(cancel);
  return text + g.finish();
}

TEST(GemmaGeneration, AdmissionAgainstTheContextCapacity) {
  auto model = tiny_model(1024);
  struct Row {
    const char* name;
    std::size_t prompt;
    std::int32_t limit;
    std::size_t snapshot_tokens;
    bool admitted;
  };
  // The target driver reserves token_limit - 1 positions for the reply.
  const Row table[] = {
      {"600 tokens, limit 160", 600, 160, 0, true},
      {"866 + 159 is one over", 866, 160, 0, false},
      {"865 + 159 fits exactly", 865, 160, 0, true},
      {"limit 0 reserves nothing", 1024, 0, 0, true},
      {"limit 1 reserves nothing either", 1025, 1, 0, false},
      {"the snapshot's tokens count", 666, 160, 200, false},
      {"snapshot and prompt fit", 665, 160, 200, true},
  };
  std::atomic<bool> cancel{false};
  for (const Row& row : table) {
    model->reset();
    std::optional<GemmaModel::Snapshot> snap;
    if (row.snapshot_tokens != 0) {
      std::vector<std::int32_t> head = prompt(row.snapshot_tokens);
      for (std::size_t at = 0; at < head.size(); at += 512) {
        model->step(head.data() + at, std::min<std::size_t>(512, head.size() - at), true);
      }
      snap = model->snapshot();
      model->reset();
    }
    auto g = driver(*model, row.limit);
    const std::vector<std::int32_t> ids = prompt(row.prompt);
    const std::string error = error_of([&] { g->start(ids.data(), ids.size(), snap ? &*snap : nullptr); });
    if (row.admitted) {
      EXPECT_EQ(error, "no exception") << row.name;
      EXPECT_EQ(model->caches()[0].position, static_cast<int>(row.prompt + row.snapshot_tokens)) << row.name;
      g->finish();
    } else {
      EXPECT_EQ(error, "Gemma request exceeds empty context capacity") << row.name;
    }
    EXPECT_TRUE(caches_empty(*model)) << row.name;
  }
}

TEST(GemmaGeneration, RefusalsAndMisuse) {
  auto model = tiny_model();
  std::atomic<bool> cancel{false};
  const std::vector<std::int32_t> bad = {5, 262144};
  const std::vector<std::int32_t> ok = prompt(3);
  const std::vector<std::int32_t> huge(262145, 5);
  EXPECT_EQ(error_of([&] { driver(*model, 4, "", std::nan("")); }), "Invalid Gemma generation temperature");
  EXPECT_EQ(error_of([&] { driver(*model, 4)->start(ok.data(), 0, nullptr); }),
            "Gemma prompt requires 1..262144 tokens");
  EXPECT_EQ(error_of([&] { driver(*model, 4)->start(huge.data(), huge.size(), nullptr); }),
            "Gemma prompt requires 1..262144 tokens");
  EXPECT_EQ(error_of([&] { driver(*model, 4)->start(bad.data(), bad.size(), nullptr); }), "Invalid Gemma prompt token");
  EXPECT_EQ(error_of([&] { driver(*model, 4)->step(cancel); }), "Start Gemma generation before stepping");
  EXPECT_EQ(error_of([&] { driver(*model, 4)->finish(); }), "Start Gemma generation before finishing");
  EXPECT_TRUE(caches_empty(*model));

  auto g = driver(*model, 4);
  g->start(ok.data(), ok.size(), nullptr);
  EXPECT_EQ(error_of([&] { driver(*model, 4); }), "Target generation requires an empty model cache");
  EXPECT_EQ(error_of([&] { g->start(ok.data(), ok.size(), nullptr); }), "Gemma generation already started/closed");
  const mx::array wrong_key = mx::zeros({3}, mx::uint32);
  EXPECT_EQ(error_of([&] { g->step(cancel, wrong_key); }), "Invalid Gemma generation key");
  EXPECT_FALSE(g->step(cancel).empty() && g->stream.tokens.empty());  // a bad key leaves it usable
  run(*g, cancel);
  EXPECT_TRUE(caches_empty(*model));
  EXPECT_EQ(g->step(cancel), "");
  EXPECT_EQ(g->finish(), "");

  // A snapshot of another model fails the start and leaves the driver closed.
  auto other = tiny_model();
  other->step(ok.data(), ok.size(), true);
  const GemmaModel::Snapshot foreign = other->snapshot();
  auto h = driver(*model, 4);
  EXPECT_EQ(error_of([&] { h->start(ok.data(), ok.size(), &foreign); }), "Gemma snapshot belongs to another model");
  EXPECT_EQ(error_of([&] { h->start(ok.data(), ok.size(), nullptr); }), "Gemma generation already started/closed");
  EXPECT_EQ(h->step(cancel), "");
  EXPECT_TRUE(caches_empty(*model));
}

TEST(GemmaGeneration, LimitCancelAndPrefix) {
  auto model = tiny_model();
  const std::vector<std::int32_t> ids = prompt(20);
  std::atomic<bool> cancel{false};

  // Limit 0: the reply is the prefix alone.
  auto none = driver(*model, 0, "ACT:");
  EXPECT_EQ(none->start(ids.data(), ids.size(), nullptr), "ACT:");
  EXPECT_EQ(none->step(cancel), "");
  EXPECT_TRUE(none->stream.finished);
  EXPECT_TRUE(none->stream.tokens.empty());
  EXPECT_EQ(none->finish(), "");
  EXPECT_EQ(none->stream.text, "ACT:");

  // Cancelled before the first step: the first token still comes, the next step ends it.
  cancel = true;
  auto cut = driver(*model, 8);
  cut->start(ids.data(), ids.size(), nullptr);
  cut->step(cancel);
  EXPECT_EQ(cut->stream.tokens.size(), 1u);
  EXPECT_FALSE(cut->stream.finished);
  EXPECT_EQ(cut->step(cancel), "");
  EXPECT_TRUE(cut->stream.finished);
  EXPECT_EQ(cut->stream.tokens.size(), 1u);
  cut->finish();
  cancel = false;

  // The token limit ends the stream; a destroyed, unfinished driver empties the caches.
  auto limited = driver(*model, 5, "", 0.8, 11);
  limited->start(ids.data(), ids.size(), nullptr);
  while (!limited->stream.finished) limited->step(cancel);
  EXPECT_LE(limited->stream.tokens.size(), 5u);
  EXPECT_FALSE(caches_empty(*model));
  limited.reset();
  EXPECT_TRUE(caches_empty(*model));
}

TEST(GemmaGeneration, APromptStartedFromItsSnapshotGivesTheSameReply) {
  auto model = tiny_model();
  GemmaPrefixCache cache(*model, tokenizer(), 8);
  // 513 ids: the stored prefix is one chunk of 512, as the whole prompt's first chunk.
  const std::string text = "<bos>" + digits(512);
  ASSERT_EQ(tokenizer().encode(text).size(), 513u);
  cache.prefill("p", text, std::nullopt, false, nullptr, {}, 0);
  std::atomic<bool> cancel{false};

  GemmaPrefixCache::Prepared prepared = cache.prepare("p", false);
  auto from_snapshot = driver(*model, 12, "", 0.9, 42);
  from_snapshot->start(prepared.pending.data(), 1, &prepared.snapshot);
  run(*from_snapshot, cancel);
  EXPECT_TRUE(caches_empty(*model));

  const std::vector<std::int32_t> ids = tokenizer().encode(text);
  auto whole = driver(*model, 12, "", 0.9, 42);
  whole->start(ids.data(), ids.size(), nullptr);
  run(*whole, cancel);
  // Same chunks, same seed: the same draws.
  EXPECT_EQ(from_snapshot->stream.tokens, whole->stream.tokens);
  EXPECT_FALSE(whole->stream.tokens.empty());

  // The same seed repeats; another one need not.
  auto again = driver(*model, 12, "", 0.9, 42);
  again->start(prepared.pending.data(), 1, &prepared.snapshot);
  run(*again, cancel);
  EXPECT_EQ(again->stream.tokens, from_snapshot->stream.tokens);
  EXPECT_EQ(again->stream.text, from_snapshot->stream.text);
}

}  // namespace
}  // namespace quorin
