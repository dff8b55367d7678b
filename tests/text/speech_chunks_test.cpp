/*
 * Checks how reply text is split into pieces for speech. A table of UTF-16 texts goes through
 * split_speech_chunks, which must give the expected chunks, remaining text and mid-sentence flag.
 * A long pseudo-random text then tests the size bound and surrogate pairs, and find_speech_chunk
 * is tested one cut at a time. Results are views, so the source text has to stay alive while they
 * are read.
 */
#include "text/speech_chunks.h"

#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorin {
namespace {

std::u16string wide(std::string_view text) { return utf8_to_utf16(text); }
std::string narrow(std::u16string_view text) { return utf16_to_utf8(text); }

// Numbers the words from 1, so an expected value shows where a cut fell: words(3) gives "word1
// word2 word3".
std::string words(int count, const char* word = "word") {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::string(word) + std::to_string(i + 1);
  return out;
}

// A long text of words and spaces with no punctuation, `units` long.
std::string run_of_words(std::size_t units) {
  std::string out;
  while (out.size() < units) out += "lorem ";
  out.resize(units);
  // Cutting to 12 units, for example, would leave a trailing space. Replacing it keeps the exact
  // length and ends the text in a word. The length must be above 0, since back() needs a
  // character.
  if (out.back() == ' ') out.back() = 'x';
  return out;
}

TEST(SplitSpeechChunks, Cases) {
  // Spaces sit at index 5, 11, 17 and so on, so the last one inside the 170-unit limit is at 167.
  // The table therefore expects 167 units in the chunk and a rest from 168.
  const std::string long_words = run_of_words(200);
  // The only space is at index 10, far from the limit. The table expects no tiny chunk there: all
  // 200 units stay in the rest.
  const std::string one_space = std::string(10, 'a') + " " + std::string(189, 'b');
  struct Case {
    const char* name;
    std::u16string text;
    // When set, leftover text becomes a chunk instead of waiting for more input, and leftovers of
    // only digits or punctuation are dropped.
    bool flush;
    // Lets the first chunk be cut by word count: eleven words give nine and leave two. A weak
    // ninth word such as "the" moves the cut on, to twelve words at most. Once a chunk is out this
    // no longer applies, so eleven words after "Hi there." stay uncut.
    bool first;
    std::vector<std::string> chunks;
    std::string rest;
    // True only where the word count made the cut and no punctuation closes the chunk; the row cut
    // after "a9)" expects false.
    bool mid_sentence;
  } cases[] = {
      {"two sentences, the last at the very end", u"Hello there. How are you?", false, false,
       {"Hello there.", "How are you?"}, "", false},
      {"closing quote then space", u"He said \"go.\" Then left", false, false, {"He said \"go.\""}, "Then left",
       false},
      {"closers and repeated marks", u"Really?!) Yes", false, false, {"Really?!)"}, "Yes", false},
      {"period before a digit is no sentence end", u"It costs 3.5 dollars", false, false, {}, "It costs 3.5 dollars",
       false},
      {"inner period of an abbreviation is no end", u"At 5 a.m. we go. Ok", false, false, {"At 5 a.m.", "we go."},
       "Ok", false},
      {"ellipsis character", u"Well\u2026 maybe", false, false, {"Well\u2026"}, "maybe", false},
      {"sentence end inside other white space", u"Done.\u3000Next", false, false, {"Done."}, "Next", false},
      {"three periods only", u"...", false, false, {}, "", false},
      {"digits only sentence is dropped", u"42. Then more", false, false, {}, "Then more", false},
      {"comma after one word", u"Well, I think so", false, false, {}, "Well, I think so", false},
      {"comma after four words", u"I think you are, maybe right", false, false, {"I think you are,"}, "maybe right",
       false},
      {"clause mark with closer", u"one two three \"four,\" five", false, false, {"one two three \"four,\""}, "five",
       false},
      {"clause mark not followed by space", u"one two three four,five six", false, false, {},
       "one two three four,five six", false},
      {"dash as clause mark", u"one two three four\u2014 five", false, false, {"one two three four\u2014"}, "five",
       false},
      {"eleven words first", wide(words(11)), false, true, {words(9)}, "word10 word11", true},
      {"ninth word weak", u"a1 a2 a3 a4 a5 a6 a7 a8 the a10 a11", false, true, {"a1 a2 a3 a4 a5 a6 a7 a8 the a10"},
       "a11", true},
      {"weak words in a row stop at twelve", u"a1 a2 a3 a4 a5 a6 a7 a8 the of and to b13 b14", false, true,
       {"a1 a2 a3 a4 a5 a6 a7 a8 the of and to"}, "b13 b14", true},
      {"weak word check ignores case", u"a1 a2 a3 a4 a5 a6 a7 a8 THE a10 a11", false, true,
       {"a1 a2 a3 a4 a5 a6 a7 a8 THE a10"}, "a11", true},
      {"first chunk ending in punctuation is not open", u"a1 a2 a3 a4 a5 a6 a7 a8 a9) b10 b11", false, true,
       {"a1 a2 a3 a4 a5 a6 a7 a8 a9)"}, "b10 b11", false},
      {"nine words still streaming", wide(words(9)), false, true, {}, words(9), false},
      {"first clears after the first chunk", wide("Hi there. " + words(11)), false, true, {"Hi there."}, words(11),
       false},
      {"long text cut at the last space", wide(long_words), false, false, {long_words.substr(0, 167)},
       long_words.substr(168), false},
      {"long text whose only space is early", wide(one_space), false, false, {}, one_space, false},
      {"flush keeps a short rest", u"ok", true, false, {"ok"}, "", false},
      {"flush after sentences", u"Fine. ok ", true, false, {"Fine.", "ok"}, "", false},
      {"flush drops punctuation only", u"...", true, false, {}, "", false},
      {"flush drops digits only", u"Go. 123", true, false, {"Go."}, "", false},
      {"empty", u"", true, true, {}, "", false},
  };
  const SpeechChunkOptions options;
  for (const auto& c : cases) {
    const SpeechChunkSplit split = split_speech_chunks(c.text, c.flush, c.first, options);
    std::vector<std::string> chunks;
    for (auto chunk : split.chunks) chunks.push_back(narrow(chunk));
    EXPECT_EQ(chunks, c.chunks) << c.name;
    EXPECT_EQ(narrow(split.rest), c.rest) << c.name;
    EXPECT_EQ(split.first_cut_mid_sentence, c.mid_sentence) << c.name;
    // Every result is a view into the caller's text.
    for (auto chunk : split.chunks) {
      EXPECT_GE(chunk.data(), c.text.data()) << c.name;
      EXPECT_LE(chunk.data() + chunk.size(), c.text.data() + c.text.size()) << c.name;
    }
    // The rest must end exactly where the text ends, even when it is empty, so a default view with
    // a null pointer would fail.
    EXPECT_EQ(split.rest.data() + split.rest.size(), c.text.data() + c.text.size()) << c.name;
  }
}

TEST(SplitSpeechChunks, ProgramSizesAndLimits) {
  const SpeechChunkOptions options;
  EXPECT_EQ(options.max_chunk_units, 170u);
  EXPECT_EQ(options.first_chunk_words, 9u);
  EXPECT_EQ(options.min_clause_words, 4u);
  for (int which = 0; which < 3; ++which) {
    // Fresh options each round keep the other two limits at their defaults, so only the one set to
    // 0 can cause the error.
    SpeechChunkOptions zero;
    (which == 0 ? zero.max_chunk_units : which == 1 ? zero.first_chunk_words : zero.min_clause_words) = 0;
    try {
      split_speech_chunks(u"Hello.", true, true, zero);
      ADD_FAILURE() << "no error for limit " << which;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "speech chunk limits must be positive");
    }
  }
}

