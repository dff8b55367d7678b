// The word layer on the cases that matter: normalisation, negation before a
// verb, object phrases, counts, loot shapes, the address prefix and replace-all.
#include "game/intent/word_layer.h"

#include "game/intent/utterance_lexicon.h"
#include "text/rule_replace.h"
#include "text/text_rule.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

// Narrows each UTF-16 unit to one char, which holds for ASCII text only. Its results go into
// failure messages, so a character lost here garbles a label but cannot change a verdict.
std::string u8(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// The text is the lower-cased words joined by single spaces, and the word list must agree with it
// in length. An apostrophe separates, so "Don't" yields "don" and "t" and the first case counts
// four words, not three. A non-ASCII letter separates too and is dropped.
TEST(WordLayer, NormalisedWords) {
  struct Case {
    const char* name;
    const char16_t* text;
    const char16_t* words;
    std::size_t count;
  };
  const Case cases[] = {
      {"punctuation and case", u"Don't eat THAT!", u"don t eat that", 4},
      {"non-ASCII letter separates", u"caf\u00e9", u"caf", 1},
      {"only punctuation and emoji", u"?! \U0001F436 ...", u"", 0},
      {"digits are word characters", u"give me 3 apples", u"give me 3 apples", 4},
  };
  for (const Case& c : cases) {
    const NormalizedWords n = normalize_words(c.text);
    EXPECT_EQ(n.text, c.words) << c.name;
    EXPECT_EQ(n.words.size(), c.count) << c.name;
  }
}

TEST(WordLayer, NegationBeforeAVerb) {
  const NormalizedWords a = normalize_words(u"please do not attack");
  EXPECT_TRUE(words_before_match(a.words, 3));
  // Index 0 has nothing in front of it, so the answer is false even though a negation follows
  // later in the sentence.
  EXPECT_FALSE(words_before_match(a.words, 0));
  const NormalizedWords b = normalize_words(u"attack");
  EXPECT_FALSE(words_before_match(b.words, 0));
  // "attack" is negated here, as the shorter "do not attack" below shows by giving false, so it is
  // the later "fetch" that makes this sentence count.
  const NormalizedWords c = normalize_words(u"do not attack then fetch");
  EXPECT_TRUE(has_unqualified_keyword(c.words, 0));
  EXPECT_FALSE(has_unqualified_keyword(normalize_words(u"do not attack").words, 0));
  // "won t" is spelled the way normalisation leaves "won't". The negative index must be tolerated,
  // as must 99 below, which lies past the last of five words and finds nothing.
  EXPECT_FALSE(has_unqualified_keyword(normalize_words(u"i won t fetch").words, -5));
  EXPECT_FALSE(has_unqualified_keyword(c.words, 99));
  // Three words of look-back only: a negation further away no longer counts.
  EXPECT_TRUE(has_unqualified_keyword(normalize_words(u"never you and me attack").words, 0));
}

TEST(WordLayer, ObjectPhrases) {
  struct Case {
    const char* name;
    const char16_t* text;
    const char16_t* phrase;  // nullptr: no text
    // Read together with the phrase, this gives three outcomes. False means no object at all, true
    // without text means something is pointed at but not named ("it"), and true with text means a
    // usable name ("chest").
    bool present;
  };
  const Case cases[] = {
      {"pronoun alone", u"it", nullptr, true},
      {"the chest", u"the chest", u"chest", true},
      {"thing by the door", u"that thing by the door", nullptr, true},
      {"thing on the table", u"the thing on the table", nullptr, true},
      {"trailing particles", u"it again too", nullptr, true},
      {"as well", u"the bone as well", u"bone", true},
      {"count stays", u"those two apples", u"two apples", true},
      {"adjective stays", u"the red one", u"red one", true},
      {"only stop words", u"for me please", nullptr, false},
      {"only punctuation", u"!!", nullptr, false},
      {"placeholder without place", u"the thing", u"thing", true},
  };
  for (const Case& c : cases) {
    const ObjectPhrase p = extract_object_phrase(c.text);
    EXPECT_EQ(p.present, c.present) << c.name;
    if (c.phrase == nullptr) {
      EXPECT_FALSE(p.text.has_value()) << c.name << ": " << (p.text ? u8(*p.text) : "");
    } else {
      // The assertion has to come before the dereference below, because reading an empty optional
      // is undefined. It also ends the test, so later rows do not run after this failure.
      ASSERT_TRUE(p.text.has_value()) << c.name;
      EXPECT_EQ(*p.text, c.phrase) << c.name;
    }
  }
  // Pronouns are found in any case and returned in lower case. The earliest in the sentence wins,
  // so "her" beats "it", and whole words are compared, so "itself" does not contain one.
  EXPECT_EQ(first_pronoun(u"Take EM down"), u"em");
  EXPECT_EQ(first_pronoun(u"bring her the bone then it"), u"her");
  EXPECT_FALSE(first_pronoun(u"itself themselves").has_value());
}

// Zero is the answer for "not a count", which is why "zero" and the empty word share it. Large
// numbers stop at 1000000000 instead of overflowing. Spelled numbers match in lower case only, so
// "Twelve" gives 0 and callers should pass normalised words.
TEST(WordLayer, CountWords) {
  const std::pair<const char16_t*, std::int64_t> cases[] = {
      {u"99999999999", 1000000000}, {u"12", 12}, {u"007", 7}, {u"twelve", 12}, {u"one", 1},
      {u"Twelve", 0}, {u"thirteen", 0}, {u"zero", 0}, {u"a", 0}, {u"dozen", 0}, {u"", 0}, {u"3a", 0}};
  for (const auto& [word, value] : cases) EXPECT_EQ(parse_count_word(word), value) << u8(word);
}

TEST(WordLayer, LootShapes) {
  struct Case {
    const char* name;
    const char16_t* text;
    bool loot;
    // True when the target is left to the context, as with a pronoun or a bare container. A lone
    // "loot" has no target, so it is a loot command with this flag false, and so is "loot the
    // chest quickly", where a word follows the container.
    bool implicit;
  };
  const Case cases[] = {
      {"loot alone", u"loot", true, false},
      {"loot it", u"loot it", true, true},
      {"container with a place", u"empty the barrel there", true, true},
      {"request and courtesy", u"please loot that chest for me", true, true},
      {"address and request", u"hey dog could you dump it over here", true, true},
      {"named target", u"loot the bandit's body", true, false},
      {"linking verb", u"loot was great", false, false},
      {"dump alone", u"dump", false, false},
      {"empty your mind", u"empty your mind", false, false},
      {"rifle through", u"rifle through the chest", true, true},
      {"rifle alone", u"rifle", false, false},
      {"container then more words", u"loot the chest quickly", true, false},
      {"punctuation only", u"...", false, false},
      {"courtesy only", u"please now", false, false},
      // Eight rounds strip eight request openers; the ninth stays and hides the verb.
      {"eight openers", u"go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead loot it", true, true},
      {"nine openers",
       u"go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead go ahead loot it", false, false},
  };
  for (const Case& c : cases) {
    const LootCommand l = match_loot_command(c.text);
    EXPECT_EQ(l.isLoot, c.loot) << c.name;
    EXPECT_EQ(l.implicitTarget, c.implicit) << c.name;
  }
}

// A prefix goes only while something remains after it: "hey dog sit" becomes "sit", but "hey dog"
// keeps "dog" and "hey, " is returned unchanged. "heyday" shows that a prefix must end at a word
// boundary.
TEST(WordLayer, AddressPrefix) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"okay, listen, dog, sit", u"sit"},
      {u"hey, ", u"hey, "},
      {u"hey dog", u"dog"},
      {u"hey dog sit", u"sit"},
      {u"come on boy sit", u"sit"},
      {u"sit", u"sit"},
      {u"heyday", u"heyday"},
      {u"", u""},
  };
  for (const auto& [text, rest] : cases) EXPECT_EQ(strip_address_prefix(text), rest) << u8(text);
}

