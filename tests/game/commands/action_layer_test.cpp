/*
 * Checks the JSON text written for an action plan, the steps that make_step and none_step build,
 * and the test for questions about what the companion is doing. Plans are compared as dumped text,
 * so the order of members counts as much as their values.
 */
#include "game/commands/action_layer.h"

#include <gtest/gtest.h>

namespace quorin::game {
namespace {

// A step without a target gets a hyphen and an empty object of arguments. The reply is written
// even when empty, whereas the intent is left out when the plan has none.
TEST(PlanJson, RunPlanByteForByte) {
  ActionPlan plan;
  plan.steps.push_back(make_step(u"follow", std::nullopt));
  plan.reason = u"explicit run means follow";
  EXPECT_EQ(plan_json(plan).dump(),
            R"({"steps":[{"name":"follow","target":"-","args":{}}],"reply":"","reason":"explicit run means follow"})");
}

TEST(PlanJson, IntentLastArgsSortedAndLoneSurrogateReplaced) {
  nlohmann::json args = {{"run", true}, {"durationMs", 5}};
  ActionPlan plan;
  plan.steps.push_back(make_step(u"go", std::string("o3"), args));
  // A high surrogate with no partner has no valid UTF-8 form, and by default dump throws on
  // invalid UTF-8. It is therefore turned into the replacement character, the bytes EF BF BD.
  plan.reply = std::u16string(u"hi") + char16_t(0xD800);
  plan.reason = u"r";
  plan.intent = "go_to";
  // make_step takes the arguments over and leaves the caller's variable null, so it can't be used
  // for a second step.
  EXPECT_TRUE(args.is_null());
  EXPECT_EQ(plan_json(plan).dump(),
            "{\"steps\":[{\"name\":\"go\",\"target\":\"o3\",\"args\":{\"durationMs\":5,\"run\":true}}],"
            "\"reply\":\"hi\xEF\xBF\xBD\",\"reason\":\"r\",\"intent\":\"go_to\"}");
}

TEST(PlanJson, NoneStepIsEmptyArguments) {
  const Step none = none_step();
  EXPECT_EQ(none.name, u"none");
  EXPECT_EQ(none.target, u"-");
  EXPECT_EQ(none.args, nlohmann::json::object());
}

TEST(StatusQuestion, Table) {
  struct Case {
    const char* name;
    std::u16string_view text;
    bool status;
  };
  // The name in front and a closing now are allowed, but the activity must be complete: on the
  // plate needs standing or stepping, and following must not name something else.
  const Case cases[] = {
      {"following with address and now", u"Quorin, are you still following me right now?", true},
      {"coming along in capitals", u"YOU COMING ALONG?", true},
      {"plate with blanks around", u"  are you standing on the wolf plate \t", true},
      {"sitting", u"are you sitting down?", true},
      {"stepping on plate", u"are you stepping on that counterweight plate now", true},
      {"on the plate without standing", u"are you on the plate", false},
      {"following something else", u"are you following the rabbit", false},
      {"golf plate is not a plate name", u"are you standing on the golf plate", false},
      {"empty", u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tarnwick_is_status_question(c.text), c.status) << c.name;
}

}  // namespace
}  // namespace quorin::game
