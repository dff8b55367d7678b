/*
 * Checks how raw game data becomes names, words, numbers and tags fit to show or compare. The
 * first tests cover the small decisions: whether a text is a form id, an internal name or a
 * generic word, and how two records of one object merge. Helpers for weapon types, counts, flags
 * and form ids follow. The last two tests combine such decisions to choose a display name and to
 * derive the tag list, where the kind, the relation and the book tags are worked out first and
 * passed in.
 */
#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/entity_tags.h"
#include "game/world/snapshot/entity_text.h"
#include "game/world/snapshot/game_labels.h"
#include "game/world/snapshot/snapshot_values.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(EntityNames, NameTests) {
  // Every row is put to all three tests, so it also shows which of them must stay false.
  struct Row {
    std::u16string text;
    bool form_id, internal, generic;
  };
  // A form id has six to eight hexadecimal digits, so "facade" counts as one although it is a
  // word. Five digits, as in 1a2b3, are too few for it, and nine, as in 1a2b3c4d5, make an
  // internal name instead. Generic words are compared as a whole after trimming: " Unknown Actor "
  // is generic, "Unknown Bandit" is not.
  const Row rows[] = {
      {u"0001A2B3", true, false, false},
      {u"0x1a2b3c", true, false, false},
      {u"skyrim:form:0001A2B3", true, false, false},
      {u"facade", true, false, false},
      {u"skyrim:form:0x0001A2B3", false, true, false},  // a digit, no space: an editor-style id
      {u"1a2b3", false, false, false},
      {u"1a2b3c4d5", false, true, false},
      {u"XMarkerHeading", false, true, false},
      {u"CollisionBox01", false, true, false},
      {u"Do Not Touch", false, true, false},
      {u"Wolf", false, false, false},
      {u"Innkeeper", false, false, false},
      {u"Old Bridge", false, false, false},
      {u"Dog'sBowl99", false, false, false},
      {u" Unknown Actor ", false, false, true},
      {u"Unknown Bandit", false, false, false},
      {u"Door1", false, false, false},
  };
  for (const Row& row : rows) {
    // Narrowing unit by unit is enough for the failure messages, as the names are ASCII.
    const std::string name(row.text.begin(), row.text.end());
    EXPECT_EQ(is_form_id_text(row.text), row.form_id) << name;
    EXPECT_EQ(is_internal_name(row.text), row.internal) << name;
    EXPECT_EQ(is_generic_word(row.text), row.generic) << name;
  }
  for (const char* usable : {R"("Bandit Chief")"}) {
    const Json v = parse(usable);
    EXPECT_TRUE(is_usable_name(&v));
  }
  // One text for each reason to refuse a name: generic, form id, internal and blank.
  for (const char* unusable : {R"("Unknown Actor")", R"("0001A2B3")", R"("xmarker")", R"("  ")"}) {
    const Json v = parse(unusable);
    EXPECT_FALSE(is_usable_name(&v)) << unusable;
  }
}

// The rules differ in how they treat letter case, which callers have to know: the prey rule
// accepts "Vale Deer" and "vale deer" alike, while the plain label rule refuses capitals.
TEST(EntityNames, LabelRulesMatchAsGiven) {
  const GameLabels& l = game_labels();
  EXPECT_TRUE(l.prey_animal_rule.test(u"vale deer"));
  EXPECT_TRUE(l.prey_animal_rule.test(u"Vale Deer"));
  EXPECT_TRUE(l.plain_label_rule.test(u"iron_sword"));
  EXPECT_FALSE(l.plain_label_rule.test(u"Iron Sword"));
  EXPECT_TRUE(l.bare_form_id_rule.test(u"ff00A1B2"));
  EXPECT_TRUE(l.bare_form_id_rule.test(u"0xff00A1B2"));
  EXPECT_FALSE(l.bare_form_id_rule.test(u"1a2b3"));
  EXPECT_TRUE(l.code_identifier_rule.test(u"DoorMarker01"));
  EXPECT_TRUE(l.code_identifier_rule.test(u"xMarkerHeading"));
  EXPECT_FALSE(l.code_identifier_rule.test(u"Iron Door"));
  EXPECT_FALSE(l.code_identifier_rule.test(u"dog's bowl"));
  EXPECT_FALSE(l.code_identifier_rule.test(u"Door1"));
  // Set lookup is exact, so a text has to be trimmed and put in lower case before it is looked up
  // here.
  EXPECT_TRUE(in_set(l.generic_words, u"tree"));
  EXPECT_FALSE(in_set(l.generic_words, u"Tree"));
  EXPECT_FALSE(in_set(l.generic_words, u"tree "));
}

