// Every rule of the built-in tables against the spans that the ECMAScript
// engine's RegExp finds on the same subjects (data/table_rule_spans.json,
// written by tools/tables/rule_spans.js from text/tables/*.json).
#include "text/builtin_tables.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace quorin {

// Declared outside the unnamed namespace because a declaration inside it would name a different,
// internal function and fail to link. The pointers are used after the returned vector is gone, so
// the vector must not own the rules.
std::vector<std::pair<std::string_view, const TextRule*>> builtin_table_rules();

namespace {

// Marks a group that took no part in the match, which differs from an empty match at a real
// offset.
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

// A null entry means that no match is expected. The fatal check leaves only this helper, so the
// caller goes on with the next subject.
void expect_spans(const TextRule& rule, const std::u16string& subject, const nlohmann::json& want,
                  const std::string& what) {
  const TextMatch got = rule.match(subject);
  ASSERT_EQ(got.matched, !want.is_null()) << what;
  if (!got.matched) return;
  for (std::size_t g = 0; g < 8; ++g) {
    // Groups that are null or beyond the listed ones must be unset: for [[0,4],null], group 0 is
    // (0,4) and groups 1 to 7 are kUnset.
    const bool listed = g < want.size() && !want.at(g).is_null();
    const auto expected = listed ? std::make_pair(want.at(g).at(0).get<std::size_t>(), want.at(g).at(1).get<std::size_t>())
                                 : std::make_pair(kUnset, kUnset);
    EXPECT_EQ(got.groups[g], expected) << what << " group " << g;
  }
}

TEST(TableRuleSpans, EveryRuleMatchesLikeTheEcmascriptEngine) {
  std::ifstream in(QUORIN_SOURCE_DIR "/tests/text/tables/data/table_rule_spans.json");
  ASSERT_TRUE(in) << "missing span table";
  const nlohmann::json table = nlohmann::json::parse(in);

  std::vector<std::u16string> subjects;
  // Spans count UTF-16 units, as ECMAScript does, so subjects are converted before matching.
  for (const auto& subject : table.at("subjects")) subjects.push_back(utf8_to_utf16(subject.get<std::string>()));
  // Keeps a truncated table from passing with hardly any checks.
  ASSERT_GE(subjects.size(), 400u);

  std::map<std::string, const TextRule*, std::less<>> by_name;
  for (const auto& [name, rule] : builtin_table_rules()) by_name.emplace(std::string(name), rule);

  std::set<std::string> covered;
  for (const auto& row : table.at("rules")) {
    const std::string name = row.at("name");
    const auto found = by_name.find(name);
    ASSERT_NE(found, by_name.end()) << "no table rule " << name;
    covered.insert(name);

    const std::u16string pattern = utf8_to_utf16(row.at("pattern").get<std::string>());
    const bool caseless = row.at("caseless");
    const bool js = row.at("dialect") == "js";
    const std::u16string prefix = row.at("no_capture").get<bool>() ? u"(?n)" : u"";
    // The pattern as written, compiled the way the table module compiles it.
    const TextRule written(js ? translate_js_pattern(pattern) : prefix + pattern, caseless, false);

    const auto& spans = row.at("spans");
    // Spans and subjects are paired by position, so unequal lengths would misalign them.
    ASSERT_EQ(spans.size(), subjects.size()) << name;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const std::string what = name + " on \"" + utf16_to_utf8(subjects[i]) + "\"";
      expect_spans(written, subjects[i], spans.at(i), what + " (as written)");
      expect_spans(*found->second, subjects[i], spans.at(i), what);
    }
  }
  // The loop above finds rows without a rule; this finds rules without a row.
  for (const auto& [name, rule] : by_name) EXPECT_TRUE(covered.contains(name)) << name << " has no spans";
}

}  // namespace
}  // namespace quorin
