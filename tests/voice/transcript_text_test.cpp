/*
 * Checks the transcript text functions, largely by tables of inputs and expected outputs: white
 * space, canonical words, sentence endings, numbered rewrite rules, word comparison and edit
 * distance. Single rules are tested before clean_transcript and compact_transcript, whose results
 * combine several of them. The bounded edit distance is also run on random long words against
 * table_within, a plain row-by-row version kept here. The last test reads the stored word, filter
 * and phrase lists and probes their index limits.
 */
#include "voice/text/transcript_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "voice/text/voice_texts.h"

namespace quorin {
namespace {

TEST(TranscriptText, SpaceAtDecodesOneCodePoint) {
  const std::string t = "a\xC2\xA0\xE3\x80\x80z";
  // pos is both input and output: each call decodes at pos and leaves it behind that code point,
  // space or not. The code points take 1, 2 and 3 bytes, so pos runs 0, 1, 3, 6 and the calls
  // depend on their order.
  std::size_t pos = 0;
  EXPECT_FALSE(space_at(t, pos));
  EXPECT_EQ(pos, 1u);
  EXPECT_TRUE(space_at(t, pos));
  EXPECT_EQ(pos, 3u);
  EXPECT_TRUE(space_at(t, pos));  // ideographic space
  EXPECT_EQ(pos, 6u);
  const std::string cut = "\xE2\x80";  // a sequence cut by the end stops there
  pos = 0;
  EXPECT_FALSE(space_at(cut, pos));
  EXPECT_EQ(pos, 2u);
}

TEST(TranscriptText, CanonicalWords) {
  // Apostrophes vanish without splitting a word, while an underscore or an accented letter ends
  // it; the accent and the space after it still give one separator. The Kelvin literal is written
  // in two pieces because the hex escape would otherwise take the following e as another digit.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"apostrophes and case", "Don't STOP, it's 4 o'clock", "dont stop its 4 oclock"},
      {"right single quotation mark", "don\xE2\x80\x99t", "dont"},
      {"capital I with dot ends its word", "\xC4\xB0stanbul", "i stanbul"},
      {"Kelvin sign is k", "\xE2\x84\xAA" "elvin", "kelvin"},
      {"underscore splits", "a_b", "a b"},
      {"other letters split", "caf\xC3\xA9 au lait", "caf au lait"},
      {"only punctuation", "... !?", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_words(c.in), c.want) << c.name;
}

TEST(TranscriptText, AnalyzeEnding) {
  // In these rows open comes only with dangling and never with complete. Dangling alone is weaker:
  // "where to" is dangling but not open. A comma opens the ending just as an unfinished phrase
  // does, and a question mark completes it even after a dangling word, as in "Where to?".
  struct Case {
    const char* text;
    bool non_empty, dangling, open, complete;
  } cases[] = {
      {"", false, false, false, false},
      {" \t\xE2\x80\xA8 ", false, false, false, false},
      {"I want to", true, true, true, false},
      {"Where to?", true, true, false, true},
      {"where to", true, true, false, false},
      {"what it is", true, true, false, true},
      {"I don't know where", true, true, true, false},
      {"see you,", true, true, true, false},
      {"Yes.", true, false, false, true},
      {"Yes", true, false, false, false},
      {"I am here", true, false, false, true},
      {"Okay!!", true, false, false, true},
      {"He said \"stop.\"", true, false, false, true},
      {"so idont", true, true, true, false},
      {"I do not", true, true, true, false},
      {"you don t", true, true, true, false},
      {"is it there?\" ", true, false, false, true},
      {"shall we go to the", true, true, true, false},
  };
  for (const auto& c : cases) {
    const TextEnding e = analyze_ending(c.text);
    EXPECT_EQ(e.non_empty, c.non_empty) << c.text;
    EXPECT_EQ(e.dangling, c.dangling) << c.text;
    EXPECT_EQ(e.open, c.open) << c.text;
    EXPECT_EQ(e.complete, c.complete) << c.text;
  }
}

TEST(TranscriptText, EndsSentenceAndListedQuestion) {
  // A trailing space or closing bracket may follow the mark, but a right single quotation mark may
  // not: "wow!" followed by one does not end a sentence.
  struct Case {
    const char* text;
    bool want;
  } sentences[] = {{"Done. ", true}, {"done", false}, {"(ok.)", true},  {"\"yes\"", false},
                   {".", true},      {"", false},     {"'", false},     {"wow!\xE2\x80\x99", false}};
  for (const auto& c : sentences) EXPECT_EQ(ends_sentence(c.text), c.want) << c.text;
  // The listed word must start at the first byte and end as a whole word, so the leading space in
  // " what?" and the digit in "what2" both fail. The question mark is required too.
  Case questions[] = {{"What time is it?", true}, {"what time", false}, {"Pizza?", false},
                      {"what2 is?", false},       {" what?", false},    {"How?", true}};
  for (const auto& c : questions) EXPECT_EQ(is_listed_question(c.text), c.want) << c.text;
}

TEST(TranscriptText, MatchesSubjectForm) {
  // The form may stand alone or have a subject fused to its front; "i" and "you" count as
  // subjects, "x" does not.
  EXPECT_TRUE(matches_subject_form("dont", "dont"));
  EXPECT_TRUE(matches_subject_form("idont", "dont"));
  EXPECT_TRUE(matches_subject_form("youdont", "dont"));
  EXPECT_FALSE(matches_subject_form("xdont", "dont"));
  EXPECT_FALSE(matches_subject_form("ont", "dont"));
}

TEST(TranscriptText, RewriteRules) {
  // Inputs and expectations are built from the stored phrases, so the table holds no copy of their
  // text to keep in step.
  const std::string p0(rewrite_phrase(0));
  const std::string p1(rewrite_phrase(1));
  const std::string p2(rewrite_phrase(2));
  const std::string p3(rewrite_phrase(3));
  // Rules 1 to 3 can leave a space where the phrase stood, hence results such as " hello". Rule 4
  // shortens only a pair of full stops that follows other text. Rule 5 keeps the first of two
  // equal words and what follows the second: "No, no." gives "No.".
  struct Case {
    const char* name;
    int rule;
    std::string in, want;
  } cases[] = {
      {"0: P3 after i and P2 becomes back", 0, "i " + p2 + " " + p3, "i " + p2 + " back"},
      {"0: keeps spacing and case", 0, "I  " + p2 + "\t" + p3 + " now", "I  " + p2 + "\tback now"},
      {"0: needs a word start", 0, "hi " + p2 + " " + p3, "hi " + p2 + " " + p3},
      {"0: needs a word end", 0, "i " + p2 + " " + p3 + "r", "i " + p2 + " " + p3 + "r"},
      {"1: phrase with spaces and marks", 1, "hello " + p0 + "!! ok", "hello ok"},
      {"1: whole text", 1, p0 + ".", " "},
      {"1: not inside a word", 1, "x" + p0, "x" + p0},
      {"2: label and colon", 2, p1 + ": hello", " hello"},
      {"2: space before the colon", 2, "Hi " + p1 + " : there", "Hi there"},
      {"2: no colon, no change", 2, p1 + " hello", p1 + " hello"},
      {"3: label and full stop", 3, p1 + ". hello", " hello"},
      {"4: two full stops lose one", 4, "wait..", "wait."},
      {"4: an ellipsis stays", 4, "wait...", "wait..."},
      {"4: too short", 4, "..", ".."},
      {"5: stutter", 5, "No, no.", "No."},
      {"5: one stutter per pass", 5, "yes, yes, yes", "yes, yes"},
      {"5: a longer word is no stutter", 5, "no, not", "no, not"},
      {"5: apostrophe words", 5, "don't, Don't go", "don't go"},
      {"5: needs punctuation", 5, "ok ok", "ok ok"},
  };
  // Each call is one pass: in "yes, yes, yes" the first pair merges and the scan goes on behind
  // it, leaving "yes, yes". compact_transcript, tested below, gets down to one "yes".
  for (const auto& c : cases) EXPECT_EQ(rewrite_transcript(c.rule, c.in), c.want) << c.name;
}

TEST(TranscriptText, SpaceRules) {
  // Rule 6 touches only runs of two or more, so a lone tab stays a tab; rule 8 also turns a lone
  // tab into a space and keeps one space at each end.
  struct Case {
    const char* name;
    int rule;
    std::string in, want;
  } cases[] = {
      {"6: runs become one space", 6, "a  b\t\tc\xC2\xA0 d", "a b c d"},
      {"6: single space stays", 6, "a\tb", "a\tb"},
      {"7: trims both ends", 7, " \xC2\xA0" "a b\n", "a b"},
      {"8: every run, also at the ends", 8, " a\tb  ", " a b "},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_space(c.rule, c.in), c.want) << c.name;
}

TEST(TranscriptText, CleanCompactJoin) {
  const std::string p1(rewrite_phrase(1));
  const CleanText changed = clean_transcript(p1 + ": Hello  there..", false);
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.text, "Hello there.");
  // Without a label to remove, the double space and the two full stops stay as they are: the
  // tidying seen above happens only once something was taken out.
  const CleanText same = clean_transcript("Hello  there..", false);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.text, "Hello  there..");
  // The flag lets a label with a full stop be removed; with false the same text comes back
  // unchanged.
  EXPECT_EQ(clean_transcript(p1 + ". hi", true).text, "hi");
  EXPECT_FALSE(clean_transcript(p1 + ". hi", false).changed);
  EXPECT_EQ(compact_transcript("  yes,  yes, yes "), "yes");
  EXPECT_EQ(compact_transcript(""), "");
  EXPECT_EQ(join_transcripts("a  b ", "C"), "a b C");
}

