// The pronoun model the game layer shares: thirteen pronouns with the target
// type, number and gender they imply, read from a target hint so that grounding
// can prefer candidates that agree ("him" a male actor, "them" several things).
// Pure functions over a constant table.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <span>
#include <string>
#include <string_view>

namespace quorin::game {

struct PronounRow {
  std::u16string_view word;
  std::u16string_view targetType;
  std::u16string_view number;
  std::u16string_view gender;
};

// "it", "them", "they", "these", "those", "he", "him", "his", "himself", "she",
// "her", "hers", "herself", in this order.
std::span<const PronounRow> pronoun_table();

// Trimmed and lower-cased; "em" becomes "them".
std::u16string canonical_pronoun(std::u16string_view word);

// A JSON string trimmed and lower-cased; "" for an absent value or any other kind.
std::u16string json_string_lower(const Json* value);

// {"word", "targetType", "number", "gender"}, all present: the canonical first
// word of the hint's "text", with what the hint itself gives winning over the table.
Json pronoun_features(const Json& hint);

// The attack command's pronoun hint: {"text", "kind": "pronoun", "strategy":
// "discourseTarget_or_lookTarget"}, then "targetType" ("actor"), "number" and
// "gender" where known.
Json pronoun_target_hint(std::u16string_view text);

}  // namespace quorin::game
