// classify_feedback on hostile input, same_feedback, and revise_feedback over
// a turn's life: first classification, revision, clearing, eviction, clamping.
#include "text/builtin_tables.h"
#include "text/feedback.h"
#include "text/feedback_form.h"
#include "text/normalized_words.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

Feedback praise() { return *classify_feedback(u"good boy"); }
Feedback scold() { return *classify_feedback(u"bad dog"); }

double level(const EmotionList& list, std::u16string_view name) {
  const EmotionEntry* entry = find_emotion(list, name);
  return entry ? entry->value : -1;
}

TEST(Feedback, SameFeedback) {
  const Feedback a{u"praise", {{u"pride", 0.04}, {u"trust", 0.008}}};
  const Feedback reordered{u"praise", {{u"trust", 0.008}, {u"pride", 0.04}}};
  const Feedback other_kind{u"scold", a.effects};
  const Feedback other_value{u"praise", {{u"pride", 0.04}, {u"trust", 0.0080000001}}};
  const Feedback shorter{u"praise", {{u"pride", 0.04}}};
  EXPECT_TRUE(same_feedback(std::nullopt, std::nullopt));
  EXPECT_TRUE(same_feedback(a, a));
  EXPECT_FALSE(same_feedback(a, std::nullopt));
  EXPECT_FALSE(same_feedback(std::nullopt, a));
  EXPECT_FALSE(same_feedback(a, reordered));
  EXPECT_FALSE(same_feedback(a, other_kind));
  EXPECT_FALSE(same_feedback(a, other_value));
  EXPECT_FALSE(same_feedback(a, shorter));
}

TEST(Feedback, AddEffects) {
  EmotionList target{{u"pride", 0.1}, {u"pride", 5}};
  add_effects(target, {{u"pride", 0.2}, {u"awe", 0.3}, {u"awe", 0.1}});
  EXPECT_EQ(target.size(), 3u);
  EXPECT_DOUBLE_EQ(target[0].value, 0.3);  // the first entry of a name takes the change
  EXPECT_EQ(target[1].value, 5);
  EXPECT_EQ(target[2].name, u"awe");
  EXPECT_DOUBLE_EQ(target[2].value, 0.4);
  add_effect_name(target, u"awe");
  add_effect_name(target, u"fear");
  EXPECT_EQ(target.size(), 4u);
  EXPECT_EQ(target[3], (EmotionEntry{u"fear", 0}));
}

TEST(ReviseFeedback, ApplyReviseAndClear) {
  std::vector<FeedbackHistoryEntry> history;
  EmotionList emotions;  // cleaned to the defaults on first use
  const EmotionList defaults = normalize_emotions({});

  // No feedback for an unknown turn changes nothing.
  EXPECT_FALSE(revise_feedback(history, u"t1", std::nullopt, emotions).has_value());
  EXPECT_TRUE(emotions.empty());
  EXPECT_TRUE(history.empty());

  const auto first = revise_feedback(history, u"t1", praise(), emotions);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, u"praise");
  EXPECT_EQ(first->effects, praise().effects);
  EXPECT_DOUBLE_EQ(level(emotions, u"pride"), level(defaults, u"pride") + 0.04);
  EXPECT_DOUBLE_EQ(level(emotions, u"trust"), level(defaults, u"trust") + 0.008);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(same_feedback(history[0].feedback, praise()));

  // The same feedback again: nothing happens.
  const EmotionList after_first = emotions;
  EXPECT_FALSE(revise_feedback(history, u"t1", praise(), emotions).has_value());
  EXPECT_EQ(emotions, after_first);

  // Revised to a scolding: the difference between the two is applied.
  const auto revised = revise_feedback(history, u"t1", scold(), emotions);
  ASSERT_TRUE(revised.has_value());
  EXPECT_EQ(revised->kind, u"scold");
  const EmotionList want_delta{{u"pride", -0.035 - 0.04},        {u"irritation", 0.13 + 0.035},
                               {u"playfulness", -0.035 - 0.06},  {u"affection", -0.014 - 0.012},
                               {u"trust", -0.008}};
  ASSERT_EQ(revised->effects.size(), want_delta.size());
  for (std::size_t i = 0; i < want_delta.size(); ++i) {
    EXPECT_EQ(revised->effects[i].name, want_delta[i].name);
    EXPECT_NEAR(revised->effects[i].value, want_delta[i].value, 1e-12);
  }
  EXPECT_NEAR(level(emotions, u"pride"), level(defaults, u"pride") - 0.035, 1e-12);
  EXPECT_NEAR(level(emotions, u"trust"), level(defaults, u"trust"), 1e-12);
  EXPECT_EQ(history.size(), 1u);

  // Revised to no feedback: everything applied is given back.
  const auto cleared = revise_feedback(history, u"t1", std::nullopt, emotions);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->kind, u"revised");
  for (const EmotionEntry& entry : defaults) EXPECT_NEAR(level(emotions, entry.name), entry.value, 1e-12);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_FALSE(history[0].feedback.has_value());
  for (const EmotionEntry& applied : history[0].applied) EXPECT_NEAR(applied.value, 0, 1e-12);
  // Clearing again changes nothing.
  EXPECT_FALSE(revise_feedback(history, u"t1", std::nullopt, emotions).has_value());
}

