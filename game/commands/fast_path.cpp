/*
 * Turns a simple utterance into an ActionPlan by rules. tarnwick_fast_plan leaves status questions
 * aside, lets the special commands decide first for one gameId, and then calls classified_command.
 * That function classifies the text, picks or rewrites a target in the classification, loads
 * recent referents into a TurnContext and passes both to gate_plan; the gated steps are then
 * mapped from entity ids to snapshot handles. The order counts, because the gate receives what the
 * earlier stages wrote. An empty result means no decision, whereas a clarification is a full plan
 * with a none step and a reply.
 */
#include "game/commands/fast_path.h"

#include "game/commands/action_catalogue.h"
#include "game/commands/command_parser.h"
#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"
#include "game/commands/plan_gate.h"
#include "game/intent/fast_classification.h"
#include "game/intent/grounded_command.h"
#include "game/world/snapshot/turn_context.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::commands {

namespace {

constexpr double kReferentWindow = 15000;
constexpr char16_t kWhichOne[] = u"Which one? Point to it or tell me its name.";

bool is_false_member(const Json* entity, const char* key) {
  const Json* value = json_field(entity, key);
  // Only a literal JSON false counts. A missing field or a value of another type does not, so an
  // entity without isAlive is treated as alive.
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

bool health_is_zero(const Json* entity) {
  const Json* health = json_field(entity, "health");
  return health != nullptr && health->is_number() && health->get<double>() == 0;
}

// Live, hostile and not the companion, as the bare attack counts them.
std::vector<const Json*> bare_attack_hostiles(const Json& turn, const Json& world) {
  std::vector<const Json*> out;
  const Json* companion_id = json_path(&world, "companion", "id");
  for (const Json& element : array_or_empty(json_path(&turn, "actors", "nearby"))) {
    if (!element.is_object() || is_false_member(&element, "isAlive") || health_is_zero(&element)) continue;
    if (!json_truthy(json_field(&element, "isHostile"))) continue;
    const Json* id = json_field(&element, "id");
    if (id != nullptr && id->is_string() && companion_id != nullptr && *id == *companion_id) continue;
    out.push_back(&element);
  }
  return out;
}

const Json* hostile_with_id(const std::vector<const Json*>& hostiles, const Json& id) {
  for (const Json* hostile : hostiles) {
    const Json* own = json_field(hostile, "id");
    if (own != nullptr && *own == id) return hostile;
  }
  return nullptr;
}

Json id_or_null(const Json* entity) {
  const Json* id = json_field(entity, "id");
  return id != nullptr ? *id : Json(nullptr);
}

// The key of the last snapshot record whose entity "id" string is the id.
std::optional<std::string> record_key_for_id(const Snapshot& snapshot, const std::string& id) {
  std::optional<std::string> key;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    const Json* own = json_field(&ref.entity, "id");
    if (own != nullptr && own->is_string() && own->get_ref<const std::string&>() == id) key = ref.handle;
  }
  return key;
}

std::optional<ActionPlan> classified_command(const FastPathTexts& texts, const Snapshot& snapshot) {
  const Json& world = *snapshot.world;
  const Json* look_id = json_path(&world, "focus", "lookTarget", "id");
  std::u16string text(texts.raw);
  // The pointing tail is cut only when the looked-at actor is a live rabbit, and before
  // classification, so that the classifier works on the shortened text. The first nearby actor
  // with the looked-at id settles the matter.
  if (look_id != nullptr) {
    for (const Json& actor : array_or_empty(json_path(&world, "actors", "nearby"))) {
      const Json* id = actor.is_object() ? json_field(&actor, "id") : nullptr;
      if (id == nullptr || *id != *look_id) continue;
      if (is_live_rabbit(&actor)) text = replace_first(text, pointing_at_tail_rule(), u"");
      break;
    }
  }

  Json classification = classify_utterance(text);
  if (text_of(json_field(&classification, "kind")) != u"command") return std::nullopt;
  const bool bare = bare_command_rule().test(texts.trimmed);
  // A bare command skips the grounding test, and a bare attack gets its target below; any other
  // text must pass the test or the fast path gives up.
  if (!bare && !is_grounded_command(text, classification, world)) return std::nullopt;

  TurnContext context(world, snapshot.at);
  const std::u16string look_text = text_of(look_id);

  if (bare && text_of(json_field(&classification, "intent")) == u"attack") {
    const std::vector<const Json*> hostiles = bare_attack_hostiles(context.snapshot(), world);
    const Json* target = context.find_entity(look_text);
    // A looked-at live rabbit is taken even if it is not hostile. Otherwise the looked-at hostile
    // comes first, then the player's combat target, then a sole hostile. With two hostiles and no
    // match by look or combat id, the target stays null and the player is asked.
    if (!is_live_rabbit(target)) {
      target = look_id != nullptr ? hostile_with_id(hostiles, *look_id) : nullptr;
      const Json* combat_id = json_path(&world, "player", "combatTargetEntityId");
      if (target == nullptr && combat_id != nullptr) target = hostile_with_id(hostiles, *combat_id);
      // A combat target that names no live hostile (null, "", a dead one) leaves the only one.
      if (target == nullptr && hostiles.size() == 1) target = hostiles.front();
    }
    if (target == nullptr) return make_clarification(kWhichOne, u"no unambiguous live hostile");
    const Json chosen = *target;
    classification["action"] = "dog_attack";
    // The chosen id and the hint go into the classification because the gate receives only that
    // and the context, not the local target pointer.
    classification["actionArguments"] = {{"targetId", id_or_null(&chosen)}};
    Json hint = Json::object();
    hint["kind"] = "entity";
    if (const Json* name = json_field(&chosen, "name")) hint["text"] = *name;
    hint["strategy"] = "targetEntityId";
    classification["targetHint"] = std::move(hint);
  }

  for (const auto& [role, referent] : snapshot.referents.items()) {
    // With snapshot.at at 40000, a referent from 24000 is 16000 old and skipped, while one from
    // 25000 is exactly at the limit and kept. A referent without a time gives NaN, which fails
    // this comparison, so it is kept too.
    if (snapshot.at - event_time(&referent) > kReferentWindow) continue;
    const Json* found = context.find_entity(text_of(json_field(&referent, "id")));
    if (found == nullptr) continue;
    // The copy is taken before the remember calls, so they do not depend on a pointer obtained
    // from the same context they change.
    const Json entity = *found;
    if (role == "thrown") {
      context.remember_thrown_item(entity);
    } else {
      context.remember_target(entity);
      if (text_of(json_field(&entity, "kind")) != u"actor") context.remember_object(entity);
    }
  }

  if (const Json* looked = context.find_entity(look_text);
      text_of(json_field(&classification, "intent")) == u"attack" && is_live_rabbit(looked)) {
    const std::u16string hint =
        replace_first(text_of(json_path(&classification, "targetHint", "text")), hint_place_tail_rule(), u"");
    // The attack becomes a chase only if all remaining hint words belong to the looked-at rabbit.
    // For one named "Grey Hare", "grey bunny" matches and "old bunny" does not. An empty hint
    // matches nothing and leaves the action alone; the verb choice further down still turns a
    // dog_attack on a live rabbit into a chase.
    if (entity_matches_all_words(hint, looked)) {
      const Json rabbit = *looked;
      classification["action"] = "dog_chase";
      classification["actionArguments"] = {{"targetId", id_or_null(&rabbit)}};
      Json rewritten = json_field(&classification, "targetHint") != nullptr && classification["targetHint"].is_object()
                           ? classification["targetHint"]
                           : Json::object();
      rewritten["text"] = utf16_to_utf8(hint);
      classification["targetHint"] = std::move(rewritten);
    }
  }

  action_catalogue_document();
  GateResult gate = gate_plan(context, classification);

  const std::string intent = json_string_or_empty(json_field(&classification, "intent"));
  const Json* hint = json_field(&classification, "targetHint");
  if ((intent == "attack" || intent == "chase" || intent == "engage") && text_of(json_field(hint, "kind")) == u"role" &&
      json_truthy(json_field(hint, "text"))) {
    const std::u16string named = text_of(json_field(hint, "text"));
    if (!generic_hostile_role_rule().test(named)) {
      const Json* target = json_field(&gate.resolution, "target");
      // The resolved target must carry the words the player used. If the hint says "wolf" and the
      // target's name and tags lack that word, the player is asked instead of the dog going for
      // another actor. A missing target has no words and fails as well.
      if (!entity_matches_all_words(named, json_truthy(target) ? target : nullptr)) {
        return make_clarification(kWhichOne, u"named actor is not present");
      }
    }
  }

  std::vector<Step> steps;
  for (const Json& element : gate.steps) {
    const std::string id = utf16_to_utf8(text_of(json_field(&element, "id")));
    const Json* arguments = json_field(&element, "arguments");
    const Json* target_value = json_field(arguments, "targetId");
    const std::string target_id = json_string_or_empty(target_value);
    const bool has_target = json_truthy(target_value);

    std::optional<std::u16string> verb;
    if (id == "dog_attack" && is_live_rabbit(context.find_entity(utf8_to_utf16(target_id)))) {
      verb = u"chase";
    } else if (const auto found = verb_for_action(id)) {
      verb = std::u16string(*found);
    }
    std::optional<std::u16string> target;
    if (has_target && target_id == "player") {
      target = u"player";
    } else if (has_target) {
      // Steps carry the snapshot handle, not the entity id. An id without a record leaves the
      // target empty, and the check below then gives up the whole plan, including steps already
      // built.
      if (const auto key = record_key_for_id(snapshot, target_id)) target = utf8_to_utf16(*key);
    } else {
      target = u"-";
    }
    if (!verb || !target) return make_clarification(u"I can't find that target here.", u"target outside frozen snapshot");

    nlohmann::json args = nlohmann::json::object();
    const Json* action = catalogue_action_by_id(id);
    for (const Json& parameter : array_or_empty(json_field(action, "parameters"))) {
      const std::string name = json_string_or_empty(json_field(&parameter, "name"));
      // The target already travels in step.target. Only parameters the catalogue lists are copied,
      // so other arguments are dropped; dump and parse convert each value from ordered JSON to the
      // plain nlohmann::json used for the arguments.
      if (name == "targetId") continue;
      if (const Json* value = json_field(arguments, name.c_str())) args[name] = nlohmann::json::parse(value->dump());
    }
    Step step;
    step.name = *verb;
    step.target = *target;
    step.args = std::move(args);
    steps.push_back(std::move(step));
  }

  ActionPlan plan;
  if (steps.empty()) {
    // A none step stands in so that the plan is not left without steps, and the reply tells the
    // player why. The blocked case is tested first, so a blocked protect asks which one is meant.
    steps.push_back(make_none_step());
    if (gate.blocked) {
      plan.reply = kWhichOne;
    } else if (intent == "protect" && gate.refusal.is_null()) {
      plan.reply = u"I'm here. I don't see a live threat right now.";
    } else {
      plan.reply = u"I can't do that with the target I can see.";
    }
  }
  plan.steps = std::move(steps);
  plan.reason = gate.reason;
  plan.intent = intent;
  return plan;
}

}  // namespace