TEST(EntityNames, MergingTwoViewsOfOneObject) {
  struct Row {
    const char* name;
    const char* primary;
    const char* other;
    const char* merged;
  };
  // The primary record wins wherever it has a value, and 0 is a value: health 0 is not replaced by
  // 80. Null and unusable names count as gaps and are filled, and fields the primary lacks are
  // added. Tags are joined in lower case without repeats, except that an environment takes none
  // from the other record, so ground does not pick up "wolf".
  const Row rows[] = {
      {"unusable name replaced", R"({"name": "Unknown Actor"})", R"({"name": "Bandit Chief"})", R"({"name":"Bandit Chief"})"},
      {"usable name kept", R"({"name": "Bandit"})", R"({"name": "Bandit Chief"})", R"({"name":"Bandit"})"},
      {"number always present", R"({"health": 0})", R"({"health": 80})", R"({"health":0})"},
      {"null filled", R"({"health": null})", R"({"health": 80, "level": 3})", R"({"health":80,"level":3})"},
      {"environment keeps own tags", R"({"kind": "environment", "tags": ["Wet", "wet"]})",
       R"({"kind": "actor", "tags": ["Wolf"]})", R"({"kind":"environment","tags":["wet"]})"},
      {"tags merged", R"({"kind": "actor", "tags": ["Wolf"]})", R"({"kind": "item", "tags": ["wolf", "Fur "]})",
       R"({"kind":"actor","tags":["wolf","fur"]})"},
      {"other not an object", R"({"tags": ["A"]})", "7", R"({"tags":["a"]})"},
  };
  for (const Row& row : rows) {
    const Json p = parse(row.primary);
    const Json o = parse(row.other);
    // Both sides are compared as serialised text, so the spacing in the expected literals does not
    // matter.
    EXPECT_EQ(merge_entity_record(&p, &o).dump(), parse(row.merged).dump()) << row.name;
  }
  // The material "Dirt" has no label here, while other names get spaces for underscores and a
  // capital on each word.
  EXPECT_EQ(surface_material_label(u"Dirt"), u"");
  EXPECT_EQ(surface_material_label(u"distant_terrain"), u"Distant Terrain");
}

TEST(EntityText, Helpers) {
  const Json sword = parse(R"({"name": "Iron Sword"})");
  // The trailing space belongs to the result.
  EXPECT_EQ(entity_name_text(&sword), u"Iron Sword ");

  struct Weapon {
    const char* value;
    Texts types;
  };
  // A blank weaponType gives way to the name. "Greatsword" is found as a sword inside the longer
  // word, but a bow has to be a word of its own: "Long Bow" counts and "Longbow" does not. Nested
  // lists are flattened, keeping the first appearance of each type.
  const Weapon weapons[] = {
      {R"({"weaponType": "", "name": "Dwarven Crossbow"})", {u"crossbow"}},
      {R"("Greatsword")", {u"sword"}},
      {R"("Battleaxe")", {u"axe"}},
      {R"("Warhammer")", {u"hammer"}},
      {R"("Staves")", {u"staff"}},
      {R"("Longbow")", {}},
      {R"("Long Bow")", {u"bow"}},
      {R"(["Bow", "Dagger", "bow", [["Mace"]]])", {u"bow", u"dagger", u"mace"}},
      {"null", {}},
  };
  for (const Weapon& row : weapons) {
    Texts list;
    const Json v = parse(row.value);
    entity_weapon_types(list, &v);
    EXPECT_EQ(list, row.types) << row.value;
  }
  // With 30000 nested arrays, a walk that called itself for each level could run out of stack. The
  // type at the bottom must still be found.
  std::string deep(30000, '[');
  deep += "\"axe\"" + std::string(30000, ']');
  Texts deep_list;
  const Json deep_value = Json::parse(deep);
  entity_weapon_types(deep_list, &deep_value);
  EXPECT_EQ(deep_list, Texts{u"axe"});

  // A flag is set just by the JSON value true. The text "true" and the number 1 do not count, and
  // one true field of the two named is enough.
  const Json flags = parse(R"({"a": "true", "b": true, "c": 1})");
  EXPECT_FALSE(json_flag_either(&flags, "a", "x"));
  EXPECT_TRUE(json_flag_either(&flags, "a", "b"));
  EXPECT_FALSE(json_flag_either(&flags, "c", "x"));

  const Json spaced = parse(R"("a\t\nb")");
  // The limit of 2 falls right after the white space, and the result is not trimmed again after
  // the cut.
  EXPECT_EQ(rule_cleaned_text(&spaced, 2), u"a ");
  struct Words {
    const char* value;
    std::u16string words;
  };
  // Runs of underscores and dashes become one space. A form id carries no words, so it gives an
  // empty text.
  for (const Words& row : {Words{R"("iron_sword--old")", u"iron sword old"}, Words{R"("0001A2B3")", u""},
                           Words{R"("_ _")", u""}}) {
    const Json v = parse(row.value);
    EXPECT_EQ(target_words(&v), row.words) << row.value;
  }
  // The result is eight upper-case digits. A number contributes its decimal digits as written, so
  // 100000 becomes 00100000.
  for (const Words& row : {Words{R"("skyrim:ref:1a2b3c")", u"001A2B3C"}, Words{"100000", u"00100000"},
                           Words{R"({"id": "REF:0X12AB34"})", u"0012AB34"}, Words{R"("sword")", u""}}) {
    const Json v = parse(row.value);
    EXPECT_EQ(form_id_hex(&v), row.words) << row.value;
  }
  struct Count {
    const char* item;
    bool positive;
  };
  // A missing count passes, but an explicit null fails like zero does. Text that is no number,
  // such as "abc", passes as well, while "-1" is read as a number and fails.
  for (const Count& row : {Count{R"({"count": 2})", true}, Count{R"({"count": "abc"})", true}, Count{R"({})", true},
                           Count{R"({"count": 0})", false}, Count{R"({"count": null})", false},
                           Count{R"({"count": "-1"})", false}}) {
    const Json v = parse(row.item);
    EXPECT_EQ(count_absent_or_positive(&v), row.positive) << row.item;
  }
  // Single words that name nothing in particular are dropped. "some thing" is kept, because it is
  // not the single word "something".
  for (const Words& row : {Words{R"("Thing")", u""}, Words{R"("something")", u""}, Words{R"("some thing")", u"some thing"},
                           Words{R"("Sword")", u"sword"}}) {
    const Json v = parse(row.value);
    EXPECT_EQ(specific_object_word(&v), row.words) << row.value;
  }
}