TEST(ReviseFeedback, ClampedAmountIsGivenBackExactly) {
  std::vector<FeedbackHistoryEntry> history;
  EmotionList emotions = normalize_emotions({{u"pride", 1.0}, {u"playfulness", 0.97}, {u"irritation", 0.01}});
  const auto first = revise_feedback(history, u"t", praise(), emotions);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(level(emotions, u"pride"), 1.0);
  EXPECT_EQ(level(emotions, u"irritation"), 0.0);
  ASSERT_EQ(history.size(), 1u);
  const EmotionList& applied = history[0].applied;
  EXPECT_EQ(level(applied, u"pride"), 0.0);                       // already at 1
  EXPECT_NEAR(level(applied, u"playfulness"), 0.03, 1e-12);        // cut at 1
  EXPECT_NEAR(level(applied, u"irritation"), -0.01, 1e-12);        // cut at 0

  const auto cleared = revise_feedback(history, u"t", std::nullopt, emotions);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(level(cleared->effects, u"pride"), 0.0);
  EXPECT_NEAR(level(cleared->effects, u"playfulness"), -0.03, 1e-12);
  EXPECT_NEAR(level(cleared->effects, u"irritation"), 0.01, 1e-12);
  EXPECT_EQ(level(emotions, u"pride"), 1.0);
  EXPECT_NEAR(level(emotions, u"playfulness"), 0.97, 1e-12);
  EXPECT_NEAR(level(emotions, u"irritation"), 0.01, 1e-12);
}

TEST(ReviseFeedback, OldestTurnIsEvictedAfter128) {
  std::vector<FeedbackHistoryEntry> history;
  EmotionList emotions{{u"pride", 0.2}};  // low enough that 129 turns never reach the clamp
  for (int i = 0; i < 129; ++i) {
    const std::u16string id = u"turn" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                              std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    // Alternate so that every turn moves the emotions away from the clamps.
    ASSERT_TRUE(revise_feedback(history, id, i % 2 ? scold() : praise(), emotions).has_value());
  }
  ASSERT_EQ(history.size(), kFeedbackHistoryLimit);
  EXPECT_EQ(history.front().id, u"turnAb");
  EXPECT_EQ(history.back().id, u"turnEy");

  // The evicted first turn is a first classification again: nothing to give back,
  // so the same praise is applied once more and the oldest kept turn is evicted.
  const EmotionList before = emotions;
  const auto again = revise_feedback(history, u"turnAa", praise(), emotions);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->effects, praise().effects);
  EXPECT_EQ(history.size(), kFeedbackHistoryLimit);
  EXPECT_EQ(history.back().id, u"turnAa");
  EXPECT_EQ(history.front().id, u"turnAc");
  EXPECT_NEAR(level(emotions, u"pride"), level(before, u"pride") + 0.04, 1e-12);
}

TEST(ReviseFeedback, MalformedEmotionsAreCleanedFirst) {
  std::vector<FeedbackHistoryEntry> history;
  EmotionList emotions{{u"pride", std::numeric_limits<double>::quiet_NaN()}, {u"unknown", 3}, {u"fear", 7}};
  ASSERT_TRUE(revise_feedback(history, u"x", scold(), emotions).has_value());
  ASSERT_EQ(emotions.size(), 9u);
  for (const EmotionEntry& entry : emotions) {
    EXPECT_GE(entry.value, 0);
    EXPECT_LE(entry.value, 1);
  }
}

// Long runs of the tables' own words make the whole-utterance rules backtrack
// over every split into fillers and a core; the classifier must still answer.
TEST(ClassifyFeedback, LongAdversarialUtterancesAreClassified) {
  const std::u16string_view pieces[] = {u"good boy ", u"bad dog ", u"you bad dog ", u"oh good ", u"aww ",
                                        u"hey quorin ", u"no quorin ", u"don t ", u"please ", u"you have ",
                                        u"i keep seeing ", u"when i say ", u"good boy", u"  ", u"go ahead ",
                                        // the costliest runs found: a short filler between core words
                                        u"aw good dog ", u"aw bad cur "};
  for (std::u16string_view piece : pieces) {
    std::u16string text;
    while (text.size() < 65536) text += piece;
    text.resize(65536);
    SCOPED_TRACE(std::string(piece.begin(), piece.end()));
    EXPECT_NO_THROW(classify_feedback(text));
    // Within the cap every table rule answers on the same kind of text.
    const std::u16string capped = text.substr(0, kFeedbackInputLimit);
    const NormalizedWords words = normalize_words(capped);
    EXPECT_NO_THROW(feedback_form(capped, words));
  }
  // A praise that fits the cap is still heard after white space of any length.
  const std::u16string padded = std::u16string(70000, u' ') + u"good boy";
  const auto got = classify_feedback(padded);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, u"praise");
  // The cut keeps a surrogate pair whole.
  std::u16string pairs(kFeedbackInputLimit - 1, u'a');
  for (int i = 0; i < 100; ++i) pairs += u"\U0001F600";
  EXPECT_NO_THROW(classify_feedback(pairs));
}

TEST(ClassifyFeedback, SameAnswersOnManyThreads) {
  const std::u16string_view texts[] = {u"good boy", u"bad dog", u"don't do that", u"good boy now fetch",
                                       u"Bad dog! I said sit", u"good boy i trust you"};
  std::vector<std::optional<Feedback>> want;
  for (auto text : texts) want.push_back(classify_feedback(text));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < std::size(texts); ++i)
          if (!same_feedback(classify_feedback(texts[i]), want[i])) ++mismatches[t];
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace quorin
