/*
 * Checks how one game object is recognised through many spellings of its number: bare decimal,
 * "0x" digits, and prefixed reference or entity texts. The tests build on each other, from reading
 * one number and listing its aliases, to picking an entity's primary id and matching a text
 * against an entity, and last to searching a whole snapshot. Most are tables of JSON texts that
 * are parsed row by row and handed over by pointer. The rule running through them is that the same
 * digits may mean two different objects, so how a text is written decides which number it stands
 * for.
 */
#include "game/world/snapshot/entity_identity.h"
#include "game/world/snapshot/turn_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace quorin::game {
namespace {

// Throws on malformed JSON. Callers keep the result in a named variable, because the functions
// under test take a pointer to it.
Json parse(const char* text) { return Json::parse(text); }

// The lists are compared with their order. The spelling as given comes first, then the decimal,
// the padded hexadecimal, the "ref:" forms and the full prefixed ids. A spelling equal to an
// earlier one is left out: "skyrim:ref:0000002A" heads its own row and does not return near the
// end.
TEST(EntityIdentity, AliasKeysOfOneIdentifier) {
  struct Row {
    const char* name;
    const char* value;
    Texts keys;
  };
  // The eight-digit tail 00000101 is hexadecimal and gives 257, while the bare text 16777300 is
  // decimal and gives 0x01000054. A shorter tail such as 13794 is decimal too, so its row gains
  // skyrim:ref:000035E2 as a further alias. Padding is a minimum of eight digits, not a cut:
  // 4294967296 keeps all nine as 100000000. Values without an id, such as 0.5 or surface:123, keep
  // just their own text, and blank or null gives no key at all.
  const Row rows[] = {
      {"hexadecimal tail", R"("skyrim:ref:0000002A")",
       {u"skyrim:ref:0000002A", u"42", u"0x0000002A", u"0000002A", u"ref:42", u"ref:0x0000002A", u"ref:0000002A",
        u"entity:skyrim:0x0000002A"}},
      {"number", "42",
       {u"42", u"0x0000002A", u"0000002A", u"ref:42", u"ref:0x0000002A", u"ref:0000002A", u"skyrim:ref:0000002A",
        u"entity:skyrim:0x0000002A"}},
      {"eight digits without letters", R"("skyrim:ref:00000101")",
       {u"skyrim:ref:00000101", u"257", u"0x00000101", u"00000101", u"ref:257", u"ref:0x00000101", u"ref:00000101",
        u"entity:skyrim:0x00000101"}},
      {"eight decimal digits", R"("16777300")",
       {u"16777300", u"0x01000054", u"01000054", u"ref:16777300", u"ref:0x01000054", u"ref:01000054",
        u"skyrim:ref:01000054", u"entity:skyrim:0x01000054"}},
      {"decimal tail", R"("skyrim:ref:13794")",
       {u"skyrim:ref:13794", u"13794", u"0x000035E2", u"000035E2", u"ref:13794", u"ref:0x000035E2", u"ref:000035E2",
        u"skyrim:ref:000035E2", u"entity:skyrim:0x000035E2"}},
      {"surface point", R"("surface:123")", {u"surface:123"}},
      {"surface actor", R"("surface:actor:0x14")",
       {u"surface:actor:0x14", u"20", u"0x00000014", u"00000014", u"ref:20", u"ref:0x00000014", u"ref:00000014",
        u"skyrim:ref:00000014", u"entity:skyrim:0x00000014"}},
      {"two to the 32", "4294967296",
       {u"4294967296", u"0x100000000", u"100000000", u"ref:4294967296", u"ref:0x100000000", u"ref:100000000",
        u"skyrim:ref:100000000", u"entity:skyrim:0x100000000"}},
      {"letters a to f", R"("facade")",
       {u"facade", u"16435934", u"0x00FACADE", u"00FACADE", u"ref:16435934", u"ref:0x00FACADE", u"ref:00FACADE",
        u"skyrim:ref:00FACADE", u"entity:skyrim:0x00FACADE"}},
      {"fraction", "0.5", {u"0.5"}},
      {"blank", R"("   ")", {}},
      {"null", "null", {}},
  };
  for (const Row& row : rows) {
    const Json value = parse(row.value);
    EXPECT_EQ(id_alias_keys(&value), row.keys) << row.name;
  }
  // A null pointer gives the same empty list as a JSON null.
  EXPECT_EQ(id_alias_keys(nullptr), Texts{});
}

// Ids beyond 64 bits saturate instead of overflowing the conversion.
TEST(EntityIdentity, HugeIdsSaturate) {
  // This is the largest signed 64-bit value, 2^63 - 1, which is where every oversized id ends.
  const std::u16string largest = u"0x7FFFFFFFFFFFFFFF";
  // Three ways to be too large: a floating-point number, an integer that fits unsigned but not
  // signed 64 bits, and a text of 17 hexadecimal digits.
  for (const char* text : {"1e300", "18446744073709551615", R"("0x1FFFFFFFFFFFFFFFF")"}) {
    const Json value = parse(text);
    const FormId ref = parse_ref_id(&value);
    // Must stop the loop on failure, since the next line dereferences the optional.
    ASSERT_TRUE(ref) << text;
    EXPECT_EQ(*ref, INT64_MAX) << text;
    EXPECT_EQ(hex_text(ref), largest) << text;
  }
  // A tail of 17 hexadecimal digits is re-read as "0x" digits for its aliases.
  for (const char* text : {"1e300", "18446744073709551615", R"("0x1FFFFFFFFFFFFFFFF")", R"("skyrim:ref:FFFFFFFFFFFFFFFFF")"}) {
    const Json value = parse(text);
    const Texts keys = id_alias_keys(&value);
    // Guards the index below. The decimal spelling follows the text as given, so it sits at
    // position 1.
    ASSERT_GE(keys.size(), 2u) << text;
    EXPECT_EQ(keys[1], u"9223372036854775807") << text;
  }
  // The form reader takes the tail as hexadecimal without needing "0x", and it saturates in the
  // same way.
  const Json hex = parse(R"("skyrim:form:FFFFFFFFFFFFFFFFF")");
  EXPECT_EQ(parse_form_hex(&hex), INT64_MAX);
}

// Runs two readers over the same inputs, because they disagree on purpose: parse_ref_id leans
// towards decimal and parse_form_hex reads the digits of a text as hexadecimal. For
// "skyrim:form:00000101" the first gives 101 and the second 257. JSON numbers are already values,
// so both take them as they are.
TEST(EntityIdentity, FormIdReaders) {
  struct Row {
    const char* value;
    // Expected from parse_ref_id; std::nullopt means the value holds no reference.
    FormId ref;
    // Expected from parse_form_hex for the same value.
    FormId base;
  };
  const Row rows[] = {
      // The game's prefixed reference of eight digits is hexadecimal, letters or not;
      // a bare text of eight digits, or one after another prefix, is decimal.
      {R"("skyrim:ref:00000101")", 257, 257},
      {R"("SKYRIM:REF:00000101")", 257, 257},
      {R"("skyrim:form:00000101")", 101, 257},
      {R"("skyrim:form:0X00000101")", 257, 257},
      {R"("skyrim:ref:0000002A")", 42, 42},
      {R"("skyrim:ref:0001A2B3")", 0x1A2B3, 0x1A2B3},
      {R"("0001a2b3")", std::nullopt, 0x1A2B3},
      {R"("12345678")", 12345678, 0x12345678},
      {R"("16777300")", 16777300, 0x16777300},
      {R"("ref:16777300")", 16777300, 0x16777300},
      {R"("skyrim:ref:1234567")", 1234567, 0x1234567},
      {R"("skyrim:ref:000012345")", 12345, 0x12345},
      {R"("skyrim:ref:0001A2B")", std::nullopt, 0x1A2B},
      {R"("skyrim:ref:13794")", 13794, 0x13794},
      {R"("skyrim:form:")", std::nullopt, std::nullopt},
      {R"("0.5")", 0, std::nullopt},
      {"0.5", 0, 0},
      {"-3", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {R"("0x1A")", 26, 26},
      {"true", std::nullopt, std::nullopt},
      {R"("ref:12ab")", std::nullopt, 4779},
  };
  for (const Row& row : rows) {
    const Json value = parse(row.value);
    EXPECT_EQ(parse_ref_id(&value), row.ref) << row.value;
    EXPECT_EQ(parse_form_hex(&value), row.base) << row.value;
  }
  // Zero can come out of the readers, as the number 0.5 shows, so the hexadecimal writer has to
  // treat it like a missing id and not produce "00000000".
  EXPECT_EQ(hex_text(0), u"");
  EXPECT_EQ(hex_text(std::nullopt), u"");

  // The outer refId "x" is no number, and it does not keep the readers from the ids nested under
  // raw.game.skyrim. The base id 0001306D is read as hexadecimal, giving 77933.
  const Json nested = parse(R"({"refId": "x", "raw": {"game": {"skyrim": {"refId": 77, "baseId": "skyrim:form:0001306D"}}}})");
  EXPECT_EQ(ref_form_id(&nested), 77);
  EXPECT_EQ(base_form_id(&nested), 0x1306D);
}

TEST(EntityIdentity, PrimaryIdentifierAndItsAliases) {
  struct Row {
    const char* entity;
    std::u16string id;
  };
  // A blank targetEntityId still takes the place of entityId: the second row yields the name, not
  // "e". A readable refId goes before the name, so 42 becomes entity:skyrim:0x0000002A. A refId of
  // 0.5 reads as zero, which has no hexadecimal text, and the result is empty although a name is
  // there. The fallback is returned for the entity with no fields.
  const Row rows[] = {
      {R"({"targetEntityId": "t", "entityId": "e", "id": "i"})", u"t"},
      {R"({"targetEntityId": "  ", "entityId": "e", "name": "Wolf"})", u"Wolf"},
      {R"({"targetEntityId": "  ", "refId": 42, "name": "Wolf"})", u"entity:skyrim:0x0000002A"},
      {R"({"name": "Wolf"})", u"Wolf"},
      {R"({"refId": 0.5, "name": "Wolf"})", u""},
      {R"({})", u"dflt"},
  };
  for (const Row& row : rows) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(target_entity_id(&entity, u"dflt"), row.id) << row.entity;
  }
  // A reference id text reads as decimal unless written with "0x"; the alias keys of
  // an id text re-read a hexadecimal tail.
  const Json entity = parse(R"({"id": "skyrim:ref:0000002A", "entityId": "wolf-1"})");
  const Texts keys = target_entity_ids(&entity);
  // Stops the test before keys[0] would index an empty list.
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], u"wolf-1");  // entityId comes before id
  EXPECT_NE(std::find(keys.begin(), keys.end(), u"42"), keys.end());
  // Matching ignores letter case in the prefix, in "0x" and in the digits. Each text reaches the
  // entity through the hexadecimal tail of its id, except "wolf-1", which is its entityId.
  for (const char16_t* text : {u"42", u"ref:0000002a", u"SKYRIM:REF:0000002A", u"0x0000002a", u"0X0000002A", u"wolf-1"}) {
    // The copy narrows each UTF-16 unit to a char for the failure message, which works because
    // these texts are ASCII.
    EXPECT_TRUE(match_entity_text(&entity, text)) << std::string(text, text + std::char_traits<char16_t>::length(text));
  }
  EXPECT_FALSE(match_entity_text(&entity, u"43"));
  const Json by_ref = parse(R"({"refId": "skyrim:ref:0x2A"})");
  EXPECT_TRUE(match_entity_text(&by_ref, u"skyrim:ref:0000002A"));
  EXPECT_TRUE(match_entity_text(&by_ref, u"42"));
  // A "refId" written as eight decimal digits is the decimal reference, not 0x16777300.
  const Json decimal_ref = parse(R"({"id": "guard-3", "refId": "16777300"})");
  EXPECT_EQ(ref_form_id(&decimal_ref), 16777300);
  for (const char16_t* text : {u"16777300", u"0x01000054", u"skyrim:ref:01000054", u"ref:16777300"}) {
    EXPECT_TRUE(match_entity_text(&decimal_ref, text)) << std::string(text, text + std::char_traits<char16_t>::length(text));
  }
  // A blank text must name nothing, even against an entity that has no ids, where two empty values
  // could otherwise count as equal.
  const Json bare = parse("{}");
  EXPECT_FALSE(match_entity_text(&bare, u"   "));
  EXPECT_FALSE(match_entity_text(&entity, u""));
}

