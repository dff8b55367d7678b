// The office rules against what the ECMAScript engine's RegExp makes of them
// (data/office_rules.json, written by tools/text_tables/office_table.js): spans
// of the exposed rules, replace with the g flag for the rewriting operations,
// the warning tests, the destination rules and Math.round for the rounding.
#include "game/office/cubicle_references.h"
#include "game/office/danger_belief.h"
#include "game/office/office_destinations.h"
#include "game/office/office_prompt.h"
#include "game/office/office_rules.h"
#include "game/office/office_text.h"
#include "game/office/transcript_repair.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace quorin::game {
namespace {

// Parsed once, on first use, and shared by the tests. If the file can't be read, the parse throws
// from the initialiser, so a test that asks for the table fails rather than running on no rows.
const nlohmann::json& table() {
  static const nlohmann::json data = [] {
    std::ifstream in(QUORIN_SOURCE_DIR "/tests/game/office/data/office_rules.json");
    return nlohmann::json::parse(in);
  }();
  return data;
}

// The table is UTF-8, but the rules work on UTF-16, where a position counts 16-bit units as in
// ECMAScript strings; spans counted in UTF-8 bytes would shift after a non-ASCII character. A null
// value throws here, so callers test for null first.
std::u16string u16(const nlohmann::json& value) { return utf8_to_utf16(value.get<std::string>()); }

// The order matters: entry i here belongs to entry i of the result lists read alongside it, such
// as spans, normalize and claims.
const std::vector<std::u16string>& subjects() {
  static const std::vector<std::u16string> list = [] {
    std::vector<std::u16string> out;
    for (const auto& s : table().at("subjects")) out.push_back(u16(s));
    return out;
  }();
  return list;
}

TEST(OfficeRules, FirstMatchSpans) {
  const std::map<std::string, const TextRule*> rules = {{"cubicle_reference", &cubicle_reference_rule()},
                                                        {"cubicle_code", &cubicle_code_rule()},
                                                        {"office_hide_tail", &office_hide_tail_rule()}};
  for (const auto& row : table().at("rules")) {
    const std::string name = row.at("name");
    SCOPED_TRACE(name);
    const TextRule& rule = *rules.at(name);
    for (std::size_t i = 0; i < subjects().size(); ++i) {
      SCOPED_TRACE(utf16_to_utf8(subjects()[i]));
      const nlohmann::json& want = row.at("spans")[i];
      const TextMatch got = rule.match(subjects()[i], 0);
      // null in the table means no match. The ASSERT ends the test at the first disagreement,
      // because a match that should not exist has no spans to be compared with.
      ASSERT_EQ(got.matched, !want.is_null());
      if (!got.matched) continue;
      for (std::size_t g = 0; g < 8; ++g) {
        // A row may list fewer than eight groups; those past its end must be unset, like those
        // listed as null. The size test has to come first, since indexing a const JSON array out
        // of range is undefined.
        if (g >= want.size() || want[g].is_null()) {
          EXPECT_FALSE(got.has(g)) << "group " << g;
        } else {
          EXPECT_EQ(got.start(g), want[g][0].get<std::size_t>()) << "group " << g;
          EXPECT_EQ(got.end(g), want[g][1].get<std::size_t>()) << "group " << g;
        }
      }
    }
  }
}

// A failing ASSERT leaves only this helper, so OrderRuleSpans goes on with the next subject and
// one run can report several differences.
void expect_spans(const TextRule& rule, std::u16string_view subject, const nlohmann::json& want) {
  const TextMatch got = rule.match(subject, 0);
  ASSERT_EQ(got.matched, !want.is_null());
  if (!got.matched) return;
  for (std::size_t g = 0; g < 8; ++g) {
    if (g >= want.size() || want[g].is_null()) {
      EXPECT_FALSE(got.has(g)) << "group " << g;
    } else {
      EXPECT_EQ(got.start(g), want[g][0].get<std::size_t>()) << "group " << g;
      EXPECT_EQ(got.end(g), want[g][1].get<std::size_t>()) << "group " << g;
    }
  }
}

TEST(OfficeRules, OrderRuleSpans) {
  // Holds the accessors rather than the rules, so a rule is fetched when its row is checked. The
  // names must equal those in the table; an unknown one ends the test.
  const std::map<std::string, const TextRule& (*)()> rules = {
      {"end_punctuation", &office_rules::end_punctuation},
      {"trailing_please", &office_rules::trailing_please},
      {"space_run", &office_rules::space_run},
      {"courtesy", &office_rules::courtesy},
      {"moving", &office_rules::moving},
      {"going", &office_rules::going},
      {"hiding", &office_rules::hiding},
      {"correction", &office_rules::correction},
      {"instead", &office_rules::instead},
      {"urgency", &office_rules::urgency},
      {"trailing_urgency", &office_rules::trailing_urgency},
      {"comma", &office_rules::comma},
      {"bare_go", &office_rules::bare_go},
      {"repetition", &office_rules::repetition},
      {"cubicle_shorthand", &office_rules::cubicle_shorthand},
      {"bare_direction", &office_rules::bare_direction},
      {"hearing_question", &office_rules::hearing_question},
      {"sight_question", &office_rules::sight_question},
      {"elevator_question", &office_rules::elevator_question},
      {"where_question", &office_rules::where_question},
      {"see_question", &office_rules::see_question},
      {"here_question", &office_rules::here_question},
      {"decoy_order", &office_rules::decoy_order},
      {"printer", &office_rules::printer},
      {"peek_order", &office_rules::peek_order},
      {"hide_order", &office_rules::hide_order},
      {"freeze_order", &office_rules::freeze_order},
      {"hold_order", &office_rules::hold_order},
      {"come_out_order", &office_rules::come_out_order},
      {"danger_claim", &office_rules::danger_claim},
      {"clause_negation", &office_rules::clause_negation},
      {"movement_order", &office_rules::movement_order},
      {"then_wait", &office_rules::then_wait},
      {"article", &office_rules::article},
      {"explicit_negation", &office_rules::explicit_negation},
      {"hiding_negation", &office_rules::hiding_negation},
      {"movement_start", &office_rules::movement_start},
      {"movement_word", &office_rules::movement_word},
      {"come_out", &office_rules::come_out},
      {"hide_start", &office_rules::hide_start},
      {"hide_clause_tail", &office_rules::hide_clause_tail},
      {"elevator_order", &office_rules::elevator_order},
      {"escape_order", &office_rules::escape_order},
      {"clause_break", &office_rules::clause_break},
      {"multi_clause_negation", &office_rules::multi_clause_negation},
      {"wait_lead_in", &office_rules::wait_lead_in},
      {"wait_request", &office_rules::wait_request},
      {"wait_order", &office_rules::wait_order},
      {"robot_answer", &office_rules::robot_answer},
      {"pair_words", &office_rules::pair_words},
      {"inspector_words", &office_rules::inspector_words},
      {"numbered_robot", &office_rules::numbered_robot},
      {"one_robot", &office_rules::one_robot},
  };
  // The spans of order_rules are indexed by order_subjects, not by the list that subjects()
  // returns, so the two must not be swapped.
  std::vector<std::u16string> corpus;
  for (const auto& s : table().at("order_subjects")) corpus.push_back(u16(s));
  // Counts the table rows so that a rule in the map without a row is noticed; the loop runs over
  // the table and would pass over it silently.
  std::size_t checked = 0;
  for (const auto& row : table().at("order_rules")) {
    const std::string name = row.at("name");
    SCOPED_TRACE(name);
    const auto rule = rules.find(name);
    ASSERT_NE(rule, rules.end());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      SCOPED_TRACE(utf16_to_utf8(corpus[i]));
      expect_spans(rule->second(), corpus[i], row.at("spans")[i]);
    }
    ++checked;
  }
  EXPECT_EQ(checked, rules.size()) << "every rule has reference spans";
}

