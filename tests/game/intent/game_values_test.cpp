// Game values as text and the pronoun model on their edge cases.
#include "game/intent/game_values.h"
#include "game/intent/pronouns.h"

#include "text/json_values.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

// Parses small JSON literals, hands them to the value, entity and pronoun helpers, and compares
// the returned text, flag or dumped object with a fixed expectation. The value and entity helpers
// take a pointer, so each parsed value is first kept in a named local that outlives the call. Many
// rows are deliberately malformed, with nulls, wrong types or absent members, and they expect an
// empty text, an empty list or false instead of an exception.
Json parse(const char* text) { return Json::parse(text); }

TEST(GameValues, JsonAsText) {
  // The texts follow ECMAScript string conversion. Array elements are joined with commas, nested
  // arrays are written into the same list, and a null element leaves an empty place.
  // 18446744073709551615 does not fit a double exactly, so it prints as the nearest one in its
  // shortest digits padded with zeros, and 1e21 is where exponent form starts.
  const std::pair<const char*, const char16_t*> cases[] = {
      {R"([1, null, [2, "a"], {}])", u"1,,2,a,[object Object]"},
      {"[]", u""},
      {"[null]", u""},
      {"[[], []]", u","},
      {"null", u""},
      {"false", u"false"},
      {R"(" a ")", u" a "},
      {"3", u"3"},
      {"3.0", u"3"},
      {"-0.0", u"0"},
      {"18446744073709551615", u"18446744073709552000"},
      {"1e21", u"1e+21"},
  };
  for (const auto& [json, text] : cases) {
    const Json value = parse(json);
    EXPECT_EQ(json_to_text(&value), text) << json;
  }
  EXPECT_EQ(json_to_text(static_cast<const Json*>(nullptr)), u"");
  const Json mixed = Json("MiXeD Case\t");
  // The lower-case variant also trims, so the tab goes, while json_to_text keeps the spaces of " a
  // ".
  EXPECT_EQ(json_to_lower_text(&mixed), u"mixed case");
  const Json yes = true;
  EXPECT_EQ(json_to_lower_text(&yes), u"true");
}

TEST(GameValues, EntityIdsTagsAndKinds) {
  // An "id" that is present but null ends the search: the first row does not go on to "refId". A
  // bare string or number is taken as the id itself, trimmed but with its letter case kept, while
  // a boolean or an array gives none.
  const std::pair<const char*, const char16_t*> ids[] = {
      {R"({"id": null, "refId": "r1"})", u""},
      {R"({"entityId": 7})", u"7"},
      {R"({"targetEntityId": "  Wolf:0xAB  ", "refId": "x"})", u"Wolf:0xAB"},
      {R"("  plain  ")", u"plain"},
      {"12.5", u"12.5"},
      {"true", u""},
      {"[1]", u""},
      {R"({"name": "n"})", u""},
  };
  for (const auto& [json, text] : ids) {
    const Json value = parse(json);
    EXPECT_EQ(entity_id_text(&value), text) << json;
  }
  EXPECT_EQ(entity_id_text(nullptr), u"");

  const Json tagged = parse(R"({"tags": [" Potion", 3, null]})");
  // Tags are trimmed and lower-cased, and a null tag keeps its place as an empty text instead of
  // being dropped.
  EXPECT_EQ(entity_tag_texts(&tagged), (std::vector<std::u16string>{u"potion", u"3", u""}));
  const Json string_tags = parse(R"({"tags": "potion"})");
  // A lone string under "tags" is not treated as a list of one.
  EXPECT_TRUE(entity_tag_texts(&string_tags).empty());

  struct Case {
    const char* name;
    const char* entity;
    const char16_t* verb;
    bool suits;
  };
  // The entity's kind is compared without regard to case, but the verb is taken as written:
  // "activate" turns a potion down, while "Activate" is not recognised as that verb and the potion
  // passes.
  const Case kinds[] = {
      {"potion drinks", R"({"kind": "Potion"})", u"drink", true},
      {"potion does not activate", R"({"kind": "Potion"})", u"activate", false},
      {"usable tag for use", R"({"tags": ["usable"]})", u"use", true},
      {"verb in another case accepts either", R"({"kind": "potion"})", u"Activate", true},
      {"activator activates", R"({"kind": "activator"})", u"activate", true},
      {"activator is not drunk", R"({"kind": "activator"})", u"quaff", false},
      {"nothing known", R"({})", u"use", false},
      {"not an object", R"("potion")", u"drink", false},
  };
  for (const Case& c : kinds) {
    const Json entity = parse(c.entity);
    EXPECT_EQ(entity_is_kind(&entity, c.verb), c.suits) << c.name;
  }
}

TEST(Pronouns, CanonicalFormsAndFeatures) {
  // The short form "em" is widened only when it is the whole word, so "Emily" is just lower-cased.
  EXPECT_EQ(canonical_pronoun(u"  Em "), u"them");
  EXPECT_EQ(canonical_pronoun(u"Him"), u"him");
  EXPECT_EQ(canonical_pronoun(u"Emily"), u"emily");

  struct Case {
    const char* name;
    const char* hint;
    const char* features;
  };
  // The features come from the first word of the text: "him over there" is looked up as "him". An
  // unknown word such as "wolf" is still reported, with its features left empty.
  const Case cases[] = {
      {"him and more", R"({"text": "him over there"})",
       R"({"word":"him","targetType":"actor","number":"singular","gender":"male"})"},
      {"em", R"({"text": "em"})", R"({"word":"them","targetType":"","number":"plural","gender":""})"},
      {"given kind wins", R"({"text": "them", "targetType": "  CONTAINER", "number": 2})",
       R"({"word":"them","targetType":"container","number":"plural","gender":""})"},
      {"unknown word", R"({"text": "wolf den"})", R"({"word":"wolf","targetType":"","number":"","gender":""})"},
      {"not an object", R"([1])", R"({"word":"","targetType":"","number":"","gender":""})"},
      {"text not a string", R"({"text": 5})", R"({"word":"","targetType":"","number":"","gender":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(pronoun_features(parse(c.hint)).dump(), c.features) << c.name;

  // Here "them" gets the target type "actor", although pronoun_features leaves its type empty. An
  // unknown gender is left out of the hint instead of being written as an empty string.
  EXPECT_EQ(pronoun_target_hint(u"them").dump(),
            R"({"text":"them","kind":"pronoun","strategy":"discourseTarget_or_lookTarget","targetType":"actor","number":"plural"})");
  EXPECT_EQ(pronoun_target_hint(u"it").dump(),
            R"({"text":"it","kind":"pronoun","strategy":"discourseTarget_or_lookTarget","targetType":"actor","number":"singular"})");
  EXPECT_EQ(pronoun_target_hint(u"Her").dump(),
            R"({"text":"her","kind":"pronoun","strategy":"discourseTarget_or_lookTarget","targetType":"actor","number":"singular","gender":"female"})");
  // Must be an ASSERT, since the next line reads index 12, the last of the 13 rows.
  ASSERT_EQ(pronoun_table().size(), 13u);
  EXPECT_EQ(pronoun_table()[12].word, u"herself");
}

}  // namespace
}  // namespace quorin::game