TEST(SplitSpeechChunks, HostileReplyEndsWithWholeChunks) {
  const std::u16string pieces[] = {u"word", u" ", u".", u"...", u",", u"\u2014", u"\"", u")", u"\u3000",
                                   u"\U0001F600", std::u16string(1, char16_t(0xD83D)), u"7", u"THE", u"\n",
                                   u"\u2026", std::u16string(40, u'x')};
  std::u16string text;
  std::uint32_t seed = 99;
  while (text.size() < 65536) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly: with 16 pieces, the lowest four would cycle
    // every 16 picks. The shift takes higher bits with a longer period.
    text += pieces[(seed >> 16) % std::size(pieces)];
  }
  for (bool first : {false, true}) {
    const SpeechChunkSplit split = split_speech_chunks(text, false, first, SpeechChunkOptions{});
    // Without this an empty result would pass, because the loop below would have nothing to check.
    ASSERT_FALSE(split.chunks.empty());
    for (auto chunk : split.chunks) {
      ASSERT_FALSE(chunk.empty());
      ASSERT_LE(chunk.size(), 170u);
      const std::size_t begin = static_cast<std::size_t>(chunk.data() - text.data());
      const std::size_t end = begin + chunk.size();
      // Never inside a surrogate pair.
      if (begin > 0) ASSERT_FALSE(text[begin - 1] == 0xD83D && text[begin] == 0xDE00);
      // The emoji is the only piece with a low surrogate, so testing this one pair is enough. The
      // size test keeps the index in range when a chunk reaches the text's end.
      if (end < text.size()) ASSERT_FALSE(text[end - 1] == 0xD83D && text[end] == 0xDE00);
    }
    EXPECT_EQ(split.rest.data() + split.rest.size(), text.data() + text.size());
  }
}

TEST(FindSpeechChunk, CutViews) {
  const SpeechChunkOptions options;
  const std::u16string text = u"Hi.   Next";
  const SpeechChunkCut cut = find_speech_chunk(text, false, options);
  ASSERT_TRUE(cut.found);
  EXPECT_EQ(narrow(cut.chunk), "Hi.");
  EXPECT_EQ(narrow(cut.rest), "Next");  // the white space after the mark goes with the chunk
  EXPECT_FALSE(cut.ends_open);
  EXPECT_FALSE(find_speech_chunk(u"", true, options).found);
  // A sentence end whose white space reaches the window's end cuts at the window.
  SpeechChunkOptions small;
  small.max_chunk_units = 6;
  // The six-unit window holds "Hi." and three of the six spaces, so the other three stay at the
  // front of the rest.
  const SpeechChunkCut window = find_speech_chunk(u"Hi.      there", false, small);
  ASSERT_TRUE(window.found);
  EXPECT_EQ(narrow(window.rest), "   there");
}

}  // namespace
}  // namespace quorin