TEST(OfficeRules, RewritingAsReplaceWithTheGlobalFlag) {
  for (std::size_t i = 0; i < subjects().size(); ++i) {
    const std::u16string& s = subjects()[i];
    SCOPED_TRACE(utf16_to_utf8(s));
    EXPECT_EQ(normalize_cubicle_references(s), u16(table().at("normalize")[i]));
    EXPECT_EQ(explicit_cubicle_codes(s), table().at("codes")[i].get<std::vector<std::string>>());
    EXPECT_EQ(replace_spoken_rows(s), u16(table().at("rows")[i]));
    EXPECT_EQ(replace_spoken_columns(s), u16(table().at("columns")[i]));
    // null stands for no repaired text; the function must then return nullopt, which a caller can
    // tell from an empty or unchanged string.
    const nlohmann::json& repaired = table().at("repair")[i];
    const auto got = repair_office_transcript("brindlemoor", s);
    if (repaired.is_null()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, u16(repaired));
    }
    // Each entry is a pair: the first verdict is for false as second argument, the other for true.
    const nlohmann::json& claims = table().at("claims")[i];
    EXPECT_EQ(is_danger_claim(s, false), claims[0].get<bool>());
    EXPECT_EQ(is_danger_claim(s, true), claims[1].get<bool>());
  }
}