// An object whose hexadecimal reference has only digits (0x101 is "00000101" written
// out) answers to its own spellings, never to the decimal number those digits make.
TEST(EntityIdentity, ATextNamesOnlyTheObjectItsNumberIs) {
  // Each row gives an entity, a text and whether that text may name it. Rows expecting false
  // matter as much as the others, since a loose match would send a request to the wrong object.
  struct Row {
    const char* name;
    const char* entity;
    const char16_t* text;
    bool named;
  };
  // The next three entities are the same object, 0x101 or 257, known by a prefixed text, by a
  // number and by an id. The fourth is the different object 101, which is 0x65.
  const char* hex_digits = R"({"refId": "skyrim:ref:00000101"})";
  const char* hex_number = R"({"refId": 257})";
  const char* hex_id = R"({"id": "entity:skyrim:0x00000101", "targetRefId": 257})";
  const char* decimal = R"({"refId": 101})";
  // The same eight digits change meaning with their prefix: bare 00000101 names the object 101,
  // while skyrim:ref:00000101 names 257. Likewise 0x12345 answers to 74565 but not to 12345.
  const Row rows[] = {
      {"decimal text against 0x101", hex_digits, u"101", false},
      {"decimal text against 0x101 as a number", hex_number, u"101", false},
      {"decimal text against 0x101 by id", hex_id, u"101", false},
      {"decimal text against 0x12345", R"({"refId": "skyrim:ref:00012345"})", u"12345", false},
      {"decimal text against 0x12345 as a number", R"({"refId": 74565})", u"12345", false},
      {"id of 0x65 against 0x101", hex_digits, u"entity:skyrim:0x00000065", false},
      {"id of 0x65 against 0x101 by id", hex_id, u"entity:skyrim:0x00000065", false},
      {"our decimal alias of 101 against 0x101", hex_number, u"ref:101", false},
      {"hexadecimal of 101 against 0x101", hex_digits, u"0x65", false},
      {"0x101 by its decimal", hex_digits, u"257", true},
      {"0x101 by short hexadecimal", hex_digits, u"0x101", true},
      {"0x101 by the game's reference", hex_number, u"SKYRIM:REF:00000101", true},
      {"0x101 by its id", hex_digits, u"entity:skyrim:0x00000101", true},
      {"0x101 by our decimal alias", hex_id, u"ref:257", true},
      {"0x12345 by its decimal", R"({"refId": "skyrim:ref:00012345"})", u"74565", true},
      {"101 by decimal text", decimal, u"101", true},
      {"101 by its id", decimal, u"entity:skyrim:0x00000065", true},
      {"101 by the game's reference", decimal, u"skyrim:ref:00000065", true},
      {"101 by a bare decimal text of eight digits", decimal, u"00000101", true},
      {"101 not by 0x101", decimal, u"0x101", false},
      {"101 not by the game's reference of 0x101", decimal, u"skyrim:ref:00000101", false},
      {"12345 by decimal text", R"({"refId": "12345"})", u"12345", true},
  };
  for (const Row& row : rows) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(match_entity_text(&entity, row.text), row.named) << row.name;
  }
}

