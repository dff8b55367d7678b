// The classification of every utterance in data/utterances.json: its feedback
// kind and effects, and where a row names them its form, order tests and praise test.
#include "conversation/utterance_tests.h"
#include "text/command_tests.h"
#include "text/feedback.h"
#include "text/feedback_form.h"
#include "text/normalized_words.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>

namespace quorin {
namespace {

// Runs the rows of a JSON table through the feedback classifier and compares the answers with the
// columns. Effect lists are stored once under a name and rows refer to them by that name, so the
// lists are converted before the rows are walked. The same text then goes, trimmed and normalized,
// to the form and command checks, whose expected values are optional columns.
nlohmann::json load_table() {
  std::ifstream in(QUORIN_SOURCE_DIR "/tests/text/tables/data/utterances.json");
  return nlohmann::json::parse(in);
}

// Each pair is [name, value]; at() throws on a short pair instead of supplying a default. Order is
// kept because the test compares by index.
EmotionList effect_list(const nlohmann::json& pairs) {
  EmotionList out;
  for (const auto& pair : pairs) out.push_back({utf8_to_utf16(pair.at(0).get<std::string>()), pair.at(1).get<double>()});
  return out;
}

std::string describe(const EmotionList& list) {
  std::string out;
  for (const auto& entry : list) out += utf16_to_utf8(entry.name) + "=" + std::to_string(entry.value) + " ";
  return out;
}

TEST(UtteranceTable, EveryRowClassifiesAsWritten) {
  const nlohmann::json table = load_table();
  std::map<std::string, EmotionList> effects;
  for (const auto& [name, pairs] : table.at("effects").items()) effects[name] = effect_list(pairs);
  const auto& rows = table.at("rows");
  // A nearly empty table would otherwise pass with little checked.
  ASSERT_GE(rows.size(), 150u);

  for (const auto& row : rows) {
    const std::string name = row.at("name");
    SCOPED_TRACE(name);
    const std::u16string text = utf8_to_utf16(row.at("text").get<std::string>());
    const std::optional<Feedback> got = classify_feedback(text);
    // A null kind means the classifier must return nothing. The conditional in the message avoids
    // reading an empty optional.
    if (row.at("kind").is_null()) {
      EXPECT_FALSE(got.has_value()) << "classified as " << (got ? utf16_to_utf8(got->kind) : "");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(utf16_to_utf8(got->kind), row.at("kind").get<std::string>());
      const EmotionList& want = effects.at(row.at("effects").get<std::string>());
      // The sizes must agree before the loop indexes the result by the expected list's positions.
      ASSERT_EQ(got->effects.size(), want.size()) << describe(got->effects);
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got->effects[i].name, want[i].name) << describe(got->effects);
        EXPECT_NEAR(got->effects[i].value, want[i].value, 1e-12) << describe(got->effects);
      }
    }

    // This is a view, so text must stay alive while it is used.
    const std::u16string_view trimmed = trim_utf16(text);
    const NormalizedWords words = normalize_words(trimmed);
    if (row.contains("form")) EXPECT_EQ(feedback_form(trimmed, words), row.at("form").get<int>());
    if (row.contains("explicit")) EXPECT_EQ(is_explicit_command(words.text), row.at("explicit").get<bool>());
    if (row.contains("conditional")) EXPECT_EQ(is_conditional_command(words.text), row.at("conditional").get<bool>());
    if (row.contains("retraction")) EXPECT_EQ(is_retraction(words.text), row.at("retraction").get<bool>());
    if (row.contains("is_praise")) EXPECT_EQ(is_praise(text), row.at("is_praise").get<bool>());
  }
}

}  // namespace
}  // namespace quorin
