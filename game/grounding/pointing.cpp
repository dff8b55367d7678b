/*
 * Turns the game's pointing record into a target, a surface or neither, with a bounded confidence.
 * A record with a target or surface object is answered from those objects alone, while an older
 * form with only kind and refId is searched for in the snapshot. In both forms the companion
 * itself is not returned as the target.
 */
#include "game/grounding/pointing.h"

#include "game/commands/command_tables.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/live_records.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin::game::grounding {

std::optional<PointingResult> resolve_pointing(GroundingRequest& request, const Json* pointing) {
  if (pointing == nullptr || !pointing->is_object()) return std::nullopt;
  PointingResult result;
  const double given = json_number(json_field(pointing, "confidence"));
  // Zero or a non-finite number reads as 0.6, and the rest is clamped: 0.3 becomes 0.55 and 1
  // becomes 0.9.
  result.confidence = std::min(std::max(given != 0 && std::isfinite(given) ? given : 0.6, 0.55), 0.9);

  const Json* target = json_field(pointing, "target");
  const Json* surface = json_field(pointing, "surface");
  const bool target_object = target != nullptr && target->is_object();
  const bool surface_object = surface != nullptr && surface->is_object();
  if (target_object || surface_object) {
    result.structured = true;
    const Json* candidate = nullptr;
    // A target object with a surface id or a kind outside the entity words gives no target, yet
    // the result stays structured, which stops callers from guessing from other sources.
    if (target_object && !commands::surface_id_rule().test(member_text(target, "id")) &&
        commands::in_set(commands::entity_kind_words(), json_text_lower(json_field(target, "kind")))) {
      candidate = merge_live_record(request, target);
    }
    if (surface_object) result.surface = merge_live_record(request, surface);
    result.target = is_companion(request, candidate) ? nullptr : candidate;
    return result;
  }

  if (!commands::in_set(commands::entity_kind_words(), json_text_lower(json_field(pointing, "kind")))) return result;
  const std::u16string ref = json_text_lower(json_field(pointing, "refId"));
  if (ref.empty()) return result;
  const Json* snapshot = &request.snapshot();
  // The order decides between records with the same reference: the companion's targets, then
  // forward targets, then the nearby lists.
  std::vector<const Json*> candidates = {json_path(snapshot, "companion", "currentTarget"),
                                         json_path(snapshot, "companion", "attention", "target")};
  for (const Json& e : array_or_empty(json_path(snapshot, "focus", "forwardTargets"))) candidates.push_back(&e);
  for (const auto& [section, list] : {std::pair{"actors", "nearby"}, std::pair{"actors", "recentAttackers"},
                                      std::pair{"objects", "nearby"}, std::pair{"crime", "nearbyGuards"}}) {
    for (const Json& e : array_or_empty(json_path(snapshot, section, list))) candidates.push_back(&e);
  }
  for (const Json* candidate : candidates) {
    if (!json_truthy(candidate)) continue;
    std::u16string key = member_text(candidate, "refId");
    // The id tail stands in only when refId is empty. Both forms are lower-cased because ref
    // already is.
    key = key.empty() ? id_tail(member_text(candidate, "id")) : lowercase(key);
    if (!key.empty() && key == ref) {
      // A match ends the search even when it is the companion, leaving the target null.
      result.target = is_companion(request, candidate) ? nullptr : candidate;
      break;
    }
  }
  return result;
}

}  // namespace quorin::game::grounding