// Separates three strengths of likeness: being one object, sharing some identity key, and having
// any identity at all. A name alone gives none of them, so two entities called Wolf stay distinct.
TEST(EntityIdentity, SamenessAndSharedKeys) {
  const Json a = parse(R"({"refId": 42})");
  const Json b = parse(R"({"id": "skyrim:ref:0000002a"})");
  const Json named1 = parse(R"({"name": "Wolf"})");
  const Json named2 = parse(R"({"name": "Wolf"})");
  EXPECT_TRUE(is_same_object(&a, &b));
  EXPECT_FALSE(is_same_object(&named1, &named2));

  // The blank targetEntityId hides the entityId beside it, so this entity counts as having no
  // identity. An id inside raw is still found in the next case.
  const Json blank_target = parse(R"({"targetEntityId": " ", "entityId": "e"})");
  EXPECT_FALSE(has_identity(&blank_target));
  const Json blank_but_raw = parse(R"({"targetEntityId": " ", "raw": {"id": "r"}})");
  EXPECT_TRUE(has_identity(&blank_but_raw));
  EXPECT_FALSE(has_identity(&named1));

  // Both swords have the base form 0x12EB7, written in different letter case. That is a shared
  // key, but their own ids differ, so they are two objects of one kind.
  const Json sword1 = parse(R"({"id": "a", "baseId": "0x12EB7"})");
  const Json sword2 = parse(R"({"id": "b", "baseId": "0x12eb7"})");
  EXPECT_TRUE(shares_identity_key(&sword1, &sword2));
  EXPECT_FALSE(is_same_object(&sword1, &sword2));
  EXPECT_FALSE(shares_identity_key(&named1, &sword1));
  EXPECT_TRUE(ids_match(&a, &b));
}

