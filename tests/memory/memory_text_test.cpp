/*
 * Pins down the text steps that turn a remembered sentence into comparable words. Spaces are
 * collapsed and the text is cut, then sentences, lead-in phrases, folding and word lists are
 * checked one step at a time on literal input. The later cases count words shared by two lists and
 * the bytes a text takes once written as UTF-8. The tests share no state and can run in any order.
 */
#include "memory/memory_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin {
namespace {

using Words = std::vector<std::u16string>;

TEST(MemoryText, NormalizeSpacesCollapsesTrimsAndCuts) {
  EXPECT_EQ(normalize_spaces(u"  a \t b  "), u"a b");
  EXPECT_EQ(normalize_spaces(u"\u3000\u00a0\n"), u"");
  EXPECT_EQ(normalize_spaces(std::u16string(300, u'x')), std::u16string(280, u'x'));
  // The cut counts the collapsed text, not the input.
  std::u16string spaced;
  for (int i = 0; i < 200; ++i) spaced += u"ab    ";
  const std::u16string cut = normalize_spaces(spaced);
  // The input collapses to 599 units and is then cut to 280. Cutting the raw input at 280 first
  // would leave 47 words, just 140 units once collapsed.
  EXPECT_EQ(cut.size(), 280u);
  EXPECT_EQ(cut.substr(0, 6), u"ab ab ");
}

TEST(MemoryText, SentencesKeepTheirPunctuation) {
  struct Row {
    const char* name;
    std::u16string text;
    Words pieces;
  };
  const Row rows[] = {
      {"two", u"Hi. Bye!", {u"Hi.", u"Bye!"}},
      {"no_space_after_stop", u"Hi.Bye", {u"Hi.Bye"}},
      {"abbreviation", u"e.g. this", {u"e.g.", u"this"}},
      {"single_unit", u"x", {u"x"}},
      {"empty", u"", {u""}},
      {"question_then_more", u"Why? Because.  Yes", {u"Why?", u"Because.", u"Yes"}},
  };
  // A piece ends where white space follows the stop, so "Hi.Bye" stays whole while "e.g. this"
  // splits. Empty text gives one empty piece, not an empty list.
  for (const Row& row : rows) EXPECT_EQ(memory_sentences(row.text), row.pieces) << row.name;
}

TEST(MemoryText, RemoveMatchesDeletesEveryMatch) {
  const TextRule lead(u"^(?:please )?remember (?:that )?", true, false);
  EXPECT_EQ(remove_matches(lead, u"Please remember that it rains"), u"it rains");
  const TextRule vowel(u"[aeiou]", false, false);
  EXPECT_EQ(remove_matches(vowel, u"banana split"), u"bnn splt");
  // An empty match keeps the unit it stands on and moves on.
  const TextRule empty(u"x*", false, false);
  // On "axxbx" the rule matches nothing at a, then xx, then nothing at b, then x. Without the step
  // forward after an empty match the loop would never get past a.
  EXPECT_EQ(remove_matches(empty, u"axxbx"), u"ab");
}

TEST(MemoryText, FoldTextKeepsLettersDigitsAndSpaces) {
  EXPECT_EQ(fold_text(u"Hello, World!"), u"hello world");
  EXPECT_EQ(fold_text(u"Caf\u00e9 au lait"), u"caf\u00e9 au lait");
  EXPECT_EQ(fold_text(u"human:name"), u"humanname");
  // Dropping the dash leaves the spaces on both sides of it, so folded text can hold double
  // spaces.
  EXPECT_EQ(fold_text(u"a - b"), u"a  b");
  EXPECT_EQ(fold_text(u"\u00c9COLE \u2014 \u0416\u0438\u0437\u043d\u044c 42"), u"\u00e9cole  \u0436\u0438\u0437\u043d\u044c 42");
  // A pair cut in half by the 280-unit limit must not stop folding.
  std::u16string cut(279, u'a');
  cut += u"\U0001F600";
  // The emoji takes units 280 and 281, so the limit falls between its halves. The check stops at
  // 279 and leaves open what becomes of the half.
  EXPECT_EQ(fold_text(cut).substr(0, 279), std::u16string(279, u'a'));
}

TEST(MemoryText, MemoryWordsDropShortAndStopWords) {
  EXPECT_EQ(memory_words(u"I have an i7 and the i9, ok?"), (Words{u"i7", u"i9"}));
  EXPECT_TRUE(memory_words(u"Remember the human said that about you").empty());
  // The result is sorted and free of duplicates: cakes comes before tea although tea is said
  // first.
  EXPECT_EQ(memory_words(u"Tea, tea and TEA cakes"), (Words{u"cakes", u"tea"}));
  // Each single space splits, so a leading or doubled space yields an empty word.
  EXPECT_EQ(split_words(u" a  b"), (Words{u"", u"a", u"", u"b"}));
}

TEST(MemoryText, CountSharedWords) {
  const Words set = {u"apple", u"pear", u"plum"};
  EXPECT_EQ(count_shared_words({}, set), 0u);
  EXPECT_EQ(count_shared_words({u"pear"}, {}), 0u);
  EXPECT_EQ(count_shared_words({u"apple", u"fig", u"plum"}, set), 2u);
}

TEST(MemoryText, Utf8LengthCountsAsTheWriterWrites) {
  EXPECT_EQ(utf8_length(u"abc"), 3u);
  EXPECT_EQ(utf8_length(u"\u00e9\u20ac"), 5u);
  EXPECT_EQ(utf8_length(u"\U0001F600"), 4u);
  EXPECT_EQ(utf8_length(std::u16string(1, u'\xd83d')), 3u);  // written as U+FFFD
}

}  // namespace
}  // namespace quorin
