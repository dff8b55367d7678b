/*
 * Turns parsed steps into command objects, or throws BindError at the first rule a step breaks, so
 * a caller never receives half a plan. Two views of the world are used: the snapshot from the
 * moment of speaking resolves each handle to an entity, and the live view shows whether that
 * entity is still there. Each step then passes the checks for its target, its verb and its
 * arguments, in that order. The outer function collects the needed parts of the live view from the
 * game world first.
 */
#include "game/commands/step_binder.h"

#include "game/commands/action_catalogue.h"
#include "game/commands/command_tables.h"
#include "text/json_access.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;
using actions::BindError;

constexpr std::size_t kMaxSteps = 8;
// Counted in UTF-16 code units, so a character outside the basic plane uses two of them.
constexpr std::size_t kMaxStringUnits = 120;
constexpr std::size_t kMaxArrayItems = 16;
constexpr double kMaxInteger = 60000.0;

// Holds an id but no kind or tags, so steps that need an item, a container or an actor refuse the
// player as their target. It is static because bind_one keeps a pointer to it.
const Json& player_target() {
  static const Json player = {{"id", "player"}};
  return player;
}

bool is_fighting_step(std::u16string_view name) {
  return name == u"attack" || name == u"chase" || name == u"cover" || name == u"warn";
}

// The verbs that may be aimed at a bare point on the ground; for these, bind_one adds the point's
// coordinates to the arguments.
bool is_ground_point_step(std::u16string_view name) {
  for (std::u16string_view verb : {u"go", u"guard", u"sniff", u"investigate", u"point", u"lead", u"mark", u"observe"}) {
    if (name == verb) return true;
  }
  return false;
}

const Json* snapshot_target(const Snapshot& snapshot, std::string_view target) {
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (ref.handle == target) return &ref.entity;
  }
  return nullptr;
}

// Shared by single strings and list items. The comparison with the allowed values is exact,
// including case.
bool within_string_rule(const Json& value, const CatalogueParameter& p) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (utf8_to_utf16(text).size() > kMaxStringUnits) return false;
  if (!p.has_enum) return true;
  for (const std::string& allowed : p.enum_values) {
    if (allowed == text) return true;
  }
  return false;
}

// The accepted copy of one argument; throws on a value its type refuses.
nlohmann::json accept_argument(const Json& value, const CatalogueParameter& p) {
  const BindError invalid("Invalid action argument.");
  if (p.type == "string") {
    if (!within_string_rule(value, p)) throw invalid;
    return value.get<std::string>();
  }
  if (p.type == "boolean") {
    if (!value.is_boolean()) throw invalid;
    return value.get<bool>();
  }
  if (p.type == "integer") {
    if (!value.is_number()) throw invalid;
    const double number = value.get<double>();
    // Whole numbers from 0 to 60000 pass even when written as 3.0; 3.5, -1 and 60001 are refused.
    // The range test has to come before the cast, which is undefined for values that don't fit.
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0.0 || number > kMaxInteger) throw invalid;
    return static_cast<std::int64_t>(number);
  }
  if (p.type == "array") {
    // Typed lists (loot and hand-over types): 1 to 16 strings, each under the string rule.
    if (!value.is_array() || value.empty() || value.size() > kMaxArrayItems) throw invalid;
    for (const Json& item : value) {
      if (!within_string_rule(item, p)) throw invalid;
    }
    // Values arrive as ordered JSON while commands use the plain type, so the list is converted by
    // writing it out and parsing it again.
    return nlohmann::json::parse(value.dump());
  }
  throw invalid;
}

// Either sign is enough: isAlive set to false, or health of exactly 0 even if isAlive is true. An
// entity with neither member counts as living.
bool is_dead(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return false;
  const Json* alive = find_member(*entity, "isAlive");
  if (alive != nullptr && alive->is_boolean() && !alive->get<bool>()) return true;
  const Json* health = find_member(*entity, "health");
  return health != nullptr && health->is_number() && health->get<double>() == 0.0;
}

