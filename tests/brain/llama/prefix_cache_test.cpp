// The prefix cache on the fake text model with the fixture tokenizer: chunk
// recipes, the "sys" shortcut, bases, cancellation, eviction, markers, and a
// failed feed that must leave the base entry in place.
#include "brain/llama/fake_text_model.h"
#include "brain/llama/prefix_cache.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorin::llama {
namespace {

using testing::tokenizer;

// An empty result means the call returned normally, so a call that was meant to fail shows up as a
// mismatch with its expected message. Anything thrown that does not derive from std::exception
// passes through and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// "x" has no merges in the fixture vocabulary: one id per character.
std::string xs(std::size_t n) { return std::string(n, 'x'); }

struct Fixture {
  // The hook captures this, so a Fixture has to stay where it was built. It counts a forward pass
  // before it may throw, so an injected failure is counted too. The model is declared ahead of the
  // cache because the cache's initializer takes it.
  explicit Fixture(int capacity = 8, std::int32_t context = 4096) : model(context), cache(model, tokenizer(), capacity) {
    model.set_failure_hook([this](std::string_view operation) {
      if (operation == "forward") ++forwards;
      if (fail_forward && operation == "forward") throw std::runtime_error("injected feed failure");
    });
  }
  // An empty base means no base, and an empty recipe arrives as a count of zero, which leaves the
  // chunking to the cache.
  PrefixCache::Counts prefill(const std::string& key, const std::string& text, const std::string& base = "",
                              bool drop = false, std::vector<std::uint64_t> recipe = {},
                              const PrefixCache::Cancel& cancel = nullptr) {
    return cache.prefill(key, text, base, drop, recipe.data(), recipe.size(), cancel);
  }
  FakeTextModel model;
  PrefixCache cache;
  int forwards = 0;
  bool fail_forward = false;
};

// A prefix holds back its last id, so 1300 ids feed 1299, as 512 + 512 + 275. A base of 701 ids
// covers 700, as 512 + 188, and growing it to 1000 ids feeds 999 - 700 = 299 as one more chunk.
TEST(PrefixCache, RecipesOfChunkedPrefixes) {
  struct Row {
    const char* name;
    std::size_t base_ids;  // 0: no base
    std::size_t ids;
    std::vector<std::uint64_t> recipe;
    std::vector<std::uint64_t> stored;
    PrefixCache::Counts counts;
  };
  const std::vector<Row> rows = {
      {"from empty", 0, 1300, {}, {512, 512, 275}, {1299, 0, 1299}},
      {"from a base of 700", 701, 1000, {}, {512, 188, 299}, {999, 700, 299}},
      {"given recipe", 0, 1026, {512, 512, 1}, {512, 512, 1}, {1025, 0, 1025}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.base_ids) f.prefill("t1base", xs(row.base_ids));
    // Read after the base is stored, so that the base's own passes stay out of the difference.
    const int before = f.forwards;
    const PrefixCache::Counts c = f.prefill("t2p", xs(row.ids), row.base_ids ? "t1base" : "", false, row.recipe);
    EXPECT_EQ(c.tokens, row.counts.tokens);
    EXPECT_EQ(c.reused, row.counts.reused);
    EXPECT_EQ(c.computed, row.counts.computed);
    EXPECT_EQ(f.cache.recipe("t2p").chunks, row.stored);
    // One forward pass runs per new chunk. With a base, the stored recipe also lists the base's
    // two chunks, which were not run again, so 3 - 2 = 1 pass is expected.
    EXPECT_EQ(f.forwards - before, static_cast<int>(row.stored.size()) - (row.base_ids ? 2 : 0));
    // A prefill must hand the model back at position 0, because the next one refuses a model that
    // is not idle.
    EXPECT_EQ(f.model.position(), 0);
    EXPECT_EQ(f.cache.covered("t2p"), row.ids - 1);
  }
}

TEST(PrefixCache, RefusedInputs) {
  Fixture f;
  f.prefill("base", xs(10));
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  // The recipe rows break one rule each: {513, 512} adds up to the needed 1025 but has a chunk
  // above 512, {512, 512} adds up to only 1024, and {11} is the right total for 12 ids but comes
  // with a base. The two large texts sit on either side of 16 * 1024 * 1024 = 16777216 bytes, and
  // the smaller one is stopped by the next limit instead.
  const std::vector<Row> rows = {
      {"capacity 0", [] { FakeTextModel m(8); PrefixCache(m, tokenizer(), 0); }, "Gemma snapshot count must be 1..64"},
      {"capacity 65", [] { FakeTextModel m(8); PrefixCache(m, tokenizer(), 65); }, "Gemma snapshot count must be 1..64"},
      {"key of 257 bytes", [&] { f.prefill(std::string(257, 'k'), xs(3)); }, "Invalid Gemma prefix input"},
      {"empty key", [&] { f.prefill("", xs(3)); }, "Invalid Gemma prefix input"},
      {"text past 16 MiB", [&] { f.prefill("k", xs(16777217)); }, "Invalid Gemma prefix input"},
      {"text of 16 MiB reaches the tokenizer", [&] { f.prefill("k", xs(16777216)); }, "Gemma input exceeds 1 MiB"},
      {"empty text", [&] { f.prefill("k", ""); }, "Gemma prefix exceeds context capacity"},
      {"past the context", [&] { f.prefill("k", xs(4097)); }, "Gemma prefix exceeds context capacity"},
      {"chunk of 513", [&] { f.prefill("k", xs(1026), "", false, {513, 512}); }, "Invalid prefill recipe"},
      {"chunks short of the total", [&] { f.prefill("k", xs(1026), "", false, {512, 512}); }, "Invalid prefill recipe"},
      {"recipe with a base", [&] { f.prefill("k", xs(12), "base", false, {11}); }, "Invalid prefill recipe"},
      {"missing base", [&] { f.prefill("k", xs(12), "nobase"); }, "unordered_map::at: key not found"},
      {"text that leaves the base", [&] { f.prefill("k", "y" + xs(12), "base"); }, "bad boundary"},
      {"shorter than the base", [&] { f.prefill("k", xs(5), "base"); }, "bad boundary"},
      {"extend without a base", [&] { PrefixCache::Counts c; f.cache.extend("k", xs(3), "", false, c); },
       "Invalid Gemma prefix input"},
      {"store without snapshot for two ids", [&] { f.cache.store("k", "ab", {5, 6}, nullptr); },
       "Invalid partial prefix"},
      {"too many pinned keys",
       [&] {
         std::unordered_set<std::string> keys;
         // The numbers make 65 distinct keys, so the set does not merge any of them.
         for (int i = 0; i < 65; ++i) keys.insert("p" + std::to_string(i));
         f.cache.set_pinned(keys);
       },
       "Too many pinned Gemma prefixes"},
      {"pinned key too long", [&] { f.cache.set_pinned({std::string(257, 'p')}); }, "Invalid pinned prefix key"},
      {"swap with another model",
       [&] {
         // The second cache sits on its own model, and that difference is what swap refuses. The
         // model is declared first so that it outlives the cache built on it.
         FakeTextModel other(64);
         PrefixCache c(other, tokenizer(), 8);
         f.cache.swap(c);
       },
       "Mismatched prefix owners"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of(row.call), row.error);
    // All rows share one fixture. A refusal that left the model part way through would make later
    // rows fail with the idle-model message instead of their own.
    EXPECT_EQ(f.model.position(), 0);
  }
  // Together with the 257-byte row, this pins the longest accepted key at 256 bytes.
  EXPECT_NO_THROW(f.prefill(std::string(256, 'k'), xs(3)));
}

TEST(PrefixCache, SysHitCancellationAndEviction) {
  Fixture f(2);
  const std::string sys = "<bos><|turn>system\nbe kind<turn|>\n";
  f.prefill("sys", sys);
  const int before = f.forwards;
  // The same key with the same text counts every token as reused, unlike a grown prefix, whose new
  // ids are computed.
  const PrefixCache::Counts hit = f.prefill("sys", sys);
  EXPECT_EQ(f.forwards, before);  // no forward pass at all
  EXPECT_EQ(hit.reused, hit.tokens);
  EXPECT_EQ(hit.computed, 0u);
  // The key alone is no hit: the text differs by one character, so the model has to run.
  f.prefill("sys", sys + "x");
  EXPECT_GT(f.forwards, before);

  // A cancel predicate already true stops before the first chunk and stores nothing.
  const int at_cancel = f.forwards;
  EXPECT_THROW(f.prefill("t1p", xs(40), "", false, {}, [] { return true; }), PrefixCache::Cancelled);
  EXPECT_EQ(f.forwards, at_cancel);
  EXPECT_FALSE(f.cache.contains("t1p"));
  EXPECT_EQ(f.model.position(), 0);

  // Capacity 2 with "sys" pinned: the older unpinned entry goes.
  f.prefill("t1p", xs(5));
  // The cache holds "sys" and "t1p" at this point, so storing a third entry forces one out.
  f.prefill("t2p", xs(6));
  EXPECT_FALSE(f.cache.contains("t1p"));
  EXPECT_TRUE(f.cache.contains("t2p"));
  EXPECT_TRUE(f.cache.contains("sys"));

  // With a single slot held by "sys", a new entry has no place to stay, yet the prefill itself
  // still succeeds.
  Fixture one(1);
  one.prefill("sys", sys);
  one.prefill("t1p", xs(5));
  EXPECT_FALSE(one.cache.contains("t1p"));  // evicted as soon as it was stored
}

TEST(PrefixCache, ExtendPrepareStoreAndRecipe) {
  Fixture f(3);
  f.prefill("t1base", xs(20));
  f.prefill("other", xs(4));
  f.prefill("t2p", xs(8));
  PrefixCache::Counts counts;
  // The base has 20 ids and its snapshot covers 19. Of the 29 ids to cover, 10 are therefore new,
  // and the caller gets 11 to feed: the base's held-back last id, then those 10. The old "t2p"
  // entry is dropped up front, which takes the full cache of three down to two.
  const PrefixCache::Resume r = f.cache.extend("t2p", xs(30), "t1base", false, counts);
  EXPECT_EQ(counts.tokens, 29u);
  EXPECT_EQ(counts.reused, 19u);
  EXPECT_EQ(counts.computed, 10u);
  ASSERT_EQ(r.tokens.size(), 11u);
  EXPECT_EQ(r.tokens.front(), f.cache.entry("t1base").tokens.back());
  EXPECT_EQ(r.snapshot->tokens(), 19);
  EXPECT_FALSE(f.cache.contains("t2p"));
  EXPECT_EQ(f.cache.size(), 2u);  // room for the caller's extended prefix

  // Passing true gives up the entry as it is handed out. The single token is the last id, which
  // the snapshot does not cover.
  const PrefixCache::Resume p = f.cache.prepare("t1base", true);
  EXPECT_EQ(p.tokens.size(), 1u);
  EXPECT_FALSE(f.cache.contains("t1base"));
  // One token moves the model off position 0, which is all it takes for prepare and prefill to
  // refuse.
  f.model.forward(r.tokens.data(), 1, 0);
  EXPECT_EQ(error_of([&] { f.cache.prepare("other", false); }), "Prefix prepare requires idle model");
  EXPECT_EQ(error_of([&] { f.prefill("k", xs(3)); }), "Prefix prefill requires idle model");
  f.model.reset();

  EXPECT_EQ(error_of([&] { f.cache.store("three", "abc", {10, 11, 12}, f.model.snapshot()); }),
            "Invalid partial prefix");  // the empty snapshot covers no tokens
  // Three ids need a snapshot that covers two, so the first two are run before it is taken.
  f.model.forward(std::vector<std::uint32_t>{10, 11}.data(), 2, 0);
  f.cache.store("three", "abc", {10, 11, 12}, f.model.snapshot());
  f.model.reset();
  EXPECT_EQ(error_of([&] { f.cache.recipe("three"); }), "Imported prefix has no replay recipe");
  // A single id has nothing before it to cover, so no snapshot is needed, and its recipe is empty
  // rather than refused as for "three".
  f.cache.store("single", "a", {10}, nullptr);
  EXPECT_TRUE(f.cache.recipe("single").chunks.empty());

  // The cache holds "other", "three" and "single" here, since prepare removed "t1base". Two
  // entries go, and retain returns that number.
  EXPECT_EQ(f.cache.retain({"single"}), 2u);
  EXPECT_TRUE(f.cache.contains("single"));
}

TEST(PrefixCache, MarkerTokensKeepTheCachedIds) {
  const std::string cached = "<bos><|turn>user\nhello there<turn|>";
  const std::vector<std::int32_t> raw = tokenizer().encode(cached);
  // The tokenizer gives signed ids while the cache works with unsigned ones, hence the copy.
  const std::vector<std::uint32_t> ids(raw.begin(), raw.end());
  const std::string longer = cached + "\n<|turn>model\nhi";
  // The cached text ends in a marker, so its ids are expected to stay as they are, with only the
  // tail encoded and appended.
  const std::vector<std::uint32_t> got = tokenize_after_prefix(tokenizer(), ids, cached, longer);
  std::vector<std::uint32_t> expected = ids;
  const std::vector<std::int32_t> rest = tokenizer().encode("\n<|turn>model\nhi");
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expected);