ActionPlan make_plan(std::vector<Step> steps, std::u16string_view reason) {
  ActionPlan plan;
  plan.steps = std::move(steps);
  plan.reason = std::u16string(reason);
  return plan;
}

ActionPlan make_clarification(std::u16string_view reply, std::u16string_view reason) {
  ActionPlan plan;
  plan.steps.push_back(make_none_step());
  plan.reply = std::u16string(reply);
  plan.reason = std::u16string(reason);
  return plan;
}

std::vector<std::u16string> noun_words(std::u16string_view text) {
  std::vector<std::u16string> words;
  const std::u16string lower = lowercase(text);
  std::size_t offset = 0;
  while (offset <= lower.size()) {
    const TextMatch m = noun_word_rule().match(lower, offset);
    if (!m.matched) break;
    std::u16string word = lower.substr(m.start(), m.end() - m.start());
    if (word == u"bunny" || word == u"hare") word = u"rabbit";
    words.push_back(std::move(word));
    // The search resumes where the match ended; an empty match moves one place on, so the loop
    // cannot stall. "The Hare-7" gives "the", "rabbit" and "7".
    offset = m.end() > m.start() ? m.end() : m.start() + 1;
  }
  return words;
}

bool entity_matches_all_words(std::u16string_view phrase, const Json* entity) {
  const std::vector<std::u16string> wanted = noun_words(phrase);
  // Without this check a phrase with no words would match every entity, as the loop at the end
  // would find nothing missing.
  if (wanted.empty()) return false;
  std::u16string text;
  if (entity != nullptr && entity->is_object()) {
    if (const Json* name = json_field(entity, "name"); name != nullptr && name->is_string()) {
      text = utf8_to_utf16(name->get_ref<const std::string&>());
    }
  }
  // The space keeps the name and the first tag apart: "Hare" tagged "grey" must not be read as one
  // word.
  text += u" ";
  std::vector<std::u16string> tags;
  if (const Json* list = json_field(entity, "tags"); list != nullptr && list->is_array()) {
    for (const Json& tag : *list) {
      tags.push_back(tag.is_string() ? utf8_to_utf16(tag.get_ref<const std::string&>()) : json_compact_text(tag));
    }
  }
  text += join_texts(tags, u" ");
  const std::vector<std::u16string> own = noun_words(text);
  for (const std::u16string& word : wanted) {
    if (std::find(own.begin(), own.end(), word) == own.end()) return false;
  }
  return true;
}

