// The plan gate's judgements of entities (some shared with target grounding),
// catalogue look-ups by id and semantic verb, the clearest threat, and the
// small rewrites of a target resolution. Pure functions of their JSON.
#pragma once

#include "game/world/snapshot/game_json.h"
#include "text/act_grammar.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorin::game::commands {

// Tagged "enemy" or "hostile", or "relation" exactly "hostile"; false for a non-object.
bool is_enemy(const Json* entity);
// As is_enemy, or "isHostile" true.
bool is_hostile(const Json* entity);
// Kind "actor", or tagged "actor" or "npc".
bool is_actor(const Json* entity);
bool is_plant_or_food(const Json* entity);
bool is_companion_target(const Json* entity, const Json& snapshot);
bool is_player_target(const Json* entity, const Json& snapshot);
bool is_live_threat(const Json* entity, const Json& snapshot);

// The lower-cased text of the first truthy "id", "targetEntityId", "entityId", "refId", "name".
std::u16string entity_identity_key(const Json* entity);
// "hostile", "animal", "item" or "".
std::u16string engagement_class(const Json* entity);
// Clamped to [0, 1]; 1 for anything that is not a number or {"percent": number}.
double health_fraction(const Json* value);

// Catalogue actions, first in document order; null when none.
const Json* catalogue_action_by_id(std::string_view id);
const Json* catalogue_action_by_semantic(std::u16string_view semantic);

void set_grounded_target(Json& resolution, const Json* entity, std::u16string_view strategy, double confidence);

bool declines_actions(const Json& classification);
bool is_internal_source(const Json& classification);
bool has_player_target_evidence(const Json& classification, const Json& resolution);

struct ThreatChoice {
  const Json* entity = nullptr;  // into the turn snapshot
  std::u16string label;
  bool found = false;
};

std::vector<const Json*> threat_candidates(const Json& snapshot);
ThreatChoice clearest_threat(const Json& snapshot);

// The member, then the member's member; null as soon as one is absent or not an object.
const Json* json_subfield(const Json* value, const char* key, const char* second = nullptr);

// The fast path's explicit do-nothing step.
Step make_none_step();

// The text of a value: json_text with an empty default.
std::u16string text_of(const Json* value);

}  // namespace quorin::game::commands