TEST(TranscriptText, WordComparisons) {
  struct Case {
    // The second text must be a single word, and one edit is forgiven in "remote" against
    // "remove". Short words must be equal: "rem" and "ram" are also one edit apart but do not
    // match.
    const char* a;
    const char* b;
    bool want;
  } last[] = {
      {"I need the remote", "remote", true},  {"I need the remote", "remotes", true},
      {"I need the remote", "mote", false},   {"I need the remote", "remove", true},
      {"I need the remote", "the remote", false}, {"", "remote", false},
      {"need the rem", "ram", false},         {"I need the remote.", "Remote!", true},
  };
  for (const auto& c : last) EXPECT_EQ(last_word_matches(c.a, c.b), c.want) << c.a << " / " << c.b;
  EXPECT_FALSE(words_differ("Hello!", "hello"));
  EXPECT_FALSE(words_differ("a", "..."));
  EXPECT_TRUE(words_differ("a", "b"));
  EXPECT_TRUE(has_colloquial("I'm gonna go"));
  EXPECT_TRUE(has_colloquial("Gonna"));
  EXPECT_TRUE(has_colloquial("we wanna."));
  EXPECT_FALSE(has_colloquial("gonnas"));
  EXPECT_FALSE(has_colloquial("xgotta"));
  const auto expanded = expand_colloquial({"i", "wanna", "go"});
  // One word can become two, so source keeps the index of the input word: "to" still points at
  // "wanna" (1), and "go" moves to place 3 with source 2.
  ASSERT_EQ(expanded.size(), 4u);
  EXPECT_EQ(expanded[1].word, "want");
  EXPECT_EQ(expanded[2].word, "to");
  EXPECT_EQ(expanded[2].source, 1u);
  EXPECT_EQ(expanded[3].source, 2u);
}