bool is_live_rabbit(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return false;
  const Json* kind = json_field(entity, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "actor") return false;
  if (is_false_member(entity, "isAlive") || health_is_zero(entity)) return false;
  return entity_has_tag(entity, "rabbit");
}

double entity_distance(const Json* entity) {
  const Json* distance = entity != nullptr && entity->is_object() ? json_field(entity, "distance") : nullptr;
  return distance != nullptr && distance->is_number() ? distance->get<double>() : std::nan("");
}

std::optional<ActionPlan> tarnwick_fast_plan(std::u16string_view utterance, const Snapshot& snapshot,
                                             const Json* last_result) {
  // The world is dereferenced below and in classified_command, so a snapshot without one has to
  // stop here.
  if (!snapshot.world) return std::nullopt;
  if (tarnwick_is_status_question(utterance)) return std::nullopt;
  FastPathTexts texts;
  texts.raw = utterance;
  // A negation or condition empties only this text; raw and trimmed stay filled, and
  // classified_command works from those two.
  texts.command = strip_command_preamble(utterance).value_or(std::u16string());
  texts.trimmed = trimmed_text(utterance);
  const Json& world = *snapshot.world;
  const Json* game = json_field(&world, "gameId");
  if (game != nullptr && game->is_string() && game->get_ref<const std::string&>() == "quorin_web") {
    // Two optionals are nested here. An empty outer one means no special command decided, so
    // classification follows. A filled outer one ends the fast path, even when its inner value is
    // empty and therefore says "no plan".
    if (auto outcome = tarnwick_special_command(texts, snapshot, last_result)) return std::move(*outcome);
  }
  return classified_command(texts, snapshot);
}

}  // namespace quorin::game::commands
