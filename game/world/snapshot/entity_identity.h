// Identity of game objects across the records that name them: reference and
// base form ids in their many spellings, the alias keys of one identifier, and
// when two records (or a record and a text) denote the same object.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <cstdint>
#include <optional>

namespace quorin::game {

using FormId = std::optional<std::int64_t>;

// Decimal unless written with "0x" (also after a final ":") or as the game's
// "…:ref:" + eight hexadecimal digits; present only above 0
// and finite, truncated toward zero, saturating at the largest 64-bit value.
FormId parse_ref_id(const Json* value);
// Always hexadecimal after a final ":" and an optional "0x".
FormId parse_form_hex(const Json* value);
// "0x" and at least 8 upper-case hexadecimal digits; "" when absent or not above 0.
std::u16string hex_text(FormId id);

FormId ref_form_id(const Json* entity);
FormId base_form_id(const Json* entity);

// Distinct trimmed keys under which one identifier value may appear, case kept.
Texts id_alias_keys(const Json* value);
// The entity's primary identifier text.
std::u16string target_entity_id(const Json* entity, std::u16string_view fallback);
// The alias keys of every identifier the entity carries.
Texts target_entity_ids(const Json* entity);

bool ids_match(const Json* first, const Json* second);
// True when an alias key of the text is one of the entity's own keys (lower-cased);
// the entity's keys are compared as made, not read again.
bool match_entity_text(const Json* entity, std::u16string_view text);
Texts identity_texts(const Json* entity);
bool shares_identity_key(const Json* first, const Json* second);
bool has_identity(const Json* entity);
bool is_same_object(const Json* first, const Json* second);
// The first entity of the snapshot's focus, hands and lists that the text names.
const Json* find_snapshot_entity(const Json* snapshot, std::u16string_view text);
std::u16string entity_label(const Json* entity);
// Eight lower-case hexadecimal digits, or "".
std::u16string form_key(const Json* value);

}  // namespace quorin::game