TEST(SnapshotValues, NumbersPlacesAndFormIds) {
  struct Number {
    const char* value;
    std::optional<double> number;
  };
  // Blank text and infinity give no number instead of 0 or an infinite value, so a result can be
  // used in arithmetic once it is present. True reads as 1, and a list of one number reads as that
  // number.
  for (const Number& row : {Number{"null", std::nullopt}, Number{R"("")", std::nullopt}, Number{R"("  ")", std::nullopt},
                            Number{R"("12")", 12.0}, Number{R"("1e3")", 1000.0}, Number{"true", 1.0},
                            Number{R"("Infinity")", std::nullopt}, Number{"{}", std::nullopt}, Number{"[4]", 4.0}}) {
    const Json v = parse(row.value);
    EXPECT_EQ(json_finite_number(&v), row.number) << row.value;
  }
  EXPECT_EQ(json_finite_number(nullptr), std::nullopt);

  const Json road = parse(R"("North_Gate--Road")");
  EXPECT_EQ(display_name(&road), u"North Gate Road");
  // The name is a form id and so not fit to show, which lets displayName take its place.
  const Json place = parse(R"({"name": "0001A2B3", "displayName": "Whiterun"})");
  EXPECT_EQ(display_name(&place), u"Whiterun");
  const Json nameless = parse(R"({"x": 1})");
  EXPECT_EQ(display_name(&nameless), u"");

  const Json colon = parse(R"("cell:1a2b3c")");
  const Json prefixed = parse(R"("0x0001a2b3")");
  const Json decimal = parse("123456");
  const Json five = parse(R"("12345")");
  const Json no_id = parse(R"({"name": "Cave"})");
  EXPECT_EQ(first_form_id(&colon, nullptr), u"001A2B3C");
  EXPECT_EQ(first_form_id(&prefixed, nullptr), u"0001A2B3");
  EXPECT_EQ(first_form_id(&decimal, nullptr), u"00123456");
  // Five digits are too few for a form id. With a second candidate, as in the last check of this
  // group, the search moves on to it.
  EXPECT_EQ(first_form_id(&five, nullptr), u"");
  // An object without an id ends the search with an empty result, even though the second candidate
  // holds one. This differs from a text that is merely too short.
  EXPECT_EQ(first_form_id(&no_id, &colon), u"");
  EXPECT_EQ(first_form_id(&five, &colon), u"001A2B3C");

  Texts list;
  add_unique_text(list, u"Frost");
  add_unique_text(list, u"Frost");
  // Uniqueness is by exact text, so a difference in case makes a second entry.
  add_unique_text(list, u"frost");
  EXPECT_EQ(list, (Texts{u"Frost", u"frost"}));
}

