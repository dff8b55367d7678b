// Game values as text: the lower-cased String() of a JSON value and the entity
// readers with which the grounded-command check reads the turn's world JSON.
// json_to_text itself (ECMAScript String(), null as "") is text/json_values.h's.
// A null pointer is an absent value. Nothing here throws on any JSON value.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

// json_to_text trimmed of ECMAScript white space, then lower-cased.
std::u16string json_to_lower_text(const Json* value);

// A string or number as its trimmed text; for an object, the first of "id",
// "targetEntityId", "entityId", "refId" that is present (even when null or
// empty), trimmed; otherwise "". Not lower-cased.
std::u16string entity_id_text(const Json* value);

// json_to_lower_text of each element of the object's "tags" array, empty ones
// kept; no entries when "tags" is missing or not an array.
std::vector<std::u16string> entity_tag_texts(const Json* value);

// The entity suits the use verb: "activate" wants something usable, "consume",
// "drink" and "quaff" something drinkable, any other verb either.
bool entity_is_kind(const Json* entity, std::u16string_view verb);

}  // namespace quorin::game
