/*
 * Maps whole set phrases to verbs through a table that is built on the first lookup and kept for
 * the rest of the run. Catalogue aliases go in first and the built-in phrases second, with a later
 * entry replacing an earlier one for the same phrase. Lookups compare the entire text, so a phrase
 * inside a longer sentence does not match.
 */
#include "game/commands/action_catalogue.h"
#include "game/commands/command_parser.h"
#include "game/commands/command_tables.h"
#include "text/json_access.h"
#include "text/text_convert.h"

#include <utility>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;
using AliasTable = std::vector<std::pair<std::u16string, std::u16string>>;

// Replacing the row in place keeps phrases unique, which matters because the lookup returns the
// first row it finds.
void put(AliasTable& table, std::u16string alias, std::u16string verb) {
  for (auto& row : table) {
    if (row.first == alias) {
      row.second = std::move(verb);
      return;
    }
  }
  table.emplace_back(std::move(alias), std::move(verb));
}

// Missing, null and empty parameters are treated alike. An action that takes parameters
// contributes no aliases, since a set phrase supplies no values for them.
bool parameterless(const Json& action) {
  const Json* parameters = find_member(action, "parameters");
  return parameters == nullptr || parameters->is_null() ||
         ((parameters->is_array() || parameters->is_object()) && parameters->empty());
}

// The verb of the last alias row with that action id.
std::u16string verb_of(std::string_view action) {
  std::u16string verb;
  for (const ActionAlias& row : command_action_aliases()) {
    if (row.action == action) verb = std::u16string(row.verb);
  }
  return verb;
}

AliasTable build_alias_table() {
  static constexpr std::string_view kSources[] = {"dog_follow", "dog_wait",  "dog_come_here", "dog_teleport_to_player",
                                                  "dog_spawn",  "dog_despawn", "dog_sneak",   "dog_sit_wait"};
  AliasTable table;
  const Json& document = action_catalogue_document();
  const Json* actions = document.is_object() ? find_member(document, "actions") : nullptr;
  for (const Json& action : array_or_empty(actions)) {
    const Json* id_value = action.is_object() ? find_member(action, "id") : nullptr;
    // An id that is missing or not a string becomes empty text, which equals none of the source
    // ids, so the action is skipped.
    const std::string id = id_value != nullptr && id_value->is_string() ? id_value->get<std::string>() : "";
    bool source = false;
    for (std::string_view s : kSources) source = source || s == id;
    if (!source || !parameterless(action)) continue;
    const std::u16string verb = verb_of(id);
    for (const Json& alias : array_or_empty(find_member(action, "aliases"))) {
      const std::u16string text = alias.is_string() ? utf8_to_utf16(alias.get_ref<const std::string&>()) : u"";
      // Catalogue aliases are normalised here because the parser looks up normalised text.
      put(table, normalize_command_text(text), verb);
    }
  }
  static constexpr std::pair<std::u16string_view, std::u16string_view> kBuiltIn[] = {
      {u"follow me", u"follow"},
      {u"stop", u"stop"},
      {u"halt", u"stop"},
      {u"stay here", u"stay"},
      {u"wait here", u"stay"},
      {u"sit", u"sit"},
      {u"sit down", u"sit"},
      {u"stop sneaking", u"unsneak"},
      {u"stand up and come here", u"come"},
      {u"come back", u"come"},
      {u"come back here", u"come"},
      {u"come back to me", u"come"},
      {u"get back here", u"come"},
      {u"sneak with me", u"sneak"},
      {u"sit and stay here", u"sit_wait"},
  };
  // Running last lets these win: if the catalogue maps "come back" to another verb, the row ends
  // up as "come". They are stored as written, so new ones must already be in normalised form.
  for (const auto& [alias, verb] : kBuiltIn) put(table, std::u16string(alias), std::u16string(verb));
  return table;
}

}  // namespace

std::optional<std::u16string> command_alias_verb(std::u16string_view text) {
  // The static is initialised once, safely even with concurrent first calls. Catalogue changes
  // after that are not picked up.
  static const AliasTable table = build_alias_table();
  for (const auto& [alias, verb] : table) {
    if (alias == text) return verb;
  }
  return std::nullopt;
}

}  // namespace quorin::game::commands
