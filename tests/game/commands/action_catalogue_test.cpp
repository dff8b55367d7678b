/*
 * Checks how a JSON document becomes a catalogue of actions, how the built-in document fits the
 * command aliases, and how two small JSON helpers fall back. build_action_catalogue keeps the
 * document's order and merges in three added actions. Lookups then go through find_catalogue_entry
 * and find_parameter. A missing or wrongly typed list of actions is tolerated, whereas wrongly
 * typed content inside the list throws.
 */
#include "game/commands/action_catalogue.h"

#include "game/commands/command_tables.h"
#include "text/json_access.h"

#include <gtest/gtest.h>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;

// Collects the ids in index order. Empty ids are kept, so a comparison also shows where an action
// without an id ended up.
std::vector<std::string> ids(const CatalogueIndex& index) {
  std::vector<std::string> out;
  for (const CatalogueEntry& e : index) out.push_back(e.action_id);
  return out;
}

TEST(ActionCatalogue, DocumentsWithoutActionsHoldOnlyTheAdditions) {
  const std::vector<std::string> additions = {"dog_go_to", "dog_observe", "dog_wait_for_clear"};
  // Covers a missing member, a member that is no array, and roots that are an array or a string.
  // Each counts as having no actions instead of raising an error.
  for (const char* text : {R"({})", R"({"actions": 3})", R"([1, 2])", R"("actions")"}) {
    const CatalogueIndex index = build_action_catalogue(Json::parse(text));
    EXPECT_EQ(ids(index), additions) << text;
    // Index 2 is dog_wait_for_clear. The size is asserted first because the lines below read both
    // of its parameters by position.
    ASSERT_EQ(index[2].parameters.size(), 2u);
    EXPECT_EQ(index[2].parameters[0].name, "targetId");
    EXPECT_TRUE(index[2].parameters[1].has_enum);
    EXPECT_EQ(index[2].parameters[1].enum_values.size(), 7u);
  }
}

TEST(ActionCatalogue, ParametersAsTheDocumentGivesThem) {
  // The first action has no id, the second shares its id with a built-in addition, and the third
  // has no parameters. Together they show what is kept, merged or left empty.
  const Json doc = Json::parse(R"({"actions": [
    {"parameters": [{"name": "a", "type": "string", "required": "yes"}]},
    {"id": "dog_observe", "parameters": [{"name": "targetId", "type": "actor", "required": true},
                                          {"name": "e", "type": "string", "enum": []},
                                          {"name": "f", "type": "string", "enum": "x"},
                                          {"name": "g", "type": "string", "enum": [1, "é", null, true]},
                                          {"name": "h", "type": "integer", "required": 1}]},
    {"id": "dog_bare"}]})");
  const CatalogueIndex index = build_action_catalogue(doc);
  // dog_observe stays at its place in the document and is not added a second time; the two other
  // additions go to the end.
  ASSERT_EQ(ids(index), (std::vector<std::string>{"", "dog_observe", "dog_bare", "dog_go_to", "dog_wait_for_clear"}));
  // Only the JSON value true makes a parameter required. The text yes here and the number 1 on h
  // both count as false.
  EXPECT_FALSE(index[0].parameters[0].required);
  const CatalogueEntry& observe = index[1];
  ASSERT_EQ(observe.parameters.size(), 6u);  // the built-in targetId comes after the catalogue's own
  // Two parameters are now called targetId, and the lookup returns the first. That is why the
  // document's type and required flag win over the built-in ones.
  EXPECT_TRUE(find_parameter(observe, "targetId")->required);
  EXPECT_EQ(find_parameter(observe, "targetId")->type, "actor");
  // An empty array is still an enum, one that lists no values, while the string given for f is no
  // enum at all. The difference matters when an argument is checked, since an empty enum accepts
  // nothing.
  EXPECT_TRUE(find_parameter(observe, "e")->has_enum);
  EXPECT_TRUE(find_parameter(observe, "e")->enum_values.empty());
  EXPECT_FALSE(find_parameter(observe, "f")->has_enum);
  // Enum values are stored as text, whatever their JSON type was: 1, null and true become words.
  EXPECT_EQ(find_parameter(observe, "g")->enum_values, (std::vector<std::string>{"1", "é", "null", "true"}));
  EXPECT_FALSE(find_parameter(observe, "h")->required);
  EXPECT_TRUE(index[2].parameters.empty());
}

