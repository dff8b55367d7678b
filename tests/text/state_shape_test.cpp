/*
 * Checks that check_state_shape accepts JSON that fits a table of paths and otherwise throws a
 * StateShapeError naming the place. In a path, "[]" stands for the elements of a list, and the
 * message puts the index there, as in "rows[1]". Each test row is parsed into both the key-sorted
 * and the insertion-ordered JSON type, and both must give the same verdict and the same words.
 */
#include "text/state_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin {
namespace {

// A shape of the kind a store's file has: lists of records, objects inside them, a member
// that may be null.
constexpr StateShape kShape[] = {
    {"rows", StateHolds::list},
    {"rows[]", StateHolds::object},
    {"rows[].engine", StateHolds::object},
    {"rows[].engine.current", StateHolds::object_or_null},
    {"rows[].engine.deferred", StateHolds::list},
    {"rows[].engine.deferred[]", StateHolds::object},
    {"cursor", StateHolds::object},
    {"cursor.ids", StateHolds::list},
    {"history", StateHolds::list_or_null},
};

TEST(StateShape, AWrongTypeAnywhereTheStoreReadsIsNamed) {
  struct Row {
    const char* name;
    const char* text;
    const char* refused;  // nullptr when the file fits its shape
  };
  // A missing member, a member the shape does not list and a root that is no object are all
  // accepted. When two places are wrong, the order of the shape table decides: the last row has
  // "cursor" first in its text, yet "rows" is the one named.
  const Row rows[] = {
      {"empty_object", "{}", nullptr},
      {"every_place_right",
       R"({"rows":[{"engine":{"current":null,"deferred":[{}]}},{}],"cursor":{"ids":[1]},"history":null})", nullptr},
      {"scalars_are_not_the_shapes_business", R"({"rows":[{"engine":{"deferred":[],"dispatch":"x"},"id":5}]})",
       nullptr},
      {"root_not_an_object", "[1,2]", nullptr},
      {"list_is_a_number", R"({"rows":12345})", "rows is a number, not a list"},
      {"list_is_an_object", R"({"rows":{"0":{}}})", "rows is an object, not a list"},
      {"list_is_null", R"({"rows":null})", "rows is null, not a list"},
      {"element_is_a_string", R"({"rows":[{},"x"]})", "rows[1] is a string, not an object"},
      {"nested_object_is_a_list", R"({"rows":[{},{},{"engine":[]}]})", "rows[2].engine is a list, not an object"},
      {"nullable_member_is_a_boolean", R"({"rows":[{"engine":{"current":false}}]})",
       "rows[0].engine.current is a boolean, not an object or null"},
      {"deep_element", R"({"rows":[{"engine":{"deferred":[{},7]}}]})",
       "rows[0].engine.deferred[1] is a number, not an object"},
      {"member_of_an_object", R"({"cursor":{"ids":"a,b"}})", "cursor.ids is a string, not a list"},
      {"list_or_null_is_an_object", R"({"history":{}})", "history is an object, not a list or null"},
      // The outer place is reported; what it would hold is not looked for inside a number.
      {"outer_place_first", R"({"cursor":3,"rows":5})", "rows is a number, not a list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsing stays outside the try below, so malformed text in a row is not taken for a refusal.
    const nlohmann::json plain = nlohmann::json::parse(row.text);
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(row.text);
    if (row.refused == nullptr) {
      EXPECT_NO_THROW(check_state_shape(plain, kShape));
      EXPECT_NO_THROW(check_state_shape(ordered, kShape));
      continue;
    }
    // Each JSON type gets its own try, so a throw from the first does not keep the second from
    // being checked.
    for (int pass = 0; pass < 2; ++pass) {
      try {
        if (pass == 0) check_state_shape(plain, kShape);
        if (pass == 1) check_state_shape(ordered, kShape);
        ADD_FAILURE() << "not refused";
      } catch (const StateShapeError& refused) {
        EXPECT_EQ(std::string(refused.what()), row.refused);
      }
    }
  }
}

}  // namespace
}  // namespace quorin