// The display name and derived tags, through the work copy as the normaliser builds it.
TEST(EntityTags, NamesFromOwnNamesBaseFormsMaterialsAndClasses) {
  struct Row {
    const char* entity;
    std::u16string name;
  };
  // Usable names go first, then other sources such as the base name, the material, the tags and
  // the kind. The number 77933 equals 0x1306D, yet both it and the five-digit text end as
  // "Unknown". "Unknown Item" is kept when the base name is no better.
  const Row rows[] = {
      {R"({"name": "TreePineForest03", "baseId": "0001306d"})", u"Pine Tree"},
      {R"({"name": "TreePineForest03", "baseId": "skyrim:form:0001306D"})", u"Pine Tree"},
      {R"({"baseId": 77933})", u"Unknown"},
      {R"({"baseId": "skyrim:form:1306d"})", u"Unknown"},
      {R"({"material": "dirt"})", u"Bare Dirt"},
      {R"({"tags": ["Snow"]})", u"Snow"},
      {R"({"surface": "dirt", "kind": "environment"})", u"Surface"},
      {R"({"kind": "Container"})", u"Container"},
      {R"({"tags": ["NPC"]})", u"Unknown Actor"},
      {R"({"tags": ["flora", "actor"]})", u"Wild Plant"},
      {R"({"name": "Unknown Item", "baseName": "xmarker"})", u"Unknown Item"},
      {R"({"name": "Pointed Location", "kind": "door"})", u"Door"},
      {R"({"name": "0001A2B3", "baseName": "Iron Door"})", u"Iron Door"},
  };
  for (const Row& row : rows) {
    const Json work = parse(row.entity);
    EXPECT_EQ(choose_entity_name(&work), row.name) << row.entity;
  }
}

TEST(EntityTags, BooksCreaturesFoodAndToys) {
  // The kind is given by the row, not derived, so each case tests the tags for a kind already
  // decided.
  struct Row {
    const char* entity;
    const char16_t* kind;
    Texts tags;
    std::u16string material;
  };
  // Book tags lead the list and the kind comes later, which is why "item" can appear twice for a
  // journal. An id starting with "surface:" keeps an apple from being food. A material becomes a
  // tag only if it is specific and plain: "Object", "snow2" and a text of 21 letters are dropped.
  // Of three weapon types, the first two are kept.
  const Row rows[] = {
      {R"({"name": "Mara's Journal"})", u"item", {u"item", u"book", u"journal", u"item"}, u""},
      {R"({"name": "Mara's Journal", "formType": 26})", u"object", {u"object"}, u""},
      {R"({"name": "Old Letter", "formType": 27})", u"object", {u"item", u"book", u"letter", u"object"}, u""},
      {R"({"name": "Vale Deer"})", u"actor", {u"animal", u"prey", u"actor"}, u""},
      {R"({"name": "Skeever"})", u"actor", {u"animal", u"actor"}, u""},
      {R"({"name": "Skeever Tail"})", u"item", {u"item"}, u""},
      {R"({"name": "Red Apple"})", u"item", {u"food", u"edible", u"item"}, u""},
      {R"({"name": "Red Apple", "id": "surface:1"})", u"item", {u"item"}, u""},
      {R"({"name": "Bone Cup"})", u"item", {u"item"}, u""},
      {R"({"name": "Dog Bone"})", u"item", {u"fetchable", u"toy", u"plaything", u"item"}, u""},
      {R"({"name": "Gold Ring"})", u"item", {u"giftable", u"item"}, u""},
      {R"({"name": "Ice", "material": "Deep Snow"})", u"environment", {u"environment", u"deep snow"}, u"deep snow"},
      {R"({"material": "Object"})", u"environment", {u"environment"}, u""},
      {R"({"material": "snow2"})", u"environment", {u"environment"}, u""},
      {R"({"material": "abcdefghijklmnopqrstu"})", u"environment", {u"environment"}, u""},
      {R"({"name": "Guard", "isHostile": "yes", "isGuard": 1, "gender": "Female", "owned": "true"})", u"actor",
       {u"enemy", u"hostile", u"guard", u"actor", u"female"}, u""},
      {R"({"weaponTypes": ["Bow", "Sword", "Axe"]})", u"actor", {u"actor", u"bow", u"sword"}, u""},
  };
  for (const Row& row : rows) {
    const Json raw = parse(row.entity);
    const std::u16string kind = row.kind;
    // Truthiness is looser than a strict flag: the text "yes" makes the entity hostile here.
    const std::u16string relation = json_truthy(json_field(&raw, "isHostile")) ? u"hostile" : u"";
    // The book tags are computed from the same record and kind before the call, because
    // derive_entity_tags takes them as input.
    const DerivedTags derived = derive_entity_tags(&raw, kind, relation, book_tags(&raw, kind));
    EXPECT_EQ(derived.tags, row.tags) << row.entity;
    EXPECT_EQ(derived.material, row.material) << row.entity;
  }
}

}  // namespace
}  // namespace quorin::game
