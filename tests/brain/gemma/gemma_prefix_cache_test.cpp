// The prefix cache on the tiny model: chunked feeding and its replay recipe,
// prefixes extending a base, eviction of the least recently used unpinned
// entry, cancellation, and the refusals before the model is touched.
#include "brain/gemma/gemma_prefix_cache.h"
#include "tests/brain/gemma/engine_fixture.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace engine_testing;

// A prefill feeds every token but the last, which stays pending so that the next step has
// something to feed. That is why 1300 tokens give 1299 cached positions, cut into chunks of at
// most 512.
TEST(GemmaPrefixCache, ChunksOfAFirstPrefillReplayBitForBitIntoANewModel) {
  auto model = tiny_model();
  GemmaPrefixCache cache(*model, tokenizer(), 8);
  const std::string text = digits(1300);
  // The numbers below assume one token per digit, so this is asserted first and stops the test if
  // the tokenizer differs.
  ASSERT_EQ(tokenizer().encode(text).size(), 1300u);
  const GemmaPrefixCache::Filled f = cache.prefill("long", text, std::nullopt, false, nullptr, {}, 0);
  EXPECT_EQ(f.total, 1299u);
  EXPECT_EQ(f.reused, 0u);
  EXPECT_EQ(f.added, 1299u);
  // The finished state lives in the entry's snapshot, and the model is handed back empty, ready
  // for the next prefill.
  EXPECT_TRUE(caches_empty(*model));
  const GemmaPrefixCache::Recipe recipe = cache.recipe("long");
  // 512 + 512 + 275 = 1299, the count fed and not the count of tokens in the text.
  EXPECT_EQ(recipe.segments, (std::vector<std::uint64_t>{512, 512, 275}));
  EXPECT_EQ(recipe.text, text);
  EXPECT_EQ(cache.length("long"), 1299u);

  // Another model from the same folder, as after an unload: the recipe gives the same K/V.
  auto other = tiny_model();
  GemmaPrefixCache replayed(*other, tokenizer(), 8);
  // Passing the recorded segments makes the second model cut the text at the same places as the
  // first, so the resulting caches can be compared directly.
  replayed.prefill("long", recipe.text, std::nullopt, false, &recipe.segments, {}, 0);
  EXPECT_TRUE(same_caches(cache.entry("long").snapshot.caches, replayed.entry("long").snapshot.caches));

  // The prepared snapshot and pending id continue the text.
  GemmaPrefixCache::Prepared p = cache.prepare("long", true);
  // The pending id is the 1300th token, the one the prefill held back. Passing true to `prepare`
  // also removed the entry, while the returned snapshot remains usable.
  EXPECT_EQ(p.pending, (std::vector<std::int32_t>{tokenizer().encode(text).back()}));
  EXPECT_FALSE(cache.contains("long"));
  model->restore(p.snapshot);
  EXPECT_EQ(model->caches()[0].position, 1299);
  // Nothing was stored under "sys", so getting this message and not a failed lookup shows that the
  // idle check runs first. The restored 1299 positions are what make the model count as busy.
  EXPECT_EQ(error_of([&] { cache.prepare("sys", false); }), "Prefix prepare requires idle model");
  EXPECT_EQ(error_of([&] { cache.prefill("x", "12", std::nullopt, false, nullptr, {}, 0); }),
            "Prefix prefill requires idle model");
  model->reset();
}

// The base of 601 digits holds 600 fed tokens and the longer text needs 699, which leaves 99 to
// feed. Those 99 begin with the base's own pending token.
TEST(GemmaPrefixCache, APrefixOnABaseFeedsOnlyItsNewTokens) {
  auto model = tiny_model();
  GemmaPrefixCache cache(*model, tokenizer(), 8);
  cache.prefill("base", digits(601), std::nullopt, false, nullptr, {}, 0);
  // The true argument drops the base once it has been used, so "next" has to carry the base's
  // segments in its own recipe: 512 + 88 + 99 = 699.
  const GemmaPrefixCache::Filled f = cache.prefill("next", digits(700), "base", true, nullptr, {}, 0);
  EXPECT_EQ(f.total, 699u);
  EXPECT_EQ(f.reused, 600u);
  EXPECT_EQ(f.added, 99u);
  EXPECT_FALSE(cache.contains("base"));
  // Base segments first, then the new chunk: still a full replay recipe.
  EXPECT_EQ(cache.recipe("next").segments, (std::vector<std::uint64_t>{512, 88, 99}));

  // The same prefix fed whole ends in the same K/V as the base-and-extension path
  // replayed from that recipe.
  auto other = tiny_model();
  GemmaPrefixCache replayed(*other, tokenizer(), 8);
  const GemmaPrefixCache::Recipe r = cache.recipe("next");
  // No base is given here: the recipe alone rebuilds the extended prefix, although its base entry
  // is gone from the first cache.
  replayed.prefill("next", r.text, std::nullopt, false, &r.segments, {}, 0);
  EXPECT_TRUE(same_caches(cache.entry("next").snapshot.caches, replayed.entry("next").snapshot.caches));

  // "sys" with the same text feeds nothing.
  cache.prefill("sys", "<bos>12345", std::nullopt, false, nullptr, {}, 0);
  const GemmaPrefixCache::Filled again = cache.prefill("sys", "<bos>12345", std::nullopt, false, nullptr, {}, 0);
  EXPECT_EQ(again.added, 0u);
  EXPECT_EQ(again.total, again.reused);
}

