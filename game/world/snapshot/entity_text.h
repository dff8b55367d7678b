// Small readers that turn members of game entities into texts and flags for
// the snapshot, the normaliser and the turn context.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game {

// Text of "name", one space, text of "baseName" (the space is always there).
std::u16string entity_name_text(const Json* entity);
// Appends the weapon kinds ("crossbow", "bow", "sword" ...) named in the value, each once.
void entity_weapon_types(Texts& list, const Json* value);
// The member under either key holds the boolean true.
bool json_flag_either(const Json* value, const char* first, const char* second);
// White-space runs collapsed to one space, then cut to `limit` code units.
std::u16string rule_cleaned_text(const Json* value, std::size_t limit);
// The cleaned words of a target name; "" for a bare form id.
std::u16string target_words(const Json* value);
// Eight upper-case hexadecimal digits of the value's form id, or "".
std::u16string form_id_hex(const Json* value);
// No "count", or one that is not a finite number at or below zero.
bool count_absent_or_positive(const Json* item);
// The lower-cased text, or "" for a generic object word ("it", "thing" ...).
std::u16string specific_object_word(const Json* value);

}  // namespace quorin::game
