/*
 * Pins how an entity's JSON value, a number or a text in one of several notations, turns into a
 * list of identity keys, a form number or a yes/no match. The expected lists come from two small
 * builders, so a row states just the decimal and hex spelling of its number. The same values recur
 * across the tables because the functions read them differently: "skyrim:ref:0001234A" yields the
 * keys of 74570 but no form number.
 */
#include "life/entity_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorin::life {
namespace {

using Keys = std::vector<std::string>;

// The eight forms of one form number, after whatever text comes first.
Keys forms(const std::string& decimal, const std::string& hex) {
  // The order matters, since the key vectors are compared element by element. The hex text arrives
  // already padded to eight upper-case digits, or longer for a number that needs more, as with
  // 123456789.
  return {decimal,       "0x" + hex,          hex, "ref:" + decimal, "ref:0x" + hex, "ref:" + hex,
          "skyrim:ref:" + hex, "entity:skyrim:0x" + hex};
}

// Puts the entity's own spelling in front and drops its duplicate from the rest.
// "skyrim:ref:0001234A" is already the seventh form, so it moves up and eight keys remain;
// "0x1234a" differs from "0x0001234A" in case and padding, so nine result.
Keys with_first(const std::string& first, Keys rest) {
  Keys out{first};
  for (auto& key : rest) {
    if (key != first) out.push_back(key);
  }
  return out;
}

struct KeyRow {
  const char* name;
  OrderedJson value;
  Keys keys;
};

TEST(EntityKeys, IdentityKeysOfEachForm) {
  // 0x1234A is 74570, so one list serves the rows that spell this number. The digits-only tail of
  // "skyrim:form:00012345" is read as decimal 12345, which is 0x3039, while a single hex letter
  // makes the whole tail hex.
  const Keys forms_74570 = forms("74570", "0001234A");
  const std::vector<KeyRow> rows{
      {"number", 74570, forms_74570},
      {"skyrim reference", "skyrim:ref:0001234A", with_first("skyrim:ref:0001234A", forms_74570)},
      {"skyrim form read as decimal", "skyrim:form:00012345", with_first("skyrim:form:00012345", forms("12345", "00003039"))},
      {"skyrim form with a hex letter", "skyrim:form:0001234A", with_first("skyrim:form:0001234A", forms_74570)},
      {"0x text", "0x1234a", with_first("0x1234a", forms_74570)},
      {"ref with 0x", "ref:0x0001234A", with_first("ref:0x0001234A", forms_74570)},
      {"bare hex with a letter", "bone:0012ab", with_first("bone:0012ab", forms("4779", "000012AB"))},
      {"decimal text", "74570", forms_74570},
      {"surface point", "surface:floor:12", {"surface:floor:12"}},
      {"impact point", "impact:12,3", {"impact:12,3"}},
      {"pointing point with a form id", "vr:point:0001234A", with_first("vr:point:0001234A", forms_74570)},
      {"word made of hex letters", "facade", with_first("facade", forms("16435934", "00FACADE"))},
      {"short word made of hex letters", "Cafe", with_first("Cafe", forms("51966", "0000CAFE"))},
      {"ordinary word", "ball", {"ball"}},
      {"surface of an actor", "surface:actor:0001234A", with_first("surface:actor:0001234A", forms_74570)},
      {"blank-padded jar slot", "  t3 ", {"t3"}},
      {"zero", 0, {"0"}},
      {"negative", -5, {"-5"}},
      {"null", nullptr, {}},
      {"nine hex digits", "0x123456789", with_first("0x123456789", forms("4886718345", "123456789"))},
      {"past 2^64 as a number", 1e20,
       forms("100000000000000000000", "FFFFFFFFFFFFFFFF")},
      {"saturated hex tail", "ref:0x1FFFFFFFFFFFFFFFFFF",
       with_first("ref:0x1FFFFFFFFFFFFFFFFFF", forms("18446744073709552000", "FFFFFFFFFFFFFFFF"))},
  };
  // In the two rows past 64 bits the hex side stops at sixteen F digits. The number 1e20 keeps its
  // own decimal digits, while the overlong hex text saturates to 2^64 as a double and prints as
  // 18446744073709552000.
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(entity_identity_keys(row.value), row.keys);
  }
}

