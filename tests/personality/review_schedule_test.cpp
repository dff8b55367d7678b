/*
 * Tests when a review becomes due and which experiences it is given. review_due weighs the
 * collected records, the active time since the last review and the retry time, while
 * select_review_evidence picks from the records by kind, time and cursor. The current time is
 * passed in as a number, so no result depends on a clock.
 */
#include "personality/personality_review.h"

#include "personality_test_support.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace personality_test;

std::vector<ExperienceRecord> kinds(std::initializer_list<const char16_t*> list, double start = 1000) {
  std::vector<ExperienceRecord> records;
  int n = 0;
  for (const char16_t* kind : list) {
    records.push_back(record(u"i" + number_to_utf16(n), start + n, kind));
    ++n;
  }
  return records;
}

void set_active(PersonalityState& p, double active, double last_review) {
  p.state["activeMs"] = active;
  p.state["lastReviewActiveMs"] = last_review;
}

TEST(ReviewDue, Thresholds) {
  struct Row {
    const char* name;
    std::vector<ExperienceRecord> records;
    double active;
    bool forced;
    bool due;
  };
  // Five items are too few even when forced. Six must also hold a shared activity such as
  // conversation, or two kinds: six routines fail, five routines and a touch pass. Case counts in
  // a kind's name. Forcing skips the interval, which is met at exactly 1200000 and missed at
  // 1199999; the failing rows with 2e6 fail for their records alone.
  const std::vector<Row> rows = {
      {"five kinds, five items", kinds({u"meal", u"play", u"touch", u"music", u"art"}), 2e6, true, false},
      {"six conversations, interval passed", kinds({u"conversation", u"conversation", u"conversation", u"conversation",
                                                    u"conversation", u"conversation"}),
       1200000, false, true},
      {"six conversations, interval not passed", kinds({u"conversation", u"conversation", u"conversation", u"conversation",
                                                        u"conversation", u"conversation"}),
       1199999, false, false},
      {"six conversations, forced", kinds({u"conversation", u"conversation", u"conversation", u"conversation",
                                           u"conversation", u"conversation"}),
       0, true, true},
      {"six routines", kinds({u"routine", u"routine", u"routine", u"routine", u"routine", u"routine"}), 2e6, true, false},
      {"capitalised kind is no shared activity",
       kinds({u"Conversation", u"Conversation", u"Conversation", u"Conversation", u"Conversation", u"Conversation"}), 2e6, true,
       false},
      {"two kinds, six items", kinds({u"routine", u"routine", u"routine", u"routine", u"routine", u"touch"}), 2e6, false, true},
  };
  for (const Row& row : rows) {
    PersonalityState p = state_with(row.records);
    set_active(p, row.active, 0);
    EXPECT_EQ(p.review_due(row.forced, 5000), row.due) << row.name;
  }
}

TEST(ReviewDue, RetryTimeAndMissingActiveTime) {
  PersonalityState p = state_with(kinds({u"meal", u"play", u"meal", u"play", u"meal", u"play"}));
  p.state["retryAt"] = 5001;
  // Forcing does not override the retry time, which is reached once now equals it.
  EXPECT_FALSE(p.review_due(true, 5000));
  p.state["retryAt"] = 5000;
  EXPECT_TRUE(p.review_due(true, 5000));
  p.state["retryAt"] = "soon";  // not a number: counts as 0
  EXPECT_TRUE(p.review_due(true, 5000));

  p.state.erase("activeMs");
  // Without activeMs the interval is not met, but the state can still be reviewed: with an
  // interval of 0 it is due.
  EXPECT_FALSE(p.review_due(false, 5000));
  p.review_interval_ms = 0;
  EXPECT_TRUE(p.review_due(false, 5000));

  PersonalityState none;
  EXPECT_FALSE(none.review_due(true, 5000));
}

TEST(SelectReviewEvidence, NewestEligibleOldestFirst) {
  std::vector<ExperienceRecord> records;
  for (int i = 0; i < 20; ++i) records.push_back(record(u"g" + number_to_utf16(i), 1000 + i, u"game"));
  for (int i = 0; i < 4; ++i) records.push_back(record(u"m" + number_to_utf16(i), 500 + i, u"meal"));
  PersonalityState p = state_with(records);
  // Only the two newest of the twenty games are taken, and the four older meals still get in. The
  // result runs oldest first.
  EXPECT_EQ(ids_of(p.select_review_evidence()), "m0,m1,m2,m3,g18,g19");

  std::vector<ExperienceRecord> mixed;
  for (int i = 0; i < 30; ++i) mixed.push_back(record(u"x" + number_to_utf16(i), 3000 - i * 10, i % 2 ? u"meal" : u"play"));
  // Here i = 0 is the newest. The twelve newest are taken, x0 to x11, and six of them are meals,
  // so the limit of two seen for games does not hold for meals.
  EXPECT_EQ(ids_of(state_with(mixed).select_review_evidence()), "x11,x10,x9,x8,x7,x6,x5,x4,x3,x2,x1,x0");

  // Equal times by seq; the cursor hides what earlier reviews saw.
  PersonalityState tied = state_with({record(u"b", 100, u"meal"), record(u"a", 100, u"meal"), record(u"c", 50, u"meal")});
  EXPECT_EQ(ids_of(tied.select_review_evidence()), "c,b,a");
  tied.state["evidenceCursor"] = OrderedJson::parse(R"({"throughAt":100,"idsAtThroughAt":["b"]})");
  // At exactly throughAt only the listed ids count as seen: c at 50 and b are hidden, a is still
  // new.
  EXPECT_EQ(ids_of(tied.select_review_evidence()), "a");
}

TEST(SelectReviewEvidence, NaNTimesStayDeterministic) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ExperienceRecord> records;
  // Comparisons with NaN are false both ways, which breaks the ordering a plain sort by time
  // relies on. The test asks for twelve records and the same answer twice, not for a certain
  // order.
  for (int i = 0; i < 40; ++i) records.push_back(record(u"n" + number_to_utf16(i), i % 3 == 0 ? nan : 1000 - i, u"meal"));
  PersonalityState p = state_with(records);
  const std::string first = ids_of(p.select_review_evidence());
  EXPECT_EQ(ids_of(p.select_review_evidence()), first);
  EXPECT_EQ(p.select_review_evidence().size(), 12u);
}

}  // namespace
}  // namespace quorin
