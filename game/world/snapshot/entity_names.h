// Which names of game records are names (not form ids, editor identifiers or
// placeholders), merging two records of one object so the best name and every
// known field survive, and display labels of surface materials.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game {

// The trimmed text is a bare form id ("0x" and 6-8 hex digits, or after a final ":").
bool is_form_id_text(std::u16string_view text);
// The trimmed text looks like an engine or editor identifier.
bool is_internal_name(std::u16string_view text);
// The trimmed, lower-cased text is a placeholder word such as "unknown actor".
bool is_generic_word(std::u16string_view text);
bool is_usable_name(const Json* value);

// The primary record with the other's information merged in; neither is changed.
Json merge_entity_record(const Json* primary, const Json* other);
// The same merge into `record` itself (an object). Returns whether a member that
// names the record (its ids, name, reference ids, "raw" or "game") changed.
bool merge_entity_record_into(Json& record, const Json* other);

// "Bare Dirt" for "dirt" and so on; "" for any other code (case-sensitive).
std::u16string surface_material_label(std::u16string_view code);

}  // namespace quorin::game