TEST(EntityKeys, FormNumbers) {
  struct Row {
    const char* name;
    OrderedJson value;
    double number;  // NaN: none
  };
  const double none = std::nan("");
  const std::vector<Row> rows{
      {"positive number truncated", 12.9, 12},
      {"zero", 0, none},
      {"negative", -3, none},
      {"null", nullptr, none},
      {"NaN", std::nan(""), none},
      {"decimal tail", "skyrim:form:00012345", 12345},
      {"0x tail", "ref:0x1A", 26},
      {"hex letters without 0x", "skyrim:ref:0001234A", none},
      {"empty text", "", none},
      {"saturated 0x tail", "0x" + std::string(30, 'f'), 18446744073709551616.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto number = entity_form_number(row.value);
    // NaN is unequal even to itself, so the marker for "no number" has to be tested with isnan and
    // not with EXPECT_EQ.
    if (std::isnan(row.number)) {
      EXPECT_FALSE(number.has_value());
    } else {
      ASSERT_TRUE(number.has_value());
      EXPECT_EQ(*number, row.number);
    }
  }
  EXPECT_FALSE(entity_form_number(nullptr).has_value());
}

// The rows fit a match on shared keys. "skyrim:ref:00012345" meets 74565 through its literal text,
// which is one of the eight forms of 0x12345, but "skyrim:form:00012345" is not among them. Null
// has no keys, so it does not match even another null.
TEST(EntityKeys, SameEntityIgnoresCaseAcrossForms) {
  struct Row {
    const char* name;
    OrderedJson first;
    OrderedJson second;
    bool same;
  };
  const std::vector<Row> rows{
      {"reference and number", "skyrim:ref:0001234A", 74570, true},
      {"lower-case reference", "skyrim:ref:0001234a", "SKYRIM:REF:0001234A", true},
      {"form read as decimal is not hex 12345", "skyrim:form:00012345", 74565, false},
      {"form with a letter", "skyrim:form:0001234A", 74570, true},
      {"reference of 74565 through its own keys", "skyrim:ref:00012345", 74565, true},
      {"actor surface and its actor", "surface:actor:0001234A", 74570, true},
      {"floor point and a number", "surface:floor:12", 12, false},
      {"null never matches", nullptr, nullptr, false},
      {"trimmed slot", " t1 ", "t1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(same_entity(row.first, row.second), row.same);
  }
}

TEST(EntityKeys, MachineIdentifiersAndNames) {
  struct Row {
    const char* text;
    bool key;
  };
  // This check is stricter than the key list: "Cafe" yields form keys above, yet "cafe" and the
  // five letters of "ABCDE" fail here, while the six of "facade" pass. The whole text must fit, so
  // a trailing newline is enough to refuse it.
  const std::vector<Row> rows{{"skyrim:form:0A", true},  {"impact:12,3", true},   {"vr:point:1", true},
                              {"0x0001234A", true},      {"ABCDEF", true},        {"bone:0012ab", true},
                              {"ABCDE", false},          {"123456789", false},    {"ball", false},
                              {"", false},               {"t0", false},           {"0001234A\n", false},
                              {"Old Lantern", false},    {"facade", true},        {"Facade", true},
                              {"cafe", false},           {"bed:facade", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_entity_key(row.text), row.key);
  }
  // The bytes C3 84 and C3 A4 are the upper and lower case of one two-byte letter, so folding has
  // to reach past ASCII. Each hex escape ends at the following P or p because that is no hex
  // digit.
  EXPECT_EQ(lowercase_utf8("\xC3\x84PFEL BALL"), "\xC3\xA4pfel ball");
}

}  // namespace
}  // namespace quorin::life
