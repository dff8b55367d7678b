/*
 * Checks one requested action against its catalogue definition and the world snapshot, and answers
 * with a JSON verdict that carries ok, reason, actionId and arguments. validate_action works in
 * stages: it settles the action, the target or inventory item, the target's ids, the supplied
 * arguments, the target's kind and last the preconditions. The first stage that fails returns its
 * own reason, so the order of the stages decides which problem the caller hears about. Later
 * stages build on the arguments and label that earlier ones prepared.
 */
#include "game/commands/action_validation.h"

#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"
#include "game/commands/inventory_items.h"
#include "game/world/snapshot/entity_identity.h"
#include "text/text_convert.h"

namespace quorin::game::commands {

namespace {

Json texts_json(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

// Each id is written only when the entity has one, so a missing id leaves no member behind and an
// id already in the arguments stays.
void write_form_ids(Json& arguments, const Json* entity) {
  if (const FormId ref = ref_form_id(entity)) arguments["targetRefId"] = *ref;
  if (const FormId base = base_form_id(entity)) arguments["targetBaseId"] = *base;
}

// Decides whether a target can be acted on. For eat, fetch and pick_up, an id that matches the
// form rule is not enough by itself: the target must also yield a reference id.
bool target_resolved(const Json* target, std::u16string_view semantic, const std::u16string& id_text, bool& form_miss) {
  form_miss = false;
  if ((semantic == u"eat" || semantic == u"fetch" || semantic == u"pick_up") && form_target_id_rule().test(id_text) &&
      !ref_form_id(target)) {
    form_miss = true;
    return false;
  }
  // The trimmed, lowercased copy serves only the comparisons below, so " Unknown " counts as
  // "unknown".
  const std::u16string key = lowercase(trim_utf16(id_text));
  // A surface is resolved by its place alone, so form ids do not help here.
  if (std::u16string_view(key).starts_with(u"surface:")) return has_valid_position(target);
  // A placeholder id still passes if the target can be found another way, by reference id, base id
  // or position.
  if (key.empty() || key == u"unknown" || key == u"none" || key == u"null") {
    return ref_form_id(target) || base_form_id(target) || has_valid_position(target);
  }
  return true;
}

}  // namespace

// For failures found before the arguments are worked out: they are reported as an empty object,
// there is no "target" member, and "action" appears only on request.
Json early_validation_failure(const ValidationSubject& subject, std::string_view reason, bool with_action) {
  Json out = Json::object();
  out["ok"] = false;
  out["reason"] = std::string(reason);
  out["actionId"] = subject.action_id;
  if (with_action) out["action"] = subject.action != nullptr ? *subject.action : Json(nullptr);
  out["arguments"] = Json::object();
  return out;
}

Json validation_failure(const ValidationSubject& subject, std::string_view reason) {
  Json out = Json::object();
  out["ok"] = false;
  out["reason"] = std::string(reason);
  out["actionId"] = subject.action_id;
  out["action"] = subject.action != nullptr ? *subject.action : Json(nullptr);
  out["arguments"] = subject.arguments;
  out["target"] = subject.target != nullptr ? *subject.target : Json(nullptr);
  return out;
}

Json validate_action(const Json* action, std::string_view action_id, const Json* target, const Json* supplied,
                     const Json& context, std::u16string_view named_target, const Json& snapshot) {
  // The id is trimmed by way of UTF-16, and the trimmed form is what the verdict reports.
  const std::string trimmed_id = utf16_to_utf8(trim_utf16(utf8_to_utf16(action_id)));
  Json arguments = Json::object();
  // Done before the subject is built, so that it and the checks below see one form of "no target":
  // a null pointer.
  if (!json_truthy(target)) target = nullptr;
  const ValidationSubject subject{trimmed_id, action, arguments, target};
  if (trimmed_id.empty()) return early_validation_failure(subject, "missing_action", false);
  if (action == nullptr) return early_validation_failure(subject, "unknown_action", false);

  const Json* parameter = target_parameter(action);
  const std::u16string semantic = text_of(json_field(action, "semantic"));
  // For these two the thing acted on is an item chosen from the snapshot, not the target passed
  // in, and most of the branches below turn on this.
  const bool inventory = semantic == u"give_item" || semantic == u"drop_object";
  std::u16string wanted = text_of(json_field(supplied, "targetName"));
  // A targetName among the supplied arguments wins over the name passed by the caller.
  if (wanted.empty()) wanted = std::u16string(named_target);
  std::u16string label;
  // The label for an inventory action is the wording asked for; otherwise it is the target's name,
  // then its baseName, then that wording.
  if (inventory) {
    label = wanted;
  } else {
    if (const Json* name = json_field(target, "name"); json_truthy(name)) {
      label = text_of(name);
    } else if (const Json* base = json_field(target, "baseName"); json_truthy(base)) {
      label = text_of(base);
    }
    if (label.empty()) label = wanted;
  }
  const std::u16string item_kind = text_of(json_field(supplied, "itemTypes"));
  InventorySelection selection;
  if (inventory) selection = select_inventory_item(snapshot, supplied, wanted, item_kind);
  const Json* item = selection.item;

  if (parameter != nullptr && parameter->is_object() && is_true(json_field(parameter, "required"))) {
    // A target passed in does not satisfy a required parameter of give_item or drop_object:
    // without a matching item the action still fails.
    if ((inventory && item == nullptr) || (!inventory && target == nullptr)) {
      return early_validation_failure(subject, "missing_required_target", true);
    }
  }

  if (!inventory && target != nullptr) {
    const std::u16string id_text = target_entity_id(target, text_of(json_field(target, "id")));
    bool form_miss = false;
    if (!target_resolved(target, semantic, id_text, form_miss)) return validation_failure(subject, "unresolved_target");
    arguments["targetId"] = utf16_to_utf8(id_text);
    const Json* raw = json_field(target, "raw");
    const std::u16string entity_id =
        text_of(first_truthy({json_field(target, "targetEntityId"), json_field(target, "entityId"),
                                         json_field(raw, "targetEntityId"), json_field(raw, "entityId")}));
    // Written only when it adds something: id "12" with entity id "12" yields targetId alone,
    // while entity id "40" yields both.
    if (!entity_id.empty() && entity_id != id_text) arguments["targetEntityId"] = utf16_to_utf8(entity_id);
    write_form_ids(arguments, target);
    if (has_valid_position(target)) {
      const Json* position = json_field(target, "position");
      // The position may sit on the target itself or under its "raw" member; the target's own is
      // preferred.
      if (!json_truthy(position)) position = json_field(raw, "position");
      arguments["targetX"] = json_number(json_field(position, "x"));
      arguments["targetY"] = json_number(json_field(position, "y"));
      arguments["targetZ"] = json_number(json_field(position, "z"));
    }
  }

  bool item_used = false;
  if (item != nullptr) {
    const std::u16string item_id = target_entity_id(item, text_of(json_field(item, "id")));
    item_used = true;
    if (!item_id.empty()) arguments["targetId"] = utf16_to_utf8(item_id);
    const std::u16string entity_id =
        text_of(first_truthy({json_field(item, "targetEntityId"), json_field(item, "entityId")}));
    if (!entity_id.empty() && entity_id != item_id) arguments["targetEntityId"] = utf16_to_utf8(entity_id);
    write_form_ids(arguments, item);
  }

  // The item's own name comes first, then its baseName, then the label, so targetName is left out
  // only when all three are empty.
  if (semantic == u"give_item" || semantic == u"drop_object" || semantic == u"use") {
    std::u16string name;
    if (const Json* own = json_field(item, "name"); json_truthy(own)) {
      name = text_of(own);
    } else if (const Json* base = json_field(item, "baseName"); json_truthy(base)) {
      name = text_of(base);
    }
    if (name.empty()) name = label;
    if (!name.empty()) arguments["targetName"] = utf16_to_utf8(name);
  }

  std::vector<std::string> missing;
  std::vector<std::string> invalid;
  // Every parameter is converted before the result is judged, so one verdict lists all the bad
  // arguments.
  for (const Json& p : array_or_empty(json_field(action, "parameters"))) convert_argument(p, supplied, arguments, missing, invalid);
  if (!missing.empty() || !invalid.empty()) {
    // A missing argument outranks an invalid one in the reason: one missing and two invalid give
    // "missing_required_argument", with both lists filled.
    Json out = validation_failure(subject, missing.empty() ? "invalid_argument" : "missing_required_argument");
    out["missingArguments"] = texts_json(missing);
    out["invalidArguments"] = texts_json(invalid);
    return out;
  }

  if (std::optional<KindFailure> failure = check_target_kind(semantic, parameter, target, inventory, snapshot)) {
    Json out = validation_failure(subject, failure->reason);
    out["expectedType"] = utf16_to_utf8(failure->expected_type);
    return out;
  }

  PreconditionState state{trimmed_id, semantic,  target,  context, snapshot, label,
                          selection.all_matches, item_used, arguments};
  std::vector<std::string> failed;
  // The loop does not stop at the first failure, so failedPreconditions names each one that
  // failed, in catalogue order.
  for (const Json& precondition : array_or_empty(json_field(action, "preconditions"))) {
    const std::u16string name = text_of(&precondition);
    if (!check_precondition(name, state)) failed.push_back(utf16_to_utf8(name));
  }
  if (!failed.empty()) {
    Json out = validation_failure(subject, "precondition_failed");
    out["failedPreconditions"] = texts_json(failed);
    return out;
  }

  Json out = Json::object();
  out["ok"] = true;
  out["reason"] = "valid";
  out["actionId"] = trimmed_id;
  out["action"] = *action;
  out["arguments"] = arguments;
  // On success an inventory action reports the chosen item, or null without one, and never the
  // target that was passed in.
  if (item_used) {
    out["target"] = *item;
  } else if (inventory) {
    out["target"] = nullptr;
  } else {
    out["target"] = target != nullptr ? *target : Json(nullptr);
  }
  return out;
}

}  // namespace quorin::game::commands
