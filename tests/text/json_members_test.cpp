/*
 * Checks readers that fetch a named member of a JSON object and fall back to a default when it is
 * missing or has another type. Nothing is converted between types, so "5" is not a number and 1 is
 * not a boolean. All but the last test read one shared constant message.
 */
#include "text/json_members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorin {
namespace {

const nlohmann::json& message() {
  // Parsed once, on first use, and constant, so no test can disturb another.
  static const nlohmann::json value = nlohmann::json::parse(R"({
    "name": "Quorin", "empty": "", "count": 5, "big": 18446744073709551615, "negative": -3,
    "ratio": 0.25, "five": "5", "flag": true, "off": false, "one": 1, "nothing": null,
    "list": [1, 2], "object": {"name": "inner"}
  })");
  return value;
}

TEST(JsonStringOr, TakesOnlyStrings) {
  struct Case {
    const char* name;
    const char* member;
    std::string want;
  } cases[] = {
      {"string", "name", "Quorin"},
      {"empty string is a value", "empty", ""},
      {"number", "count", "fallback"},
      {"bool", "flag", "fallback"},
      {"null", "nothing", "fallback"},
      {"array", "list", "fallback"},
      {"object", "object", "fallback"},
      {"missing", "absent", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_or(message(), c.member, "fallback"), c.want) << c.name;
}

// Signed, unsigned and floating members all arrive as double. The largest unsigned value has no
// exact double and is compared with its rounded form, 2 to the 64th.
TEST(JsonNumberOr, TakesEveryNumberKind) {
  struct Case {
    const char* name;
    const char* member;
    double want;
  } cases[] = {
      {"signed", "negative", -3},
      {"unsigned", "count", 5},
      {"largest unsigned", "big", 18446744073709551615.0},
      {"float", "ratio", 0.25},
      {"numeric string", "five", 7.5},
      {"bool", "flag", 7.5},
      {"null", "nothing", 7.5},
      {"missing", "absent", 7.5},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number_or(message(), c.member, 7.5), c.want) << c.name;
  // A NaN default has to come back unchanged, which lets a caller detect a missing number; it
  // needs isnan because NaN equals nothing.
  EXPECT_TRUE(std::isnan(json_number_or(message(), "absent", std::numeric_limits<double>::quiet_NaN())));
}

TEST(JsonBoolOr, TakesOnlyBooleans) {
  // Each default here is the opposite of the stored value, so returning the default by mistake
  // would show.
  EXPECT_TRUE(json_bool_or(message(), "flag", false));
  EXPECT_FALSE(json_bool_or(message(), "off", true));
  EXPECT_FALSE(json_bool_or(message(), "one", false));
  EXPECT_TRUE(json_bool_or(message(), "name", true));
  EXPECT_TRUE(json_bool_or(message(), "nothing", true));
}

TEST(JsonMemberReaders, NonObjectsGiveTheDefault) {
  // The arrays contain "name" as an element or inside an object, and neither may be taken for a
  // member of the value itself.
  const nlohmann::json values[] = {nlohmann::json::array({1, "name", true}), nlohmann::json(), nlohmann::json(3),
                                   nlohmann::json("name"), nlohmann::json::parse(R"([{"name": "x"}])")};
  for (const auto& value : values) {
    EXPECT_EQ(json_string_or(value, "name", "d"), "d") << value.dump();
    EXPECT_EQ(json_number_or(value, "name", 2.0), 2.0) << value.dump();
    EXPECT_TRUE(json_bool_or(value, "name", true)) << value.dump();
  }
}

}  // namespace
}  // namespace quorin
