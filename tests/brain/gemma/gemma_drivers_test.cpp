// The target-only generation driver on the tiny model: admission against the
// context capacity, the life cycle and its misuse messages, cancellation before
// the first step, the token limit, and empty caches after finish or failure.
#include "brain/gemma/gemma_drivers.h"
#include "brain/gemma/gemma_prefix_cache.h"
#include "tests/brain/gemma/engine_fixture.h"
#include "tests/brain/gemma/gemma_variant_fixture.h"

#include <gtest/gtest.h>
#include <mlx/random.h>

namespace quorin {
namespace {

using namespace engine_testing;
namespace mx = mlx::core;

// Runs the target-only, fallback and drafter-assisted drivers on tiny models, with the model's
// caches as the state they share. A driver is built while the caches are empty, start fills them,
// step produces the reply, and finish or destruction must empty them again, so drivers on one
// model have to follow one another. error_of turns a refusal into its message and gives "no
// exception" otherwise. Snapshots from GemmaPrefixCache let several drivers begin from the same
// state, so their replies can be compared token by token.
const std::vector<std::uint32_t> kEosIds = {static_cast<std::uint32_t>(kEos)};

// By default the reply is greedy and the seed fixed; tests that sample pass both values
// themselves. The model must outlive the driver, whose destructor still empties the model's
// caches.
std::unique_ptr<GemmaGeneration> driver(GemmaModel& model, std::int32_t limit, std::string prefix = "",
                                        double temperature = 0.0, std::optional<std::uint64_t> seed = 7) {
  return std::make_unique<GemmaGeneration>(model, policy(), tokenizer(), kEosIds, limit, false, temperature,
                                           std::move(prefix), 0, 0, seed);
}

// Relies on the tokenizer giving one id per digit, so that n is the exact prompt length; the
// admission sums below are off if it does not.
std::vector<std::int32_t> prompt(std::size_t n) { return tokenizer().encode(digits(n)); }

// Steps until the stream finishes; the pieces joined.
std::string run(GemmaGeneration& g, const std::atomic<bool>& cancel) {
  std::string text;
  while (!g.stream.finished) text += g.step(cancel);
  // finish returns text of its own, which belongs after the pieces from step.
  return text + g.finish();
}

TEST(GemmaGeneration, AdmissionAgainstTheContextCapacity) {
  auto model = tiny_model(1024);
  struct Row {
    const char* name;
    std::size_t prompt;
    std::int32_t limit;
    // Tokens already in the snapshot take up positions like the prompt's own: 200 + 665 + 159 =
    // 1024 just fits, and 666 is one too many.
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
    // Both the steps that build a snapshot and the driver's constructor need to begin with empty
    // caches.
    model->reset();
    std::optional<GemmaModel::Snapshot> snap;
    if (row.snapshot_tokens != 0) {
      std::vector<std::int32_t> head = prompt(row.snapshot_tokens);
      // Feeds the head in pieces of at most 512 tokens.
      for (std::size_t at = 0; at < head.size(); at += 512) {
        model->step(head.data() + at, std::min<std::size_t>(512, head.size() - at), true);
      }
      snap = model->snapshot();
      // The snapshot has to outlast this reset, because start restores from it afterwards.
      model->reset();
    }
    // A new driver for each row, since one driver accepts only a single start.
    auto g = driver(*model, row.limit);
    const std::vector<std::int32_t> ids = prompt(row.prompt);
    const std::string error = error_of([&] { g->start(ids.data(), ids.size(), snap ? &*snap : nullptr); });
    if (row.admitted) {
      EXPECT_EQ(error, "no exception") << row.name;
      // After start the whole history is in the cache, the snapshot's tokens as well as the
      // prompt's.
      EXPECT_EQ(model->caches()[0].position, static_cast<int>(row.prompt + row.snapshot_tokens)) << row.name;
      g->finish();
    } else {
      EXPECT_EQ(error, "Gemma request exceeds empty context capacity") << row.name;
    }
    // Holds on both paths: finish has emptied the caches after an admitted start, and a refused
    // start must leave nothing behind without a call to finish.
    EXPECT_TRUE(caches_empty(*model)) << row.name;
  }
}

TEST(GemmaGeneration, RefusalsAndMisuse) {
  auto model = tiny_model();
  std::atomic<bool> cancel{false};
  // Valid ids end at 262143, so 262144 is the first one refused.
  const std::vector<std::int32_t> bad = {5, 262144};
  const std::vector<std::int32_t> ok = prompt(3);
  // The parentheses matter: this is 262145 copies of 5, one over the longest prompt, while braces
  // would make a vector of two numbers.
  const std::vector<std::int32_t> huge(262145, 5);
  // NaN compares false with everything, so a plain range comparison can miss it. The constructor
  // refuses it, before any prompt is given.
  EXPECT_EQ(error_of([&] { driver(*model, 4, "", std::nan("")); }), "Invalid Gemma generation temperature");
  // The driver is a temporary inside the lambda and is gone when error_of returns, so the next
  // case finds the model free.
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
  // While g is started its tokens fill the caches, and a second driver on the same model is turned
  // away at construction.
  EXPECT_EQ(error_of([&] { driver(*model, 4); }), "Target generation requires an empty model cache");
  EXPECT_EQ(error_of([&] { g->start(ok.data(), ok.size(), nullptr); }), "Gemma generation already started/closed");
  // An MLX random key is two uint32 values; this one has the right type and the wrong length.
  const mx::array wrong_key = mx::zeros({3}, mx::uint32);
  EXPECT_EQ(error_of([&] { g->step(cancel, wrong_key); }), "Invalid Gemma generation key");
  // A token does not have to produce text at once, so the step counts as having worked if it gave
  // either text or a token.
  EXPECT_FALSE(g->step(cancel).empty() && g->stream.tokens.empty());  // a bad key leaves it usable
  run(*g, cancel);
  EXPECT_TRUE(caches_empty(*model));
  // Once a driver is closed, step and finish quietly return nothing; their exceptions are kept for
  // a driver that was never started.
  EXPECT_EQ(g->step(cancel), "");
  EXPECT_EQ(g->finish(), "");

  // A snapshot of another model fails the start and leaves the driver closed.
  auto other = tiny_model();
  // The other model must have taken some tokens so that its snapshot holds a real state.
  other->step(ok.data(), ok.size(), true);
  const GemmaModel::Snapshot foreign = other->snapshot();
  auto h = driver(*model, 4);
  EXPECT_EQ(error_of([&] { h->start(ok.data(), ok.size(), &foreign); }), "Gemma snapshot belongs to another model");
  EXPECT_EQ(error_of([&] { h->start(ok.data(), ok.size(), nullptr); }), "Gemma generation already started/closed");
  // The failed start counts as closing, so this step returns an empty string instead of asking for
  // a start.
  EXPECT_EQ(h->step(cancel), "");
  EXPECT_TRUE(caches_empty(*model));
}

TEST(GemmaGeneration, LimitCancelAndPrefix) {
  auto model = tiny_model();
  const std::vector<std::int32_t> ids = prompt(20);
  std::atomic<bool> cancel{false};

  // Limit 0: the reply is the prefix alone.
  auto none = driver(*model, 0, "ACT:");
  // The prefix comes back from start itself and is already part of the stream's text, but it never
  // counts as a token.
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
  // The flag is honoured only once a first token exists, so this second step ends the stream
  // without adding another.
  EXPECT_EQ(cut->step(cancel), "");
  EXPECT_TRUE(cut->stream.finished);
  EXPECT_EQ(cut->stream.tokens.size(), 1u);
  cut->finish();
  // The flag is shared with the driver below, which would otherwise be cut off after one token.
  cancel = false;

  // The token limit ends the stream; a destroyed, unfinished driver empties the caches.
  auto limited = driver(*model, 5, "", 0.8, 11);
  limited->start(ids.data(), ids.size(), nullptr);
  while (!limited->stream.finished) limited->step(cancel);
  // An upper bound only, because an end token may stop the reply before the limit.
  EXPECT_LE(limited->stream.tokens.size(), 5u);
  // A finished stream is not yet a finished driver: the caches stay filled until finish is called
  // or the driver is destroyed.
  EXPECT_FALSE(caches_empty(*model));
  limited.reset();
  EXPECT_TRUE(caches_empty(*model));
}

TEST(GemmaGeneration, APromptStartedFromItsSnapshotGivesTheSameReply) {
  auto model = tiny_model();
  GemmaPrefixCache cache(*model, tokenizer(), 8);
  // 513 ids: the stored prefix is one chunk of 512, as the whole prompt's first chunk.
  const std::string text = "<bos>" + digits(512);
  // Guards the arithmetic the test rests on: 512 ids go into the snapshot and exactly one is left
  // pending.
  ASSERT_EQ(tokenizer().encode(text).size(), 513u);
  cache.prefill("p", text, std::nullopt, false, nullptr, {}, 0);
  std::atomic<bool> cancel{false};

  GemmaPrefixCache::Prepared prepared = cache.prepare("p", false);
  auto from_snapshot = driver(*model, 12, "", 0.9, 42);
  // The single pending id is the last of the prompt. It has to be fed after the snapshot, because
  // its logits choose the first token of the reply.
  from_snapshot->start(prepared.pending.data(), 1, &prepared.snapshot);
  run(*from_snapshot, cancel);
  EXPECT_TRUE(caches_empty(*model));

  const std::vector<std::int32_t> ids = tokenizer().encode(text);
  // Can be built only now that the first driver has emptied the caches. With the prompt split as
  // 512 and 1 here too, rounding is the same on both ways and the sampled tokens can match
  // exactly.
  auto whole = driver(*model, 12, "", 0.9, 42);
  whole->start(ids.data(), ids.size(), nullptr);
  run(*whole, cancel);
  // Same chunks, same seed: the same draws.
  EXPECT_EQ(from_snapshot->stream.tokens, whole->stream.tokens);
  EXPECT_FALSE(whole->stream.tokens.empty());

  // The same seed repeats; another one need not.
  auto again = driver(*model, 12, "", 0.9, 42);
  // Starts from the same prepared snapshot a second time, so neither the earlier start nor the
  // reply that followed may have altered it.
  again->start(prepared.pending.data(), 1, &prepared.snapshot);
  run(*again, cancel);
  EXPECT_EQ(again->stream.tokens, from_snapshot->stream.tokens);
  EXPECT_EQ(again->stream.text, from_snapshot->stream.text);
}

// The decoders a session of the full model can own, over the tiny target.
struct Decoders {
  // Must be declared before the fallback, whose initializer uses the model. Members are built in
  // this order and destroyed in reverse, so the model goes last.
  std::unique_ptr<GemmaModel> model = tiny_model(1024);
  std::unique_ptr<GemmaDrafter> drafter =
      GemmaDrafterTestAccess::drafter(variant_fixture::drafter_folder(), variant_fixture::drafter_dims());
  std::unique_ptr<GemmaFallback> fallback = std::make_unique<GemmaFallback>(*model, rows());

