/*
 * Pins down the reaction key table and the small helpers that read it, using fixed expected
 * values. The predicates are run over the rows of the table and the resulting sets are compared
 * whole, so a key that joins or leaves a group shows up. Sampled rows then check priority, repeat
 * window, expiry and style, and the fallbacks for unknown keys. The later tests cover the JSON
 * helpers, which take pointers: a null pointer stands for an absent value and is kept apart from a
 * JSON null. The tests share no mutable state and can run in any order.
 */
#include "game/world/reactions/reaction_keys.h"

#include "game/world/live/reaction_lines.h"
#include "game/world/live/world_line_data.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

// Runs one predicate over the key table and collects what it accepts. Because candidates come from
// the rows, a key the predicate accepts but the table lacks does not appear in the result.
// Returning a set makes the comparison independent of row order.
std::set<std::string> members(bool (*in)(std::string_view)) {
  std::set<std::string> out;
  for (const data::ReactionKeyRow& row : data::reaction_key_rows()) {
    if (in(row.key)) out.insert(row.key);
  }
  return out;
}

TEST(ReactionKeys, SetsHoldTheirKeys) {
  const std::set<std::string> outcome = {"enemy_down", "victory", "hunt", "innocent_killed", "provoked_fight"};
  const std::set<std::string> danger = {"jar_departure_danger", "enemy_near", "companion_hurt", "player_hurt",
                                        "player_critical",      "trap",       "ambush",         "darkness",
                                        "enemy_powerful",       "player_after_battle"};
  // Starts as a copy of the ten danger keys, so a key added to danger above is expected to
  // interrupt as well.
  std::set<std::string> interrupting = danger;
  interrupting.insert({"player_struck_dog", "bell", "combat_start", "enemy_wounded"});
  interrupting.insert(outcome.begin(), outcome.end());
  std::set<std::string> combat = {"enemy_near",    "enemy_powerful", "ambush",          "combat_start",
                                  "enemy_wounded", "companion_hurt", "player_hurt",     "player_critical",
                                  "player_after_battle"};
  combat.insert(outcome.begin(), outcome.end());
  // The groups are not a partition: "bell" is both chamber and interrupting, "trap" both chamber
  // and danger, and "player_struck_dog" both calm and interrupting. Adding a key to one group says
  // nothing about the others.
  const std::set<std::string> chamber = {"charms_sanctum", "charms_restored", "blood_trail",     "bell",
                                         "jar_departure",  "jar_departure_danger", "rummage",   "ate",
                                         "trap",           "ambush",          "darkness",        "light_returned",
                                         "puzzle_progress", "puzzle_reset",   "gate_open"};
  const std::set<std::string> calm = {"pet", "pet_after_danger", "revived", "recovered", "player_recovered", "reunion",
                                      "player_struck_dog"};
  EXPECT_EQ(members(is_outcome_reaction), outcome);
  EXPECT_EQ(members(is_danger_reaction), danger);
  EXPECT_EQ(members(is_interrupting_reaction), interrupting);
  // Guards the expected set itself, since a set silently swallows a repeated key: 10 danger + 4
  // more + 5 outcome = 19 with no overlap.
  EXPECT_EQ(interrupting.size(), 19u);
  EXPECT_EQ(members(is_combat_reaction), combat);
  // Likewise 9 listed keys + 5 outcome keys = 14.
  EXPECT_EQ(combat.size(), 14u);
  EXPECT_EQ(members(is_chamber_reaction), chamber);
  EXPECT_EQ(members(is_calm_reaction), calm);
  // Counts rows, not distinct keys, so a row entered twice would change this number while leaving
  // the sets above unchanged.
  EXPECT_EQ(data::reaction_key_rows().size(), 45u);
}

