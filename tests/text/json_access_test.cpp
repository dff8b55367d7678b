#include "text/json_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorin {
namespace {

using Ordered = nlohmann::ordered_json;

// The rules are those of JavaScript: zero of either sign, NaN, null and empty text are false,
// while empty arrays and objects are true, as is the text "0".
TEST(JsonAccess, TruthinessOfEveryKind) {
  struct Row {
    const char* name;
    Ordered value;
    bool truthy;
  };
  const std::vector<Row> rows{
      {"null", nullptr, false},          {"false", false, false},           {"true", true, true},
      {"zero", 0, false},                {"negative zero", -0.0, false},    {"unsigned zero", 0u, false},
      {"NaN", std::nan(""), false},      {"one", 1, true},                  {"small float", 1e-300, true},
      {"empty text", "", false},         {"blank text", " ", true},         {"text zero", "0", true},
      {"empty array", Ordered::array(), true}, {"empty object", Ordered::object(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_truthy(&row.value), row.truthy);
    // The same value in the sorted type must give the same answer.
    const nlohmann::json plain = row.value;
    EXPECT_EQ(json_truthy(&plain), row.truthy);
  }
  EXPECT_FALSE(json_truthy(static_cast<const Ordered*>(nullptr)));
}

TEST(JsonAccess, TrimmedTextOrDefault) {
  struct Row {
    const char* name;
    Ordered value;
    const char* text;
  };
  const std::vector<Row> rows{
      {"padded text", " \t pending \u00A0", "pending"},
      {"number", 74570, "74570"},
      {"float", 2.5, "2.5"},
      {"boolean", true, "true"},
      {"null gives the default", nullptr, "fallback"},
      {"blank gives the default", " \u3000 ", "fallback"},
      {"array joined", Ordered::parse(R"([1,[2,"a"],null])"), "1,2,a,"},
      {"object", Ordered::object(), "[object Object]"},
  };
  // Trimming also removes no-break and ideographic spaces, and text left empty by it yields the
  // default, just as null does.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json_text_or(&row.value, "fallback"), row.text);
  }
  EXPECT_EQ(json_text_or(static_cast<const Ordered*>(nullptr), "absent"), "absent");
  // 0xFF can't occur in UTF-8, and dump throws on invalid UTF-8. The returned text must therefore
  // be valid even when its source is not.
  const Ordered broken = std::string("a\xFF");
  EXPECT_NO_THROW((void)Ordered(json_text_or(&broken, "")).dump());
}

TEST(JsonAccess, ArrayOrEmpty) {
  const Ordered array = Ordered::parse("[1,2]");
  // Comparing addresses proves that an existing array is returned by reference and not copied.
  EXPECT_EQ(&array_or_empty(&array), &array);
  const Ordered text = "[1,2]";
  EXPECT_TRUE(array_or_empty(&text).is_array());
  EXPECT_TRUE(array_or_empty(&text).empty());
  EXPECT_TRUE(array_or_empty(static_cast<const Ordered*>(nullptr)).empty());
  const nlohmann::json object = nlohmann::json::object();
  EXPECT_TRUE(array_or_empty(&object).is_array());
}

}  // namespace
}  // namespace quorin
