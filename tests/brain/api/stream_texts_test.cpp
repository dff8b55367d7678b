// Stream rule removal, marker words and the plan-error text of the brain library.
#include "brain/api/stream_texts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quorin {
namespace {

TEST(StreamTexts, StripStreamRule) {
  EXPECT_EQ(strip_stream_rule(7, u"**Good** dog"), u"Good dog");
  EXPECT_EQ(strip_stream_rule(5, u"Hi <b>there</b>\u2461"), u"Hi there");
  EXPECT_EQ(strip_stream_rule(5, u"Nothing to remove."), u"Nothing to remove.");
  EXPECT_EQ(strip_stream_rule(7, u""), u"");
}

TEST(StreamTexts, StripRefusesAnEmptyMatch) {
  // Rule 19 matches the empty text at the first position tried; rule 10
  // matches empty after a colon. Neither is ever stripped by the filter.
  for (const auto& [rule, text] : std::vector<std::pair<std::size_t, std::u16string>>{{19, u""}, {10, u"a:b"}}) {
    try {
      strip_stream_rule(rule, text);
      ADD_FAILURE() << rule;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Empty stream replacement");
    }
  }
}

// The rules the filter strips (5 and 7) never match empty, at any offset.
TEST(StreamTexts, StrippedRulesNeverMatchEmpty) {
  const std::vector<std::u16string> corpus = {u"",      u" ",        u"**a**", u"<b>x</b>", u"Hi \u2461 there",
                                              u"``x``", u"---\nx",   u"# Hi",  u"[[PAUSE]] ok",
                                              u"***",   u"a_b__c~~d"};
  for (std::size_t rule : {5u, 7u}) {
    for (const auto& text : corpus) {
      for (std::size_t at = 0; at <= text.size(); ++at) {
        const TextMatch m = stream_rules()[rule].match(text, at);
        if (m.matched) EXPECT_GT(m.end(), m.start()) << rule;
      }
    }
  }
}

TEST(StreamTexts, RemoveMarkerWord) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string expected;
  };
  const char* marker = "T_SUCCESS_D__Quorin_";
  const std::vector<Case> cases = {
      {"with_spaces_after", u"Done. T_SUCCESS_D__Quorin_  \tGood.", u"Done. Good."},
      {"letters_follow_directly", u"T_SUCCESS_D__Quorin_yes", u"yes"},
      {"other_case", u"ok t_success_d__quorin_ go", u"ok go"},
      {"after_a_letter", u"xT_SUCCESS_D__Quorin_", u"xT_SUCCESS_D__Quorin_"},
      {"after_a_digit", u"1T_SUCCESS_D__Quorin_", u"1T_SUCCESS_D__Quorin_"},
      {"after_underscore", u"_T_SUCCESS_D__Quorin_", u"_T_SUCCESS_D__Quorin_"},
      {"after_non_ascii", u"\u00e9T_SUCCESS_D__Quorin_!", u"\u00e9!"},
      {"twice", u"T_SUCCESS_D__Quorin_ a T_SUCCESS_D__Quorin_", u"a "},
      {"fragment_only", u"T_SUCCESS_D", u"T_SUCCESS_D"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_marker_word(c.text, marker), c.expected) << c.name;
  EXPECT_EQ(remove_marker_word(u"Almost sits_ugly_good. Sit.", "Almost sits_ugly_good."), u"Sit.");
}

TEST(StreamTexts, InterruptionSuffix) {
  EXPECT_TRUE(interruption_suffix(false).empty());
  // The text itself, not the stored entry it is restored from.
  EXPECT_EQ(interruption_suffix(true), u"The reply's action lines could not be read.");
  EXPECT_EQ(interruption_suffix(true).data(), interruption_suffix(true).data());
}

}  // namespace
}  // namespace quorin
