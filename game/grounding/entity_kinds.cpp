/*
 * Decides what an entity is and what a step asks for, from JSON in which kind, tags and flags may
 * each be absent. The entity tests turn away a falsy entity first and then weigh its kind against
 * its tags. target_fits_step joins the two sides, settling surfaces and looting itself and passing
 * item steps to target_fits_item_step. Some tests lower the case of the text and others compare it
 * exactly, so similar ones are not interchangeable.
 */
#include "game/grounding/entity_kinds.h"

#include "game/commands/command_tables.h"
#include "game/world/snapshot/entity_identity.h"
#include "text/text_convert.h"

namespace quorin::game::grounding {

namespace {

using commands::surface_id_rule;

// The comparison is exact and the wanted words are lower case, so the tags must be in lower case
// already.
bool any_lower_tag(const Texts& tags, std::initializer_list<std::u16string_view> wanted) {
  for (const std::u16string& tag : tags) {
    for (std::u16string_view w : wanted) {
      if (tag == w) return true;
    }
  }
  return false;
}

bool is_surface_id(const Json* entity) { return surface_id_rule().test(member_text(entity, "id")); }

bool one_of(std::u16string_view text, std::initializer_list<std::u16string_view> words) {
  for (std::u16string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

}  // namespace

std::u16string member_text(const Json* value, const char* key) { return json_text(json_field(value, key), u""); }

// A missing flag is not false, which lets is_live_actor accept an actor that carries no "isAlive".
bool is_false(const Json* value) { return value != nullptr && value->is_boolean() && !value->get<bool>(); }

const Json* first_truthy_member(const Json* entity, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* value = json_field(entity, key);
    if (json_truthy(value)) return value;
  }
  return nullptr;
}

bool is_item(const Json* entity) {
  if (!json_truthy(entity)) return false;
  const std::u16string kind = member_text(entity, "kind");
  return kind == u"item" || kind == u"object" || has_tag(entity, u"item") || has_tag(entity, u"loot");
}

bool is_plant(const Json* entity) {
  if (!json_truthy(entity)) return false;
  return member_text(entity, "kind") == u"plant" || has_tag(entity, u"plant") || has_tag(entity, u"flora") ||
         has_tag(entity, u"ingredient");
}

// A tag can make up for a missing actor kind, but any sign of death overrides both. A "corpse"
// tagged "npc" passes the first test and fails the second; an "actor" tagged "dead" fails the last
// one even when "isAlive" is true.
bool is_live_actor(const Json* entity) {
  if (!json_truthy(entity)) return false;
  const std::u16string kind = json_text_lower(json_field(entity, "kind"));
  const Texts tags = entity_tags(entity);
  if (kind != u"actor" && !any_lower_tag(tags, {u"actor", u"npc", u"creature"})) return false;
  if (kind == u"corpse" || is_false(json_field(entity, "isAlive"))) return false;
  return !any_lower_tag(tags, {u"corpse", u"dead"});
}

// The order settles conflicts: a corpse tagged "actor" stays a corpse, and a surface must be
// caught before the rule that makes any other non-empty kind an object. Empty text means that no
// category fits.
std::u16string entity_category(const Json* entity) {
  if (!json_truthy(entity)) return {};
  const std::u16string kind = json_text_lower(json_field(entity, "kind"));
  if (kind == u"corpse") return u"corpse";
  if (kind == u"actor") return u"actor";
  if (has_tag(entity, u"actor") || has_tag(entity, u"npc") || has_tag(entity, u"creature")) return u"actor";
  if (kind == u"environment" || is_surface_id(entity) || has_tag(entity, u"surface")) return u"environment";
  if (!kind.empty()) return u"object";
  // Reached only with an empty kind, so tags alone decide here.
  if (is_item(entity) || is_plant(entity)) return u"object";
  return {};
}

// book_candidate_before breaks ties with this text, so an entity with neither name nor baseName is
// ordered there by its id.
std::u16string entity_display_name(const Json* entity) {
  if (!json_truthy(entity)) return {};
  return json_text(first_truthy_member(entity, {"name", "baseName", "id", "refId"}), u"");
}

bool is_companion(const GroundingRequest& request, const Json* entity) {
  if (!json_truthy(entity)) return false;
  const Json* snapshot = &request.snapshot();
  const Json* companion = json_field(snapshot, "companion");
  if (!snapshot->is_object() || companion == nullptr || !companion->is_object()) return false;
  // The companion's id is the label to match, and its name only when there is no id. Names are
  // compared once more below, so an entity with another label but the same name still counts.
  const std::u16string label = lowercase(json_text(first_truthy_member(companion, {"id", "name"}), u""));
  if (!label.empty() && entity_label(entity) == label) return true;
  const std::u16string name = json_text_lower(json_field(entity, "name"));
  // Empty names must not match, or every nameless entity would count as a nameless companion.
  return !name.empty() && name == json_text_lower(json_field(companion, "name"));
}

bool is_player(const TurnContext& context, const Json* entity) {
  if (!json_truthy(entity)) return false;
  // A missing player is compared as an empty object, so the relation and tag tests still run and
  // can recognise the player without that entry.
  static const Json empty = Json::object();
  const Json* player = json_field(&context.snapshot(), "player");
  if (player == nullptr) player = &empty;
  if (shares_identity_key(entity, player)) return true;
  if (json_text_lower(json_field(entity, "relation")) == u"player") return true;
  if (has_tag(entity, u"player")) return true;
  const std::u16string name = json_text_lower(json_field(entity, "name"));
  return !name.empty() && name == json_text_lower(json_field(player, "name"));
}

bool is_other_live_actor(const GroundingRequest& request, const Json* entity) {
  return is_live_actor(entity) && !is_companion(request, entity) && !is_player(request.context, entity);
}

bool step_wants_item(const Json* step) {
  const std::u16string intent = json_text_lower(json_field(step, "intent"));
  const std::u16string action = json_text_lower(json_field(step, "action"));
  return one_of(intent, {u"eat", u"fetch", u"bring", u"retrieve", u"pick_up", u"pickup"}) ||
         one_of(action, {u"dog_eat", u"dog_fetch", u"dog_pick_up"});
}

bool step_is_attack(const Json* step) {
  return one_of(member_text(step, "intent"), {u"attack", u"bite", u"engage"}) ||
         member_text(step, "action") == u"dog_attack";
}

bool step_is_protect(const Json* step) {
  return one_of(member_text(step, "intent"), {u"protect", u"cover_player"}) ||
         member_text(step, "action") == u"dog_cover_player";
}

// Stricter for eating than for fetching. An item tagged "food" fits both, while a plain sword can
// be fetched but not eaten. Outside eating, containers and activators are accepted too.
bool target_fits_item_step(const Json* target, const Json* step) {
  if (!json_truthy(target)) return false;
  const std::u16string kind = member_text(target, "kind");
  if (is_surface_id(target) || kind == u"actor" || kind == u"environment" || has_tag(target, u"actor") ||
      has_tag(target, u"surface")) {
    return false;
  }
  const std::u16string action = member_text(step, "action");
  const bool eating = action == u"dog_eat" || member_text(step, "intent") == u"eat";
  if (eating) {
    // The tag "ingredient" alone meets both halves, since is_plant accepts it as well.
    return (is_item(target) || is_plant(target)) &&
           (has_tag(target, u"food") || has_tag(target, u"edible") || has_tag(target, u"ingredient"));
  }
  return is_item(target) || is_plant(target) || kind == u"container" || kind == u"activator";
}

bool target_fits_step(const Json* target, const Json* step) {
  if (!json_truthy(target)) return false;
  const std::u16string action = json_text_lower(json_field(step, "action"));
  const std::u16string intent = json_text_lower(json_field(step, "intent"));
  // A surface is only somewhere to go, so it fits a step without an action or one that goes there.
  // Deciding this first keeps surfaces away from the loot and item rules.
  if (is_surface_id(target)) return action.empty() || action == u"dog_go_to" || intent == u"go_to";
  if (action == u"dog_loot" || intent == u"loot") {
    const std::u16string kind = json_text_lower(json_field(target, "kind"));
    // Only an explicit "isAlive" of true rules an actor out here; one without the flag must still
    // prove to be a holder or be tagged "lootable".
    if (is_true(json_field(target, "isAlive")) && (kind == u"actor" || has_tag(target, u"actor"))) return false;
    const bool holder = kind == u"container" || kind == u"corpse" ||
                        has_any_tag(target, {u"container", u"corpse"});
    // Something of kind "item" is loot only if tagged as a container or corpse: a sword tagged
    // "lootable" does not fit, while a chest of kind "container" does, even when tagged "item".
    if (kind == u"item") return holder;
    if (has_tag(target, u"item") && !holder) return false;
    return holder || has_tag(target, u"lootable");
  }
  if (step_wants_item(step)) return target_fits_item_step(target, step);
  // True here means that no rule objected. An attack step gets this answer for any target that is
  // not a surface, so whether it can be attacked must be tested separately.
  return true;
}

Json fresh_recent_hostile_evidence() { return "fresh_recent_hostile"; }

// Narrower than step_is_attack: the intents "bite" and "engage" count there, but here only if the
// action is dog_attack.
bool is_attack_step(const Json* step) {
  return member_text(step, "intent") == u"attack" || member_text(step, "action") == u"dog_attack";
}

// Narrower than step_wants_item, which also takes eating and picking up.
bool is_fetch_step(const Json* step) {
  return one_of(member_text(step, "intent"), {u"fetch", u"bring", u"retrieve"}) ||
         member_text(step, "action") == u"dog_fetch";
}

// A sniff action or inspect intent is required first, so talk of a book in another kind of step is
// no reading request. The spoken text, the hint and the target name are then joined, and one match
// in any of them is enough.
bool is_reading_request(const Json* step) {
  if (member_text(step, "action") != u"dog_sniff" && member_text(step, "intent") != u"inspect") return false;
  std::vector<std::u16string> parts;
  for (std::u16string text : {member_text(step, "rawText"), json_text(json_path(step, "targetHint", "text"), u""),
                              json_text(json_path(step, "actionArguments", "targetName"), u"")}) {
    if (!text.empty()) parts.push_back(std::move(text));
  }
  const std::u16string joined = join_texts(parts, u" ");
  return commands::book_word_rule().test(joined) || commands::read_this_rule().test(joined) ||
         commands::what_it_says_rule().test(joined);
}

// Goes from stated kind to tags to form type, and reads the names only when none of those settles
// it.
bool is_book_entity(const Json* entity) {
  if (!json_truthy(entity)) return false;
  if (member_text(entity, "kind") == u"book") return true;
  for (std::u16string_view tag : {u"book", u"journal", u"diary", u"letter", u"note", u"scroll", u"tome"}) {
    if (has_tag(entity, tag)) return true;
  }
  if (json_number(json_field(entity, "formType")) == 27) return true;
  if (json_number(json_path(entity, "game", "skyrim", "formType")) == 27) return true;
  // The display name stops at the first name it finds, so baseName is added: "Old Thing" with the
  // base name "Worn Journal" is tested as "Old Thing Worn Journal".
  return commands::book_word_rule().test(entity_display_name(entity) + u" " + member_text(entity, "baseName"));
}

}  // namespace quorin::game::grounding
