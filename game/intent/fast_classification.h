// The fast classification of one utterance of the game, without the language
// model: a cascade of rule tests from speech-budget and item-hold controls,
// social acts, questions and planner deferrals to movement, attack and object
// commands. The result is an insertion-ordered JSON object; only kind
// "command" goes on to planning. Reentrant; rule-engine failures propagate.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorin::game {

// Only this many UTF-16 units of an utterance are classified (cut on a code
// point boundary): the whole-utterance praise rule backtracks quadratically in
// the length, and no spoken order is longer. "rawText" keeps the whole input.
inline constexpr std::size_t kClassifiedTextLimit = 4096;

Json classify_utterance(std::u16string_view text);
// Builds every rule the classifier matches: the lexicon and the rules it composes from
// its verb lists. Throws what the first rule that does not compile throws.
void build_classifier_rules();

// C(...): kind "command" with the intent, action (null when none), confidence,
// shouldRespond and reason.
void set_command_result(Json& classification, std::u16string_view intent, std::optional<std::u16string_view> action,
                        bool should_respond, std::u16string_view reason, double confidence);
// S(...): kind, intent, confidence, shouldRespond and reason; "action" is kept.
void set_classification(Json& classification, std::u16string_view kind, std::u16string_view intent,
                        bool should_respond, std::u16string_view reason, double confidence);
Json make_speech_candidate(std::u16string_view text, std::u16string_view reason, bool body_promise);
// A plain substring test; an empty phrase is always found.
bool contains_phrase(std::u16string_view text, std::u16string_view phrase);

}  // namespace quorin::game