TEST(TranscriptText, SplitWords) {
  using V = std::vector<std::string_view>;
  // Mode 1 cuts at every single space, so a double space yields an empty word. Mode 0 cuts at runs
  // of white space; a leading run still yields one empty word, a trailing run none.
  EXPECT_EQ(split_words("a  b", 1), (V{"a", "", "b"}));
  EXPECT_EQ(split_words("  a b  ", 0), (V{"", "a", "b"}));
  EXPECT_EQ(split_words("a\xE3\x80\x80" "b", 0), (V{"a", "b"}));
  EXPECT_TRUE(split_words("", 0).empty());
}

TEST(TranscriptText, BoundedEditDistance) {
  // A distance over the bound comes back as a value above it. "garden" and "pardon" are two edits
  // apart: with bound 3 the answer 2 is the distance, with bound 1 it only means "more than 1".
  struct Case {
    const char* a;
    const char* b;
    std::size_t bound, want;
  } cases[] = {
      {"garden", "pardon", 1, 2}, {"garden", "pardon", 3, 2}, {"garden", "gardening", 1, 2},
      {"", "abc", 5, 3},          {"abc", "abc", 0, 0},       {"kitten", "sitting", 3, 3},
  };
  DistanceRows rows;
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance_within(c.a, c.b, c.bound, rows), c.want) << c.a << " / " << c.b;
  }
  const std::string_view a[] = {"turn", "on", "the", "light"};
  const std::string_view b[] = {"turn", "the", "light", "on"};
  EXPECT_EQ(word_distance_within(a, 4, b, 4, 4, rows), 2u);
  // Going from four words to one takes three deletions, so bound 1 gives 1 + 1 = 2.
  EXPECT_EQ(word_distance_within(a, 4, b, 1, 1, rows), 2u);
}

// The table filled row by row with the early exit, for comparison.
std::size_t table_within(std::string_view a, std::string_view b, std::size_t bound) {
  // Each edit changes the length by at most one, so the length difference is a lower limit for the
  // distance.
  const std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (diff > bound) return bound + 1;
  if (a.empty()) return b.size();
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    std::size_t row_min = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      row_min = std::min(row_min, cur[j]);
    }
    // Row minima never fall from one row to the next, so the final entry must exceed the bound as
    // well.
    if (row_min > bound) return bound + 1;
    std::swap(prev, cur);
  }
  // This can exceed bound + 1: "abcd" against "cdab" with bound 2 keeps a row minimum of 2 to the
  // end and returns 4.
  return prev[b.size()];
}

