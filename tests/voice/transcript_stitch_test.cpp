/*
 * Pins down how two transcripts of neighbouring or overlapping speech are joined into one. Each
 * table row gives an earlier and a newer text, a mode and flags, and check() compares the whole
 * StitchResult with the row: the text, the rule that produced it and the word counts behind it.
 * The tables are grouped by mode, and several repeat the same pair of texts under another mode or
 * flag to show what that changes. The last test feeds in damaged text and requires that nothing is
 * thrown.
 */
#include "voice/text/transcript_stitch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "voice/text/voice_texts.h"

namespace quorin {
namespace {

using B = MergeBranch;

// Rows fill this by position, so the order of the fields matters and {} skips one. A count left
// empty must be absent from the result; a count of 0 would not match. The word overlap row ends in
// "false, true, 3": it adds something, it overlaps, and three words are shared.
struct Case {
  const char* name;
  std::string earlier;
  std::string newer;
  StitchMode mode;
  std::uint32_t flags;
  MergeBranch branch;
  std::string text;
  bool adds_nothing = false;
  bool overlapped = false;
  std::optional<std::uint64_t> overlap_words{};
  std::optional<std::uint64_t> replaced_words{};
  std::optional<std::uint64_t> new_words{};
  std::optional<double> score{};
  std::optional<std::uint64_t> exact_words{};
  std::optional<std::uint64_t> skipped_words{};
};

void check(const Case& c) {
  const StitchResult r = stitch_transcripts(c.earlier, c.newer, c.mode, c.flags);
  // Comparing names instead of numbers makes a failure say which rule ran. The later checks still
  // run after a mismatch, so one failure shows the whole result.
  EXPECT_STREQ(merge_branch_name(static_cast<std::uint32_t>(r.branch)),
               merge_branch_name(static_cast<std::uint32_t>(c.branch)))
      << c.name;
  EXPECT_EQ(r.text, c.text) << c.name;
  EXPECT_EQ(r.adds_nothing, c.adds_nothing) << c.name;
  EXPECT_EQ(r.overlapped, c.overlapped) << c.name;
  EXPECT_EQ(r.overlap_words, c.overlap_words) << c.name;
  EXPECT_EQ(r.replaced_words, c.replaced_words) << c.name;
  EXPECT_EQ(r.new_words, c.new_words) << c.name;
  // The comparison is exact, so the score has to come back rounded to three places: five exact
  // words out of six must give 0.833, not 0.83333.
  EXPECT_EQ(r.score, c.score) << c.name;
  EXPECT_EQ(r.exact_words, c.exact_words) << c.name;
  EXPECT_EQ(r.skipped_words, c.skipped_words) << c.name;
}

// In the contraction row the four words "gonna call my mom" give way to the five words "going to
// call my mom", hence 5 overlapping, 4 replaced and 5 new. A contained phrase leaves the text
// alone, but adds_nothing is true only for the row where it is the tail. After a dangling "the",
// "Kitchen" loses its capital; a complete question followed by another is replaced.
TEST(TranscriptStitch, PlainMerge) {
  const Case cases[] = {
      {"empty earlier", "", "  hi there ", StitchMode::plain, 0, B::init, "hi there"},
      {"empty newer", "hello", " ", StitchMode::plain, 0, B::empty, "hello"},
      {"same words keep the earlier spelling", "Turn on the light.", "turn on the light", StitchMode::plain, 0,
       B::same, "Turn on the light.", true, true},
      {"string prefix inside a word", "play some", "play something nice", StitchMode::plain, 0,
       B::replace_longer_prefix, "play something nice"},
      {"fuzzy prefix", "turn of the light", "turn off the lights please", StitchMode::plain, 0,
       B::replace_fuzzy_prefix, "turn off the lights please", false, false, {}, {}, {}, 0.708, 2},
      {"contained tail adds nothing", "set a timer for ten minutes", "minutes", StitchMode::plain, 0,
       B::contained_short, "set a timer for ten minutes", true, true},
      {"contained inside adds something", "set a timer for ten minutes", "for ten", StitchMode::plain, 0,
       B::contained_short, "set a timer for ten minutes", false, true},
      {"word overlap", "I want to go to the", "go to the park", StitchMode::plain, 0, B::overlap,
       "I want to go to the park", false, true, 3},
      {"expanded contraction overlap", "tomorrow I'm gonna call my mom", "going to call my mom and tell her",
       StitchMode::plain, 0, B::phrase_overlap_replace, "tomorrow I'm going to call my mom and tell her", false,
       false, 5, 4, 5},
      {"fuzzy overlap", "please can you turn on the lamp", "could you turn on the lamp now", StitchMode::plain, 0,
       B::fuzzy_overlap_replace, "please could you turn on the lamp now", false, false, 6, {}, {}, 0.833, 5},
      {"dangling earlier text", "I left my keys on the", "Kitchen table.", StitchMode::plain, 0,
       B::append_incomplete, "I left my keys on the kitchen table."},
      {"open lowercase continuation", "I think", "we should go", StitchMode::plain, 0, B::append_open_lowercase,
       "I think we should go"},
      {"new sentence replaces", "what time is it", "What about tomorrow?", StitchMode::plain, 0, B::replace_new,
       "What about tomorrow?"},
  };
  for (const auto& c : cases) check(c);
}

// Two pairs of rows differ in their flags alone. "so" is kept in front of the request unless
// kStitchDiscardLeadIn is given, and "Lights." joins "turn off" only with kStitchOneWordEnough.
// The discard flag does not drop a long earlier text, which is continued instead, unless the newer
// one is a question that stands alone.
TEST(TranscriptStitch, InterruptedMerge) {
  const Case cases[] = {
      {"short setup", "so", "Remind me to buy milk.", StitchMode::interrupted, 0, B::append_interrupted_setup,
       "so remind me to buy milk."},
      {"discardable lead-in", "so", "Remind me to buy milk.", StitchMode::interrupted, kStitchDiscardLeadIn,
       B::replace_discardable_quick_leadin, "Remind me to buy milk."},
      {"continuation word keeps its capital", "I was thinking", "Because it rains.", StitchMode::interrupted, 0,
       B::append_interrupted_continuation, "I was thinking Because it rains."},
      {"one word is enough with bit 0", "turn off", "Lights.", StitchMode::interrupted, kStitchOneWordEnough,
       B::append_interrupted_short_continuation, "turn off lights."},
      {"one word is not enough without it", "turn off", "Lights.", StitchMode::interrupted, 0, B::replace_new,
       "Lights."},
      {"quick continuation of a long text", "I was going to tell you something", "Never mind",
       StitchMode::interrupted, kStitchDiscardLeadIn, B::append_quick_continuation,
       "I was going to tell you something Never mind"},
      {"a listed question stands alone", "I was going to tell you something", "What time is it?",
       StitchMode::interrupted, kStitchDiscardLeadIn, B::replace_new, "What time is it?"},
  };
  for (const auto& c : cases) check(c);
}

// New audio is not thrown away as a repeat of something in the middle: "for ten", which plain mode
// swallows, is appended here. Words shared at the seam are still written once. new_words counts
// the newer side of the overlap, so it is 2 for "kitchen lights" although three more words follow.
TEST(TranscriptStitch, NewAudioMerge) {
  const Case cases[] = {
      {"seam overlap", "turn on the kitchen lights", "kitchen lights and the fan", StitchMode::new_audio, 0,
       B::continuation_seam_overlap_preserve_prefix, "turn on the kitchen lights and the fan", false, true, 2, {},
       2, 1.0, 2, 0},
      {"seam overlap adds nothing", "turn on the kitchen lights", "kitchen lights", StitchMode::new_audio, 0,
       B::continuation_seam_overlap_preserve_prefix, "turn on the kitchen lights", true, true, 2, {}, 2, 1.0, 2,
       0},
      {"one shared word", "call mom", "mom", StitchMode::new_audio, 0, B::overlap_one_word_preserve_prefix,
       "call mom", true, true, 1},
      {"contained phrase is joined", "set a timer for ten minutes", "for ten", StitchMode::new_audio, 0,
       B::append_new_audio_continuation, "set a timer for ten minutes for ten"},
      {"continuation word through the interrupted rules", "I went to the store", "And bought milk.",
       StitchMode::new_audio, 0, B::append_interrupted_continuation, "I went to the store And bought milk."},
      {"long earlier text takes a quick continuation", "I went to the store", "It was closed.",
       StitchMode::new_audio, 0, B::append_quick_continuation, "I went to the store It was closed."},
      {"a question that would replace is joined", "I went to the store", "What time is it?",
       StitchMode::new_audio, 0, B::append_new_audio_continuation, "I went to the store What time is it?"},
  };
  for (const auto& c : cases) check(c);
}

// For the lamp texts the window keeps "can" from the earlier one, where plain mode takes "could"
// from the newer. kStitchInsideEarlier does not force a seam: two words are too few, and a plain
// overlap found first stands. kStitchFromSegment makes the window start from the segment rules, so
// its row matches the segment one.
TEST(TranscriptStitch, SegmentAndWindowMerge) {
  const Case cases[] = {
      {"segment continuation", "I bought apples", "Because I was hungry.", StitchMode::segment, 0,
       B::append_segment_continuation, "I bought apples Because I was hungry."},
      {"window prefers the earlier boundary", "please can you turn on the lamp", "could you turn on the lamp now",
       StitchMode::window, 0, B::fuzzy_overlap_preserve_earlier_boundary, "please can you turn on the lamp now",
       false, false, 6, 5, 6, 0.833, 5},
      {"no seam under six words", "red car", "Blue sky.", StitchMode::window, kStitchInsideEarlier,
       B::replace_new, "Blue sky."},
      {"no seam after another base branch", "I want to go to the", "go to the park", StitchMode::window,
       kStitchInsideEarlier, B::overlap, "I want to go to the park", false, true, 3},
      {"window from segment rules", "I bought apples", "Because I was hungry.", StitchMode::window,
       kStitchFromSegment | kStitchInsideEarlier, B::append_segment_continuation,
       "I bought apples Because I was hungry."},
  };
  for (const auto& c : cases) check(c);
}

TEST(TranscriptStitch, HostileTextNeverThrows) {
  // Among these are bytes that are not valid UTF-8, a three-byte character cut after two bytes, a
  // text of spaces alone and one 5,000-letter word.
  const std::string junk[] = {std::string("\xFF\xFE\x80", 3), std::string(3000, ' '), "\xE2\x80", "a\0b",
                              std::string(5000, 'w')};
  for (const auto& a : junk) {
    for (const auto& b : junk) {
      // All 25 pairs go through modes 0 to 4 with each flag bit set, including bits that have no
      // named flag in these tables.
      for (std::uint32_t mode = 0; mode <= 4; ++mode) {
        EXPECT_NO_THROW(stitch_transcripts(a, b, static_cast<StitchMode>(mode), 0xFFFFFFFFu));
      }
    }
  }
  // A number past the last named branch gives an empty string, so a caller can print the result
  // without testing for null.
  EXPECT_STREQ(merge_branch_name(21), "fuzzy_overlap_preserve_earlier_boundary");
  EXPECT_STREQ(merge_branch_name(22), "");
}

}  // namespace
}  // namespace quorin