TEST(EntityIdentity, FindingAnEntityOfTheSnapshot) {
  // "wolf" and "bone" each stand in two places, so the result shows which place the search prefers
  // and which it passes over.
  const Json snapshot = parse(R"({
    "focus": {"lookTarget": {"id": "wolf", "name": "Look"}, "forwardTargets": [{"id": "f1"}]},
    "companion": {"heldObject": {"id": "bone", "hasObject": "yes"}},
    "actors": {"nearby": [{"id": "wolf", "name": "Nearby"}, {"id": "bear"}]},
    "objects": {"nearby": [{"id": "bone"}]}
  })");
  const Json* wolf = find_snapshot_entity(&snapshot, u"wolf");
  ASSERT_NE(wolf, nullptr);
  EXPECT_EQ((*wolf)["name"], "Look");
  const Json* bone = find_snapshot_entity(&snapshot, u"bone");
  ASSERT_NE(bone, nullptr);
  // Comparing addresses shows that the search returns a pointer into the snapshot, not a copy. The
  // snapshot must therefore outlive the result.
  EXPECT_EQ(bone, &snapshot["objects"]["nearby"][0]);  // the held object without hasObject true is skipped
  EXPECT_NE(find_snapshot_entity(&snapshot, u"f1"), nullptr);
  EXPECT_EQ(find_snapshot_entity(&snapshot, u"fox"), nullptr);
  EXPECT_EQ(find_snapshot_entity(&snapshot, u"  "), nullptr);
}