// The lambdas in the table run only in the loop further down, so entries may refer to "imported",
// which is stored after the table is written.
TEST(GemmaPrefixCache, RefusalsComeBeforeTheModelIsTouched) {
  auto model = tiny_model(2048);
  GemmaPrefixCache cache(*model, tokenizer(), 8);
  cache.prefill("base", "12345", std::nullopt, false, nullptr, {}, 0);
  // 600 digits leave 599 tokens to feed, and 513 + 86 = 599. The total is right, so the refusal
  // must come from the first segment exceeding 512.
  const std::vector<std::uint64_t> big = {513, 86};
  const std::vector<std::uint64_t> short_sum = {598};
  const std::vector<std::uint64_t> exact = {599};
  // 256 bytes is the longest key accepted, and the same limit is tested for prefill, store and
  // pins.
  const std::string k256(256, 'k');
  const std::string k257(257, 'k');
  struct Row {
    const char* name;
    std::function<void()> run;
    const char* error;
  };
  // The budget check counts the whole prefix, pending token included: 100 + 1949 = 2049, one over
  // the context of 2048, while the 99 fed tokens alone would have fitted. The lookup messages are
  // the standard library's own wording for a failed `unordered_map::at`.
  const Row table[] = {
      {"capacity 0", [&] { GemmaPrefixCache c(*model, tokenizer(), 0); }, "Gemma snapshot count must be 1..64"},
      {"capacity 65", [&] { GemmaPrefixCache c(*model, tokenizer(), 65); }, "Gemma snapshot count must be 1..64"},
      {"empty key", [&] { cache.prefill("", "1", std::nullopt, false, nullptr, {}, 0); }, "Invalid Gemma prefix input"},
      {"key of 257 bytes", [&] { cache.prefill(k257, "1", std::nullopt, false, nullptr, {}, 0); },
       "Invalid Gemma prefix input"},
      {"empty text", [&] { cache.prefill("e", "", std::nullopt, false, nullptr, {}, 0); },
       "Gemma prefix plus reply budget exceeds context capacity"},
      {"reply budget beyond the capacity", [&] { cache.prefill("e", "1", std::nullopt, false, nullptr, {}, 2049); },
       "Gemma prefix plus reply budget exceeds context capacity"},
      {"prefix plus budget one over", [&] { cache.prefill("e", digits(100), std::nullopt, false, nullptr, {}, 1949); },
       "Gemma prefix plus reply budget exceeds context capacity"},
      {"segment of 513", [&] { cache.prefill("r", digits(600), std::nullopt, false, &big, {}, 0); },
       "Invalid prefill recipe"},
      {"segments one short", [&] { cache.prefill("r", digits(600), std::nullopt, false, &short_sum, {}, 0); },
       "Invalid prefill recipe"},
      {"recipe with a base", [&] { cache.prefill("r", "123456", "base", false, &exact, {}, 0); },
       "Invalid prefill recipe"},
      {"missing base", [&] { cache.prefill("r", "123", "none", false, nullptr, {}, 0); },
       "unordered_map::at: key not found"},
      {"text not extending the base", [&] { cache.prefill("r", "12945", "base", false, nullptr, {}, 0); },
       "bad boundary"},
      {"text shorter than the base", [&] { cache.prefill("r", "123", "base", false, nullptr, {}, 0); }, "bad boundary"},
      {"store with an empty key", [&] { cache.store("", "1", {5}, model->snapshot()); }, "Invalid partial prefix"},
      {"store with 257 bytes", [&] { cache.store(k257, "1", {5}, model->snapshot()); }, "Invalid partial prefix"},
      {"store with ids not matching the snapshot", [&] { cache.store("s", "12", {5, 6}, model->snapshot()); },
       "Invalid partial prefix"},
      {"pinned key of 257 bytes", [&] { cache.set_pinned({k257}); }, "Invalid pinned prefix key"},
      {"pinned empty key", [&] { cache.set_pinned({""}); }, "Invalid pinned prefix key"},
      {"recipe of a stored prefix", [&] { cache.recipe("imported"); }, "Imported prefix has no replay recipe"},
      {"length of a missing key", [&] { cache.length("none"); }, "unordered_map::at: key not found"},
      {"prepare of a missing key", [&] { cache.prepare("none", false); }, "unordered_map::at: key not found"},
  };
  const std::int32_t one = 5;
  // One step puts one position in the snapshot, which fits the two ids stored next: the first is
  // fed and the second is pending. The same two ids with an empty snapshot are refused in the
  // table.
  model->step(&one, 1, true);
  cache.store("imported", "12", {5, 6}, model->snapshot());
  // Without this reset the prefill rows would fail on the idle check and the emptiness checks in
  // the loop would not hold.
  model->reset();
  for (const Row& row : table) {
    EXPECT_EQ(error_of(row.run), row.error) << row.name;
    // Checked after every row, so a refusal that had already fed something is reported under that
    // row's name.
    EXPECT_TRUE(caches_empty(*model)) << row.name;
  }
  EXPECT_TRUE(cache.contains("base"));
  // 256 bytes are accepted everywhere.
  cache.prefill(k256, "1", std::nullopt, false, nullptr, {}, 0);
  // One id with an empty snapshot is consistent, since a single id is pending and nothing has been
  // fed. The key already exists from the prefill, and storing under it again is accepted.
  cache.store(k256, "1", {5}, model->snapshot());
  // Pinning takes names, not entries: "sys" is accepted although nothing is stored under it.
  cache.set_pinned({k256, "sys"});
  GemmaPrefixCache::Keys too_many;
  for (int i = 0; i < 65; ++i) too_many.insert("p" + std::to_string(i));
  EXPECT_EQ(error_of([&] { cache.set_pinned(too_many); }), "Too many pinned Gemma prefixes");

  auto other = tiny_model(2048);
  GemmaPrefixCache foreign(*other, tokenizer(), 8);
  GemmaPrefixCache smaller(*model, tokenizer(), 4);
  // Each refused partner differs in one respect. `foreign` has the same capacity but another
  // model, and `smaller` shares the model but holds 4 entries, so a swap needs both to match.
  EXPECT_EQ(error_of([&] { cache.swap(foreign); }), "Mismatched prefix owners");
  EXPECT_EQ(error_of([&] { cache.swap(smaller); }), "Mismatched prefix owners");
}

