// What an entity is (an item, a plant, a living actor, a corpse, part of the
// environment), whether it is the companion or the player, what a step wants
// and whether a target suits it; and the step kinds and book test. Pure
// functions of their records; every predicate is false for a falsy entity.
#pragma once

#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

bool is_item(const Json* entity);
bool is_plant(const Json* entity);
bool is_live_actor(const Json* entity);
// "corpse", "actor", "environment", "object" or "".
std::u16string entity_category(const Json* entity);
// The first truthy of "name", "baseName", "id" and "refId" as text.
std::u16string entity_display_name(const Json* entity);
bool is_companion(const GroundingRequest& request, const Json* entity);
bool is_player(const TurnContext& context, const Json* entity);
bool is_other_live_actor(const GroundingRequest& request, const Json* entity);

bool step_wants_item(const Json* step);
// Intent "attack", "bite" or "engage", or action "dog_attack" (exact).
bool step_is_attack(const Json* step);
bool step_is_protect(const Json* step);
bool target_fits_item_step(const Json* target, const Json* step);
bool target_fits_step(const Json* target, const Json* step);
// The evidence of a recently mentioned live hostile kept as the target.
Json fresh_recent_hostile_evidence();

// Intent "attack" or action "dog_attack" (exact).
bool is_attack_step(const Json* step);
bool is_fetch_step(const Json* step);
bool is_reading_request(const Json* step);
bool is_book_entity(const Json* entity);

// The text of a member (trimmed String(), "" when absent).
std::u16string member_text(const Json* value, const char* key);
// The member holds the boolean false (no other value counts).
bool is_false(const Json* value);
// The first truthy member among the keys, or null.
const Json* first_truthy_member(const Json* entity, std::initializer_list<const char*> keys);

}  // namespace quorin::game::grounding