  // The driver works on this struct's model, so the Decoders object has to outlive it; the tests
  // declare it first for that reason.
  std::unique_ptr<GemmaFallbackGeneration> with_fallback(std::int32_t limit, double temperature = 0.0,
                                                         double top_p = 0.9, std::string prefix = "") {
    return std::make_unique<GemmaFallbackGeneration>(*model, *fallback, policy(), tokenizer(), kEosIds, limit,
                                                     temperature, top_p, false, 7, std::move(prefix), 0);
  }
  std::unique_ptr<GemmaMtpGeneration> with_drafter(std::int32_t limit, double temperature = 0.0,
                                                   std::string prefix = "") {
    return std::make_unique<GemmaMtpGeneration>(*model, *drafter, policy(), tokenizer(), kEosIds, limit, temperature,
                                                false, 7, std::move(prefix), 0);
  }
};

template <typename Driver>
std::string admission_error(Driver& d, std::size_t prompt_tokens) {
  // Start and finish share one lambda: an admitted request empties the caches for the next case,
  // and a refused one skips finish because start has thrown.
  const std::vector<std::int32_t> ids = prompt(prompt_tokens);
  return error_of([&] {
    d.start(ids.data(), ids.size(), nullptr);
    d.finish();
  });
}

TEST(GemmaDecoderDrivers, EachReservesItsOwnRoomForTheReply) {
  Decoders d;
  // Limit 160 at capacity 1024: the target keeps 159, the fallback 158, the drafter 160.
  EXPECT_EQ(admission_error(*driver(*d.model, 160), 866), "Gemma request exceeds empty context capacity");
  EXPECT_EQ(admission_error(*d.with_fallback(160), 866), "no exception");
  // The longest fallback prompt is 1024 - 158 = 866, so 867 is one over. For the drafter it is
  // 1024 - 160 = 864, and 865 is refused.
  EXPECT_EQ(admission_error(*d.with_fallback(160), 867), "Fallback request exceeds context capacity");
  EXPECT_EQ(admission_error(*d.with_drafter(160), 865), "MTP context capacity exceeded");
  EXPECT_EQ(admission_error(*d.with_drafter(160), 864), "no exception");
  // With a limit of 1 neither decoder reserves anything, and a prompt may fill the whole context.
  // The drafter's reserve is therefore not simply the limit.
  EXPECT_EQ(admission_error(*d.with_fallback(1), 1024), "no exception");
  EXPECT_EQ(admission_error(*d.with_drafter(1), 1024), "no exception");
  EXPECT_TRUE(caches_empty(*d.model));
}

TEST(GemmaDecoderDrivers, RefusalsAndMisuse) {
  Decoders d;
  std::atomic<bool> cancel{false};
  const std::vector<std::int32_t> ok = prompt(3);
  const std::vector<std::int32_t> bad = {5, 262144};
  const std::vector<std::int32_t> huge(262145, 5);
  // Built like the first model, so the fallback made from it differs in its owner alone.
  auto other = tiny_model(1024);
  GemmaFallback foreign(*other, rows());
  struct Row {
    const char* name;
    std::function<void()> run;
    const char* error;
  };
  // The option rows fail in the constructor, the prompt rows in start. 1e39 is a valid double but
  // above the largest float, about 3.4e38, so it is refused although it is finite.
  const Row table[] = {
      {"fallback top-p 0", [&] { d.with_fallback(4, 0.5, 0.0); }, "Invalid fallback generation owner/options"},
      {"fallback NaN top-p", [&] { d.with_fallback(4, 0.5, std::nan("")); }, "Invalid fallback generation owner/options"},
      {"fallback temperature beyond a float", [&] { d.with_fallback(4, 1e39); },
       "Invalid fallback generation owner/options"},
      {"fallback of another model",
       [&] {
         GemmaFallbackGeneration g(*d.model, foreign, policy(), tokenizer(), kEosIds, 4, 0.0, 0.9, false, 1, "", 0);
       },
       "Invalid fallback generation owner/options"},
      {"drafter NaN temperature", [&] { d.with_drafter(4, std::nan("")); }, "Invalid MTP generation admission"},
      {"fallback empty prompt", [&] { d.with_fallback(4)->start(ok.data(), 0, nullptr); }, "Invalid fallback prompt size"},
      {"fallback 262145 tokens", [&] { d.with_fallback(4)->start(huge.data(), huge.size(), nullptr); },
       "Invalid fallback prompt size"},
      {"fallback token 262144", [&] { d.with_fallback(4)->start(bad.data(), bad.size(), nullptr); },
       "Invalid fallback prompt token"},
      {"drafter empty prompt", [&] { d.with_drafter(4)->start(ok.data(), 0, nullptr); }, "Invalid MTP prompt length"},
      {"drafter 262145 tokens", [&] { d.with_drafter(4)->start(huge.data(), huge.size(), nullptr); },
       "Invalid MTP prompt length"},
      {"drafter token 262144", [&] { d.with_drafter(4)->start(bad.data(), bad.size(), nullptr); },
       "Invalid MTP prompt token"},
      {"fallback step before start", [&] { d.with_fallback(4)->step(cancel); },
       "Start fallback generation before stepping"},
      {"fallback finish before start", [&] { d.with_fallback(4)->finish(); },
       "Start fallback generation before finishing"},
      {"drafter step before start", [&] { d.with_drafter(4)->step(cancel); }, "Start MTP generation before stepping"},
      {"drafter finish before start", [&] { d.with_drafter(4)->finish(); }, "Start MTP generation before finishing"},
  };
  for (const Row& row : table) {
    EXPECT_EQ(error_of(row.run), row.error) << row.name;
    // A refusal at any stage must leave the shared model ready for the next row.
    EXPECT_TRUE(caches_empty(*d.model)) << row.name;
  }

  auto f = d.with_fallback(4);
  f->start(ok.data(), ok.size(), nullptr);
  EXPECT_EQ(error_of([&] { f->start(ok.data(), ok.size(), nullptr); }), "Fallback request already started/closed");
  // This key has the right length and the wrong type. The refusal does not close the driver, so
  // finish still works normally.
  EXPECT_EQ(error_of([&] { f->step(cancel, mx::zeros({2}, mx::int32)); }), "Invalid fallback first-token key");
  f->finish();
  EXPECT_EQ(f->step(cancel), "");
  EXPECT_EQ(f->finish(), "");
  auto m = d.with_drafter(4);
  m->start(ok.data(), ok.size(), nullptr);
  EXPECT_EQ(error_of([&] { m->start(ok.data(), ok.size(), nullptr); }), "MTP generation already started/closed");
  m->finish();
  EXPECT_EQ(m->step(cancel), "");
  EXPECT_TRUE(caches_empty(*d.model));
}

TEST(GemmaDecoderDrivers, ACancelBeforeTheFirstStep) {
  Decoders d;
  const std::vector<std::int32_t> ids = prompt(20);
  std::atomic<bool> cancel{true};
  // The fallback stream takes no token once cancelled.
  auto f = d.with_fallback(8);
  f->start(ids.data(), ids.size(), nullptr);
  // Unlike the other two drivers, the fallback looks at the flag before it takes its first token,
  // so one step finishes an empty reply.
  f->step(cancel);
  EXPECT_TRUE(f->stream.finished);
  EXPECT_TRUE(f->stream.tokens.empty());
  f->finish();
  EXPECT_TRUE(caches_empty(*d.model));
  // The speculative driver still gives its first token; the next step ends the reply.
  auto m = d.with_drafter(8);
  m->start(ids.data(), ids.size(), nullptr);
  m->step(cancel);
  EXPECT_EQ(m->stream.tokens.size(), 1u);
  EXPECT_FALSE(m->stream.finished);
  m->step(cancel);
  EXPECT_TRUE(m->stream.finished);
  EXPECT_EQ(m->stream.tokens.size(), 1u);
  // A destroyed, unfinished driver leaves the caches empty.
  m.reset();
  EXPECT_TRUE(caches_empty(*d.model));
  auto limit0 = d.with_drafter(0, 0.0, "ACT:");
  EXPECT_EQ(limit0->start(ids.data(), ids.size(), nullptr), "ACT:");
  // A flag that is not set, so the stream can end only because of the limit of 0.
  std::atomic<bool> go{false};
  EXPECT_EQ(limit0->step(go), "");
  EXPECT_TRUE(limit0->stream.finished);
  EXPECT_TRUE(limit0->stream.tokens.empty());
}

TEST(GemmaDecoderDrivers, GreedyRepliesOfTheThreeDecoders) {
  Decoders d;
  GemmaPrefixCache cache(*d.model, tokenizer(), 8);
  cache.prefill("p", "<bos>" + digits(600) + " hello there", std::nullopt, false, nullptr, {}, 0);
  std::atomic<bool> cancel{false};
  // A generic lambda, since the three drivers are separate types. Every run prepares the same
  // stored prefix anew and finishes before it returns, which leaves the caches empty for the
  // driver built next.
  auto reply = [&](auto& g) {
    GemmaPrefixCache::Prepared prepared = cache.prepare("p", false);
    g.start(prepared.pending.data(), 1, &prepared.snapshot);
    while (!g.stream.finished) g.step(cancel);
    g.finish();
    EXPECT_TRUE(caches_empty(*d.model));
    return g.stream.tokens;
  };
  auto target = driver(*d.model, 24, "", 0.0);
  const std::vector<std::uint32_t> expected = reply(*target);
  // Built only after the target's run, because the drivers share one model.
  auto kernel = d.with_fallback(24);
  EXPECT_EQ(reply(*kernel), expected);
  // The random tiny model's best logits often tie to a bfloat16 step, where a
  // two-token verification may round the other way: the speculative reply
  // shares the first token and repeats itself exactly.
  auto speculative = d.with_drafter(24);
  const std::vector<std::uint32_t> drafted = reply(*speculative);
  EXPECT_EQ(drafted.front(), expected.front());
  // Tokens after the first may differ from the target's, but the number of tokens must be the
  // same.
  EXPECT_EQ(drafted.size(), expected.size());
  auto again = d.with_drafter(24);
  EXPECT_EQ(reply(*again), drafted);
}

}  // namespace
}  // namespace quorin
