// The dog game's built-in action catalogue: the document, restored from its
// scrambled store and parsed once, and the parameter index the binder checks
// steps against. Read-only once built.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorin {
struct PieceStore;
}

namespace quorin::game::commands {

struct CatalogueParameter {
  std::string name;
  std::string type;
  bool required = false;
  std::vector<std::string> enum_values;
  bool has_enum = false;
};

struct CatalogueEntry {
  std::string action_id;
  std::vector<CatalogueParameter> parameters;
};

using CatalogueIndex = std::vector<CatalogueEntry>;

// The scrambled store that holds the catalogue text (generated).
const PieceStore& action_catalogue_store();

// Parsed strictly on the first call; a parse error leaves the next call to try again.
const nlohmann::ordered_json& action_catalogue_document();

// The action's "id", "" without one; json type_error for a non-object or a non-string id.
std::string catalogue_action_id(const nlohmann::ordered_json& action);

// The index of any document, built-in additions last; json type_error on a malformed
// action or parameter.
CatalogueIndex build_action_catalogue(const nlohmann::ordered_json& document);

// Appends to the first entry with that id, or appends a new entry.
void add_catalogue_parameters(CatalogueIndex& index, std::string_view action_id,
                              std::vector<CatalogueParameter> parameters);

// The built-in catalogue's index, built on first use.
const CatalogueIndex& action_catalogue_index();

// The first entry with exactly that id, else a shared empty entry.
const CatalogueEntry& find_catalogue_entry(std::string_view action_id);

// The first parameter of that name; null when none.
const CatalogueParameter* find_parameter(const CatalogueEntry& entry, std::string_view name);

}  // namespace quorin::game::commands
