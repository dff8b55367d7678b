/*
 * Finds the target of one step, going from explicit evidence to looser hints: a base-form id, an
 * entity known by id or argument, a remembered mention, then the hint's strategy or kind.
 * resolve_step_target gathers the step's inputs into a Cascade, resolve walks that order, and the
 * strategy functions build the resolution record. A null target in a record is an answer and ends
 * the search, while an absent optional lets the next source try. Entities travel as pointers into
 * the step, the snapshot, the context or records kept by the request, and are copied only when a
 * record is made.
 */
#include "game/grounding/step_target.h"

#include "game/commands/command_tables.h"
#include "game/commands/threat_scores.h"
#include "game/grounding/combat_target.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/focus_admission.h"
#include "game/grounding/focus_candidates.h"
#include "game/grounding/fuzzy_names.h"
#include "game/grounding/hostile_choice.h"
#include "game/grounding/identity_repair.h"
#include "game/grounding/live_records.h"
#include "game/grounding/named_matches.h"
#include "game/grounding/pointing.h"
#include "game/grounding/pronoun_agreement.h"
#include "game/grounding/scored_candidates.h"
#include "game/grounding/target_keys.h"
#include "game/grounding/word_focus.h"
#include "game/world/snapshot/entity_identity.h"
#include "text/text_convert.h"

#include <algorithm>
#include <optional>

