// Jar plans from captured action lines and from commands, with the letter
// rules, compaction, the held-object rule and the follow-up look.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "brain/api/plan_parser.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

// Feeds action steps to the plan parser as if they had been captured from a reply, and compares
// the outcome as short strings such as "M:t2,D". captured() builds the starting plan, parse_plan()
// applies its rules with the human's words, the spoken reply and the held object as context, and
// steps_of() with describe() flatten the result. The rules are rows of one table; the tests after
// it take commands, absent or empty captures, size limits and the held-object check by themselves.
JarStep step(std::u16string code, std::optional<std::u16string> target = std::nullopt) {
  return JarStep{std::move(code), std::move(target)};
}

// The fixed lines and the offset 12 are there to be recognised later, when a test checks whether a
// plan kept or lost them. Pass at least one step, since plan_from_capture() throws on none.
JarPlan captured(std::vector<JarStep> steps) {
  ReplyCapture capture;
  capture.steps = std::move(steps);
  capture.act_lines = u"ACT:lines";
  capture.act_offset = 12;
  return plan_from_capture(capture);
}

// A single step has no list and lives in action and target, so both shapes are brought to one
// vector here.
std::vector<JarStep> steps_of(const JarPlan& plan) {
  if (plan.steps) return *plan.steps;
  return {step(plan.action, plan.target)};
}

// The colon appears only when a target is set, so a missing target ("D") reads differently from an
// empty one ("D:").
std::string describe(const std::vector<JarStep>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += ",";
    out += utf16_to_utf8(s.code);
    if (s.target) out += ":" + utf16_to_utf8(*s.target);
  }
  return out;
}

struct PlanRow {
  const char* name;
  std::vector<JarStep> steps;
  // What the human said. Together with speech it drives the rules that need a request and a reply
  // that does not refuse it.
  std::u16string words;
  std::u16string speech;
  std::u16string held;
  std::string expected;  // steps as "code:target,..."
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const PlanRow& row, std::ostream* os) { *os << row.name; }

class PlanParser : public testing::TestWithParam<PlanRow> {};

TEST_P(PlanParser, Rules) {
  const PlanRow& row = GetParam();
  PlanContext context;
  context.words = row.words;
  context.speech = row.speech;
  context.held = row.held;
  const auto plan = parse_plan(captured(row.steps), context);
  ASSERT_TRUE(plan);
  EXPECT_EQ(describe(steps_of(*plan)), row.expected);
  // action repeats the first step even when there is a list, so readers of either field agree.
  EXPECT_EQ(plan->action, steps_of(*plan).front().code);
  if (plan->steps) EXPECT_GT(plan->steps->size(), 1u) << "a single step is carried without a step list";
}

// Some traces: F, M:t4, D becomes P,M:t4,D, but F before a move to "-" leaves F alone. C in any
// position replaces the whole plan. With t1 held, "drop the ball" turns P:t1 into D; it stays P:t1
// if the reply says "but it is mine", if nothing is held, or if the words name the bone.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlanParser,
    testing::Values(
        PlanRow{"DropWithTargetMovesFirst", {step(u"D", u"t2")}, u"", u"", u"", "M:t2,D"},
        PlanRow{"WanderWithTargetBecomesMove", {step(u"V", u"t3")}, u"", u"", u"", "M:t3"},
        PlanRow{"SitLosesItsTarget", {step(u"S", u"t3")}, u"", u"", u"", "S"},
        PlanRow{"DropHeldToyLosesItsTarget", {step(u"D", u"t1")}, u"", u"", u"", "D"},
        PlanRow{"FetchMoveDropBecomesPick", {step(u"F"), step(u"M", u"t4"), step(u"D")}, u"", u"", u"", "P,M:t4,D"},
        PlanRow{"FetchThenAimlessMove", {step(u"F"), step(u"M", u"-")}, u"", u"", u"", "F"},
        PlanRow{"RepeatedMovesCollapse", {step(u"M", u"t1"), step(u"M", u"t1"), step(u"M", u"t1")}, u"", u"", u"", "M:t1"},
        PlanRow{"NoneDroppedBesideOtherSteps", {step(u"N"), step(u"M", u"t2")}, u"", u"", u"", "M:t2"},
        PlanRow{"NoneAloneStays", {step(u"N")}, u"", u"", u"", "N"},
        PlanRow{"StopAnywhereWins", {step(u"M", u"t2"), step(u"C"), step(u"B")}, u"", u"", u"", "C"},
        PlanRow{"TargetAliasFromTheTable", {step(u"M", u"The Bone")}, u"", u"", u"", "M:t0"},
        PlanRow{"LookAtTheHumanBecomesU", {step(u"L", u"camera")}, u"", u"", u"", "L:U"},
        PlanRow{"LookAtMeTurnsTargetCIntoU", {step(u"L", u"C")}, u"Look at me!", u"Okay!", u"", "L:U"},
        PlanRow{"RefusalKeepsTargetC", {step(u"L", u"C")}, u"look at me", u"No, not now.", u"", "L:C"},
        PlanRow{"HeldBallDroppedWhenAsked", {step(u"P", u"t1")}, u"drop the ball", u"Fine, here you go.", u"t1", "D"},
        PlanRow{"HeldBallKeptWhenTheReplyRefuses", {step(u"P", u"t1")}, u"drop the ball", u"Fine, but it is mine.", u"t1",
                "P:t1"},
        PlanRow{"NothingHeldKeepsThePick", {step(u"P", u"t1")}, u"drop the ball", u"Fine, here you go.", u"", "P:t1"},
        PlanRow{"WordsAboutAnotherObject", {step(u"P", u"t1")}, u"drop the bone", u"Fine, here you go.", u"t1", "P:t1"},
        PlanRow{"FollowUpLook", {step(u"M", u"t5")}, u"go to the tree and look around", u"On my way.", u"", "M:t5,V"},
        PlanRow{"FollowUpBlockedByRefusal", {step(u"M", u"t5")}, u"go to the tree and look around", u"No.", u"", "M:t5"}),
    [](const testing::TestParamInfo<PlanRow>& info) { return std::string(info.param.name); });

