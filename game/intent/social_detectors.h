// The detectors of talk rather than orders: a first-person wish to act, an
// emotional bid, an urgent plea for help, a claim about what the companion
// carries, a command verb inside an idiom, wellbeing and identity questions,
// and praise. T is the normalised utterance (normalize_words); the raw text is
// the utterance as given. Rule-engine failures propagate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorin::game {

// "I want to fight", "I'd love to go": the speaker's own wish, not a request.
bool is_volitional_statement(std::u16string_view t, std::u16string_view raw);

struct EmotionalBid {
  bool matched = true;
  std::u16string_view emotion;
  std::u16string_view cue;
  bool hasCommand = false;
};
// The first emotion cue row that matches; refused or negated gratitude and
// warmth give none.
std::optional<EmotionalBid> detect_emotional_bid(std::u16string_view raw);

bool is_urgent_help_request(std::u16string_view t);

struct InventoryClaim {
  std::u16string object;
  bool explicitInventory = false;
  bool correction = false;
};
// "you have the key in your mouth"; none for questions, conditions and idioms.
std::optional<InventoryClaim> parse_inventory_claim(std::u16string_view t);

bool is_verb_idiom(std::u16string_view t);
bool is_wellbeing_question(std::u16string_view t);
bool is_identity_question(std::u16string_view t);
// Whole-utterance praise, or praise that opens an utterance without an order after it.
bool is_praise_language(std::u16string_view t);

}  // namespace quorin::game
