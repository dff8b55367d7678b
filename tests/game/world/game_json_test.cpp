/*
 * Pins down how JSON values are read as truth values, texts, tags and numbers, and how ranked
 * entities are sorted. The cases pass a pointer to a value into one function and compare the
 * answer; a null pointer stands for an absent value, which is not the same as a JSON null. The
 * tests share no state and can run in any order. The truthiness test reads its table from the
 * source tree, so QUORIN_SOURCE_DIR must still exist at run time.
 */
#include "game/world/snapshot/game_json.h"
#include "game/world/world_snapshot_helpers.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorin::game {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(GameJson, TruthinessAgreesWithTheScriptEngine) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/game/world/data/truthy_table.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const auto table = nlohmann::json::parse(buffer.str());
  ASSERT_FALSE(table["rows"].empty());
  for (const auto& row : table["rows"]) {
    const Json value = Json::parse(row["value"].get<std::string>());
    EXPECT_EQ(json_truthy(&value), row["truthy"].get<bool>()) << row["value"];
  }
  // Values a table of JSON texts cannot carry.
  const Json nan = std::nan("");
  const Json negative_zero = -0.0;
  EXPECT_FALSE(json_truthy(&nan));
  EXPECT_FALSE(json_truthy(&negative_zero));
  EXPECT_FALSE(json_truthy(static_cast<const Json*>(nullptr)));
}

TEST(GameJson, MemberLookupPresenceAndText) {
  const Json doc = parse(R"({"a": {"b": {"c": 7}}, "s": "x", "blank": "  ", "list": [1, null, "a"], "o": {}})");
  ASSERT_NE(json_path(&doc, "a", "b", "c"), nullptr);
  EXPECT_EQ(*json_path(&doc, "a", "b", "c"), 7);
  EXPECT_EQ(json_path(&doc, "a", "x", "c"), nullptr);
  EXPECT_EQ(json_path(&doc, "s", "b"), nullptr);
  EXPECT_EQ(json_field(nullptr, "a"), nullptr);

  struct Row {
    const char* value;
    bool present;
  };
  // Presence differs from truthiness: false and 0 are falsy yet present, while {} is truthy yet
  // not present. [0] is present although its one element is falsy, and [] is not.
  for (const Row row : {Row{"false", true}, Row{"0", true}, Row{"\"  \"", false}, Row{"{}", false}, Row{"[]", false},
                        Row{"null", false}, Row{"\"a\"", true}, Row{"[0]", true}}) {
    const Json value = parse(row.value);
    EXPECT_EQ(is_present(&value), row.present) << row.value;
  }
  EXPECT_FALSE(is_present(nullptr));

  // A null element contributes empty text between its commas, hence 1,,a, and the default d is not
  // used.
  EXPECT_EQ(json_text(json_field(&doc, "list"), u"d"), u"1,,a");
  EXPECT_EQ(json_text(json_field(&doc, "o"), u"d"), u"[object Object]");
  const Json padded = "  abc  ";
  EXPECT_EQ(json_text(&padded, u"d"), u"abc");
  EXPECT_EQ(json_text(json_field(&doc, "blank"), u" d "), u" d ");
  EXPECT_EQ(lowercase_string(u"  ÄBC "), u"äbc");
}

TEST(GameJson, TagsAndTextLists) {
  const Json wolf = parse(R"({"tags": ["Wolf", " wolf", 3]})");
  // has_tag compares the stored text exactly: Wolf, and wolf with a leading space, both differ
  // from wolf, and the number 3 does not match the text 3. entity_tags trims, lowers case and
  // turns numbers into text, but keeps repeats.
  EXPECT_FALSE(has_tag(&wolf, u"wolf"));
  EXPECT_TRUE(has_tag(&wolf, u"Wolf"));
  EXPECT_FALSE(has_tag(&wolf, u"3"));
  EXPECT_TRUE(has_any_tag(&wolf, {u"x", u"Wolf"}));
  EXPECT_EQ(entity_tags(&wolf), (Texts{u"wolf", u"wolf", u"3"}));

  Texts list;
  add_unique_lowercase(list, u" Sword ");
  add_unique_lowercase(list, u"SWORD");
  add_unique_lowercase(list, u"   ");
  EXPECT_EQ(list, Texts{u"sword"});

  const Json tags = parse(R"(["Wolf", "", "wolf", 3])");
  // The tags come first and in order; the blank one and the repeats are dropped, so wolf, 3 and
  // beast remain.
  EXPECT_EQ(merge_text_lists(&tags, {u"WOLF", u"beast"}), (Texts{u"wolf", u"3", u"beast"}));
  EXPECT_EQ(texts_to_json_array({u"a", u"\xD800"}).dump(), "[\"a\",\"\xEF\xBF\xBD\"]");

  const TextRule hex = compile_rule(u"^0x", true);
  EXPECT_EQ(replace_first(u"0X1A", hex, u""), u"1A");
  EXPECT_EQ(replace_first(u"1A", hex, u""), u"1A");
  const TextRule groups = compile_rule(u"(a)(b)", false);
  // The match ab becomes b, a and a literal $9, since the rule has just two groups; x and y around
  // it stay.
  EXPECT_EQ(replace_first(u"xaby", groups, u"$2$1$9"), u"xba$9y");
  EXPECT_EQ(replace_all(u"a-b_c", compile_rule(u"[_-]", false), u" "), u"a b c");
  // x* matches the empty text before a, before b and at the end, so three dashes go in and no
  // character is lost.
  EXPECT_EQ(replace_all(u"ab", compile_rule(u"x*", false), u"-"), u"-a-b-");
  EXPECT_EQ(join_texts({u"a", u"b", u"c"}, u", "), u"a, b, c");
  EXPECT_EQ(join_texts({}, u", "), u"");
  EXPECT_EQ(compare_text(u"abc", u"abc"), 0);
  EXPECT_EQ(compare_text(u"abc", u"abd"), 1);
}