TEST(PlanParserCommand, CommandIgnoresTheActionLines) {
  PlanContext context;
  context.command = ReplyCommand{u"T", std::nullopt};
  const auto plan = parse_plan(captured({step(u"M", u"t2"), step(u"B")}), context);
  ASSERT_TRUE(plan);
  // The command T replaces both captured steps, and the lines, the offset and from_reply are reset
  // with them, so the plan does not pass for one taken from the reply.
  EXPECT_EQ(plan->action, u"T");
  EXPECT_FALSE(plan->target);
  EXPECT_FALSE(plan->steps);
  EXPECT_FALSE(plan->act_lines);
  EXPECT_FALSE(plan->from_reply);
  EXPECT_EQ(plan->act_offset, 0u);
}

TEST(PlanParserCommand, NoCaptureNoPlan) {
  EXPECT_FALSE(parse_plan(std::nullopt, PlanContext{}));
}

TEST(PlanParserCapture, UnchangedPlanKeepsItsLines) {
  // No rule touches M:t2 followed by B in an empty context, so the capture's lines and offset come
  // through as they were.
  const auto plan = parse_plan(captured({step(u"M", u"t2"), step(u"B")}), PlanContext{});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->from_reply);
  EXPECT_EQ(plan->act_lines, std::u16string(u"ACT:lines"));
  EXPECT_EQ(plan->act_offset, 12u);
}

TEST(PlanParserCapture, EmptyCaptureIsRefused) {
  try {
    plan_from_capture(ReplyCapture{});
    // Reached only if nothing was thrown; FAIL() returns from the test, so the handler below does
    // not see it.
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Empty parsed plan");
  }
}

TEST(PlanParserLimits, SpeechAndWords) {
  // 65,537 UTF-16 units, one more than 65,536. Each field gets the long text while the other stays
  // empty, so either one must be enough for a refusal.
  const std::u16string long_text(65537, u'a');
  PlanContext speech;
  speech.speech = long_text;
  EXPECT_THROW(parse_plan(captured({step(u"S")}), speech), std::length_error);
  PlanContext words;
  words.words = long_text;
  EXPECT_THROW(parse_plan(captured({step(u"S")}), words), std::length_error);
}

TEST(PlanParserHeld, RefersToHeld) {
  // "the bone" stands for t0 and "the ball" for t1, so "drop the ball" matches while t1 is held
  // and not while t0 is.
  EXPECT_TRUE(refers_to_held(u"drop the bone", u"t0"));
  EXPECT_TRUE(refers_to_held(u"drop the ball", u"t1"));
  EXPECT_FALSE(refers_to_held(u"drop the ball", u"t0"));
  EXPECT_TRUE(refers_to_held(u"drop that", u"t1")) << "a pronoun passes at once";
  EXPECT_FALSE(refers_to_held(u"sit down", u"t1"));
}

}  // namespace
}  // namespace quorin
