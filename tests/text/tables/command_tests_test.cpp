/*
 * Checks yes-or-no answers of the order predicates against short utterances that are already lower
 * case and free of punctuation, so "can't" appears as "can t". The negation and command scans take
 * the word list of a normalize_words record plus a start index, while the other predicates take
 * the raw text. The larger tables run through a loop whose trace names the failing row, and the
 * expectations are non-fatal, so one wrong row doesn't hide the rows after it.
 */
#include "text/command_tests.h"
#include "text/normalized_words.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

// The index names the word being tested, and the negation must close the three words before it. In
// "do not ever sit" index 3 is "sit" and the window "do not ever" ends in "ever", so the answer is
// false, while "please do not" ends in a negation. An index with fewer than three words before it
// still works, as "not sit" shows, and one past the end answers false.
TEST(CommandTests, NegationLooksAtTheEndOfThreeWords) {
  struct Case {
    const char* name;
    std::u16string_view text;
    std::size_t index;
    bool negated;
  };
  const Case cases[] = {
      {"ever breaks the negation", u"do not ever sit", 3, false},
      {"do not", u"please do not sit", 3, true},
      {"four words back", u"i would never ever really sit", 5, false},
      {"first word", u"sit", 0, false},
      {"not alone", u"not sit", 1, true},
      {"knot is no negation", u"knot sit", 1, false},
      {"rather not", u"i would rather not sit", 4, true},
      {"can t", u"you can t sit", 3, true},
      {"index past the end", u"do not", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NormalizedWords words = normalize_words(c.text);
    EXPECT_EQ(is_negated_at(words.words, c.index), c.negated);
  }
}

TEST(CommandTests, CommandWords) {
  const NormalizedWords words = normalize_words(u"please do not sit and then fetch");
  // The scan has to go on after a negated command: "sit" at word 3 is negated, so the true answer
  // can only come from "fetch" at word 6.
  EXPECT_TRUE(has_unnegated_command_from(words.words, 0));  // fetch
  const NormalizedWords negated = normalize_words(u"please do not sit");
  EXPECT_FALSE(has_unnegated_command_from(negated.words, 0));
  // A start beyond the seven words is an ordinary input that finds nothing.
  EXPECT_FALSE(has_unnegated_command_from(words.words, 99));

  EXPECT_TRUE(has_command_word(u"sit"));
  // Only the bare form counts; a match on the prefix "sit" would wrongly accept this word and the
  // next.
  EXPECT_FALSE(has_command_word(u"sits"));
  EXPECT_FALSE(has_command_word(u"sitting"));
  EXPECT_TRUE(has_command_word(u"please pull back"));  // through the fall-back rule
  // The word "back" doesn't decide by itself: it counts here, but not after "the" in the next
  // line.
  EXPECT_TRUE(has_command_word(u"back off"));
  EXPECT_FALSE(has_command_word(u"the back"));
  EXPECT_FALSE(has_command_word(u""));
}

// After "say" the next word is the spoken cue, not an order. "when i say go attack" drops "go" and
// finds "attack", whereas "when i say go" has nothing left once "go" is dropped. A whistle has no
// cue word, so "attack" directly after it counts.
TEST(CommandTests, ConditionalOrders) {
  struct Case {
    const char* name;
    std::u16string_view text;
    bool conditional;
  };
  const Case cases[] = {
      {"say skips the cue word", u"when i say go attack", true},
      {"say skips the spoken cue now", u"when i say now attack", true},
      {"hear me say skips the cue word", u"when you hear me say now attack", true},
      {"hear me say with only the cue word", u"when you hear me say go", false},
      {"say with only the cue word", u"when i say go", false},
      {"whistle cue needs no skip", u"when i whistle attack", true},
      {"order before the cue", u"sit when i whistle", true},
      {"order after you", u"i want you to sit when i whistle", true},
      {"negated order after you", u"you do not sit when i whistle", false},
      {"order after then", u"and then sit when i whistle", true},
      {"question before the cue", u"what do you do when i whistle", false},
      {"question with an order after you", u"what will you fetch when i whistle", true},
      {"reported speech", u"he told me sit when i whistle", false},
      {"fire without arrows", u"fetch when i fire the cannon", false},
      {"fire with bolts", u"when i fire the bolts run", true},
      {"on my command", u"on my command attack", true},
      {"no cue", u"sit down", false},
      {"empty", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_conditional_command(c.text), c.conditional);
  }
}

TEST(CommandTests, Retractions) {
  // A "but" retracts only when an order stands before it, which is why the next two lines are
  // false although "sit" follows.
  EXPECT_TRUE(is_retraction(u"sit but not there"));
  EXPECT_FALSE(is_retraction(u"but sit"));
  EXPECT_FALSE(is_retraction(u"good but sit"));  // only the words before the first but count
  // These phrases retract without any order in front of them.
  EXPECT_TRUE(is_retraction(u"never mind"));
  EXPECT_TRUE(is_retraction(u"nevermind that"));
  EXPECT_TRUE(is_retraction(u"nope wait"));
  EXPECT_FALSE(is_retraction(u"sit when i whistle but not now"));  // a conditional order
  EXPECT_FALSE(is_retraction(u"fine but quiet"));
  EXPECT_FALSE(is_retraction(u""));
}

// Polite openings are stripped in at most eight passes. Eight times "go ahead" leaves "loot",
// which is an order; nine times leaves "go ahead loot", which is not recognized. Closing words
// such as "for me right now" are stripped as well, and a text made only of them is no order.
TEST(CommandTests, ExplicitOrders) {
  struct Case {
    const char* name;
    std::u16string_view text;
    bool explicit_order;
  };
  // Some verbs need the right company: "loot" stands alone, "dump" needs a container or pronoun,
  // and "rifle" needs "through".
  const Case cases[] = {
      {"take out with words between", u"take the big red ball out", true},
      {"take down", u"take down that wolf", true},
      {"retreat", u"retreat", true},
      {"request", u"would you guard me", true},
      {"addressed", u"quorin sit", true},
      {"opening after a word", u"okay hunt down the wolf", true},
      {"no verb after the name", u"the dog sat", false},
      {"you can is no request", u"you can sit", false},
      {"loot alone", u"loot", true},
      {"loot statement", u"loot is everywhere", false},
      {"dump alone", u"dump", false},
      {"dump a container", u"dump the chest", true},
      {"dump a pronoun", u"empty it", true},
      {"dump something else", u"dump out", false},
      {"rifle through", u"rifle through the chest", true},
      {"rifle alone", u"rifle the chest", false},
      {"skip words then loot", u"hey buddy loot", true},
      {"tails stripped", u"loot it for me right now", true},
      {"tails only", u"please now", false},
      {"eight lead passes", u"go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead loot", true},
      {"nine lead passes", u"go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead loot", false},
      {"lead phrase before its prefix", u"go ahead and loot it", true},
      {"empty", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_explicit_command(c.text), c.explicit_order);
  }
}

}  // namespace
}  // namespace quorin
