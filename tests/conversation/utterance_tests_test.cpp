/*
 * Checks is_praise, which accepts a text only when praise fills all of it, and
 * replace_all_matches, which swaps each match of a TextRule for a fixed text. Cases are run from
 * tables or one by one, and none depends on an earlier one.
 */
#include "conversation/utterance_tests.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

TEST(IsPraise, Cases) {
  struct Case {
    const char* name;
    std::u16string_view text;
    bool praise;
  };
  // Words may be parted by any run of white space or marks, and the name may close the phrase, but
  // another word at either end rejects it. An accented letter is no substitute for the plain one.
  const Case cases[] = {
      {"plain", u"good boy", true},
      {"capitals, curly apostrophe, name and marks", u"YOU\u2019RE A REALLY GOOD BOY, QUORIN!", true},
      {"straight apostrophe", u"you're a very good dog", true},
      {"you have been", u"You have been a good pup.", true},
      {"youve been", u"you've been good company", false},
      {"companion", u"  good companion  ", true},
      {"white space runs", u"good\t\u3000 girl", true},
      {"marks between words", u"good...boy", true},
      {"not at the start", u"well, good boy", false},
      {"more words after", u"good boy now sit", false},
      {"other name after", u"good boy rex", false},
      {"really and very together", u"really very good boy", false},
      {"accent splits", u"good b\u00f6y", false},
      {"empty", u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_praise(c.text), c.praise) << c.name;
}

TEST(IsPraise, LongInputs) {
  std::u16string marks(65536, u'!');
  EXPECT_FALSE(is_praise(marks));
  // Marks are ignored at both ends however many there are, so the phrase is still found between
  // two runs of 65536.
  EXPECT_TRUE(is_praise(marks + u"good boy" + marks));
  std::u16string words;
  while (words.size() < 65536) words += u"good boy ";
  // Repeated praise is refused like any other text with more words after the phrase.
  EXPECT_FALSE(is_praise(words));
}

TEST(ReplaceAllMatches, Cases) {
  const TextRule digits(std::u16string_view(u"[0-9]+"), false, false);
  // The run 22 is one match and gives one replacement, not two.
  EXPECT_EQ(replace_all_matches(digits, u"a1b22c", u"#"), u"a#b#c");
  EXPECT_EQ(replace_all_matches(digits, u"none", u"#"), u"none");
  EXPECT_EQ(replace_all_matches(digits, u"", u"#"), u"");
  // An empty match keeps the unit it stands on; the one at the end ends the loop.
  const TextRule empty(std::u16string_view(u"x*"), false, false);
  EXPECT_EQ(replace_all_matches(empty, u"ab", u"-"), u"-a-b-");
  // At a the match is empty, so a hyphen goes in and a is kept. Then x is matched and replaced, an
  // empty match comes before b, and another at the end, which gives -a--b-.
  EXPECT_EQ(replace_all_matches(empty, u"axb", u"-"), u"-a--b-");
  EXPECT_EQ(replace_all_matches(empty, u"", u"-"), u"-");
}

}  // namespace
}  // namespace quorin
