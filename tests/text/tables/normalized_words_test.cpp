/*
 * Checks how text becomes a record of normalized text plus word views, and how phrase lists become
 * patterns and sets. The views point into the record's own string, so a copied or moved record has
 * to point its views at its new string. Comparing contents alone could miss a view into another
 * record's buffer, so the record tests also check addresses.
 */
#include "text/normalized_words.h"
#include "text/table_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorin {
namespace {

// Copies the characters out, so the result can be compared by content and stays valid whatever
// happens to the record.
std::vector<std::u16string> owned(const std::vector<std::u16string_view>& views) {
  return std::vector<std::u16string>(views.begin(), views.end());
}

// Every view lies inside the record's own text.
void expect_views_inside(const NormalizedWords& record) {
  const char16_t* begin = record.text.data();
  const char16_t* end = begin + record.text.size();
  for (std::u16string_view word : record.words) {
    EXPECT_GE(word.data(), begin);
    // A word may finish exactly at the end of the text, hence less-or-equal against the
    // one-past-the-end pointer.
    EXPECT_LE(word.data() + word.size(), end);
  }
}

TEST(NormalizeWords, Cases) {
  struct Case {
    const char* name;
    std::u16string_view input;
    std::u16string_view text;
    std::vector<std::u16string> words;
  };
  const Case cases[] = {
      {"spaces, case and a dash", u"I'm  NOT sure \u2014 really?", u"i m not sure really",
       {u"i", u"m", u"not", u"sure", u"really"}},
      {"apostrophe splits", u"Don't!", u"don t", {u"don", u"t"}},
      {"ellipsis and comma", u"OK, Quorin\u2026 sit", u"ok quorin sit", {u"ok", u"quorin", u"sit"}},
      {"accent splits a word", u"caf\u00e9s", u"caf s", {u"caf", u"s"}},
      {"digits stay", u"room 101b", u"room 101b", {u"room", u"101b"}},
      {"empty", u"", u"", {}},
      {"marks only", u"?!", u"", {}},
      {"surrogate pair separates", u"a\U0001F600b", u"a b", {u"a", u"b"}},
      {"lone surrogate separates", std::u16string_view(u"x\xD800y", 3), u"x y", {u"x", u"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NormalizedWords got = normalize_words(c.input);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(owned(got.words), c.words);
    expect_views_inside(got);
  }
}

// A short text lives inside the record, a long one on the heap; both must
// survive copies and moves with views into the new record's text.
TEST(NormalizeWords, CopiesAndMovesReadTheirOwnText) {
  for (std::u16string_view input : {std::u16string_view(u"go"), std::u16string_view(u"good boy now fetch the ball")}) {
    SCOPED_TRACE(std::string(input.begin(), input.end()));
    const NormalizedWords original = normalize_words(input);
    const std::vector<std::u16string> want = owned(original.words);

    NormalizedWords copied(original);
    expect_views_inside(copied);
    EXPECT_EQ(owned(copied.words), want);

    // The target starts with other words, so the assignment must replace old views and not just
    // fill an empty list.
    NormalizedWords assigned = normalize_words(u"something else entirely here");
    assigned = original;
    expect_views_inside(assigned);
    EXPECT_EQ(owned(assigned.words), want);

    NormalizedWords source(original);
    NormalizedWords moved(std::move(source));
    expect_views_inside(moved);
    EXPECT_EQ(owned(moved.words), want);
    // The moved-from record must drop its words, since their characters may now belong to the new
    // record.
    EXPECT_TRUE(source.words.empty());  // NOLINT(bugprone-use-after-move)

    NormalizedWords move_assigned;
    move_assigned = std::move(moved);
    expect_views_inside(move_assigned);
    EXPECT_EQ(owned(move_assigned.words), want);

    // The copy does not depend on the original's storage.
    std::vector<NormalizedWords> many;
    // Growth of the vector relocates records already stored, so their views must survive that as
    // well.
    for (int i = 0; i < 40; ++i) many.push_back(copied);
    for (const auto& record : many) {
      expect_views_inside(record);
      EXPECT_EQ(owned(record.words), want);
    }
  }
}

TEST(SplitAndJoinWords, Cases) {
  const std::u16string text = u"  sit   down now ";
  const auto words = split_words(text);
  EXPECT_EQ(owned(words), (std::vector<std::u16string>{u"sit", u"down", u"now"}));
  EXPECT_EQ(words[0].data(), text.data() + 2);  // views into the caller's text
  EXPECT_TRUE(split_words(u"").empty());
  EXPECT_TRUE(split_words(u"   ").empty());
  // The range is half open: 0 to 3 joins words 0, 1 and 2. A start at or after the end, or beyond
  // the list, gives an empty string.
  EXPECT_EQ(join_words(words, 0, 3), u"sit down now");
  EXPECT_EQ(join_words(words, 1, 99), u"down now");  // end bounded by the list size
  EXPECT_EQ(join_words(words, 2, 1), u"");
  EXPECT_EQ(join_words(words, 5, 9), u"");
}

TEST(TableBuilders, Shapes) {
  const std::u16string_view parts[] = {u"a", u"b c"};
  EXPECT_EQ(join_alternation(std::span<const std::u16string_view>(parts)), u"a|b c");
  EXPECT_EQ(join_alternation(std::span<const std::u16string_view>()), u"");
  // Both parts are wrapped in groups so that an alternation like "a|b c" stays inside its place.
  // This form must cover the whole sentence, while the lead form below stops at a word boundary.
  EXPECT_EQ(sentence_pattern(u"C", u"F"), u"^(?:(?:F) )*(?:C)(?: (?:F))*$");
  EXPECT_EQ(lead_pattern(u"C", u"F"), u"^(?:(?:F) )*(?:C)\\b");
  // Between the lead and the command verb at most twelve word or space characters may stand.
  EXPECT_TRUE(lead_command_pattern(u"C", u"F").starts_with(u"^(?:(?:F) )*(?:C)\\b[\\s\\w]{0,12}?\\b(?:kill|"));
  EXPECT_TRUE(lead_command_pattern(u"C", u"F").ends_with(u"|carry|sniff|search)\\b"));

  const std::u16string_view phrases[] = {u"Don't speak", u"dont speak", u"DON T  SPEAK", u""};
  const PhraseSet set = build_word_set(phrases);
  EXPECT_EQ(set.size(), 3u);  // "don t speak" once, "dont speak", ""
  EXPECT_TRUE(set.contains(u"don t speak"));
  EXPECT_TRUE(set.contains(u""));
  EXPECT_LE(set.load_factor(), 1.0f);
  // Unlike the set, the padded list keeps order and duplicates: four phrases give four entries,
  // and the empty phrase becomes two spaces.
  EXPECT_EQ(pad_phrases(phrases), (std::vector<std::u16string>{u" don t speak ", u" dont speak ", u" don t speak ", u"  "}));
}

}  // namespace
}  // namespace quorin