TEST(OfficeRules, DestinationRules) {
  // With no cubicle for the companion, every direction comes back unreachable.
  const nlohmann::ordered_json nowhere = nlohmann::ordered_json::object();
  for (const auto& row : table().at("destinations")) {
    const std::u16string phrase = u16(row[0]);
    SCOPED_TRACE(row[0].get<std::string>());
    const OfficeDestination got = resolve_office_destination(phrase, nowhere);
    const nlohmann::json& want = row[1];
    // Three outcomes are told apart. A direction is recognised but has no starting cubicle, so
    // unreachable is set and no id is given. A named place gives its id. Other phrases give
    // neither, so a missing id with unreachable false means that the phrase named no destination.
    EXPECT_EQ(got.unreachable, want.at("direction").get<bool>());
    if (want.at("direction").get<bool>() || want.at("id").is_null()) {
      EXPECT_EQ(got.id, std::nullopt);
    } else {
      EXPECT_EQ(got.id, want.at("id").get<std::string>());
    }
  }
}

TEST(OfficeRules, GlobalReplacement) {
  // A row holds a label, the pattern, its flags, the subject, the replacement and the expected
  // text. Rows that replace with a single space also go through replace_matches_with_space, which
  // holds both functions to the same result.
  for (const auto& row : table().at("globals")) {
    SCOPED_TRACE(row[0].get<std::string>());
    const TextRule rule = compile_js_rule(u16(row[1]), row[2].get<std::string>() == "i");
    EXPECT_EQ(replace_all_matches(rule, u16(row[3]), u16(row[4])), u16(row[5]));
    if (u16(row[4]) == u" ") EXPECT_EQ(replace_matches_with_space(u16(row[3]), rule), u16(row[5]));
  }
  for (const auto& row : table().at("tables")) {
    SCOPED_TRACE(row[0].get<std::string>());
    std::map<std::u16string, std::u16string> words;
    for (const auto& [key, value] : row[3].items()) words[utf8_to_utf16(key)] = u16(value);
    EXPECT_EQ(replace_all_matches(compile_js_rule(u16(row[1]), false), u16(row[2]), words), u16(row[4]));
  }
  // The match "1" has no entry in a table that holds only "2". The replacement must throw
  // out_of_range instead of leaving the digit or dropping it.
  const TextRule digits = compile_js_rule(u"(\\d)", false);
  EXPECT_THROW(replace_all_matches(digits, u"a1", std::map<std::u16string, std::u16string>{{u"2", u"two"}}),
               std::out_of_range);
}

TEST(OfficeRules, RoundingAsMathRound) {
  // The columns are the input, its value rounded to a tenth and its value rounded to a whole
  // number. The comparison is exact, so a result that differs in the last binary digit fails.
  for (const auto& row : table().at("rounding")) {
    const double x = row[0].get<double>();
    SCOPED_TRACE(row[0].dump());
    EXPECT_EQ(round_to_tenth(x), row[1].get<double>());
    EXPECT_EQ(round_half_up(x), row[2].get<double>());
  }
  // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
  EXPECT_TRUE(std::isnan(round_to_tenth(std::nan(""))));
  EXPECT_EQ(round_to_tenth(HUGE_VAL), HUGE_VAL);
  EXPECT_EQ(round_to_tenth(1e308), HUGE_VAL);  // the product overflows, as in the script engine
}

}  // namespace
}  // namespace quorin::game