  // Without a marker the whole text is encoded again.
  const std::string plain = "hello there";
  const std::vector<std::int32_t> plain_raw = tokenizer().encode(plain);
  const std::vector<std::int32_t> whole = tokenizer().encode(plain + " jar");
  EXPECT_EQ(tokenize_after_prefix(tokenizer(), std::vector<std::uint32_t>(plain_raw.begin(), plain_raw.end()), plain,
                                  plain + " jar"),
            std::vector<std::uint32_t>(whole.begin(), whole.end()));
  // A text that does not extend the cached one is encoded whole.
  const std::vector<std::int32_t> other = tokenizer().encode("<bos>x");
  EXPECT_EQ(tokenize_after_prefix(tokenizer(), ids, cached, "<bos>x"),
            std::vector<std::uint32_t>(other.begin(), other.end()));
}

TEST(PrefixCache, FailedFeedKeepsTheBase) {
  Fixture f;
  f.prefill("t1base", xs(30));
  f.fail_forward = true;
  // The drop flag is set, so this also checks the order: the base may go only once the new entry
  // is stored. Dropping it first would lose both when the feed throws.
  EXPECT_EQ(error_of([&] { f.prefill("t2base", xs(60), "t1base", true); }), "injected feed failure");
  f.fail_forward = false;
  EXPECT_TRUE(f.cache.contains("t1base"));
  EXPECT_FALSE(f.cache.contains("t2base"));
  EXPECT_EQ(f.model.position(), 0);
  // The next turn still grows from it, and a success drops it.
  const PrefixCache::Counts c = f.prefill("t2base", xs(60), "t1base", true);
  // The base of 30 ids still covers 29, so the failed attempt changed nothing in it.
  EXPECT_EQ(c.reused, 29u);
  EXPECT_FALSE(f.cache.contains("t1base"));
  EXPECT_TRUE(f.cache.contains("t2base"));
}

}  // namespace
}  // namespace quorin::llama