// The search over a snapshot built from a world message as the game sends it: a look
// target 0x101 comes first, yet "101" names the guard whose reference is 101.
TEST(EntityIdentity, SnapshotSearchFindsTheObjectTheTextNumbers) {
  const Json snapshot = build_turn_snapshot(parse(R"({
    "focus": {"lookTarget": {"refId": "skyrim:ref:00000101", "name": "Barrel", "kind": "object"}},
    "objects": {"nearby": [{"refId": "skyrim:ref:00012345", "name": "Sack", "kind": "object"}]},
    "crime": {"nearbyGuards": [{"refId": 101, "name": "Whiterun Guard"}, {"refId": 12345, "name": "Gate Guard"}]}
  })"), 5000);
  // The rows below point into this part of the built snapshot, so the test ends here if the
  // builder did not keep the look target.
  ASSERT_TRUE(snapshot["focus"]["lookTarget"].is_object());
  struct Row {
    const char16_t* text;
    const char* found;  // JSON pointer, "" for none
  };
  // Each number appears in both readings: 101 and 12345 belong to the guards, while 0x101 (257)
  // and 0x12345 (74565) belong to the barrel and the sack. If the digits alone were compared,
  // "101" would stop at the barrel.
  const Row rows[] = {
      {u"101", "/crime/nearbyGuards/0"},
      {u"0x65", "/crime/nearbyGuards/0"},
      {u"entity:skyrim:0x00000065", "/crime/nearbyGuards/0"},
      {u"12345", "/crime/nearbyGuards/1"},
      {u"257", "/focus/lookTarget"},
      {u"0x101", "/focus/lookTarget"},
      {u"skyrim:ref:00000101", "/focus/lookTarget"},
      {u"entity:skyrim:0x00000101", "/focus/lookTarget"},
      {u"74565", "/objects/nearby/0"},
      {u"skyrim:ref:00012345", "/objects/nearby/0"},
      {u"102", ""},
  };
  for (const Row& row : rows) {
    const std::string text(row.text, row.text + std::char_traits<char16_t>::length(row.text));
    // The empty pointer needs its own branch, because in JSON pointer syntax "" names the whole
    // document instead of nothing.
    const Json* expected = *row.found == '\0' ? nullptr : &snapshot[Json::json_pointer(row.found)];
    EXPECT_EQ(find_snapshot_entity(&snapshot, row.text), expected) << text << " should find " << row.found;
  }
}

TEST(EntityIdentity, LabelsAndFormKeys) {
  // The label takes the reference id ahead of the name and puts it in lower case.
  const Json entity = parse(R"({"name": "Wolf", "refId": "Ref:9"})");
  EXPECT_EQ(entity_label(&entity), u"ref:9");
  const Json falsy = false;
  EXPECT_EQ(entity_label(&falsy), u"");
  struct Row {
    const char* value;
    std::u16string key;
  };
  // A form key has eight lower-case digits, padded on the left, so the seven digits of 0x1A2B3C4
  // gain one zero. Five digits are too few and give an empty key. The number 100000 is taken by
  // its written digits as 00100000, not converted to 000186a0.
  for (const Row& row : {Row{R"("Skyrim:Form:0001A2B3")", u"0001a2b3"}, Row{R"("0x1A2B3C4")", u"01a2b3c4"},
                         Row{R"("abcde")", u""}, Row{R"("0001306D")", u"0001306d"}, Row{"100000", u"00100000"}}) {
    const Json value = parse(row.value);
    EXPECT_EQ(form_key(&value), row.key) << row.value;
  }
}

}  // namespace
}  // namespace quorin::game