TEST(WorldSnapshotHelpers, NumbersByThePosixGrammar) {
  struct Row {
    const char* name;
    const char* value;  // JSON text; nullptr for an absent value
    double expected;    // NaN compares as NaN
  };
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // A text must be a number as a whole, so 12.5 m gives NaN, while blank text gives 0. A
  // one-element array reads as its element, also when nested; two elements give NaN. The vertical
  // tab is trimmed as white space, but the no-break space is not.
  const Row rows[] = {
      {"padded", "\" 12.5 \"", 12.5},   {"trailing word", "\"12.5 m\"", nan}, {"empty", "\"\"", 0},
      {"blank", "\"   \"", 0},          {"hex", "\"0x10\"", 16},               {"exponent", "\"1e3\"", 1000},
      {"inf", "\"inf\"", inf},          {"INFINITY", "\"-INFINITY\"", -inf},  {"nan word", "\"nan\"", nan},
      {"one string", "[\"7\"]", 7},     {"two numbers", "[1, 2]", nan},       {"object", "{}", nan},
      {"null", "null", 0},              {"absent", nullptr, nan},             {"nested true", "[[true]]", 1},
      {"empty array", "[]", 0},         {"vertical tab", "\"\\u000b5\\f\"", 5}, {"no-break space", "\"\\u00a05\"", nan},
      {"false", "false", 0},            {"big", "18446744073709551615", 18446744073709551615.0},
  };
  for (const Row& row : rows) {
    Json value;
    const Json* pointer = nullptr;
    if (row.value != nullptr) {
      value = parse(row.value);
      pointer = &value;
    }
    const double got = json_to_number(pointer);
    if (std::isnan(row.expected)) {
      EXPECT_TRUE(std::isnan(got)) << row.name << " gave " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.name;
    }
  }
}

// Whole number texts read exactly as the C library reads them in the C locale.
TEST(WorldSnapshotHelpers, NumbersAgreeWithStrtod) {
  for (const char* text : {"0", "-0", "1.5", "-2.25e-3", "1e308", "1e309", "4.9e-324", "0x1p3", "0X1A", "+7", ".5",
                           "5.", "00012", "123456789012345678901234567890", "0.1", "-inf", "NAN", "1e-400"}) {
    char* end = nullptr;
    const double expected = std::strtod(text, &end);
    // Assigning the characters makes a JSON string; parsing them as JSON would reject forms such
    // as +7 and 0x1p3.
    const Json value = text;
    const double got = json_to_number(&value);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << text;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
}

// The comma-decimal locale case is JsNumberText.IgnoresACommaDecimalLocale, which builds its locale.

// Deeply nested one-element arrays are walked without recursion.
TEST(WorldSnapshotHelpers, DeepArraysDoNotRecurse) {
  std::string text(40000, '[');
  text += "3";
  text += std::string(40000, ']');
  const Json deep = Json::parse(text);
  EXPECT_EQ(json_to_number(&deep), 3);
}

TEST(WorldSnapshotHelpers, RankedEntitiesSortStably) {
  const double inf = HUGE_VAL;
  std::vector<RankedEntity> list;
  const auto add = [&](int rank, double distance, int tag) { list.push_back({rank, distance, Json(tag)}); };
  add(2, 1, 0);
  add(0, 9, 1);
  add(1, 5, 2);
  add(1, inf, 3);
  add(1, 3, 4);
  add(1, 3, 5);
  sort_ranked_entities(list.begin(), list.end());
  std::vector<int> order;
  for (const RankedEntity& e : list) order.push_back(e.entity.get<int>());
  // Rank decides first, then distance, then order of insertion: entry 1 has rank 0, entries 4 and
  // 5 tie at rank 1 and distance 3, then come 2 at distance 5 and 3 at infinity, and entry 0 has
  // rank 2.
  EXPECT_EQ(order, (std::vector<int>{1, 4, 5, 2, 3, 0}));

  // NaN distances tie with everything: the sort still finishes and keeps every entry.
  std::vector<RankedEntity> odd;
  // Ties with NaN are not transitive: 1 ties with NaN and NaN with 5, yet 1 sorts before 5. No
  // order of distances can be promised, so the checks cover rank and completeness.
  for (int i = 0; i < 200; ++i) odd.push_back({i % 3, (i % 7 == 0) ? std::nan("") : double((i * 37) % 11), Json(i)});
  sort_ranked_entities(odd.begin(), odd.end());
  ASSERT_EQ(odd.size(), 200u);
  std::vector<bool> seen(200, false);
  for (std::size_t i = 0; i < odd.size(); ++i) {
    seen[static_cast<std::size_t>(odd[i].entity.get<int>())] = true;
    if (i > 0) EXPECT_LE(odd[i - 1].rank, odd[i].rank);
  }
  for (const bool s : seen) EXPECT_TRUE(s);

  std::vector<RankedEntity> none;
  sort_ranked_entities(none.begin(), none.end());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quorin::game