TEST(WordLayer, WordTests) {
  const NormalizedWords n = normalize_words(u"go get em");
  EXPECT_TRUE(has_word(n.words, u"em"));
  // Each entry is compared as one whole word, so a two-word phrase is not found even though both
  // words stand side by side.
  EXPECT_FALSE(has_word(n.words, u"go get"));
  EXPECT_TRUE(has_any_word(n.words, {u"x", u"get"}));
  EXPECT_FALSE(has_any_word(n.words, {}));
}

TEST(WordLayer, ReplaceAllSeesTheWholeText) {
  const TextRule spaces = compile_js_rule(u"\\s+", false);
  const TextRule empty = compile_js_rule(u"", false);
  const TextRule none = compile_js_rule(u"zzz", false);
  const TextRule after_a = compile_js_rule(u"(?<=a)b", false);
  EXPECT_EQ(replace_all(u"a \t b\u00a0\u00a0c", spaces, u" "), u"a b c");
  // An empty rule matches at each position including the end: "ab" has three, giving "-a-b-", and
  // the empty text has one. The search must step forward after an empty match or it would never
  // finish.
  EXPECT_EQ(replace_all(u"ab", empty, u"-"), u"-a-b-");
  EXPECT_EQ(replace_all(u"", empty, u"-"), u"-");
  EXPECT_EQ(replace_all(u"abc", none, u"-"), u"abc");
  // The look-behind reads the "a" without consuming it, so each "a" stays in the result. The rule
  // has no group 1, and "$1" becomes empty text.
  EXPECT_EQ(replace_all(u"abab", after_a, u"[$1]"), u"a[]a[]");
  EXPECT_EQ(replace_all(u"go after it", lexicon_rule(148), u"go_after"), u"go_after it");
}

}  // namespace
}  // namespace quorin::game
