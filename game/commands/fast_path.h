// The dog game's fast path: simple spoken commands answered without the
// language model. The game's own special commands first, then the classified
// command through the plan gate. A plan, a clarification, or nothing (the
// explicit-command parser and the planner decide).
#pragma once

#include "game/commands/action_layer.h"
#include "game/world/snapshot/game_json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game::commands {

std::optional<ActionPlan> tarnwick_fast_plan(std::u16string_view utterance, const Snapshot& snapshot,
                                             const Json* last_result);

ActionPlan make_plan(std::vector<Step> steps, std::u16string_view reason);
// The none step with a spoken question or refusal.
ActionPlan make_clarification(std::u16string_view reply, std::u16string_view reason);

// Lower-cased [a-z0-9] runs; "bunny" and "hare" read as "rabbit".
std::vector<std::u16string> noun_words(std::u16string_view text);
// Every word of the phrase is a word of the entity's name or tags; false for no words.
bool entity_matches_all_words(std::u16string_view phrase, const Json* entity);
bool is_live_rabbit(const Json* entity);
// The "distance" when it is a JSON number, else NaN.
double entity_distance(const Json* entity);

// "Which plate, the moon or the wolf?", or "Which plate do you mean?".
std::u16string plate_choice_question(const Snapshot& snapshot);

// The working texts of one fast-path call.
struct FastPathTexts {
  std::u16string_view raw;
  std::u16string command;  // empty when the utterance carries a negation or condition
  std::u16string trimmed;
};

// The special commands in their fixed order: none when every one passes, else
// the outcome of the first that decides (a plan, or none for "no plan").
std::optional<std::optional<ActionPlan>> tarnwick_special_command(const FastPathTexts& texts,
                                                                  const Snapshot& snapshot, const Json* last_result);

}  // namespace quorin::game::commands