TEST(TranscriptText, LongWordDistancesMatchTheTable) {
  std::mt19937 gen(20261215);
  DistanceRows rows;
  const std::string alphabets[] = {"ab", "abc", "abcdefgh"};
  for (int round = 0; round < 600; ++round) {
    const std::string& alphabet = alphabets[round % 3];
    std::string a(65 + gen() % 200, 'a');
    for (char& ch : a) ch = alphabet[gen() % alphabet.size()];
    std::string b = a;
    for (int edits = gen() % 40; edits > 0; --edits) {  // near copies, so bounds are met and missed
      // at may equal the length, which is valid for an insertion only; the other two cases then
      // make no edit.
      const std::size_t at = gen() % (b.size() + 1);
      switch (gen() % 3) {
        case 0:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), alphabet[gen() % alphabet.size()]);
          break;
        case 1:
          if (at < b.size()) b.erase(at, 1);
          break;
        default:
          if (at < b.size()) b[at] = alphabet[gen() % alphabet.size()];
      }
    }
    if (round % 5 == 0) std::swap(a, b);
    const std::size_t bound = gen() % 30;
    ASSERT_EQ(edit_distance_within(a, b, bound, rows), table_within(a, b, bound))
        << "round " << round << ": " << a << " / " << b << " bound " << bound;
  }
  // Long near-equal words stay cheap: 40,000 bytes each, one edit at each end.
  const std::string w(40000, 'a');
  // Two substitutions. table_within would have to fill about 1.6 billion entries for words of this
  // length.
  EXPECT_EQ(edit_distance_within("b" + w + "c", "d" + w + "e", 13600, rows), 2u);
  EXPECT_EQ(edit_distance_within(w + "xyz", w, 3, rows), 3u);
  EXPECT_EQ(edit_distance_within("xyz" + w, w + "xyz", 5, rows), 6u);  // over the bound: the final entry
}

TEST(TranscriptText, AlignedSimilarity) {
  DistanceRows rows;
  const std::vector<std::string_view> a = {"turn", "on", "the", "lights"};
  const std::vector<std::string_view> b = {"turn", "on", "the", "light"};
  const Alignment al = aligned_similarity(a, b, 0, 0, 4, rows);
  EXPECT_EQ(al.count, 4u);
  EXPECT_EQ(al.exact, 3u);
  // "lights" and "light" are one edit apart over the longer length 6, so that pair scores 5/6 and
  // the mean is 23/24.
  EXPECT_DOUBLE_EQ(al.similarity, (3.0 + (1.0 - 1.0 / 6.0)) / 4.0);
  const std::vector<std::string_view> c = {"cat", "dog"};
  const std::vector<std::string_view> d = {"cut", "dig"};
  EXPECT_EQ(aligned_similarity(c, d, 0, 0, 2, rows).similarity, 0.0);  // short words score only when equal
  EXPECT_EQ(aligned_similarity(c, d, 0, 0, 0, rows).count, 0u);
}

TEST(TranscriptText, RoundThousandthsIsExact) {
  // Scaling first would lose the answer: 0.1235 * 1000 rounds to exactly 123.5 in double, which
  // hides that 0.1235 lies below the midpoint. Negative input gives 0.
  struct Case {
    double x, want;
  } cases[] = {{0.1234, 0.123}, {0.1235, 0.123},  // 0.1235 is just below it in binary
               {0.0005, 0.001}, {0.9995, 1.0} /* just above in binary */, {1.0, 1.0},
               {std::ldexp(1.0, -12), 0.0}, {0.0, 0.0}, {-1.0, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(round_thousandths(c.x), c.want) << c.x;
}

TEST(VoiceTexts, ListsRebuildAndRefuseUnknownIndexes) {
  EXPECT_EQ(word_list(5).size(), 17u);
  EXPECT_EQ(filter_list(6).size(), 5u);
  EXPECT_NE(word_list(0).find('|'), std::string_view::npos);
  EXPECT_THROW(filter_list(8), std::out_of_range);
  EXPECT_THROW(word_list(10), std::out_of_range);
  EXPECT_THROW(rewrite_phrase(4), std::out_of_range);
  // The first 16 bytes are data and the next 16 the mask: 'a' ^ 7 at index 0 meets 7 at index 16
  // and gives 'a' again.
  const unsigned char chunk[32] = {'a' ^ 7, 'b' ^ 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 9};
  EXPECT_EQ(unscramble_text(chunk, 2), "ab");
}

}  // namespace
}  // namespace quorin
