/*
 * Turns the stored catalogue text into a searchable list of actions and their parameters. The text
 * is restored and parsed once, build_action_catalogue reduces it to entries and adds a few
 * built-in parameters, and the lookups scan the finished list from the front. Document and index
 * are function-local statics, so the first lookup triggers the whole chain and later ones reuse
 * it. Order matters throughout, because the first match wins.
 */
#include "game/commands/action_catalogue.h"

#include "text/json_access.h"
#include "text/piece_store.h"

#include <mutex>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;

// A string is kept without its quotes; any other value becomes its compact JSON text, so the
// number 3 is stored as "3".
std::string enum_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false);
}

CatalogueParameter read_parameter(const Json& parameter) {
  if (!parameter.is_object()) throw Json::type_error::create(302, "catalogue parameter must be an object", &parameter);
  CatalogueParameter out;
  if (auto it = parameter.find("name"); it != parameter.end()) out.name = it->get<std::string>();
  if (auto it = parameter.find("type"); it != parameter.end()) out.type = it->get<std::string>();
  // Only a literal true makes a parameter required; the string "true" or the number 1 leaves it
  // optional.
  if (auto it = parameter.find("required"); it != parameter.end()) out.required = it->is_boolean() && it->get<bool>();
  if (auto it = parameter.find("enum"); it != parameter.end() && it->is_array()) {
    // Set even for an empty array, which keeps "no value is listed" distinct from "no enum was
    // given".
    out.has_enum = true;
    for (const Json& value : *it) out.enum_values.push_back(enum_text(value));
  }
  return out;
}

}  // namespace

const Json& action_catalogue_document() {
  // A function-local static whose initialiser throws is tried again on the next call.
  static const Json document = Json::parse(restore_item(action_catalogue_store(), 0));
  return document;
}

std::string catalogue_action_id(const Json& action) {
  if (!action.is_object()) throw Json::type_error::create(302, "catalogue action must be an object", &action);
  auto it = action.find("id");
  if (it == action.end()) return {};
  return it->get<std::string>();
}

void add_catalogue_parameters(CatalogueIndex& index, std::string_view action_id,
                              std::vector<CatalogueParameter> parameters) {
  for (CatalogueEntry& entry : index) {
    if (entry.action_id == action_id) {
      for (CatalogueParameter& p : parameters) entry.parameters.push_back(std::move(p));
      return;
    }
  }
  index.push_back(CatalogueEntry{std::string(action_id), std::move(parameters)});
}

CatalogueIndex build_action_catalogue(const Json& document) {
  CatalogueIndex index;
  const Json* actions = document.is_object() ? find_member(document, "actions") : nullptr;
  for (const Json& action : array_or_empty(actions)) {
    CatalogueEntry entry;
    entry.action_id = catalogue_action_id(action);
    for (const Json& parameter : array_or_empty(find_member(action, "parameters"))) {
      entry.parameters.push_back(read_parameter(parameter));
    }
    // Entries from the document are not merged: with a repeated id both stay in the index, but
    // find_catalogue_entry only reaches the first.
    index.push_back(std::move(entry));
  }
  // The additions come after the document's own entries. If the document already gives dog_go_to a
  // "run" parameter, this one lands behind it and find_parameter keeps returning the document's.
  add_catalogue_parameters(index, "dog_go_to", {CatalogueParameter{"run", "boolean", false, {}, false}});
  add_catalogue_parameters(index, "dog_observe", {CatalogueParameter{"targetId", "entity", false, {}, false}});
  add_catalogue_parameters(
      index, "dog_wait_for_clear",
      {CatalogueParameter{"targetId", "entity", false, {}, false},
       CatalogueParameter{"robot", "string", false,
                          {"nearby", "robot", "patrol", "inspector", "robot-patrol-0", "robot-patrol-1",
                           "robot-searcher"},
                          true}});
  return index;
}

const CatalogueIndex& action_catalogue_index() {
  static const CatalogueIndex index = build_action_catalogue(action_catalogue_document());
  return index;
}

const CatalogueEntry& find_catalogue_entry(std::string_view action_id) {
  // Static, so the reference returned for an unknown id stays valid after the call.
  static const CatalogueEntry empty;
  for (const CatalogueEntry& entry : action_catalogue_index()) {
    if (entry.action_id == action_id) return entry;
  }
  return empty;
}

// The pointer leads into the entry's own vector, so it must not outlive the entry or a change to
// its parameters.
const CatalogueParameter* find_parameter(const CatalogueEntry& entry, std::string_view name) {
  for (const CatalogueParameter& p : entry.parameters) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace quorin::game::commands
