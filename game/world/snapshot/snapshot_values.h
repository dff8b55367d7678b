// Values the turn snapshot and its sections share: optional finite numbers,
// place names, place form ids and lists of unique texts.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <optional>

namespace quorin::game {

// None for absent, null, a blank text or a number that is not finite.
std::optional<double> json_finite_number(const Json* value);
// The cleaned name of a place given as a text or as an object.
std::u16string display_name(const Json* value);
// Eight upper-case hexadecimal digits from the first value, falling back to the
// second only when the first is not an object.
std::u16string first_form_id(const Json* first, const Json* second);
// Appends the text unless an equal one is already in the list.
void add_unique_text(Texts& list, std::u16string text);

// The optional number as a JSON number, or null.
Json number_or_null(std::optional<double> value);

}  // namespace quorin::game
