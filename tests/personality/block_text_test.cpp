/*
 * Checks the text rules for a block that describes a personality. Sentences are the unit:
 * split_sentences cuts the block, and count_block_changes compares two versions sentence by
 * sentence. Two further checks look for content that has no place in such a block, namely field
 * labels and the retelling of single events. The event check also needs the experience records,
 * since a name taken from them gives an event away.
 */
#include "personality/block_text.h"

#include "personality_test_support.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace personality_test;

// The brackets make the borders between sentences visible, and an empty list gives an empty
// string, so one text comparison covers both count and content.
std::string joined(const std::vector<std::u16string>& sentences) {
  std::string out;
  for (const std::u16string& s : sentences) out += "<" + utf8(s) + ">";
  return out;
}

// A stop splits when white space follows it, so "eats!Then" and "3.5" stay whole and "..." ends
// one sentence. Blank text gives no sentences at all.
TEST(SplitSentences, Table) {
  struct Row {
    const char16_t* text;
    const char* expected;
  };
  const Row rows[] = {
      {u"", ""},
      {u" \t\n ", ""},
      {u"He sleeps. He eats!Then rests? Yes", "<He sleeps.><He eats!Then rests?><Yes>"},
      {u"Wait... what? Fine", "<Wait...><what?><Fine>"},
      {u"  One.\u3000\u00a0Two.  ", "<One.><Two.>"},
      {u"A. A. A.", "<A.><A.><A.>"},
      {u"3.5 apples", "<3.5 apples>"},
  };
  for (const Row& row : rows) EXPECT_EQ(joined(split_sentences(row.text)), row.expected) << utf8(row.text);
}

// A sentence counts as added when the old block does not hold it anywhere, so a second "A." adds
// nothing. A reworded sentence counts once on each side: the old wording as removed, the new as
// added.
TEST(CountBlockChanges, Table) {
  struct Row {
    const char16_t* before;
    const char16_t* after;
    std::size_t added;
    std::size_t removed;
    const char16_t* added_text;
  };
  const Row rows[] = {
      {u"A. B. C.", u"A. B. D.", 1, 1, u"D."},
      {u"A. B.", u"A. B. A.", 0, 0, u""},
      {u"A. B.", u"A. X. Y.", 2, 1, u"X. Y."},
      {u"He is proud. He bites.", u"He is very proud. He bites.", 1, 1, u"He is very proud."},
      {u"", u"New. Newer.", 2, 0, u"New. Newer."},
  };
  for (const Row& row : rows) {
    const BlockChanges changes = count_block_changes(row.before, row.after);
    EXPECT_EQ(changes.added, row.added) << utf8(row.after);
    EXPECT_EQ(changes.removed, row.removed) << utf8(row.after);
    // The added sentences are joined by one space in the order of the new block.
    EXPECT_EQ(changes.added_text, row.added_text) << utf8(row.after);
  }
}

// A field name such as playerAttachment needs a colon after it, with or without a space before it,
// so the same word in running prose passes. Phrases such as "current traits" are found without a
// colon, and case is ignored.
TEST(TechnicalFields, Table) {
  struct Row {
    const char16_t* text;
    bool found;
  };
  const Row rows[] = {
      {u"He lists his current traits daily.", true},
      {u"CURRENT PERSONALITY is a header.", true},
      {u"playerAttachment : 0.5", true},
      {u"Tone STATE: calm", true},
      {u"He values playerAttachment deeply.", false},
      {u"His personality shows.", false},
  };
  for (const Row& row : rows) EXPECT_EQ(contains_technical_fields(row.text), row.found) << utf8(row.text);
}

TEST(EpisodeNarration, MarkersQuotesAndNames) {
  // Pip stands inside a sentence, so its capital marks a name. "The" and "Skyrim" open sentences,
  // where a capital proves nothing.
  const std::vector<ExperienceRecord> evidence = {record(u"a", 1, u"meal", u"The human fed Quorin and Pip."),
                                                  record(u"b", 2, u"touch", u"Skyrim was cold. The Daedra came.")};
  struct Row {
    const char* name;
    const char16_t* added;
    bool narration;
  };
  // Most rows come in pairs that hold a marker to its narrow meaning: "left alone" tells of an
  // event but "left of" a place, and the apostrophes in "won't" and "he's" must not be taken for a
  // pair of quotes.
  const Row rows[] = {
      {"empty", u"", false},
      {"marker", u"Last night he hid.", true},
      {"left of", u"He was left of centre.", false},
      {"left alone", u"He was left alone.", true},
      {"when struck", u"He growls when the player struck him.", true},
      {"single quotes", u"He said 'never again, friend'", true},
      {"double quotes", u"He hums \"la la\" often.", true},
      {"contraction", u"He won't stop and he's proud.", false},
      {"name from evidence", u"He trusts Pip.", true},
      {"name lower case", u"He trusts pip.", false},
      {"own name", u"Quorin is proud.", false},
      {"sentence start in evidence", u"He trusts The plan.", false},
      {"known name", u"Cold as Skyrim.", false},
  };
  for (const Row& row : rows) EXPECT_EQ(contains_episode_narration(row.added, evidence), row.narration) << row.name;
}

TEST(EpisodeNarration, CandidatesAreLiteralText) {
  // A capitalised word is matched as itself, and rule characters in evidence are harmless.
  const std::vector<ExperienceRecord> evidence = {record(u"a", 1, u"meal", u"(x) met Bob+ at [Mia]*.")};
  EXPECT_TRUE(contains_episode_narration(u"He likes Bob.", evidence));
  EXPECT_TRUE(contains_episode_narration(u"He likes Mia.", evidence));
  // The name has to match as a whole word, so Bob is not found at the start of Bobby.
  EXPECT_FALSE(contains_episode_narration(u"He likes Bobby.", evidence));
}

}  // namespace
}  // namespace quorin