// Wrong types are refused at each level: the action itself, its id, a parameter, and a parameter's
// name and type. The exception is the JSON library's own type_error.
TEST(ActionCatalogue, MalformedActionsAndParametersAreTypeErrors) {
  for (const char* text : {R"({"actions": [3]})", R"({"actions": [{"id": 4}]})",
                           R"({"actions": [{"id": "a", "parameters": ["p"]}]})",
                           R"({"actions": [{"id": "a", "parameters": [{"name": 1}]}]})",
                           R"({"actions": [{"id": "a", "parameters": [{"name": "n", "type": false}]}]})"}) {
    EXPECT_THROW(build_action_catalogue(Json::parse(text)), nlohmann::json::type_error) << text;
  }
}

TEST(ActionCatalogue, BuiltInCoversEveryActionOfTheAliases) {
  const Json& doc = action_catalogue_document();
  // Both calls must return the same object, so references into the document stay usable between
  // calls.
  EXPECT_EQ(&doc, &action_catalogue_document());
  for (const ActionAlias& row : command_action_aliases()) {
    // Aliases without an action have nothing to look up.
    if (row.action.empty()) continue;
    const CatalogueEntry& entry = find_catalogue_entry(row.action);
    EXPECT_EQ(entry.action_id, row.action);
    for (const CatalogueParameter& p : entry.parameters) {
      // Holds the built-in document to four parameter types, with targetId as the one name that
      // may have a type of its own.
      EXPECT_TRUE(p.type == "string" || p.type == "boolean" || p.type == "integer" || p.type == "array" ||
                  p.name == "targetId")
          << row.action << " " << p.name;
      // Names such as targetX and targetBaseId are filled in from the target during validation, so
      // no action may declare them as parameters.
      for (const char* added : {"targetRefId", "targetBaseId", "targetX", "targetY", "targetZ"}) {
        EXPECT_NE(p.name, added) << row.action;
      }
    }
  }
  for (const char* needs : {"dog_fetch", "dog_go_to", "dog_loot", "dog_attack", "dog_pick_up", "dog_lead_player"}) {
    const CatalogueParameter* target = find_parameter(find_catalogue_entry(needs), "targetId");
    // Stops the test here if the parameter is absent, because the next line reads through the
    // pointer.
    ASSERT_NE(target, nullptr) << needs;
    EXPECT_TRUE(target->required) << needs;
  }
  const CatalogueParameter* give_target = find_parameter(find_catalogue_entry("dog_give_item"), "targetId");
  ASSERT_NE(give_target, nullptr);
  // Giving an item must work without a named target, unlike the six actions above.
  EXPECT_FALSE(give_target->required);
  EXPECT_EQ(find_parameter(find_catalogue_entry("dog_loot"), "lootTypes")->type, "array");
  EXPECT_EQ(find_parameter(find_catalogue_entry("dog_give_item"), "itemTypes")->type, "array");
  EXPECT_EQ(find_parameter(find_catalogue_entry("dog_go_to"), "run")->type, "boolean");
  const CatalogueEntry& missing = find_catalogue_entry("dog_fly");
  // An unknown id gives a reference to an empty entry instead of an error. Callers tell it apart
  // by its empty id.
  EXPECT_TRUE(missing.action_id.empty());
  EXPECT_TRUE(missing.parameters.empty());
}

TEST(JsonHelpers, ArrayOrEmptyAndTextOr) {
  const Json& empty = array_or_empty(static_cast<const Json*>(nullptr));
  EXPECT_TRUE(empty.is_array() && empty.empty());
  // Every unsuitable value yields the same shared empty array, which the address shows. No new one
  // is made for each call.
  for (const Json& value : {Json(nullptr), Json::object(), Json("a")}) EXPECT_EQ(&array_or_empty(&value), &empty);
  const Json own = Json::array();
  // The caller's own array is also empty, so only its address proves that it was returned and not
  // the shared one.
  EXPECT_EQ(&array_or_empty(&own), &own);

  struct Case {
    const char* name;
    const Json* value;
    const char* fallback;
    const char* expected;
  };
  // The table keeps pointers to these values, so they need names and must live as long as the
  // table does.
  const Json null_value(nullptr), spaced("  wolf \n"), blank("   "), yes(true), half(2.5), seven(7);
  // Text is trimmed first, and if nothing is left the fallback is used, just as for null or a null
  // pointer. Numbers and booleans become their JSON text.
  const Case cases[] = {
      {"null pointer", nullptr, "unknown", "unknown"}, {"null", &null_value, "unknown", "unknown"},
      {"trimmed word", &spaced, "", "wolf"},           {"blank string", &blank, "unknown", "unknown"},
      {"boolean", &yes, "", "true"},                   {"fraction", &half, "", "2.5"},
      {"integer", &seven, "", "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text_or(c.value, c.fallback), c.expected) << c.name;
}

}  // namespace
}  // namespace quorin::game::commands