namespace quorin::game::grounding {
namespace {

std::u16string text_of(const Json* value) { return json_text(value, u""); }

bool one_of(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Everything one call reads more than once.
struct Cascade {
  // The struct borrows its inputs, so the step and the request must outlive it. The hint is never
  // null, as an empty object stands in for it; arg_entity may be null.
  GroundingRequest& scope;
  const Json* step;
  const Json* hint;
  const Json* arg_entity;
  std::u16string explicit_id;
  std::u16string action;
  std::u16string intent;
  std::u16string kind;
  std::u16string strategy;

  const Json* snapshot() const { return &scope.snapshot(); }
  const Json* focus(const char* key) const { return json_path(snapshot(), "focus", key); }
  // The merge comes first because the live record can supply the refId or id by which the owner of
  // a surface is then found.
  const Json* live(const Json* entity) { return resolve_surface_owner(scope, merge_live_record(scope, entity)); }
  const Json* look_entity() {
    const Json* look = focus("lookTarget");
    // The companion in the player's view is treated like no look target at all.
    if (!json_truthy(look) || is_companion(scope, look)) return nullptr;
    return live(look);
  }
  EntityList mentioned() { return scope.context.mentioned_ids(); }
};

std::u16string explicit_id_of(const Json* step, const Json* hint) {
  const Json* args = json_field(step, "actionArguments");
  // The order is the priority: ids in the hint, then the action's argument, then the step itself.
  // An empty or null value does not hide a later one.
  for (const Json* value : {json_field(hint, "targetEntityId"), json_field(hint, "entityId"), json_field(hint, "targetId"),
                            json_field(args, "targetId"), json_field(step, "targetEntityId"),
                            json_field(step, "entityId"), json_field(step, "targetId")}) {
    if (json_truthy(value)) return text_of(value);
  }
  return {};
}

// The confidence the game gave a surface; snapshot records keep the game's own
// members under "raw" and fill a missing confidence with 0. Only a number in
// [0, 1] is a confidence: anything else the game sends counts as none given.
double surface_confidence(const Json* surface) {
  const Json* raw = json_field(surface, "raw");
  const Json* given = json_field(raw != nullptr && raw->is_object() ? raw : surface, "confidence");
  if (given == nullptr || !given->is_number()) return 0.78;
  const double value = given->get<double>();
  // Both bounds are inclusive, so a given 0 stays 0, while 1.2 becomes 0.78.
  return value >= 0 && value <= 1 ? value : 0.78;
}

void set_rejected(Json& record, const Json* rejected) {
  // Without a rejected entity the member is still written, as null.
  record["rejectedTarget"] = rejected != nullptr ? *rejected : Json(nullptr);
}

// Base-form ids of fetch and pick-up steps: the nearest placed entity of the form.
std::optional<Json> base_form_reference(Cascade& c) {
  // Either the action or the intent is enough to enter; both were lower-cased when the Cascade was
  // built.
  if (!one_of(c.action, {u"dog_fetch", u"dog_pick_up"}) &&
      !one_of(c.intent, {u"fetch", u"bring", u"retrieve", u"pick_up", u"pickup"})) {
    return std::nullopt;
  }
  // An id such as "skyrim:form:1a2b" yields the digits "1a2b". The anchors reject an id with more
  // text around it or more than eight digits.
  static const TextRule form_id_rule = compile_rule(u"^skyrim:form:([0-9a-f]{1,8})$", true);
  const TextMatch match = form_id_rule.match(c.explicit_id);
  if (!match.matched) return std::nullopt;
  std::u16string hex;
  if (match.has(1)) {
    hex = c.explicit_id.substr(match.groups[1].first, match.groups[1].second - match.groups[1].first);
  }
  // Wrapping the digits as a baseId lets base_form_id read them, so the wanted form and each
  // entity's form come from the same function and compare directly.
  Json holder = Json::object();
  holder["baseId"] = utf8(hex);
  const FormId form = base_form_id(&holder);
  if (!form) return std::nullopt;

  EntityList pool;
  // Focus entries are brought to their live records before the comparison. The nearby objects
  // already are the snapshot's own records and go in unchanged.
  pool.push_back(c.live(c.focus("lookTarget")));
  const Json* forward = c.focus("forwardTargets");
  if (forward != nullptr && forward->is_array()) {
    for (const Json& e : *forward) pool.push_back(c.live(&e));
  }
  const Json* objects = json_path(c.snapshot(), "objects", "nearby");
  if (objects != nullptr && objects->is_array()) {
    for (const Json& e : *objects) pool.push_back(&e);
  }
  // An absent look target leaves a falsy entry in the pool, so these go before the entities are
  // compared.
  pool.erase(std::remove_if(pool.begin(), pool.end(), [](const Json* e) { return !json_truthy(e); }), pool.end());
  EntityList accepted;
  for (const Json* e : unique_entities(pool)) {
    if (!target_fits_item_step(e, c.step)) continue;
    // An entity labelled with a bare form reference is passed over even when its form would match.
    if (commands::form_reference_rule().test(entity_label(e))) continue;
    const FormId own = base_form_id(e);
    if (own && *own == *form) accepted.push_back(e);
  }
  stable_sort_by_distance(accepted);
  // This is a record with a null target, not an absent optional, so resolve stops here and does
  // not look the id up by other means.
  if (accepted.empty()) return make_target_resolution(nullptr, u"baseFormNotPlaced", {}, 0);
  return make_target_resolution(accepted.front(), u"baseFormRef", {accepted.front()}, 0.96);
}

// Builds the account of how a requested key was reinterpreted. A null chosen entity gives an empty
// "interpreted" text. Confidence is passed as Json, so a caller's integer 0 stays an integer in
// the record.
Json identity_repair_record(std::u16string_view type, std::u16string_view key, const Json* chosen,
                            std::u16string_view evidence, Json confidence, bool with_target_id) {
  Json repair = Json::object();
  repair["type"] = utf8(type);
  repair["original"] = utf8(key);
  repair["interpreted"] = chosen != nullptr ? utf8(entity_display_name(chosen)) : std::string();
  if (with_target_id) {
    repair["targetId"] = utf8(text_of(first_truthy_member(chosen, {"id", "targetEntityId", "refId"})));
  }
  repair["evidence"] = utf8(evidence);
  repair["confidence"] = std::move(confidence);
  return repair;
}

// A target record from the step's arguments or from memory, grounded in the live snapshot.
Json ground_remembered_target(Cascade& c, const Json* t, const Json* m, std::u16string_view key) {
  Json surface = repair_surface_target(c.scope, t, {}, c.step);
  // The comparison is by value: if the surface repair produced a different target, that one is the
  // answer and no identity search is run.
  if (surface["target"] != *t) return surface;
  const IdentityRepair ir = find_identity_repair(c.scope, t, c.step);
  if (ir.matches.size() == 1) {
    const Json* u = ir.matches.front();
    // A match by alias is rated above one that rests on the same base form, 0.96 against 0.9.
    const double confidence = ir.strategy == u"identity_alias" ? 0.96 : 0.9;
    // The stale record stays behind the live one among the candidates, so the result shows what
    // was replaced.
    Json result = make_target_resolution(u, u"targetEntityId", {u, t}, confidence);
    result["repair"] = identity_repair_record(u"stale_target_identity_remap", key, u, ir.strategy, confidence, true);
    return result;
  }
  if (ir.matches.size() > 1) {
    // Several live replacements are not ranked. The target stays null, and the ambiguity carries
    // them so that the choice can be made elsewhere.
    Json result = make_target_resolution(nullptr, u"targetEntityId", ir.matches, 0);
    result["ambiguous"] = true;
    result["ambiguity"] = candidate_ambiguity(ir.matches, u"multiple_live_identity_replacements");
    result["repair"] = identity_repair_record(u"stale_target_identity_remap", key, nullptr,
                                              u"ambiguous_" + ir.strategy, 0, false);
    return result;
  }
  const std::u16string source = text_of(json_field(c.step, "source"));
  // For these two sources the remembered target is answered through the surface repair even though
  // no live replacement was found.
  if (source == u"active_plan_trigger" || source == u"food_far_throw") {
    return repair_surface_target(c.scope, t, {}, c.step);
  }
  // The pointers are equal when the target was itself taken from memory, as when resolve passes
  // the mention for both. A separate argument entity that merely resembles a mention does not get
  // this leniency.
  if (m != nullptr && t == m) {
    if (step_is_attack(c.step)) {
      Json grace = resolve_target_key(c.scope, key);
      // Another strategy in the lookup's answer is not accepted, so such an attack ends in the
      // null target below.
      if (grace.is_object() && text_of(json_field(&grace, "strategy")) == u"recentHostileGrace") return grace;
    } else if (step_wants_item(c.step) && target_fits_item_step(t, c.step) && !is_false(json_field(t, "reachable"))) {
      Json result = make_target_resolution(t, u"recentTargetId", {t}, 0.88);
      result["repair"] =
          identity_repair_record(u"recent_target_continuity", key, t, u"fresh_recent_object", 0.88, true);
      return result;
    }
  }
  Json result = make_target_resolution(nullptr, u"targetEntityId", {}, 0);
  result["repair"] = identity_repair_record(u"stale_target_identity_remap", key, nullptr,
                                            u"no_current_identity_replacement", 0, false);
  return result;
}

// A request to read something that is not a book turns into the nearest book.
std::optional<Json> book_override(Cascade& c, const Json* chosen) {
  // Absent means the chosen entity stands: the step is not about reading, the entity already is a
  // book, or no book is near.
  if (!is_reading_request(c.step) || is_book_entity(chosen)) return std::nullopt;
  const Json* book = closest_book(c.scope, c.mentioned());
  if (book == nullptr) return std::nullopt;
  // The entity that was passed over is listed second, after the book.
  return make_target_resolution(book, u"closestBook", {book, chosen}, 0.82);
}

Json look_target_strategy(Cascade& c) {
  const Json* look = c.focus("lookTarget");
  const Json* surface = c.focus("lookSurface");
  // The surface is considered only when there is no look target. A look target that does not fit
  // the step is rejected below without falling back to the surface.
  const Json* chosen = json_truthy(look) ? look : json_truthy(surface) ? surface : nullptr;
  if (chosen != nullptr) chosen = c.live(chosen);
  if (chosen != nullptr && target_fits_step(chosen, c.step)) {
    // The override runs after the fit test, so a look target the step cannot use is rejected and
    // not exchanged for a book.
    if (auto book = book_override(c, chosen)) return *book;
    if (json_truthy(look)) return make_target_resolution(chosen, u"lookTarget", {chosen}, 0.93);
    return make_target_resolution(chosen, u"lookSurface", {chosen}, surface_confidence(surface));
  }
  Json result = make_target_resolution(nullptr, u"lookTarget", {}, 0);
  set_rejected(result, chosen);
  return result;
}

Json pointing_strategy(Cascade& c) {
  const std::optional<PointingResult> p = resolve_pointing(c.scope, c.focus("pointing"));
  const Json* chosen = nullptr;
  if (p) {
    chosen = p->target != nullptr ? p->target : p->surface;
    // The surface in view fills in only for an unstructured record. A structured one has said what
    // it points at, even if that turned out to be unusable.
    if (chosen == nullptr && !p->structured && json_truthy(c.focus("lookSurface"))) chosen = c.focus("lookSurface");
  }
  if (chosen != nullptr && target_fits_step(chosen, c.step)) {
    // Pointing is capped below a direct look, which scores 0.93: a confidence of 0.9 becomes 0.82
    // and one of 0.6 stays.
    Json result = make_target_resolution(chosen, u"pointing", {chosen}, std::min(p->confidence, 0.82));
    result["rejectedTarget"] = nullptr;
    return result;
  }
  Json result = make_target_resolution(nullptr, u"pointing", {}, 0);
  set_rejected(result, chosen);
  return result;
}

Json held_item_strategy(Cascade& c) {
  const Json* held = c.focus("heldItem");
  // The focused held item wins at once if it fits. The wider list of held items is searched only
  // otherwise, and there two fitting items are ambiguous.
  if (json_truthy(held) && target_fits_step(held, c.step)) return make_target_resolution(held, u"heldItem", {held}, 0.9);
  EntityList fit;
  for (const Json* item : held_items(c.scope)) {
    if (target_fits_step(item, c.step)) fit.push_back(item);
  }
  if (fit.size() >= 2) {
    Json result = make_target_resolution(nullptr, u"heldItem", fit, 0);
    result["ambiguous"] = true;
    result["ambiguity"] = candidate_ambiguity(fit, u"multiple_held_items");
    return result;
  }
  if (fit.size() == 1) return make_target_resolution(fit.front(), u"heldItem", fit, 0.9);
  return make_target_resolution(nullptr, u"heldItem", {}, 0);
}

Json hand_item_strategy(Cascade& c) {
  // Only the named hand is read. Unlike the general held-item strategy, an empty hand does not
  // lead to a search of the other one.
  const Json* item = json_field(json_path(c.snapshot(), "player", "hands", c.strategy == u"leftHeldItem" ? "left" : "right"),
                                "grabbedItem");
  if (json_truthy(item) && target_fits_step(item, c.step)) return make_target_resolution(item, c.strategy, {item}, 0.92);
  return make_target_resolution(nullptr, c.strategy, {}, 0);
}

// What the player is turned to; nothing when no attention source gives a candidate.
std::optional<Json> direction_strategy(Cascade& c) {
  static const TextRule there_rule = compile_rule(u"\\b(?:there|yonder)\\b", true);
  static const TextRule here_rule = compile_rule(u"\\bhere\\b", true);
  const std::u16string words =
      text_of(first_truthy({json_field(c.step, "rawText"), json_field(c.step, "text"), json_field(c.hint, "text")}));
  const bool go_to = text_of(json_field(c.step, "action")) == u"dog_go_to";
  // "Go over there" sets this, while "from there to here" does not, because "here" cancels it.
  const bool go_there = go_to && there_rule.test(words) && !here_rule.test(words);
  FocusAdmission admit(c.scope, c.step, go_to, go_there);

  const Json* look = admit.admit_focus_entity(c.look_entity());
  const Json* thrown = nullptr;
  std::optional<PointingResult> p;
  if (look == nullptr) {
    // The last thrown item is asked for only by a fetch step without an admitted look target. If
    // there is one, pointing is not resolved at all.
    if (is_fetch_step(c.step)) thrown = c.scope.context.last_thrown_item();
    if (thrown == nullptr) p = resolve_pointing(c.scope, c.focus("pointing"));
  }
  const Json* pointed = p ? admit.admit_focus_entity(p->target) : nullptr;
  const Json* pointed_surface = p ? admit.admit_focus_surface(p->surface) : nullptr;
  // Each remaining source is put to the admission before one is chosen. The first entry in the
  // rejected list is what the results report, so the order of these calls matters as well as the
  // order of the choices below.
  const Json* look_surface = admit.admit_focus_surface(c.focus("lookSurface"));
  const Json* forward_list = c.focus("forwardTargets");
  const Json* forward =
      forward_list != nullptr && forward_list->is_array() && !forward_list->empty() ? admit.admit_focus_entity(&(*forward_list)[0])
                                                                                      : nullptr;
  const Json* first_rejected = admit.rejected.empty() ? nullptr : admit.rejected.front();
  const bool structured = p && p->structured;

  const Json* chosen = nullptr;
  std::u16string strategy;
  double confidence = 0;
  bool surface = false;
  if (look != nullptr) {
    chosen = look, strategy = u"lookTarget", confidence = 0.93;
  } else if (!admit.rejected.empty() && thrown == nullptr && pointed == nullptr && structured) {
    Json result = make_target_resolution(nullptr, u"pointing", {}, 0);
    set_rejected(result, first_rejected);
    return result;
  } else if (thrown != nullptr) {
    chosen = c.live(thrown), strategy = u"thrownItem", confidence = 0.85;
  } else if (pointed != nullptr) {
    chosen = pointed, strategy = u"pointing", confidence = std::min(p->confidence, 0.82);
  } else if (pointed_surface != nullptr) {
    chosen = pointed_surface, strategy = u"pointing", confidence = std::min(p->confidence, 0.82), surface = true;
  } else if (look_surface != nullptr) {
    chosen = c.live(look_surface), strategy = u"lookSurface", surface = true;
    confidence = surface_confidence(look_surface);
  } else if (forward != nullptr) {
    // Only the first forward target is considered, with the lowest confidence of the sources here.
    chosen = c.live(forward), strategy = u"forwardTargets", confidence = 0.72;
  }

  if (chosen != nullptr) {
    // Surfaces skip the book override, so a reading step can still be answered with the surface
    // itself.
    if (!surface) {
      if (auto book = book_override(c, chosen)) return *book;
    }
    Json result = make_target_resolution(chosen, strategy, {chosen}, confidence);
    set_rejected(result, first_rejected);
    return result;
  }
  // Reached when nothing was rejected and nothing chosen: a structured pointing still answers with
  // its own null target and blocks the closest-book fallback.
  if (structured) {
    Json result = make_target_resolution(nullptr, u"pointing", {}, 0);
    set_rejected(result, first_rejected);
    return result;
  }
  if (first_rejected != nullptr) {
    Json result = make_target_resolution(nullptr, u"lookTarget_or_forward_direction", {}, 0);
    set_rejected(result, first_rejected);
    return result;
  }
  if (is_reading_request(c.step)) {
    if (const Json* book = closest_book(c.scope, c.mentioned())) {
      return make_target_resolution(book, u"closestBook", {book}, 0.82);
    }
  }
  // Only here does the strategy stay silent, letting dispatch go on to the checks on the hint's
  // kind.
  return std::nullopt;
}

// A form-referent repair record with the strategy's confidence and name appended.
Json finish_form_referent(Json record, double confidence, std::u16string_view strategy) {
  const Json* target = json_field(&record, "target");
  const bool has_target = target != nullptr && !target->is_null();
  // A repair may come back without a target, and then the caller's confidence must not be claimed
  // for it.
  if (has_target) {
    record["confidence"] = confidence;
  } else {
    record["confidence"] = 0;
  }
  record["strategy"] = utf8(strategy);
  return record;
}

Json pronoun_strategy(Cascade& c) {
  const PronounAgreement agreement = pronoun_agreement(c.hint);
  const auto agrees = [&](const Json* e) { return pronoun_referent_fits(c.scope, c.step, agreement, e); };
  const auto [last, last_time] = c.scope.context.last_target();
  const bool attack = step_is_attack(c.step);
  // For steps that are not attacks this stays null, which disables the combat shortcuts further
  // down.
  const Json* combat = attack ? player_combat_target(c.scope) : nullptr;

  std::vector<const ItemEvent*> agreeing;
  for (const ItemEvent* event : c.scope.context.item_events()) {
    if (agrees(&event->item)) agreeing.push_back(event);
  }
  const Json* single = nullptr;
  EntityList referents;
  double event_time = 0;
  // The first agreeing event leads, so the order in which the context returns its events decides
  // which weight and time count.
  const ItemEvent* first = agreeing.empty() ? nullptr : agreeing.front();
  if (first != nullptr) {
    EntityList group;
    for (const ItemEvent* event : agreeing) {
      // Only events tied with the first in both weight and time compete. A later or lighter event
      // does not make the pronoun ambiguous.
      if (event->weight == first->weight && event->at == first->at) group.push_back(&event->item);
    }
    referents = unique_entities(group);
    if (referents.size() == 1) single = referents.front();
    event_time = first->at;
  }
  const bool several = referents.size() > 1;
  const bool last_agrees = agrees(last);
  bool newer = false;
  // An event displaces the last target only if it is newer and means something else. With an event
  // at 20 and a last target at 10, the event wins if it names another object; if both share an
  // identity key, the last target stays.
  if (event_time > last_time && last_agrees) newer = several || (single != nullptr && !shares_identity_key(single, last));

  if (last_agrees && !newer) {
    // When the remembered target is also the current combat target, the combat record is the one
    // returned.
    if (agrees(combat) && shares_identity_key(combat, last)) {
      return make_target_resolution(combat, u"playerCombatTarget", {combat}, 0.9);
    }
    if (auto r = repair_form_referent(c.scope, last, c.step)) return finish_form_referent(*r, 0.9, u"discourseTarget");
    return make_target_resolution(last, u"discourseTarget", {last}, 0.9);
  }
  // Reached when the last target disagrees with the pronoun or is older than the events.
  if (several) {
    Json result = make_target_resolution(nullptr, u"eventReferent", referents, 0);
    result["ambiguous"] = true;
    result["ambiguity"] = candidate_ambiguity(referents, u"multiple_event_referents");
    return result;
  }
  if (single != nullptr) {
    Json evidence = Json::object();
    evidence["source"] = utf8(first->kind);
    evidence["role"] = utf8(first->role);
    // The event's weight raises the confidence up to a ceiling: weight 0.5 gives 0.85, and weight
    // 1 or more gives 0.9.
    const double confidence = std::min(0.8 + 0.1 * first->weight, 0.9);
    Json result;
    if (auto r = repair_form_referent(c.scope, single, c.step)) {
      result = finish_form_referent(*r, confidence, u"eventReferent");
    } else {
      result = make_target_resolution(single, u"eventReferent", {single}, confidence);
    }
    result["evidence"] = std::move(evidence);
    return result;
  }

  const Json* look = c.focus("lookTarget");
  // Only the live overlay is applied here, without the surface-owner lookup used by Cascade::live.
  look = json_truthy(look) && !is_companion(c.scope, look) ? merge_live_record(c.scope, look) : nullptr;
  if (look != nullptr && agrees(look)) {
    if (auto book = book_override(c, look)) return *book;
    // A live actor in view of an attack is rated like a direct look; other agreeing look targets
    // get 0.82.
    return make_target_resolution(look, u"lookTarget", {look}, attack && is_live_actor(look) ? 0.93 : 0.82);
  }
  // The player's combat target comes after the look target, so an attack on "him" prefers the
  // agreeing actor being looked at.
  if (attack && agrees(combat)) return make_target_resolution(combat, u"playerCombatTarget", {combat}, 0.9);
  if (is_reading_request(c.step)) {
    if (const Json* book = closest_book(c.scope, c.mentioned())) {
      return make_target_resolution(book, u"closestBook", {book}, 0.82);
    }
  }
  const Json* named = focus_entity_by_words(c.scope, c.step, c.mentioned());
  if (agrees(named)) return make_target_resolution(named, u"utteranceAntecedent", {named}, 0.8);
  // The last fallback depends on the step: the object last acted on for ordinary steps, the best
  // agreeing nearby actor for attacks.
  if (!attack) {
    const Json* object = c.scope.context.last_object();
    if (agrees(object)) {
      if (auto r = repair_form_referent(c.scope, object, c.step)) {
        return finish_form_referent(*r, 0.7, u"recentActedReferent");
      }
      return make_target_resolution(object, u"recentActedReferent", {object}, 0.7);
    }
  } else {
    EntityList actors;
    for (const Json& a : array_or_empty(json_path(c.snapshot(), "actors", "nearby"))) actors.push_back(&a);
    for (const Json& a : array_or_empty(json_path(c.snapshot(), "actors", "recentAttackers"))) actors.push_back(&a);
    actors = unique_entities(actors);
    // Filtering has to precede the ordering, as the front of the list is taken without a further
    // test.
    actors.erase(remove_pronoun_mismatches(c.scope, agreement, actors.begin(), actors.end()), actors.end());
    order_pronoun_candidates(actors.begin(), actors.end());
    if (!actors.empty()) return make_target_resolution(actors.front(), u"nearbyActors", {actors.front()}, 0.72);
  }
  return make_target_resolution(nullptr, u"discourseTarget", {}, 0);
}

Json quest_strategy(Cascade& c) {
  const Json* quest = json_path(c.snapshot(), "quest", "selected");
  const bool selected = json_truthy(quest);
  // A quest has no entity as its target, so the target stays null and the answer travels in
  // "knowledge".
  Json result = make_target_resolution(nullptr, u"selectedQuest", {}, selected ? 0.9 : 0);
  Json knowledge = Json::object();
  knowledge["domain"] = "quest";
  if (selected) {
    Json facts = Json::array();
    const auto fact = [&](const char* prefix, const Json* value) {
      facts.push_back(prefix + utf8(text_of(value)) + ".");
    };
    if (json_truthy(json_field(quest, "name"))) fact("Selected quest: ", json_field(quest, "name"));
    if (json_truthy(json_field(quest, "objective"))) fact("Current objective: ", json_field(quest, "objective"));
    const Json* stage = json_field(quest, "stage");
    // The stage is compared with null instead of being tested for truth, so a stage of 0 still
    // produces a fact.
    if (stage != nullptr && !stage->is_null()) fact("Quest stage: ", stage);
    if (json_truthy(json_path(quest, "target", "name"))) fact("Quest target: ", json_path(quest, "target", "name"));
    // A selected quest without any usable member admits that it is unknown, just like no quest at
    // all.
    const bool known = !facts.empty();
    knowledge["stance"] = known ? "honest" : "admit_unknown";
    knowledge["confidence"] = known ? 0.9 : 0.0;
    knowledge["facts"] = std::move(facts);
    knowledge["source"] = "world_state";
    Json metadata = Json::object();
    const Json* id = json_field(quest, "id");
    const Json* target_id = json_path(quest, "target", "id");
    // Missing ids become empty texts, so both metadata members are present for each selected
    // quest.
    metadata["questId"] = json_truthy(id) ? *id : Json("");
    metadata["targetId"] = json_truthy(target_id) ? *target_id : Json("");
    knowledge["metadata"] = std::move(metadata);
  } else {
    knowledge["stance"] = "admit_unknown";
    knowledge["confidence"] = 0;
    knowledge["facts"] = Json::array();
    knowledge["source"] = "world_state";
  }
  result["knowledge"] = std::move(knowledge);
  return result;
}

// The name repair of a chosen match, with the result's confidence.
Json name_repair(const Json& evidence, double confidence) {
  // An unset evidence is null too, so a caller without a named match gets a null repair.
  if (evidence.is_null()) return nullptr;
  Json repair = evidence;
  repair["confidence"] = confidence;
  return repair;
}

template <typename Scored>
bool close_scores(const std::vector<Scored>& list) {
  // Only the first two entries are compared: 3.0 and 2.5 are close, 3.0 and 2.4 are not. If
  // another criterion put a lower score in front, the pair also counts as close.
  return list.size() >= 2 && !(list[1].score < list[0].score - 0.5);
}

template <typename Scored>
Json close_scores_ambiguity(const std::vector<Scored>& list) {
  Json candidates = Json::array();
  // At most the first three candidates are summarised, whether or not the third is itself close in
  // score.
  for (std::size_t i = 0; i < list.size() && i < 3; ++i) {
    Json summary = candidate_summary(list[i].entity);
    summary["score"] = list[i].score;
    candidates.push_back(std::move(summary));
  }
  Json ambiguity = Json::object();
  ambiguity["reason"] = "close_target_scores";
  ambiguity["candidates"] = std::move(candidates);
  return ambiguity;
}

EntityList recent_entities(Cascade& c) {
  EntityList recent;
  for (const Json* e : c.mentioned()) {
    // Remembered surfaces are replaced by their live owners, so a name is matched against the
    // entity and not its surface.
    const Json* owner = resolve_surface_owner(c.scope, e);
    if (json_truthy(owner)) recent.push_back(owner);
  }
  return recent;
}

Json named_entity_strategy(Cascade& c) {
  const bool compat_only = is_true(json_field(c.step, "actionCompatibleReplacement"));
  const std::u16string words = text_of(json_field(c.hint, "text"));
  EntityList preferred = focus_candidates(c.scope);
  EntityList recent = recent_entities(c);
  const auto unfit = [&](const Json* e) { return !target_fits_step(e, c.step); };
  // Only this flag removes unsuitable entities before the ranking. Otherwise a name may resolve to
  // something the step cannot use.
  if (compat_only) {
    preferred.erase(std::remove_if(preferred.begin(), preferred.end(), unfit), preferred.end());
    recent.erase(std::remove_if(recent.begin(), recent.end(), unfit), recent.end());
  }
  std::vector<NamedCandidate> matches = rank_fuzzy_name_matches(preferred, recent, words);

  // The held-item check uses fitting entities even without that flag, since its result is returned
  // before the general ranking is used.
  EntityList fitting;
  for (const Json* e : preferred) {
    if (!unfit(e)) fitting.push_back(e);
  }
  if (std::optional<Json> held = resolve_held_named_target(c.scope, words, fitting)) {
    const Json& h = *held;
    // An ambiguous held result is passed on with its own strategy and candidates, and the general
    // ranking is not used to break the tie.
    if (is_true(json_field(&h, "ambiguous"))) {
      Json result = Json::object();
      result["target"] = nullptr;
      result["confidence"] = 0;
      result["strategy"] = h.value("strategy", Json(""));
      result["candidates"] = h.value("candidates", Json::array());
      result["ambiguous"] = true;
      result["ambiguity"] = h.value("ambiguity", Json(nullptr));
      return result;
    }
    Json result = Json::object();
    result["target"] = h.value("target", Json(nullptr));
    // An item in hand is rated slightly above one that was only pointed at recently.
    result["confidence"] = text_of(json_field(&h, "strategy")) == u"heldItem" ? 0.92 : 0.9;
    result["strategy"] = h.value("strategy", Json(""));
    result["candidates"] = h.value("candidates", Json::array());
    if (const Json* pointed = json_field(&h, "pointedAt")) {
      Json evidence = Json::object();
      evidence["pointedAt"] = *pointed;
      result["evidence"] = std::move(evidence);
    }
    return result;
  }

  if (is_reading_request(c.step)) {
    const Json* book = closest_book(c.scope, recent);
    // The nearest book takes over unless the best name match is already a book, so a named book is
    // not exchanged for a closer one.
    if (book != nullptr && (matches.empty() || !is_book_entity(matches.front().entity))) {
      EntityList candidates{book};
      // Up to four name matches follow the book, which keeps the list at five.
      for (std::size_t i = 0; i < matches.size() && i < 4; ++i) candidates.push_back(matches[i].entity);
      return make_target_resolution(book, u"closestBook", candidates, 0.82);
    }
  }
  if (step_is_attack(c.step)) {
    const auto live_actor = [](const NamedCandidate& m) {
      return text_of(json_field(m.entity, "kind")) == u"actor" && !is_false(json_field(m.entity, "isAlive"));
    };
    // Living actors move to the front but nothing is dropped, so an attack can still name an
    // object. Stability keeps the best score first within each group.
    std::stable_partition(matches.begin(), matches.end(), live_actor);
  }
  const NamedCandidate* top = matches.empty() ? nullptr : &matches.front();
  // The cap depends on where the match came from: 0.92 for the current focus, 0.82 for an entity
  // only mentioned.
  const double confidence = top == nullptr ? 0 : std::min(name_fit_confidence(top->score), top->preferred ? 0.92 : 0.82);
  EntityList candidates;
  for (std::size_t i = 0; i < matches.size() && i < 5; ++i) candidates.push_back(matches[i].entity);
  // Without a match the record names "nearbyEntities" as its strategy and has a null target with
  // confidence 0.
  Json result = make_target_resolution(top != nullptr ? top->entity : nullptr,
                                       top == nullptr || top->preferred ? u"nearbyEntities" : u"recentEntities",
                                       candidates, confidence);
  result["repair"] = top != nullptr ? name_repair(top->evidence, confidence) : Json(nullptr);
  const bool ambiguous = close_scores(matches);
  result["ambiguous"] = ambiguous;
  result["ambiguity"] = ambiguous ? close_scores_ambiguity(matches) : Json(nullptr);
  return result;
}

Json actor_role_strategy(Cascade& c) {
  const std::u16string words = text_of(json_field(c.hint, "text"));
  EntityList pool;
  for (const Json& a : array_or_empty(json_path(c.snapshot(), "actors", "nearby"))) pool.push_back(&a);
  for (const Json& a : array_or_empty(json_path(c.snapshot(), "actors", "recentAttackers"))) pool.push_back(&a);
  const EntityList mentioned = c.mentioned();
  for (const Json* e : mentioned) {
    // Mentions are added after the snapshot actors, so the current record is met first when
    // duplicates are removed.
    if (text_of(json_field(e, "kind")) == u"actor") pool.push_back(e);
  }
  const EntityList actors = unique_entities(pool);
  // For a protect step with a generic phrase for hostiles the wording hardly separates the actors,
  // so the higher threat is ranked before the better name score.
  const bool generic_threat = step_is_protect(c.step) && is_generic_hostile_phrase(words);

  std::vector<ScoredCandidate> scored;
  for (const Json* a : actors) {
    FuzzyNameScore fit = fuzzy_name_score(a, words);
    if (fit.score > 0) scored.push_back({a, fit.score, std::move(fit.evidence), commands::grounding_threat_score(a)});
  }
  order_scored_candidates(scored, generic_threat);
  const bool attack = step_is_attack(c.step);
  std::vector<ScoredCandidate> kept;
  for (const ScoredCandidate& s : scored) {
    // An attack leaves out corpses and actors explicitly marked dead. An actor without "isAlive"
    // stays eligible.
    if (!attack || (!is_false(json_field(s.entity, "isAlive")) && text_of(json_field(s.entity, "kind")) != u"corpse")) {
      kept.push_back(s);
    }
  }

  const Json* best = nullptr;
  Json best_evidence;
  std::u16string strategy = u"nearbyActors";
  double confidence = 0;
  if (!kept.empty()) {
    best = kept.front().entity;
    best_evidence = kept.front().evidence;
    confidence = name_fit_confidence(kept.front().score);
  }
  // An attack that named no usable actor may mean an object, so the focus and the mentions are
  // ranked by name with the actors removed.
  if (best == nullptr && attack && !words.empty()) {
    std::vector<NamedCandidate> matches = rank_fuzzy_name_matches(focus_candidates(c.scope), mentioned, words);
    matches.erase(drop_actor_candidates(matches.begin(), matches.end()), matches.end());
    if (!matches.empty()) {
      const NamedCandidate& m = matches.front();
      best = m.entity;
      best_evidence = m.evidence;
      strategy = m.preferred ? u"nearbyEntities" : u"recentEntities";
      confidence = std::min(name_fit_confidence(m.score), m.preferred ? 0.92 : 0.82);
    }
  }
  if (best == nullptr) {
    // This applies to any step, not just attacks: with no match by words, the closest living
    // hostile is taken.
    if (const Json* hostile = closest_live_hostile(actors)) {
      best = hostile;
      strategy = u"closestHostile";
      confidence = 0.78;
    }
  }
  EntityList candidates;
  // The list shows the scored actors before the attack filter, so it can contain a corpse that
  // could not become the target.
  for (std::size_t i = 0; i < scored.size() && i < 5; ++i) candidates.push_back(scored[i].entity);
  if (scored.empty() && best != nullptr) candidates.push_back(best);
  Json result = make_target_resolution(best, strategy, candidates, confidence);
  result["repair"] = name_repair(best_evidence, confidence);
  // Ambiguity is judged on the filtered actors, so a corpse with a similar name does not make an
  // attack ambiguous.
  const bool ambiguous = close_scores(kept);
  result["ambiguous"] = ambiguous;
  result["ambiguity"] = ambiguous ? close_scores_ambiguity(kept) : Json(nullptr);
  return result;
}

// A plain attack whose hint only points at the player's attention.
Json implicit_attack_strategy(Cascade& c) {
  const bool none_kind = c.kind == u"none";
  // A hint that asks only for the look target does not consult pointing.
  const bool use_pointing = none_kind || c.strategy == u"pointing" || c.strategy == u"lookTarget_or_forward_direction";
  const Json* look = c.look_entity();
  // A living actor in view wins at once, unless the hint explicitly asks for pointing.
  if (c.strategy != u"pointing" && is_live_actor(look)) return make_target_resolution(look, u"lookTarget", {look}, 0.93);

  std::optional<PointingResult> p;
  const Json* fallback = nullptr;
  if (use_pointing) {
    p = resolve_pointing(c.scope, c.focus("pointing"));
    if (p && p->target != nullptr) {
      // With kind "none" only a living actor may be taken from pointing. A pointing hint of
      // another kind accepts the target as it is.
      if (!none_kind || is_live_actor(p->target)) {
        return make_target_resolution(p->target, u"pointing", {p->target}, std::min(p->confidence, 0.82));
      }
    } else if (p && !none_kind) {
      // The look surface is borrowed only for an unstructured record. The fallback is set only
      // while p holds a value, which is why p can be read below.
      fallback = p->surface != nullptr ? p->surface : !p->structured ? c.focus("lookSurface") : nullptr;
    }
  }
  if (json_truthy(fallback)) return make_target_resolution(fallback, u"pointing", {fallback}, p->confidence);
  if (!none_kind && use_pointing && p && p->structured) return make_target_resolution(nullptr, u"pointing", {}, 0);
  // A hint that refers to the player's attention ends here without a target, so the attack is not
  // redirected to some other nearby enemy.
  if (c.kind == u"deictic" || c.strategy == u"pointing" || c.strategy == u"lookTarget") {
    return make_target_resolution(nullptr, c.strategy, {}, 0);
  }
  if (const Json* combat = player_combat_target(c.scope)) {
    return make_target_resolution(combat, u"playerCombatTarget", {combat}, 0.9);
  }
  // From here on the evidence weakens step by step: the combat target at 0.9, an entity found
  // through the words at 0.8, the closest hostile at 0.76.
  const Json* named = focus_entity_by_words(c.scope, c.step, c.mentioned());
  if (is_other_live_actor(c.scope, named)) return make_target_resolution(named, u"utteranceAntecedent", {named}, 0.8);
  EntityList others;
  for (const Json& a : array_or_empty(json_path(c.snapshot(), "actors", "nearby"))) {
    if (is_other_live_actor(c.scope, &a)) others.push_back(&a);
  }
  if (const Json* hostile = closest_live_hostile(others)) {
    return make_target_resolution(hostile, u"nearbyActors", {hostile}, 0.76);
  }
  return make_target_resolution(nullptr, u"implicitAttackTarget", {}, 0);
}

Json dispatch(Cascade& c) {
  const std::u16string& s = c.strategy;
  // The order matters, since a strategy and a kind can point to different functions: with strategy
  // "heldItem" and kind "pronoun" the held item is used.
  if (s == u"lookTarget") return look_target_strategy(c);
  if (s == u"pointing") return pointing_strategy(c);
  if (s == u"lookTarget_or_forward_direction") {
    // An absent result falls through, so a hint of this strategy with kind "entity" can still be
    // resolved by name.
    if (auto found = direction_strategy(c)) return *found;
  }
  if (s == u"heldItem") return held_item_strategy(c);
  if (s == u"leftHeldItem" || s == u"rightHeldItem") return hand_item_strategy(c);
  if (s == u"discourseTarget_or_lookTarget" || c.kind == u"pronoun") return pronoun_strategy(c);
  if (s == u"selectedQuest") return quest_strategy(c);
  if (s == u"nearbyEntities" || c.kind == u"entity") return named_entity_strategy(c);
  if (s == u"nearbyActors" || c.kind == u"role") return actor_role_strategy(c);
  return make_target_resolution(nullptr, u"none", {}, 0);
}

Json resolve(Cascade& c) {
  // This must precede the key lookup, because the explicit id of such a step names a base form and
  // the wanted result is a placed entity.
  if (auto form = base_form_reference(c)) return *form;

  // The explicit id takes precedence over the argument entity's label, which serves as the key
  // only when no id was given.
  const std::u16string key = !c.explicit_id.empty() ? c.explicit_id : entity_label(c.arg_entity);
  if (!key.empty()) {
    // The context is asked before the snapshot. An entity found by either is returned through the
    // surface repair, and the hint's strategy is not consulted.
    const Json* e = c.scope.context.find_entity(key);
    if (e == nullptr) e = find_snapshot_entity(c.snapshot(), key);
    if (e != nullptr) return repair_surface_target(c.scope, e, c.mentioned(), c.step);
  }

  const bool labelled = c.arg_entity != nullptr && !entity_label(c.arg_entity).empty();
  // Without an explicit id there is no mention to pass, which also rules out the leniency for
  // remembered targets.
  if (labelled && c.explicit_id.empty()) return ground_remembered_target(c, c.arg_entity, nullptr, key);
  // The argument entity is used only if it answers to the explicit id; otherwise the id alone is
  // looked up among the mentions.
  if (labelled && match_entity_text(c.arg_entity, c.explicit_id)) {
    return ground_remembered_target(c, c.arg_entity, c.scope.context.find_mention(c.explicit_id), key);
  }
  if (!c.explicit_id.empty()) {
    if (const Json* m = c.scope.context.find_mention(c.explicit_id)) return ground_remembered_target(c, m, m, key);
  }

  const bool attention_hint = one_of(c.kind, {u"none", u"pronoun", u"deictic"}) ||
                              one_of(c.strategy, {u"discourseTarget_or_lookTarget", u"lookTarget",
                                                  u"lookTarget_or_forward_direction", u"pointing"});
  // Pronouns are left to dispatch, because pronoun_strategy checks agreement and has its own rules
  // for attacks.
  if (is_attack_step(c.step) && attention_hint && c.kind != u"pronoun") return implicit_attack_strategy(c);
  return dispatch(c);
}

}  // namespace

void resolve_step_target(Json& out, GroundingRequest& scope, const Json& step) {
  // The empty hint is static so that the pointer taken to it remains valid, and a step without a
  // hint needs no null checks later.
  static const Json empty_hint = Json::object();
  const Json* hint = json_field(&step, "targetHint");
  if (hint == nullptr || !hint->is_object()) hint = &empty_hint;
  const Json* arg = json_path(&step, "actionArguments", "targetEntity");
  // Anything other than an object counts as no argument entity, so a plain text here is ignored.
  if (arg != nullptr && !arg->is_object()) arg = nullptr;
  // The values are assigned by position, so they must stay in the order in which Cascade declares
  // its members.
  Cascade c{scope,
            &step,
            hint,
            arg,
            explicit_id_of(&step, hint),
            json_text_lower(json_field(&step, "action")),
            json_text_lower(json_field(&step, "intent")),
            json_text_lower(json_field(hint, "kind")),
            text_of(json_field(hint, "strategy"))};
  out = resolve(c);
}

}  // namespace quorin::game::grounding
