/*
 * Gathers entity pointers from the snapshot, passing some through live-record merging and
 * surface-owner lookup, and narrows them to one entry per label. Push order is the ranking:
 * unique_entities keeps the first entry of a label, so moving a source up or down changes which
 * record stands for an entity. Lookups are pushed without a null check because unique_entities
 * drops falsy entries, so the raw lists must pass through it before use.
 */
#include "game/grounding/focus_candidates.h"

#include "game/grounding/entity_kinds.h"
#include "game/grounding/live_records.h"
#include "game/grounding/pointing.h"
#include "game/world/snapshot/entity_identity.h"

namespace quorin::game::grounding {

EntityList unique_entities(const EntityList& list) {
  EntityList out;
  Texts labels;
  for (const Json* entity : list) {
    if (!json_truthy(entity)) continue;
    std::u16string label = entity_label(entity);
    if (label.empty() || contains_text(labels, label)) continue;
    labels.push_back(std::move(label));
    out.push_back(entity);
  }
  return out;
}

EntityList held_items(const GroundingRequest& request) {
  const Json* hands = json_path(&request.snapshot(), "player", "hands");
  EntityList held;
  for (const char* hand : {"left", "right"}) {
    const Json* item = json_path(hands, hand, "grabbedItem");
    if (json_truthy(item)) held.push_back(item);
  }
  return unique_entities(held);
}

EntityList focus_candidates(GroundingRequest& request) {
  const Json* snapshot = &request.snapshot();
  const Json* focus = json_field(snapshot, "focus");
  EntityList list;
  if (focus != nullptr && focus->is_object()) {
    for (const char* key : {"lookTarget", "lookSurface"}) {
      // The live record is merged first and the surface owner is then looked up from the merged
      // result; forward targets go through the same two steps.
      list.push_back(resolve_surface_owner(request, merge_live_record(request, json_field(focus, key))));
    }
    list.push_back(merge_live_record(request, json_field(focus, "heldItem")));
    if (const auto pointed = resolve_pointing(request, json_field(focus, "pointing")); pointed) {
      list.push_back(pointed->target);
    }
  }
  for (const Json* item : held_items(request)) list.push_back(item);
  // The focus check is made a second time because hand items come from the player record: they
  // count even without a focus object, yet must rank ahead of forward targets.
  if (focus != nullptr && focus->is_object()) {
    for (const Json& e : array_or_empty(json_field(focus, "forwardTargets"))) {
      list.push_back(resolve_surface_owner(request, merge_live_record(request, &e)));
    }
  }
  list.push_back(json_path(snapshot, "companion", "currentTarget"));
  list.push_back(json_path(snapshot, "companion", "attention", "target"));
  for (const auto& [section, name] : {std::pair{"actors", "nearby"}, std::pair{"actors", "recentAttackers"},
                                      std::pair{"objects", "nearby"}, std::pair{"crime", "nearbyGuards"}}) {
    for (const Json& e : array_or_empty(json_path(snapshot, section, name))) list.push_back(&e);
  }
  EntityList out = unique_entities(list);
  std::erase_if(out, [&](const Json* e) { return is_companion(request, e); });
  return out;
}

// Pools the sources, cuts them to one per label, then keeps the books and sorts them, so extra
// entities compete on distance with the rest. An extra whose label came up earlier gives way to
// the earlier record. Null when no book is left.
const Json* closest_book(GroundingRequest& request, const EntityList& extra) {
  const Json* snapshot = &request.snapshot();
  const Json* focus = json_field(snapshot, "focus");
  EntityList list = {resolve_surface_owner(request, merge_live_record(request, json_field(focus, "lookTarget")))};
  for (const Json& e : array_or_empty(json_field(focus, "forwardTargets"))) {
    list.push_back(resolve_surface_owner(request, merge_live_record(request, &e)));
  }
  for (const Json& e : array_or_empty(json_path(snapshot, "objects", "nearby"))) list.push_back(&e);
  for (const Json* e : extra) list.push_back(resolve_surface_owner(request, e));
  EntityList books = unique_entities(list);
  std::erase_if(books, [](const Json* e) { return !is_book_entity(e); });
  sort_by_distance_then_name(books);
  return books.empty() ? nullptr : books.front();
}

}  // namespace quorin::game::grounding
