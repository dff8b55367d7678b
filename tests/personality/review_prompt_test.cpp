/*
 * Tests the prompt text and the data that review_prompt builds for one personality review. The
 * tests make a state, change single members of its JSON and check the returned PersonalityReview:
 * the prompt as exact text, the input JSON beside it and the limits drawn from the bond. The last
 * one starts without a personality and expects an error. A change of wording, spacing or number
 * format in the prompt has to be repeated here.
 */
#include "personality/personality_review.h"

#include "personality_test_support.h"

#include "text/builtin_texts.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace personality_test;

using MemoryPart = std::optional<std::pair<std::vector<std::u16string>, std::vector<std::u16string>>>;

PersonalityState with_attachment(double attachment) {
  PersonalityState p = state_with({});
  p.state["traits"]["playerAttachment"] = attachment;
  return p;
}

TEST(ReviewPrompt, StepLimitsFollowTheBond) {
  struct Row {
    OrderedJson attachment;
    double step;
    double gain;
  };
  // From a bond of 0.08 to one of 0.75 the step falls from 0.06 to 0.02, and the rows outside that
  // range stay at the nearer end. 0.415 is the midpoint and gives 0.04. The gain is twice the step
  // in every row. An unreadable bond gets the smallest step, not the largest.
  const Row rows[] = {{0.08, 0.06, 0.12}, {0.0, 0.06, 0.12}, {0.75, 0.02, 0.04},
                      {0.9, 0.02, 0.04},  {0.415, 0.04, 0.08}, {"not a number", 0.02, 0.04}};
  for (const Row& row : rows) {
    PersonalityState p = state_with({});
    p.state["traits"]["playerAttachment"] = row.attachment;
    const PersonalityReview review = p.review_prompt(std::nullopt, 0);
    EXPECT_EQ(review.max_trait_step, row.step) << row.attachment.dump();
    EXPECT_EQ(review.max_bond_gain, row.gain) << row.attachment.dump();
    EXPECT_EQ(review.input["maxStep"].get<double>(), row.step);
  }
}

TEST(ReviewPrompt, ExactTextWithMemory) {
  PersonalityState p = state_with({record(u"turn:1", 1000, u"conversation", u"Human: \"hi\"\nthere"),
                                   record(u"outcome:r1", 2000, u"meal", u"Completed eat with feeding vessel / kibble bowl on your own.")});
  p.state["traits"]["fireAversion"] = 0.123456;
  OrderedJson history = OrderedJson::array();
  for (int i = 1; i <= 5; ++i) {
    history.push_back(OrderedJson{{"reason", "r" + std::to_string(i)}, {"appliedDeltas", {{"playerAttachment", 0.01 * i}}}});
  }
  // Just the last two of the five entries reach the prompt. r4 now has no deltas member there,
  // while r5 shows 0.01 * 5 = 0.05.
  history[3].erase("appliedDeltas");
  p.state["history"] = history;
  const PersonalityReview review =
      p.review_prompt(MemoryPart{{{u"Their name is Ada."}, {u"I have a cat.", u"I like \"tea\"."}}}, 77);

  // Trait values show at most three decimals, so 0.123456 becomes 0.123. Quotes and line breaks
  // inside an observation are escaped, which keeps it on one line of the prompt.
  const std::u16string expected =
      u"CURRENT PERSONALITY\n" + std::u16string(catalog_text16(108)) + u" " + pride_sentence() +
      u"\nCURRENT TRAITS\n"
      u"dogInstinctShame: 0.728\n"
      u"privatePraiseComfort: 0.176\n"
      u"publicHumiliationSensitivity: 0.78\n"
      u"playerAttachment: 0.08\n"
      u"fireAversion: 0.123\n"
      u"commandResentment: 0.518"
      u"\nMAXIMUM TRAIT STEP THIS REVIEW: 0.06"
      u"\nNEW EXPERIENCES (quoted observations)\n"
      u"[e0] conversation: \"Human: \\\"hi\\\"\\nthere\"\n"
      u"[e1] meal: \"Completed eat with feeding vessel / kibble bowl on your own.\""
      u"\nRECENT VERIFIED CHANGES\n"
      u"[{\"reason\":\"r4\"},{\"reason\":\"r5\",\"deltas\":{\"playerAttachment\":0.05}}]"
      u"\nMEMORY SELECTION\nSaved memories:\n"
      u"[0] \"Their name is Ada.\""
      u"\nNew source sentences:\n"
      u"[0] \"I have a cat.\"\n"
      u"[1] \"I like \\\"tea\\\".\""
      u"\nInclude memory with integer indices only, for example \"memory\":{\"keep\":[0],\"facts\":[1]}. Never copy the "
      u"source text into the output.\n";
  EXPECT_EQ(utf8(review.prompt), utf8(expected));

  EXPECT_EQ(review.input["traits"]["fireAversion"].get<double>(), 0.123);
  EXPECT_EQ(review.input["evidence"].dump(),
            R"([{"id":"e0","kind":"conversation","text":"Human: \"hi\"\nthere"},{"id":"e1","kind":"meal","text":"Completed eat with feeding vessel / kibble bowl on your own."}])");
  ASSERT_EQ(review.evidence_ids.size(), 2u);
  // The prompt names a record by its short id; this pair leads from an answer's e1 back to
  // outcome:r1.
  EXPECT_EQ(review.evidence_ids[1], (std::pair<std::u16string, std::u16string>{u"e1", u"outcome:r1"}));
  EXPECT_EQ(review.memory_token, 77u);
  EXPECT_EQ(review.state_snapshot.dump(), p.state.dump());
  EXPECT_FALSE(review.finished);
  std::vector<std::string> keys;
  for (auto it = review.input.begin(); it != review.input.end(); ++it) keys.push_back(it.key());
  // The members come in this order, and memory is not among them although the prompt has a section
  // for it.
  EXPECT_EQ(keys, (std::vector<std::string>{"currentBlock", "traits", "evidence", "maxStep", "recentChanges"}));
}

TEST(ReviewPrompt, EmptyListsKeepTheirHeaders) {
  PersonalityState p = state_with({});
  // A string in place of the traits object leaves the list empty and the bond unreadable, hence
  // the step 0.02 below.
  p.state["traits"] = "broken";
  p.state.erase("history");
  const std::u16string without = p.review_prompt(std::nullopt, 0).prompt;
  EXPECT_EQ(utf8(without), utf8(u"CURRENT PERSONALITY\n" + p.block_text +
                                u"\nCURRENT TRAITS\n\nMAXIMUM TRAIT STEP THIS REVIEW: 0.02\nNEW EXPERIENCES (quoted "
                                u"observations)\n\nRECENT VERIFIED CHANGES\n[]"));
  // Two empty lists are not the same as nullopt: the memory section is still written, and the
  // prompt then ends with a line break.
  const std::u16string with = p.review_prompt(MemoryPart{{{}, {}}}, 0).prompt;
  EXPECT_TRUE(with.ends_with(
      u"[]\nMEMORY SELECTION\nSaved memories:\n\nNew source sentences:\n\nInclude memory with integer indices only, for example "
      u"\"memory\":{\"keep\":[0],\"facts\":[1]}. Never copy the source text into the output.\n"));
}

TEST(ReviewPrompt, NoPersonality) {
  PersonalityState p;
  try {
    (void)p.review_prompt(std::nullopt, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no personality");
  }
}

}  // namespace
}  // namespace quorin
