/*
 * Checks the arithmetic on feelings and the phrase made from them. Lists of name and value are
 * first brought to nine canonical entries, then moved by capped deltas, and last put into words by
 * strength. The helpers build full lists from a few changed values, so each case names just what
 * matters to it. The values used as defaults here, such as fear 0.28 and pride 0.75, recur through
 * the expected results, so changing a default means reworking several tables.
 */
#include "personality/emotion_list.h"

#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorin {
namespace {

// Used in inputs and never in expected values, since NaN does not equal itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string utf8(std::u16string_view text) { return utf16_to_utf8(text); }

// Normalizing an empty list fills in each default, which makes it the starting point for the other
// helpers.
EmotionList defaults_list() { return normalize_emotions({}); }

// The canonical list with some values replaced.
EmotionList levels_with(std::initializer_list<EmotionEntry> changes) {
  EmotionList list = defaults_list();
  for (const EmotionEntry& change : changes) {
    for (EmotionEntry& entry : list) {
      // Values go in as given, without clamping, so a case can plant NaN. A name the list lacks is
      // silently skipped.
      if (entry.name == change.name) entry.value = change.value;
    }
  }
  return list;
}

// Appends without looking for the name, which lets a case hold trust twice.
EmotionList with_tail(EmotionList list, EmotionEntry tail) {
  list.push_back(std::move(tail));
  return list;
}

// Every feeling at `value`, then the given changes, trust at 0.
EmotionList all_at(double value, std::initializer_list<EmotionEntry> changes) {
  EmotionList list;
  for (const EmotionDefault& row : emotion_defaults()) list.push_back({std::u16string(row.name), value});
  // Trust is added last by hand, matching its place at the end of the canonical list.
  list.push_back({u"trust", 0});
  for (const EmotionEntry& change : changes) {
    for (EmotionEntry& entry : list) {
      if (entry.name == change.name) entry.value = change.value;
    }
  }
  return list;
}

TEST(EmotionValues, NormalizeGivesTheNineNamesInCanonicalOrder) {
  // The first entry of a name decides even when it is unusable: fear is NaN first, so it falls
  // back to 0.28 and the later 0.9 is not consulted. Finite values are clamped, so pride 1.7
  // becomes 1 and awe -3 becomes 0. Infinity counts as unusable, not as large, so sadness gets its
  // default 0 rather than 1. The names joy and Curiosity match nothing, as synonyms and case are
  // not resolved here.
  const EmotionList normalized = normalize_emotions(
      {{u"trust", 0.6}, {u"joy", 0.9}, {u"fear", kNaN}, {u"fear", 0.9}, {u"pride", 1.7}, {u"awe", -3},
       {u"sadness", kInf}, {u"Curiosity", 0.5}});
  const EmotionList expected{{u"fear", 0.28},      {u"irritation", 0.34}, {u"pride", 1},
                             {u"curiosity", 0.72}, {u"playfulness", 0.12}, {u"sadness", 0},
                             {u"affection", 0.04}, {u"awe", 0},           {u"trust", 0.6}};
  EXPECT_EQ(normalized, expected);
  EXPECT_EQ(normalize_emotions({}).back(), (EmotionEntry{u"trust", 0.08}));
  EXPECT_EQ(normalize_emotions({}).size(), 9u);
}

TEST(EmotionValues, LevelsFromListTakeTheFirstEntryOfEachName) {
  EXPECT_EQ(emotion_levels_from_list({}), EmotionLevels{});
  // The same rules hold on the way to levels: negative infinity for awe gives the default 0.12,
  // where clamping would give 0.
  const EmotionLevels levels = emotion_levels_from_list(
      {{u"fear", kNaN}, {u"fear", 0.9}, {u"trust", 2}, {u"awe", -kInf}, {u"sadness", 0.5}, {u"sadness", 0.1}});
  EXPECT_DOUBLE_EQ(levels.fear, 0.28);
  EXPECT_DOUBLE_EQ(levels.trust, 1);
  EXPECT_DOUBLE_EQ(levels.awe, 0.12);
  EXPECT_DOUBLE_EQ(levels.sadness, 0.5);
  EXPECT_DOUBLE_EQ(levels.pride, 0.75);
}

// A feeling moves by at most 0.25 per step and trust by at most 0.025, and the sum is then clamped
// to 0 to 1. Fear 0.28 with a delta of 0.4 ends at 0.53, and trust 0.08 with -1 ends at 0.055.
TEST(EmotionValues, DeltasAreBoundedPerStepAndKeepValuesInRange) {
  struct Case {
    const char* name;
    EmotionList deltas;
    const char16_t* emotion;
    double before;
    double after;
  };
  const Case cases[] = {
      {"feeling step capped", {{u"fear", 0.4}}, u"fear", 0.28, 0.53},
      {"feeling step down capped", {{u"pride", -0.9}}, u"pride", 0.75, 0.5},
      {"trust step capped", {{u"trust", -1}}, u"trust", 0.08, 0.055},
      {"trust step up capped", {{u"trust", 0.3}}, u"trust", 0.08, 0.105},
      {"small step whole", {{u"awe", 0.1}}, u"awe", 0.12, 0.22},
      {"top stays at one", {{u"pride", 0.25}}, u"pride", 0.9, 1},
      {"bottom stays at zero", {{u"sadness", -0.25}}, u"sadness", 0.1, 0},
      {"first delta of a name decides", {{u"fear", 0.1}, {u"fear", -0.2}}, u"fear", 0.28, 0.38},
      {"name with capital ignored", {{u"Fear", 0.2}}, u"fear", 0.28, 0.28},
      {"other name ignored", {{u"joy", 0.2}}, u"playfulness", 0.12, 0.12},
      {"NaN delta ignored", {{u"fear", kNaN}}, u"fear", 0.28, 0.28},
      {"infinite delta ignored", {{u"fear", kInf}}, u"fear", 0.28, 0.28},
  };
  for (const Case& c : cases) {
    EmotionList target = levels_with({{c.emotion, c.before}});
    apply_emotion_deltas(target, c.deltas);
    // Also proves that an unknown name such as joy was not appended as a tenth entry.
    ASSERT_EQ(target.size(), 9u) << c.name;
    // The tolerance is needed because sums such as 0.28 + 0.1 are not exact in binary.
    EXPECT_NEAR(find_emotion(target, c.emotion)->value, c.after, 1e-12) << c.name;
    for (const EmotionEntry& entry : target) {
      EXPECT_TRUE(entry.value >= 0 && entry.value <= 1) << c.name << " " << utf8(entry.name);
    }
  }
}

TEST(EmotionValues, DeltaForANameTheListLacksIsAppendedFromZero) {
  // A game's list holds the eight feelings only.
  EmotionList eight = defaults_list();
  eight.pop_back();
  // The missing trust starts from 0, not from its default 0.08, so a delta of 0.02 gives 0.02 and
  // not 0.1.
  apply_emotion_deltas(eight, {{u"trust", 0.02}, {u"fear", 0.1}});
  ASSERT_EQ(eight.size(), 9u);
  EXPECT_EQ(eight.back().name, u"trust");
  EXPECT_DOUBLE_EQ(eight.back().value, 0.02);
  EXPECT_NEAR(eight.front().value, 0.38, 1e-12);
}

TEST(EmotionWords, JoinWithAnd) {
  EXPECT_EQ(join_with_and({}), u"");
  EXPECT_EQ(join_with_and({u"a"}), u"a");
  EXPECT_EQ(join_with_and({u"a", u"b"}), u"a and b");
  EXPECT_EQ(join_with_and({u"a", u"b", u"c"}), u"a, b, and c");
  EXPECT_EQ(join_with_and({u"a", u"b", u"c", u"d"}), u"a, b, c, and d");
}

TEST(EmotionWords, BandPicksWordsInCandidateOrder) {
  // Rows 2 (curiosity) and 0 (pride): candidate order, not table order.
  const std::vector<EmotionCandidate> candidates{{2, 0.95}, {0, 0.92}, {5, 0.5}};
  EXPECT_EQ(emotion_words_in_band(candidates, EmotionStrength::strong, 0.9, 0.97),
            (std::vector<std::u16string>{u"intensely curious", u"fiercely proud"}));
  // The band function returns the bare word. The "mildly" that describes a value such as 0.5 is
  // not part of its result.
  EXPECT_EQ(emotion_words_in_band(candidates, EmotionStrength::mild, 0.42, 0.6), std::vector<std::u16string>{u"wary"});
  EXPECT_TRUE(emotion_words_in_band(candidates, EmotionStrength::strongest, 0.97, 2).empty());
}

// Values below 0.2 are left out, the four strongest of the rest are kept and grouped into bands,
// and the bands are joined by commas. For the defaults, pride 0.75 and curiosity 0.72 share one
// band and give "proud and curious", while irritation 0.34 and fear 0.28 give "a little irritated
// and wary".
TEST(EmotionWords, DescribeTable) {
  struct Case {
    const char* name;
    EmotionList list;
    const char16_t* phrase;
  };
  // Trust is never named itself, but from 0.5 upwards it turns the words for pride into words for
  // confidence; 0.4999 does not. Equal values keep the order of the words table, which also
  // decides who is dropped when five tie. Values are not clamped here, so pride 1.4 still gets the
  // strongest word.
  const Case cases[] = {
      {"defaults", defaults_list(), u"proud and curious, a little irritated and wary"},
      {"defaults with trust at 0.5", levels_with({{u"trust", 0.5}}),
       u"confident and curious, a little irritated and wary"},
      {"trust just below 0.5", levels_with({{u"trust", 0.4999}}), u"proud and curious, a little irritated and wary"},
      {"NaN trust softens nothing", levels_with({{u"trust", kNaN}}), u"proud and curious, a little irritated and wary"},
      {"empty list", {}, u"level and calm"},
      {"all below 0.2 whatever trust", all_at(0.1999, {{u"trust", 0.9}}), u"level and calm"},
      {"edge 0.2 is a little", all_at(0, {{u"awe", 0.2}}), u"a little awed"},
      {"edge 0.42 is mildly", all_at(0, {{u"awe", 0.42}}), u"mildly awed"},
      {"edge 0.6 is the mild word", all_at(0, {{u"awe", 0.6}}), u"awed"},
      {"edge 0.9 is the strong word", all_at(0, {{u"awe", 0.9}}), u"deeply awed"},
      {"edge 0.97 is the strongest word", all_at(0, {{u"awe", 0.97}}), u"overwhelmed by awe"},
      {"unclamped pride above one", all_at(0, {{u"pride", 1.4}}), u"ablaze with pride"},
      {"negative never described", all_at(0, {{u"fear", -0.5}, {u"sadness", 0.3}}), u"a little downcast"},
      {"only four of five ties, table order keeps them",
       all_at(0.1, {{u"fear", 0.5}, {u"irritation", 0.5}, {u"pride", 0.5}, {u"curiosity", 0.5}, {u"playfulness", 0.5}}),
       u"mildly proud, curious, wary, and irritated"},
      {"strongest first inside a band", all_at(0, {{u"curiosity", 0.95}, {u"playfulness", 0.92}}),
       u"intensely curious and exuberantly playful"},
      {"equal values follow the words table", all_at(0, {{u"curiosity", 0.92}, {u"playfulness", 0.92}}),
       u"exuberantly playful and intensely curious"},
      {"four strongest over four bands, the fifth left out",
       all_at(0, {{u"sadness", 0.99}, {u"fear", 0.93}, {u"awe", 0.7}, {u"affection", 0.5}, {u"pride", 0.3}}),
       u"consumed by grief, frightened, awed, mildly affectionate"},
      {"trust turns ablaze into confidence", all_at(0, {{u"pride", 0.98}, {u"trust", 0.7}}),
       u"brimming with confidence"},
      {"trust turns fiercely proud into very confident", all_at(0, {{u"pride", 0.95}, {u"trust", 0.5}}),
       u"very confident"},
      {"trust softens a little proud", all_at(0, {{u"pride", 0.3}, {u"fear", 0.8}, {u"trust", 0.5}}),
       u"wary, a little confident"},
      {"first trust entry decides", with_tail(levels_with({{u"trust", 0.1}}), {u"trust", 0.9}),
       u"proud and curious, a little irritated and wary"},
      {"NaN feeling counts as zero", all_at(0, {{u"awe", kNaN}, {u"fear", 0.3}}), u"a little wary"},
  };
  for (const Case& c : cases) {
    // Both sides are compared as UTF-8 so that a failure prints readable text.
    EXPECT_EQ(utf8(describe_emotions(c.list)), utf8(c.phrase)) << c.name;
  }
}

}  // namespace
}  // namespace quorin
