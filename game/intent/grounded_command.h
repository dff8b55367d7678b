// Whether a fast "command" classification accounts for the whole utterance, so
// that the command pipeline may plan it without the language model: an exact
// short command phrase, or a verb phrase with a simple target that the intent
// expects, with extra conditions for picking up and using things. Conditions,
// second sentences, clauses and long or personal targets are left to the planner.
// Pure; rule-engine failures propagate.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <span>
#include <string>
#include <string_view>

namespace quorin::game {

bool is_grounded_command(std::u16string_view utterance, const Json& classification, const Json& turn);

// Trimmed, lower-cased, runs of a-z and 0-9 joined by single spaces.
std::u16string normalized_text(std::u16string_view text);
// Leading courtesy, address and request openers and trailing courtesy removed, up to 8 passes.
std::u16string strip_command_filler(std::u16string_view words);
// One to six words, none a clause link word or a subject pronoun.
bool is_simple_target_phrase(std::u16string_view phrase);
// The words open with the first listed phrase and a space, and a simple target follows.
bool target_after_verb_is_simple(std::u16string_view words, std::span<const std::u16string_view> phrases);
bool take_down_target_is_simple(std::u16string_view words);
// The look target is an item, plant or fetchable thing, not an actor or a holder.
bool look_target_is_pickable(const Json& turn);
// A use command names exactly one usable candidate of the turn, or the look target.
bool use_target_is_grounded(std::u16string_view utterance, const Json& classification, const Json& turn);

}  // namespace quorin::game
