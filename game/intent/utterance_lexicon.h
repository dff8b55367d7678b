// The fixed vocabulary with which the companion reads what the player says in
// the game: 262 numbered rules (1 to 32 are the game label rules), the word sets,
// phrase sets and word sequences, and the rule tables. Built once, on first use,
// under thread-safe static initialisation, and immutable afterwards, so any
// thread may read it; the program builds it at start-up so that a pattern that
// does not compile stops it there.
#pragma once

#include "game/world/snapshot/game_labels.h"
#include "text/table_builders.h"
#include "text/text_rule.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

struct EmotionCueRule {
  std::u16string_view emotion;
  std::u16string_view cue;
  const TextRule* rule;
};

// `flag`: the rule's first group is the spoken trigger word (the word after it is a code word).
struct TriggerRule {
  const TextRule* rule;
  bool flag;
};

class UtteranceLexicon {
 public:
  static constexpr int kRuleCount = 262;

  // Rules 1 to 262 by number; rules 222 and 223 do not exist. Throws
  // std::out_of_range "no lexicon rule <n>" for a number without a rule.
  const TextRule& rule(int number) const;
  bool has_rule(int number) const noexcept;

  // Word sets of utterance understanding (exact lookups, no case folding).
  const quorin::WordSet& object_phrase_stop_words() const { return *sets_[0]; }
  const quorin::WordSet& deictic_words() const { return *sets_[1]; }
  const quorin::WordSet& placeholder_nouns() const { return *sets_[2]; }
  const quorin::WordSet& proximity_words() const { return *sets_[3]; }
  const quorin::WordSet& landmark_nouns() const { return *sets_[4]; }
  const quorin::WordSet& leading_interjections() const { return *sets_[5]; }
  const quorin::WordSet& address_words() const { return *sets_[6]; }
  const quorin::WordSet& determiner_words() const { return *sets_[7]; }
  const quorin::WordSet& demonstrative_pronouns() const { return *sets_[8]; }
  const quorin::WordSet& container_nouns() const { return *sets_[9]; }
  const quorin::WordSet& linking_verbs() const { return *sets_[10]; }
  const quorin::WordSet& command_verbs() const { return *sets_[11]; }
  const quorin::WordSet& clause_link_words() const { return *sets_[12]; }
  const quorin::WordSet& subject_pronouns() const { return *sets_[13]; }
  const quorin::WordSet& plant_item_kinds() const { return *sets_[14]; }
  const quorin::WordSet& fetchable_kinds() const { return *sets_[15]; }
  const quorin::WordSet& holder_kinds() const { return *sets_[16]; }

  PhraseSet quiet_request_phrases;  // normalised
  PhraseSet talk_more_phrases;      // normalised
  PhraseSet no_touch_phrases;       // normalised
  PhraseSet exact_command_phrases;  // stored as written

  PhraseList request_prefix_sequences;
  PhraseList place_word_sequences;
  PhraseList courtesy_tail_sequences;

  std::vector<EmotionCueRule> emotion_cue_rules;            // rules 169-192
  std::vector<TriggerRule> standing_order_trigger_rules;    // rules 152-156
  std::vector<const TextRule*> held_item_give_rules;        // rules 42-45
  std::vector<const TextRule*> rejected_gratitude_rules;    // rules 164-168
  std::vector<const TextRule*> idiom_rules;                 // rules 195-209
  const std::vector<WeaponKindRule>& weapon_kind_rules() const { return game_labels().weapon_kind_rules; }

  UtteranceLexicon();
  UtteranceLexicon(const UtteranceLexicon&) = delete;
  UtteranceLexicon& operator=(const UtteranceLexicon&) = delete;

 private:
  std::array<const TextRule*, kRuleCount + 1> rules_{};
  std::vector<TextRule> owned_rules_;  // reserved up front: the pointers above point into it
  std::array<const quorin::WordSet*, 17> sets_{};
  std::vector<quorin::WordSet> owned_sets_;
};

// The lexicon, built on the first call.
const UtteranceLexicon& utterance_lexicon();
// Builds the lexicon now; a pattern that does not compile throws
// "rule <n>: Native JS rule compilation failed" here.
void init_utterance_lexicon();

// Shorthand for utterance_lexicon().rule(number).
inline const TextRule& lexicon_rule(int number) { return utterance_lexicon().rule(number); }

// The words sorted longest first (equal lengths keep their order, the list is
// reordered in place), joined with "|" inside "(?:" and ")".
std::u16string build_alternation(std::vector<std::u16string>& words);

// A composed rule's pattern text, before translation (for the ECMAScript span
// comparison); empty for a name that is not a composed rule.
std::u16string composed_rule_pattern(std::u16string_view name);

// The literal or composed pattern of a numbered rule from 33 on; empty for
// 222, 223 and numbers outside 33..262.
std::u16string lexicon_rule_pattern(int number);
bool lexicon_rule_caseless(int number);

}  // namespace quorin::game