const Json* live_entity(const LiveWorldView& view, const std::string& id) {
  for (const Json& entity : view.entities) {
    const Json* eid = entity.is_object() ? find_member(entity, "id") : nullptr;
    if (eid != nullptr && eid->is_string() && eid->get_ref<const std::string&>() == id) return &entity;
  }
  return nullptr;
}

// The two ids are compared as JSON values, so the number 7 and the string "7" differ. If either id
// is missing, the answer is no.
bool is_companion(const LiveWorldView& view, const Json* entity) {
  if (view.world_message == nullptr || entity == nullptr) return false;
  const Json* companion = find_member(*view.world_message, "companion");
  if (companion == nullptr || !companion->is_object()) return false;
  const Json* companion_id = find_member(*companion, "id");
  const Json* own_id = entity->is_object() ? find_member(*entity, "id") : nullptr;
  return companion_id != nullptr && own_id != nullptr && *companion_id == *own_id;
}

void check_fighting_target(const LiveWorldView& view, const Json* entity, std::string_view kind,
                           const std::string& target_id) {
  if (entity == nullptr || kind != "actor") throw BindError("That is not an actor.");
  const Json* live = live_entity(view, target_id);
  // The live record is preferred, so an opponent that died after the player spoke is refused. The
  // snapshot record is used when the live list doesn't hold the id.
  if (is_dead(live != nullptr ? live : entity)) throw BindError("That is not a living opponent.");
  if (is_companion(view, entity)) throw BindError("That is not a living opponent.");
}

// Writes out before testing that it is finite, so the value may be used only when the result is
// true.
bool finite_coordinate(const Json& position, const char* axis, double& out) {
  const Json* value = find_member(position, axis);
  if (value == nullptr || !value->is_number()) return false;
  out = value->get<double>();
  return std::isfinite(out);
}