TEST(ReactionKeys, PrioritiesWindowsExpiriesAndStyles) {
  const struct {
    const char* key;
    double priority;
    double repeat;
    double expiry;
    const char* style;
  } rows[] = {
      {"player_critical", 100, 6500, 4000, "neutral"},  {"jar_departure_danger", 95, 30000, 4000, "neutral"},
      {"darkness", 90, 30000, 4000, "neutral"},         {"player_struck_dog", 90, 8000, 12000, "neutral"},
      {"pet", 10, 20000, 4000, "quiet"},                {"bell", 25, 45000, 4000, "annoyed"},
      {"charms_sanctum", 60, 300000, 12000, "happy"},   {"charms_restored", 60, 300000, 45000, "neutral"},
      {"deep_entry", 16, 45000, 45000, "neutral"},      {"crypt_entry", 16, 45000, 45000, "neutral"},
      {"blood_trail", 25, 300000, 45000, "neutral"},    {"wyrm_approach", 28, 300000, 45000, "neutral"},
      {"combat_start", 40, 30000, 4000, "angry"},       {"companion_hurt", 70, 14000, 4000, "angry"},
      {"victory", 60, 12500, 4000, "happy"},            {"enemy_down", 55, 8500, 4000, "happy"},
      {"player_after_battle", 85, 60000, 4000, "quiet"}, {"innocent_killed", 65, 8500, 4000, "quiet"},
      {"trap_near", 29, 14000, 4000, "neutral"},
  };
  // The key is streamed into each check, so a failure names its row, and EXPECT lets the remaining
  // rows still run.
  for (const auto& row : rows) {
    EXPECT_EQ(reaction_priority(row.key), row.priority) << row.key;
    EXPECT_EQ(reaction_repeat_window(row.key), row.repeat) << row.key;
    EXPECT_EQ(reaction_pending_expiry(row.key), row.expiry) << row.key;
    EXPECT_EQ(reaction_style(row.key), row.style) << row.key;
  }
  // Shows that no row outranks the 100 of "player_critical". A second row at 100 would still pass.
  double highest = 0;
  for (const data::ReactionKeyRow& row : data::reaction_key_rows()) highest = std::max(highest, row.priority);
  EXPECT_EQ(highest, 100);
  // Unknown keys split two ways: priority and repeat window give a result that tests false, while
  // expiry and style fall back to 4000 and "neutral". "Victory" is unknown because the lookup is
  // case-sensitive.
  EXPECT_FALSE(reaction_priority("not_a_key"));
  EXPECT_FALSE(reaction_repeat_window("Victory"));
  EXPECT_EQ(reaction_pending_expiry("not_a_key"), 4000);
  EXPECT_EQ(reaction_style("not_a_key"), "neutral");
}

// The keys with lines are exactly the line table's.
TEST(ReactionKeys, LinesAgreeWithTheLineTable) {
  std::size_t with_lines = 0;
  for (const data::ReactionKeyRow& row : data::reaction_key_rows()) {
    EXPECT_EQ(reaction_has_lines(row.key), reaction_lines().count(row.key) == 1) << row.key;
    // The bool adds 0 or 1, so the sum is the number of keys that can be spoken.
    with_lines += reaction_has_lines(row.key);
  }
  // Of the 45 keys, 7 have no lines. The loop walks the key rows, so it would not notice a line
  // list whose key has no row; the line table's own test expects 38 lists, which closes that gap.
  EXPECT_EQ(with_lines, 38u);
}

// The event type and the reaction key are separate vocabularies: "container_opened" leads to
// "rummage" and "companion_hit" to "companion_hurt". The ten pairs are a sample of the 19 event
// rows counted below.
TEST(ReactionKeys, EventsAndPredicates) {
  const struct {
    const char* type;
    const char* key;
  } events[] = {
      {"charms_sanctum_entered", "charms_sanctum"}, {"trap_spotted", "trap_near"}, {"bell_rung", "bell"},
      {"container_opened", "rummage"}, {"warden_plate_pressed", "puzzle_progress"}, {"gate_opened", "gate_open"},
      {"companion_hit", "companion_hurt"}, {"companion_struck_by_player", "player_struck_dog"},
      {"blood_trail_noticed", "blood_trail"}, {"player_pet_companion", "pet"},
  };
  for (const auto& row : events) EXPECT_EQ(reaction_key_for_event(row.type), row.key) << row.type;
  // An event without a row yields no key, and matching is case-sensitive here too.
  EXPECT_FALSE(reaction_key_for_event("actor_killed"));
  EXPECT_FALSE(reaction_key_for_event("Bell_rung"));
  EXPECT_EQ(data::reaction_event_rows().size(), 19u);

  // These eight belong to the combat group. "trap" is a danger key outside that group and is not
  // superseded, nor does "victory" supersede itself.
  for (const char* key : {"ambush", "enemy_near", "player_hurt", "combat_start", "enemy_wounded", "enemy_powerful",
                          "companion_hurt", "player_critical"}) {
    EXPECT_TRUE(is_superseded_by_victory(key)) << key;
  }
  EXPECT_FALSE(is_superseded_by_victory("victory"));
  EXPECT_FALSE(is_superseded_by_victory("trap"));
  EXPECT_TRUE(is_hurt_reaction("player_hurt"));
  EXPECT_FALSE(is_hurt_reaction("player_critical"));

  for (const char* key : {"deep_entry", "crypt_entry"}) EXPECT_TRUE(is_place_entry_key(key)) << key;
  // The match is on the whole key: a capital, a trailing space, a shortened key and empty text are
  // each refused.
  for (const char* key : {"Deep_entry", "crypt_entry ", "crypt", "", "deep_entr"}) EXPECT_FALSE(is_place_entry_key(key)) << key;
}

