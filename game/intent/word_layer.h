// The word layer under the fast utterance classifier: questions asked of an
// utterance's normalised words (normalize_words, text/normalized_words.h), such
// as whether a keyword is negated, which object an utterance names, a count
// word, the shape of a loot command and the utterance without its greeting.
// Pure functions over the read-only lexicon; rule-engine failures propagate.
#pragma once

#include "text/normalized_words.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

using WordList = std::vector<std::u16string_view>;

// The up to three words before `index` end in a negation ("do not", "won t" ...); index 0 is false.
bool words_before_match(const WordList& words, std::size_t index);

// Some word from `start` on is a command verb that the words before it do not negate.
bool has_unqualified_keyword(const WordList& words, std::int64_t start);

// `present` is true when the utterance held a word beyond the stop words, even
// when no phrase was kept (callers then fall back to a pronoun).
struct ObjectPhrase {
  std::optional<std::u16string> text;
  bool present = false;
};
ObjectPhrase extract_object_phrase(std::u16string_view text);

// The first "it", "him", "her", "em" or "them" of the normalised text, as written.
std::optional<std::u16string> first_pronoun(std::u16string_view text);

// Digits (saturating at 1000000000) or "one" to "twelve"; 0 for anything else.
std::int64_t parse_count_word(std::u16string_view word);

// `implicitTarget`: the object is only a demonstrative or a container, so the
// target can come from what the player is attending to.
struct LootCommand {
  bool isLoot = false;
  bool implicitTarget = false;
};
LootCommand match_loot_command(std::u16string_view text);

// The text without a leading greeting and address ("okay, listen, dog, sit" gives
// "sit"), trimmed; the given text unchanged when nothing would be left.
std::u16string strip_address_prefix(std::u16string_view text);

bool has_word(const WordList& words, std::u16string_view word);
bool has_any_word(const WordList& words, std::initializer_list<std::u16string_view> phrases);

}  // namespace quorin::game