// Age counts from the last use and not from insertion. After e0 is touched and e1 prepared, e2 is
// the oldest of the eight and has to make room for e8.
TEST(GemmaPrefixCache, TheNinthEntryEvictsTheOldestUnpinnedOne) {
  auto model = tiny_model(1024);
  GemmaPrefixCache cache(*model, tokenizer(), 8);
  for (int i = 0; i < 8; ++i) cache.store("e" + std::to_string(i), "1", {5}, model->snapshot());
  cache.touch("e0");
  // False keeps the entry in the cache, and the model itself stays empty, so the prefill that
  // follows still finds it idle.
  cache.prepare("e1", false);  // a use renews the stamp as well
  cache.prefill("e8", "12", std::nullopt, false, nullptr, {}, 0);
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_FALSE(cache.contains("e2"));
  EXPECT_TRUE(cache.contains("e0"));
  EXPECT_TRUE(cache.contains("e1"));

  // Pinned entries are never evicted, even past the capacity.
  GemmaPrefixCache::Keys all;
  // All eight present keys are pinned, and "e9" is pinned before it exists, so storing it finds
  // nothing to evict and the size grows to 9.
  for (const std::string& k : cache.keys()) all.insert(k);
  all.insert("e9");
  cache.set_pinned(all);
  cache.store("e9", "1", {5}, model->snapshot());
  EXPECT_EQ(cache.size(), 9u);

  // retain keeps the pinned set and what it is given.
  cache.set_pinned({"sys", "e0"});
  // Nine entries are present; e0 stays because it is pinned and e9 because it is named, so the
  // returned count of removed entries is 7. The pin on "sys" matches no entry and creates none.
  EXPECT_EQ(cache.retain({"e9"}), 7u);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"e0", "e9"}));
}

// 1100 digits mean 1099 tokens to feed, which takes three chunks, so the callback can be asked a
// second time before the prefill is complete.
TEST(GemmaPrefixCache, ACancelledPrefillStoresNothingAndLeavesTheModelEmpty) {
  auto model = tiny_model();
  GemmaPrefixCache cache(*model, tokenizer(), 8);
  int asked = 0;
  // Answers yes on the second call only. The count of exactly 2 checked below shows that the
  // prefill stops asking once it has been told to cancel.
  const GemmaPrefixCache::Cancel cancel = [&] { return ++asked == 2; };
  EXPECT_EQ(error_of([&] { cache.prefill("c", digits(1100), std::nullopt, false, nullptr, cancel, 0); }),
            "prefill cancelled");
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(cache.contains("c"));
  EXPECT_TRUE(caches_empty(*model));

  // A base dropped before the failed feed stays dropped.
  cache.prefill("b", digits(10), std::nullopt, false, nullptr, {}, 0);
  // This callback says yes at the first question. The base is removed before feeding begins and is
  // not put back, so a caller that passes true loses it even when the new prefix is not stored.
  EXPECT_THROW(cache.prefill("c", digits(20), "b", true, nullptr, [] { return true; }, 0),
               GemmaPrefixCache::Cancelled);
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(caches_empty(*model));
}

}  // namespace
}  // namespace quorin