TEST(ReactionKeys, JsonTextHelpers) {
  // The variable named null holds a JSON null. Passing its address therefore differs from passing
  // nullptr, which means there is no value: "null" against "undefined" below.
  const Json three = 3, yes = true, null = nullptr, text = "Wolf", list = Json::array({1, nullptr, "a"});
  EXPECT_EQ(json_display_text(nullptr), "undefined");
  EXPECT_EQ(json_display_text(&null), "null");
  EXPECT_EQ(json_display_text(&three), "3");
  EXPECT_EQ(json_display_text(&yes), "true");
  EXPECT_EQ(json_display_text(&text), "Wolf");
  // Array elements are joined by commas and a null element adds no text, so [1, null, "a"] leaves
  // two commas side by side.
  EXPECT_EQ(json_display_text(&list), "1,,a");

  // The accented name begins with a no-break space (bytes C2 A0) and a capital E acute (C3 89). It
  // shows that trimming and lower-casing work on characters beyond ASCII, giving C3 A9 in the
  // result.
  const Json padded = "  Grey WOLF \t", blank = " \n ", seven = 7, accented = "\xC2\xA0\xC3\x89LAN ", number_name = 12;
  const struct {
    const char* name;
    const Json* entity_name;
    const Json* id;
    const char* text;
  } rows[] = {
      {"trimmed and lower-cased", &padded, &seven, "type:grey wolf"},
      {"blank name uses the id", &blank, &seven, "type:7"},
      {"nothing at all", nullptr, nullptr, "type:undefined"},
      {"null name, null id", &null, &null, "type:null"},
      {"non-ASCII trimmed and lower-cased", &accented, nullptr, "type:\xC3\xA9lan"},
      {"number name", &number_name, nullptr, "type:12"},
  };
  // A name that still has text after trimming wins over the id, so the first row ignores the 7.
  // The blank name has none left, and the same id then gives "type:7".
  for (const auto& row : rows) EXPECT_EQ(entity_type_text(row.entity_name, row.id), row.text) << row.name;

  // The replacement contains the placeholder itself, which proves that inserted text is not
  // scanned again; rescanning would keep wrapping it in more brackets.
  EXPECT_EQ(replace_placeholders(u"{name} and {name}", u"{name}", u"<{name}>"), u"<{name}> and <{name}>");
  // Placeholders other than the one asked for stay as they are, so several can be filled by
  // successive calls.
  EXPECT_EQ(replace_placeholders(u"{progress} of {total}", u"{total}", u"3"), u"{progress} of 3");
  EXPECT_EQ(replace_placeholders(u"none here", u"{name}", u"x"), u"none here");
}

TEST(ReactionKeys, JsonValueTests) {
  const struct {
    const char* value;
    bool position;
  } positions[] = {
      {R"({"x":1,"y":2,"z":3})", true},   {R"({"x":1,"y":2})", false},       {R"({"x":1,"y":2,"z":"3"})", false},
      {R"({"x":1,"y":true,"z":3})", false}, {R"({"x":1.5,"y":-2,"z":0})", true}, {R"([1,2,3])", false},
  };
  for (const auto& row : positions) {
    const Json value = Json::parse(row.value);
    // A position needs x, y and z, each a JSON number. The text "3" and the value true are not
    // converted, and an array of three numbers does not qualify.
    EXPECT_EQ(has_position(&value), row.position) << row.value;
  }
  // Built in code because JSON text has no way to write infinity. It is a number by type, yet not
  // an acceptable coordinate.
  const Json infinite = {{"x", 1}, {"y", 2}, {"z", INFINITY}};
  EXPECT_FALSE(has_position(&infinite));
  EXPECT_FALSE(has_position(nullptr));

  // The test is about the value, not how it is stored: 2.0 counts as an integer. So does 1e300,
  // which has no fractional part but is far beyond 64-bit range, so a check that casts to an
  // integer type would not do.
  const Json two = 2, two_point = 2.0, half = 2.5, text_two = "2", big = 1e300, inf = INFINITY;
  EXPECT_TRUE(is_integer_number(&two));
  EXPECT_TRUE(is_integer_number(&two_point));
  EXPECT_TRUE(is_integer_number(&big));
  EXPECT_FALSE(is_integer_number(&half));
  EXPECT_FALSE(is_integer_number(&text_two));
  EXPECT_FALSE(is_integer_number(&inf));
  EXPECT_FALSE(is_integer_number(nullptr));

  EXPECT_TRUE(json_string_equals(&text_two, "2"));
  EXPECT_FALSE(json_string_equals(&two, "2"));

  const Json null = nullptr, a = "a", other_a = "a", one = 1, one_float = 1.0;
  const struct {
    const char* name;
    const Json* first;
    const Json* second;
    bool same;
  } same_rows[] = {
      {"both absent", nullptr, nullptr, true}, {"absent and null", nullptr, &null, false},
      {"both null", &null, &null, true},       {"equal strings", &a, &other_a, true},
      {"value and absent", &a, nullptr, false}, {"value and null", &a, &null, false},
      {"1 and 1.0", &one, &one_float, true},   {"string and number", &text_two, &two, false},
  };
  // Absent equals absent but not null. Numbers compare by value, so 1 and 1.0 are the same, while
  // the text "2" and the number 2 are not.
  for (const auto& row : same_rows) EXPECT_EQ(json_same(row.first, row.second), row.same) << row.name;
}

}  // namespace
}  // namespace quorin::game
