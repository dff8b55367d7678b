/*
 * Checks when a command is refused and what the refusal record says. Two tables of action and
 * target texts go through one helper, which parses them, calls refusal_policy and hands back the
 * dumped answer for an exact text comparison; "null" means that nothing was refused. The first
 * table covers the rules in an action's refusalPolicy, the second the limits on the target's
 * distance, which still apply after a temperament policy has stayed quiet. A last test feeds in
 * malformed shapes and asks just that nothing is thrown.
 */
#include "game/commands/refusal_policy.h"

#include "game/commands/gate_predicates.h"

#include <gtest/gtest.h>

namespace quorin::game::commands {
namespace {

// A nullptr text reaches refusal_policy as a null pointer, while the text "null" arrives as a
// pointer to a JSON null, so "absent" and "present but null" can be tested apart. The parsed
// values live on this frame, and the answer is turned into a string before they are destroyed.
std::string refusal(const char* action, const char* target) {
  const Json a = action != nullptr ? Json::parse(action) : Json();
  const Json t = target != nullptr ? Json::parse(target) : Json();
  // The dump keeps the stored member order and writes a floating zero as 0.0, so the expected
  // texts depend on both: the same members in another order, or an integer 0 as severity, would
  // fail the comparison.
  return refusal_policy(action != nullptr ? &a : nullptr, target != nullptr ? &t : nullptr).dump();
}

// Refusal for a fear rule that brings neither a reason nor a risk of its own: the sentence is
// built from the emotion's name, and the risk falls back to that name. The disgust row further
// down shows the same pattern with another emotion.
constexpr char kFear[] = R"({"reason":"fear overrides the command","risk":"fear","severity":0.0,"policy":"temperament"})";

// No row supplies an emotion level, and the level then counts as 0 against an inclusive threshold:
// 0 and -1 fire, 0.1 does not. A missing threshold keeps the rule silent, whereas an explicit null
// is read as 0, so the two must not be merged when the parsing changes.
TEST(RefusalPolicy, TemperamentRules) {
  struct Case {
    const char* name;
    const char* action;
    const char* target;
    const char* expected;
  };
  // Pairs of rows close in on the values assumed when no state is given. The assumed obedience
  // passes a maximum of 0.72 but not 0.71, and the assumed trust passes a minimum of 0.5 but not
  // 0.51. Rules are tried in list order: fear with threshold 1 stays silent, disgust with 0 fires,
  // and the anger rule behind it has no say. Wanted tags that are blank after trimming are
  // dropped, and a list left empty that way restricts nothing.
  const Case cases[] = {
      {"no action", nullptr, R"({"tags":["boss"]})", "null"},
      {"no policy, no limits", R"({"id":"dog_sit"})", R"({"distance":99999})", "null"},
      {"policy is its own rule", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":0}})", nullptr,
       kFear},
      {"kind trimmed", R"({"refusalPolicy":{"kind":" temperament ","emotion":"fear","threshold":0}})", nullptr, kFear},
      {"kind in capitals enables nothing", R"({"refusalPolicy":{"kind":"Temperament","emotion":"fear","threshold":0}})",
       nullptr, "null"},
      {"threshold absent never fires", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear"}})", nullptr, "null"},
      {"threshold null counts as 0", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":null}})",
       nullptr, kFear},
      {"negative threshold", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":-1}})", nullptr, kFear},
      {"positive threshold", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":0.1}})", nullptr,
       "null"},
      {"maxObedience 0.71", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":0,"maxObedience":0.71}})",
       nullptr, "null"},
      {"maxObedience 0.72", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":0,"maxObedience":0.72}})",
       nullptr, kFear},
      {"minTrust 0.5", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":0,"minTrust":0.5}})", nullptr,
       kFear},
      {"minTrust 0.51", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":0,"minTrust":0.51}})",
       nullptr, "null"},
      {"minAffinity 0.51", R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":0,"minAffinity":0.51}})",
       nullptr, "null"},
      {"key stands in for emotion", R"({"refusalPolicy":{"kind":"temperament","key":"fear","threshold":0}})", nullptr,
       kFear},
      {"empty emotion falls back to key",
       R"({"refusalPolicy":{"kind":"temperament","emotion":"","key":"fear","threshold":0}})", nullptr, kFear},
      {"no emotion, no key", R"({"refusalPolicy":{"kind":"temperament","threshold":0}})", nullptr, "null"},
      {"own reason and risk",
       R"({"refusalPolicy":{"kind":"temperament","reason":"shared","rules":[{"emotion":"fear","threshold":0,"reason":"own","risk":"too_dangerous"}]}})",
       nullptr, R"({"reason":"own","risk":"too_dangerous","severity":0.0,"policy":"temperament"})"},
      {"policy reason", R"({"refusalPolicy":{"kind":"temperament","reason":"shared","rules":[{"emotion":"fear","threshold":0}]}})",
       nullptr, R"({"reason":"shared","risk":"fear","severity":0.0,"policy":"temperament"})"},
      {"first firing rule decides",
       R"({"refusalPolicy":{"kind":"temperament","rules":[{"emotion":"fear","threshold":1},{"emotion":"disgust","threshold":0},{"emotion":"anger","threshold":0}]}})",
       nullptr, R"({"reason":"disgust overrides the command","risk":"disgust","severity":0.0,"policy":"temperament"})"},
      {"wanted tag in capitals matches",
       R"({"refusalPolicy":{"kind":"temperament","rules":[{"emotion":"fear","threshold":0,"targetTagsAny":["BOSS"]}]}})",
       R"({"tags":["Boss"]})", kFear},
      {"wanted tag in raw tags",
       R"({"refusalPolicy":{"kind":"temperament","rules":[{"emotion":"fear","threshold":0,"targetTagsAny":["boss"]}]}})",
       R"({"raw":{"tags":[" boss "]}})", kFear},
      {"wanted tag missing",
       R"({"refusalPolicy":{"kind":"temperament","rules":[{"emotion":"fear","threshold":0,"targetTagsAny":["boss"]}]}})",
       R"({"tags":["wolf"]})", "null"},
      {"absent target never has the wanted tag",
       R"({"refusalPolicy":{"kind":"temperament","rules":[{"emotion":"fear","threshold":0,"targetTagsAny":["boss"]}]}})",
       nullptr, "null"},
      {"only empty wanted tags apply to all",
       R"({"refusalPolicy":{"kind":"temperament","rules":[{"emotion":"fear","threshold":0,"targetTagsAny":["", " "]}]}})",
       R"({"tags":["wolf"]})", kFear},
  };
  // The row name is streamed into the failure message, and EXPECT lets the loop go on, so one run
  // reports each row that differs.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.action, c.target), c.expected) << c.name;
}

// Severity is the excess over the limit as a share of the limit, capped at 1. With limit 10, a
// distance of 15 gives (15 - 10) / 10 = 0.5, 20 gives 1.0, and 1000 would give 99 but is cut to
// 1.0. A distance equal to the limit is still allowed.
TEST(RefusalPolicy, DistanceLimits) {
  // Shared start of each distance refusal, cut off right after the severity key so that a row can
  // append its number and the closing members. The dash is compared as UTF-8 bytes, because dump()
  // does not escape it by default.
  const std::string far = R"({"reason":"that spot is far from the player — you do not want to be sent away off on your own","risk":"too_far","severity":)";
  struct Case {
    const char* name;
    const char* action;
    const char* target;
    // Owns its text, unlike the pointers above: the rows build it by concatenation, and a pointer
    // into such a temporary would dangle once the table is initialised.
    std::string expected;
  };
  // The row with distance 30 proves which limit was used: against the arrow limit 20 the severity
  // is (30 - 20) / 20 = 0.5, while the command limit 10 would have given the capped 1.0. A limit
  // that is zero, negative or not a number switches the check off.
  const Case cases[] = {
      {"exactly at the limit", R"({"maxCommandDistanceUnits":10})", R"({"distance":10})", "null"},
      {"half again as far", R"({"maxCommandDistanceUnits":10})", R"({"distance":15})", far + "0.5,\"policy\":\"distance\"}"},
      {"twice as far", R"({"maxCommandDistanceUnits":10})", R"({"distance":20})", far + "1.0,\"policy\":\"distance\"}"},
      {"severity clamped", R"({"maxCommandDistanceUnits":10})", R"({"distance":1000})", far + "1.0,\"policy\":\"distance\"}"},
      {"numeric text distance", R"({"maxCommandDistanceUnits":10})", R"({"distance":"15"})",
       far + "0.5,\"policy\":\"distance\"}"},
      {"raw distance", R"({"maxCommandDistanceUnits":10})", R"({"raw":{"distance":15}})", far + "0.5,\"policy\":\"distance\"}"},
      {"null distance falls back to raw", R"({"maxCommandDistanceUnits":10})", R"({"distance":null,"raw":{"distance":20}})",
       far + "1.0,\"policy\":\"distance\"}"},
      {"own distance wins over raw", R"({"maxCommandDistanceUnits":10})", R"({"distance":5,"raw":{"distance":20}})", "null"},
      {"no distance", R"({"maxCommandDistanceUnits":10})", R"({"name":"x"})", "null"},
      {"zero limit", R"({"maxCommandDistanceUnits":0})", R"({"distance":15})", "null"},
      {"negative limit", R"({"maxCommandDistanceUnits":-5})", R"({"distance":15})", "null"},
      {"text limit", R"({"maxCommandDistanceUnits":"abc"})", R"({"distance":15})", "null"},
      {"arrow limit for an arrow impact", R"({"maxCommandDistanceUnits":10,"maxArrowImpactCommandDistanceUnits":20})",
       R"({"distance":15,"tags":["player_arrow_impact"]})", "null"},
      {"arrow limit exceeded", R"({"maxCommandDistanceUnits":10,"maxArrowImpactCommandDistanceUnits":20})",
       R"({"distance":30,"tags":["player_arrow_impact"]})", far + "0.5,\"policy\":\"distance\"}"},
      {"no arrow limit: the command limit", R"({"maxCommandDistanceUnits":10})",
       R"({"distance":15,"tags":["player_arrow_impact"]})", far + "0.5,\"policy\":\"distance\"}"},
      {"arrow limit only for arrow impacts", R"({"maxCommandDistanceUnits":10,"maxArrowImpactCommandDistanceUnits":20})",
       R"({"distance":15})", far + "0.5,\"policy\":\"distance\"}"},
      {"quiet temperament, then distance",
       R"({"refusalPolicy":{"kind":"temperament","emotion":"fear","threshold":1},"maxCommandDistanceUnits":10})",
       R"({"distance":15})", far + "0.5,\"policy\":\"distance\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.action, c.target), c.expected) << c.name;
}

// Runs each action with each target, 24 pairs in all, and ignores the answers. All the texts are
// valid JSON of the wrong shape, so an exception would come from reading members and not from
// parsing the row.
TEST(RefusalPolicy, HostileShapesNeverThrow) {
  for (const char* action : {"null", "[]", "7", R"({"refusalPolicy":[]})", R"({"refusalPolicy":{"kind":"temperament","rules":7}})",
                             R"({"refusalPolicy":{"kind":"temperament","rules":[7,null,"x"]}})"}) {
    for (const char* target : {"null", "[]", R"({"tags":7,"raw":[]})", R"({"distance":{}})"}) {
      EXPECT_NO_THROW(refusal(action, target)) << action << " " << target;
    }
  }
}

}  // namespace
}  // namespace quorin::game::commands