// Sets none when the verb is known but maps to an empty action id, which tells bind_steps to leave
// the command out.
nlohmann::json bind_one(const Step& step, const Snapshot& snapshot, const LiveWorldView& view, bool& none) {
  const std::optional<std::string_view> action = action_for_verb(step.name);
  if (!action) throw BindError("Unknown action.");
  std::string target = utf16_to_utf8(step.target);
  // A dash means "no target", so it must be cleared before the target checks below.
  if (target == "-") target.clear();
  const Json* entity = nullptr;
  if (target == "player") {
    entity = &player_target();
  } else if (!target.empty()) {
    entity = snapshot_target(snapshot, target);
  }

  const CatalogueEntry& entry = find_catalogue_entry(*action);
  const CatalogueParameter* target_parameter = find_parameter(entry, "targetId");
  const std::string name = utf16_to_utf8(step.name);
  if (target_parameter != nullptr && target_parameter->required && target.empty()) {
    throw BindError(name + " needs a target.");
  }
  if (target_parameter == nullptr && !target.empty()) throw BindError(name + " takes no target.");
  if (!target.empty() && entity == nullptr) throw BindError("Target was not in the speaking-turn snapshot.");

  // From here on the world id is used, because the live view knows entities by id and not by
  // snapshot handle.
  const std::string target_id = entity != nullptr ? json_text_or(find_member(*entity, "id"), "") : std::string();
  const bool surface = target_id.rfind("surface:", 0) == 0;
  if (!target.empty()) {
    // The player and surface points are exempt from the presence check. The area check below still
    // covers them, but steps without a target skip both.
    if (target != "player" && !surface && view.live_ids.count(target_id) == 0) {
      throw BindError("Target is no longer present.");
    }
    if (snapshot.place != view.area) throw BindError("The player changed areas.");
  }

  const Json& tags = array_or_empty(entity != nullptr ? find_member(*entity, "tags") : nullptr);
  const Json* kind_value = entity != nullptr ? find_member(*entity, "kind") : nullptr;
  const std::string kind = kind_value != nullptr && kind_value->is_string() ? kind_value->get<std::string>() : "";

  const std::u16string_view verb = step.name;
  if (verb == u"eat" || verb == u"fetch" || verb == u"pick_up") {
    if (entity == nullptr || kind != "item") throw BindError("That is not a loose item.");
  } else if (verb == u"loot") {
    if (kind != "container" && !tags_contain(tags, "corpse")) throw BindError("That is not a lootable container.");
  } else if (verb == u"use") {
    // "Use" without a target passes this test; whether one is required was settled above from the
    // catalogue.
    if (entity != nullptr && !tags_contain(tags, "usable") && !tags_contain(tags, "potion")) {
      throw BindError("That object cannot be used.");
    }
  } else if (is_fighting_step(verb)) {
    check_fighting_target(view, entity, kind, target_id);
  }

  if (!step.args.is_object()) throw BindError("Invalid action arguments.");
  nlohmann::json arguments = nlohmann::json::object();
  for (auto it = step.args.begin(); it != step.args.end(); ++it) {
    const CatalogueParameter* p = find_parameter(entry, it.key());
    // Refusing targetId here keeps the arguments from naming a target other than the one just
    // checked.
    if (p == nullptr || it.key() == "targetId") throw BindError("Unsupported action argument.");
    arguments[it.key()] = accept_argument(Json(it.value()), *p);
  }
  for (const CatalogueParameter& p : entry.parameters) {
    if (p.required && p.name != "targetId" && !arguments.contains(p.name)) {
      throw BindError("Missing " + p.name + ".");
    }
  }

  // Added after the argument loop, so the coordinates come from the snapshot position and aren't
  // checked against the catalogue. A surface id implies a non-null entity, which makes the
  // dereference valid.
  if (surface && is_ground_point_step(verb)) {
    const Json* position = find_member(*entity, "position");
    double x = 0.0, y = 0.0, z = 0.0;
    if (position == nullptr || !position->is_object() || !finite_coordinate(*position, "x", x) ||
        !finite_coordinate(*position, "y", y) || !finite_coordinate(*position, "z", z)) {
      throw BindError("The ground point is unavailable.");
    }
    arguments["targetX"] = x;
    arguments["targetY"] = y;
    arguments["targetZ"] = z;
  }

  none = action->empty();
  return nlohmann::json{{"arguments", std::move(arguments)}, {"id", std::string(*action)}, {"targetId", target_id}};
}

}  // namespace

bool tags_contain(const Json& tags, std::string_view tag) {
  if (!tags.is_array()) return false;
  for (const Json& item : tags) {
    if (item.is_string() && item.get_ref<const std::string&>() == tag) return true;
  }
  return false;
}

// Accepts one to eight steps, with "none" and "stop" allowed only alone. The result can be shorter
// than the input, and is empty for a lone step with an empty action id.
std::vector<nlohmann::json> bind_steps(const std::vector<Step>& steps, const Snapshot& snapshot,
                                       const LiveWorldView& view) {
  if (steps.empty() || steps.size() > kMaxSteps) throw BindError("Expected one to eight actions.");
  if (steps.size() >= 2) {
    for (const Step& step : steps) {
      if (step.name == u"none" || step.name == u"stop") throw BindError("none/stop must stand alone.");
    }
  }
  std::vector<nlohmann::json> commands;
  for (const Step& step : steps) {
    bool none = false;
    nlohmann::json command = bind_one(step, snapshot, view, none);
    if (!none) commands.push_back(std::move(command));
  }
  return commands;
}

std::vector<nlohmann::json> tarnwick_bind_steps(const std::vector<Step>& steps, const Snapshot& snapshot,
                                                const GameWorld& world) {
  std::vector<Json> entities;
  // The entity list is needed only for fighting steps, whose check looks up the live record, so it
  // is fetched only when the plan has one. A new check that reads view.entities must widen this
  // condition, or it will see an empty list.
  for (const Step& step : steps) {
    if (is_fighting_step(step.name)) {
      entities = world.entities();
      break;
    }
  }
  LiveWorldView view{world.known_ids, world.place, std::move(entities), world.world.get()};
  return bind_steps(steps, snapshot, view);
}

}  // namespace quorin::game::commands
