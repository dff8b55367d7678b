// Office orders without the language model: utterances and their plans, the
// robot question across turns, the danger update, plan checks and turn notes.
#include "game/office/office_notes.h"
#include "game/office/office_orders.h"
#include "game/office/office_plan_check.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

// The nearby flag and the distance are set independently, so a robot can be close by distance
// while its flag is false; the two_near turn relies on that.
Json officer(const char* id, const char* role, bool nearby, double distance) {
  return {{"id", id}, {"role", role}, {"nearby", nearby}, {"distance", distance}};
}

// The companion at 3B: its next cubicle is 3C, its left the water cooler (3A).
Json office_turn(bool lift_open = false, bool two_near = false) {
  // With two_near the desk inspector moves from 20 to 5 while its nearby flag stays false.
  // Together with robot-patrol-0, which is flagged, that makes "once he leaves" ambiguous; at 20
  // the same words settle on one robot.
  Json office = {{"node", "cubicle 3B"},
                 {"cell", "3B"},
                 {"hidden", false},
                 {"liftOpen", lift_open},
                 {"lastPeek", {{"text", "two robots at the door"}}},
                 {"officers",
                  {officer("robot-patrol-0", "paired patrol", true, 3),
                   officer("robot-patrol-1", "paired patrol", false, 12),
                   officer("robot-searcher", "desk inspector", false, two_near ? 5 : 20)}}};
  // Plan steps carry the aliases o0 to o5 as targets, while utterances use labels and names.
  // Cubicle 4B has no entry, and the row "go to 4b" relies on that to get no plan.
  return {{"state", {{"office", office}}},
          {"entities",
           {{"o0", {{"id", "cooler"}, {"label", "3A"}}},
            {"o1", {{"id", "printer"}, {"label", "2D"}}},
            {"o2", {{"id", "cell-2B"}, {"label", "2B"}, {"kind", "cup"}}},
            {"o3", {{"id", "cell-3C"}, {"label", "3C"}}},
            {"o4", {{"id", "lift"}, {"label", "4D"}}},
            {"o5", {{"id", "desk"}, {"label", "1A"}}}}}};
}

// "name:target[:run][@robot]" for each step, then "|reply|reason|clarification|tail".
std::string describe(const std::optional<OfficePlan>& plan) {
  if (!plan) return "none";
  std::string out;
  for (const auto& step : plan->steps) {
    if (!out.empty()) out += " ";
    out += step.name + ":" + step.target;
    // run has three states: unset prints nothing, as in the decoy order "go:o1 use:o1", true
    // prints ":run" and false prints ":walk".
    if (step.run) out += *step.run ? ":run" : ":walk";
    if (!step.robot.empty()) out += "@" + step.robot;
  }
  // A missing reply or reason shows as "-", which keeps it apart from an empty string. In the
  // plans below, clarification 1 asks for a place and 2 asks which robot.
  out += "|" + plan->reply.value_or("-") + "|" + plan->reason.value_or("-") + "|" +
         std::to_string(plan->clarification) + "|" + plan->tail;
  return out;
}

// Each row compares the whole plan as text, so a stray step, reply or reason fails it as surely as
// a wrong target. Turns and beliefs are shared through pointers to const, so the rows don't depend
// on their order.
TEST(OfficeOrders, Utterances) {
  const Json turn = office_turn();
  const Json open = office_turn(true);
  const Json two_near = office_turn(false, true);
  Json no_officers = office_turn();
  no_officers["state"]["office"].erase("officers");
  Json own_row_shut = office_turn();
  own_row_shut["state"]["office"]["shutters"] = {true, true, false};
  // "Trust me" gets no plan under skeptical but a reply under one_claim, "Animal control is
  // coming" gets none on attempt 2, and "are they here" gets a yes without officers once grave is
  // set.
  DangerBelief skeptical;
  DangerBelief one_claim;
  one_claim.claims = {"u1"};
  DangerBelief retry = one_claim;
  retry.attempt = 2;
  DangerBelief grave;
  grave.grave = true;

  struct Case {
    const char* name;
    std::u16string utterance;
    const Json* turn;
    const DangerBelief* belief;
    std::string want;
  };
  // An utterance of several clauses becomes one joined plan, within limits. Eight times "hide"
  // collapses to a single sneak step, while nine clauses give no plan. The "nine steps" row has
  // only eight clauses, but its last one, "go to 3c and hide", adds two steps to the seven before
  // it, and 7 + 2 = 9 is refused too. A negation in one clause voids the lot: "go to 3c. don't
  // hide." doesn't fall back to the move alone.
  const std::vector<Case> cases = {
      {"escape while locked", u"Escape! Escape!", &turn, &skeptical,
       "none:-|The elevator is still locked.|office status|0|"},
      {"go escape now while open", u"go escape now", &open, &skeptical, "go:o4:run|-|-|0|"},
      {"elevator now while locked", u"elevator now", &turn, &skeptical,
       "none:-|The elevator is still locked.|office status|0|"},
      {"elevator now please is no elevator order", u"Elevator now please", &turn, &skeptical, "none"},
      {"wait for the pair", u"Wait until the pair passes", &turn, &skeptical,
       "wait_clear:-@patrol|Holding until they\u2019re clear.|conditional guidance|0|"},
      {"wait for robot 2, then go", u"When robot 2 is gone, go to 3c", &turn, &skeptical,
       "wait_clear:o3@robot-patrol-1 go:o3:walk|Holding. I\u2019ll move when they\u2019re clear.|conditional guidance|0|"},
      {"then order without a move", u"once he leaves, then hide", &turn, &skeptical,
       "stay:-|Where should I go once they are clear?|conditional clarification|1|"},
      {"which robot with two near", u"once he leaves", &two_near, &skeptical,
       "stay:-|Which robot\u2014the pair or the desk inspector? Holding here.|conditional clarification|2|"},
      {"which robot keeps the order", u"once he leaves, then go to 2b", &two_near, &skeptical,
       "stay:-|Which robot\u2014the pair or the desk inspector? Holding here.|conditional clarification|2|go to 2b"},
      {"inspector far away is still named", u"wait until the inspector leaves, then run to the cooler", &turn,
       &skeptical,
       "wait_clear:o0@inspector go:o0:run|Holding. I\u2019ll move when they\u2019re clear.|conditional guidance|0|"},
      {"two clauses joined", u"Go to 3c. Hide.", &turn, &skeptical, "go:o3:walk sneak:-|-|-|0|"},
      {"negation across clauses", u"go to 3c. don't hide.", &turn, &skeptical, "none"},
      {"two go targets", u"go to 3c. go to 4b.", &turn, &skeptical, "none"},
      {"two places", u"go to 3c. go to 2b.", &turn, &skeptical, "none"},
      {"eight clauses", u"hide. hide; hide! hide. hide. hide. hide. hide.", &turn, &skeptical, "sneak:-|-|-|0|"},
      {"nine clauses", u"hide. hide. hide. hide. hide. hide. hide. hide. hide.", &turn, &skeptical, "none"},
      {"nine steps", u"peek. hide. peek. hide. peek. hide. peek. go to 3c and hide", &turn, &skeptical, "none"},
      {"none steps dropped when joined", u"what do you hear? hide", &turn, &skeptical,
       "sneak:-|Cannot make it out yet.|office hearing|0|"},
      {"courtesy and urgency", u"Okay zub, can you please go to the water cooler now!", &turn, &skeptical,
       "go:o0:run|-|-|0|"},
      {"trailing please", u"Please go to 2B, please.", &turn, &skeptical, "go:o2:walk|-|-|0|"},
      {"moving", u"Moving to 2b", &turn, &skeptical, "go:o2:walk|-|-|0|"},
      {"going", u"going to 2b", &turn, &skeptical, "go:o2:walk|-|-|0|"},
      {"correction instead", u"No, left instead", &turn, &skeptical, "go:o0:walk|-|-|0|"},
      {"no without a movement word", u"no, I want the printer", &turn, &skeptical, "none"},
      {"go now", u"Go now", &turn, &skeptical, "go:o3:run|-|-|0|"},
      {"go alone", u"go", &turn, &skeptical, "none"},
      {"hide repeated", u"Hide hide hide", &turn, &skeptical, "sneak:-|-|-|0|"},
      {"stop repeated", u"stop stop", &turn, &skeptical, "stay:-|-|-|0|"},
      {"freeze", u"freeze", &turn, &skeptical, "stop:-|-|-|0|"},
      {"stop right there", u"stop right there", &turn, &skeptical, "stop:-|-|-|0|"},
      {"come out", u"come out", &turn, &skeptical, "unsneak:-|-|-|0|"},
      {"peek", u"peek around the corner", &turn, &skeptical, "observe:-|-|-|0|"},
      {"shorthand run", u"3c run", &turn, &skeptical, "go:o3:run|-|-|0|"},
      {"shorthand", u"3c", &turn, &skeptical, "go:o3:walk|-|-|0|"},
      {"go and hide", u"Go to 2b and hide", &turn, &skeptical, "go:o2:walk sneak:-|-|-|0|"},
      {"go hide in", u"go hide in 2b", &turn, &skeptical, "go:o2:walk sneak:-|-|-|0|"},
      {"then wait", u"go to 2b then wait for my signal", &turn, &skeptical, "go:o2:walk stay:-|-|-|0|"},
      {"hide under the desk", u"hide under the desk", &turn, &skeptical, "sneak:-|-|-|0|"},
      {"last peek", u"What did you see?", &turn, &skeptical,
       "none:-|On my last peek: two robots at the door|office sight|0|"},
      {"sight from the senses", u"what do you see", &turn, &skeptical,
       "none:-|Cannot make it out yet.|office sight|0|"},
      {"where", u"Where are you?", &turn, &skeptical, "none:-|At 3B. Still exposed.|office status|0|"},
      {"lift question", u"is the lift open yet", &open, &skeptical,
       "none:-|Yes. Get me to the elevator.|office status|0|"},
      {"here with officers", u"Are they here", &turn, &skeptical,
       "none:-|Yes. Animal Control is here. Get me out.|office status|0|"},
      {"here without officers", u"are they here", &no_officers, &skeptical,
       "none:-|Not yet. Keep watching the cameras.|office status|0|"},
      {"here once grave", u"are they here", &no_officers, &grave,
       "none:-|Yes. Animal Control is here. Get me out.|office status|0|"},
      {"jam the printer", u"Jam the printer to make some noise", &turn, &skeptical, "go:o1 use:o1|-|-|0|"},
      {"knock over the mug", u"knock over the mug", &turn, &skeptical, "go:o2 use:o2|-|-|0|"},
      {"trust me first", u"Trust me", &turn, &skeptical, "none"},
      {"trust me after a claim", u"Trust me", &turn, &one_claim,
       "none:-|Danger? I\u2019m only afraid of the cat lady in HR.|office warning|0|"},
      {"warning on a retry", u"Animal control is coming", &turn, &retry, "none"},
      {"don't go", u"Don't go to 2b", &turn, &skeptical, "none"},
      {"if clear", u"go to 2b if it is clear", &turn, &skeptical, "none"},
      {"don't move", u"don't move", &turn, &skeptical, "stay:-|-|-|0|"},
      {"next unreachable", u"Go to the next one", &own_row_shut, &skeptical,
       "stay:-|There is no reachable cubicle that way. Holding here.|-|0|"},
      {"no such cubicle", u"go to 5a", &turn, &skeptical, "none"},
      {"unlisted entity", u"go to 4b", &turn, &skeptical, "none"},
      {"empty", u"", &turn, &skeptical, "none"},
      {"white space", u" \u3000 ", &turn, &skeptical, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(office_answer(c.utterance, *c.turn, *c.belief)), c.want);
  }
}

// From 3B, jamming the printer takes "go:o1 use:o1". With the cell set to 2D, the printer's own
// label, the move falls away and only the use step remains. Once the printer is erased there is no
// alias to aim at, so no plan may come back.
TEST(OfficeOrders, DecoyAtTheCompanionsCell) {
  Json turn = office_turn();
  turn["state"]["office"]["cell"] = "2D";
  EXPECT_EQ(describe(office_answer(u"jam the printer", turn, DangerBelief{})), "use:o1|-|-|0|");
  turn["entities"].erase("o1");
  EXPECT_EQ(describe(office_answer(u"jam the printer", turn, DangerBelief{})), "none");
}

// Checks how a wait order is split before any robot is looked up: who is watched, which passing
// word ends the wait, and the optional order after it. The parser gets only the text, so it can't
// tell whether the robot exists.
TEST(OfficeOrders, WaitClauses) {
  struct Case {
    const char* name;
    std::u16string text;
    bool parses;
    std::u16string who, event;
    std::optional<std::u16string> then;
  };
  // "once robot 2 has gone and then hide" splits into "robot 2", "gone" and "hide"; "has" and the
  // joining words belong to no part. The condition has to lead, as the last row shows.
  const std::vector<Case> cases = {
      {"courtesy and request", u"Okay, please, can you please wait until the pair passes, then go to 2b", true, u"pair",
       u"passes", u"go to 2b"},
      {"no tail", u"when the robot leaves", true, u"robot", u"leaves", std::nullopt},
      {"and then", u"once robot 2 has gone and then hide", true, u"robot 2", u"gone", u"hide"},
      {"no passing word", u"wait until the pair", false, u"", u"", std::nullopt},
      {"condition not first", u"go to 2b when the pair passes", false, u"", u"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_wait_clause(c.text);
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->who, c.who);
    EXPECT_EQ(got->event, c.event);
    EXPECT_EQ(got->then, c.then);
  }
  // The tail decides the kind of question. nullopt gives clarification 1, while an empty string
  // gives 2 although both print no tail: it stands for an open robot question with no order behind
  // it. Treating the two alike would change the number.
  EXPECT_EQ(describe(clarification_plan("Where should I go once they are clear?", std::nullopt)),
            "stay:-|Where should I go once they are clear?|conditional clarification|1|");
  EXPECT_EQ(describe(clarification_plan("Which?", std::string())), "stay:-|Which?|conditional clarification|2|");
}

// Nests a wait inside the then-part of a wait, twice and 2000 times, and expects one answer for
// both. The long text has 2000 times 27 characters plus "go to 3c", 54,008 in all, so work that
// grows steeply with the clauses, or recursion for each one, would show as a very slow or crashing
// run.
TEST(OfficeOrders, RepeatedThenOrdersAnswerAtOnce) {
  const Json turn = office_turn();
  const std::u16string clause = u"wait until it passes, then ";
  std::u16string two;
  for (int i = 0; i < 2; ++i) two += clause;
  std::u16string many;
  for (int i = 0; i < 2000; ++i) many += clause;
  const std::string want = describe(office_answer(two + u"go to 3c", turn, DangerBelief{}));
  EXPECT_EQ(want, "stay:-|Where should I go once they are clear?|conditional clarification|1|");
  EXPECT_EQ(describe(office_answer(many + u"go to 3c", turn, DangerBelief{})), want);
  DangerBelief belief;
  // The earlier claim matters: with one on record, a plain movement order counts as a further
  // claim, as DangerUpdates shows with u4. A size still at 1 proves that "go to 3c" at the end of
  // the wait chain isn't counted that way.
  belief.claims = {"earlier"};
  update_danger_belief(many + u"go to 3c", turn, belief, "u2");  // the whole utterance, read once
  EXPECT_EQ(belief.claims.size(), 1u);
}

// Replays a conversation against one belief. office_fast_plan both reads and changes pending_tail,
// so the rows depend on their order and must not be moved singly.
TEST(OfficeOrders, RobotQuestionAcrossTurns) {
  const Json turn = office_turn(false, true);
  DangerBelief belief;
  // pending is the state after the turn: nullopt means no robot question is open, an empty string
  // means one is open with no order behind it, and other text is the order to resume once the
  // robot is named.
  struct Turn {
    std::u16string utterance;
    std::string plan;
    std::optional<std::string> pending;
  };
  // The order "go to 3c" survives a hearing question and an utterance without a plan. Then " The
  // Pair. " answers, in spite of its capitals, spaces and full stop, and yields
  // wait_clear:o3@patrol with go:o3. Repeating the answer gives no plan, because the first one
  // used up the question. Later a second robot question replaces the waiting "go to 2b" with "go
  // to 3c", and the direct order "go to 2b" drops what was pending.
  const std::vector<Turn> turns = {
      {u"once he leaves, then go to 3c",
       "stay:-|Which robot\u2014the pair or the desk inspector? Holding here.|conditional clarification|2|go to 3c",
       "go to 3c"},
      {u"what do you hear", "none:-|Cannot make it out yet.|office hearing|0|", "go to 3c"},
      {u"how are you", "none", "go to 3c"},
      {u" The Pair. ",
       "wait_clear:o3@patrol go:o3:walk|Holding. I\u2019ll move when they\u2019re clear.|conditional guidance|0|",
       std::nullopt},
      {u"the pair", "none", std::nullopt},  // nothing pending: read as it stands
      {u"once he leaves",
       "stay:-|Which robot\u2014the pair or the desk inspector? Holding here.|conditional clarification|2|",
       std::string()},
      {u"the inspector", "wait_clear:-@inspector|Holding until they\u2019re clear.|conditional guidance|0|", std::nullopt},
      {u"once it passes, then go to 2b",
       "stay:-|Which robot\u2014the pair or the desk inspector? Holding here.|conditional clarification|2|go to 2b",
       "go to 2b"},
      {u"once he is clear, then go to 3c",
       "stay:-|Which robot\u2014the pair or the desk inspector? Holding here.|conditional clarification|2|go to 3c",
       "go to 3c"},
      {u"go to 2b", "go:o2:walk|-|-|0|", std::nullopt},
  };
  for (const auto& t : turns) {
    SCOPED_TRACE(utf16_to_utf8(t.utterance));
    EXPECT_EQ(describe(office_fast_plan(t.utterance, turn, belief)), t.plan);
    EXPECT_EQ(belief.pending_tail, t.pending);
  }
}

// Walks one belief up the scale. With no claim on record, the order in u1 adds nothing. The
// warning in u2 adds one claim, although an order comes with it. The question in u3 adds none, and
// the level is dismissive. After that the order in u4 does count, and two claims read as
// convinced.
TEST(OfficeOrders, DangerUpdates) {
  const Json turn = office_turn();
  DangerBelief belief;
  update_danger_belief(u"go to 2b", turn, belief, "u1");
  EXPECT_EQ(danger_level(belief), "skeptical");
  update_danger_belief(u"Animal Control is coming, go to 2b", turn, belief, "u2");  // one utterance counts once
  EXPECT_EQ(belief.claims, std::vector<std::string>{"u2"});
  update_danger_belief(u"what do you hear", turn, belief, "u3");
  EXPECT_EQ(danger_level(belief), "dismissive");
  update_danger_belief(u"go to 2b", turn, belief, "u4");
  EXPECT_EQ(belief.claims, (std::vector<std::string>{"u2", "u4"}));
  EXPECT_EQ(danger_level(belief), "convinced");

  DangerBelief graved;
  graved.grave = true;
  update_danger_belief(u"go to 2b", turn, graved, "u5");
  EXPECT_TRUE(graved.claims.empty());
}

TEST(OfficeOrders, Notes) {
  const Json turn = {{"entities",
                      {{"a", {{"id", "cell-4C"}, {"label", "4C"}}},
                       {"b", {{"id", "cell-2B"}, {"label", "2B"}}},
                       {"c", {{"id", "x"}, {"label", 2}}},
                       {"d", {{"id", "cell-2B"}, {"label", "2B"}}}}}};
  // The note follows the order of the entities, not of the speech: "two bee" is said first, yet
  // 4C=a leads. Both entities labelled 2B are listed, and the one whose label is a number is
  // passed over without an error.
  EXPECT_EQ(explicit_cubicle_references_text(u"go to two bee, then 4c", turn),
            "EXPLICIT CUBICLE REFERENCES (same speech-onset snapshot)\n4C=a; 2B=b; 2B=d\nUse these exact aliases for "
            "requested cells; never substitute a different cell.\n");
  EXPECT_EQ(explicit_cubicle_references_text(u"hide", turn), "");
  EXPECT_EQ(explicit_cubicle_references_text(u"go to 1a", turn), "");

  // Each belief is paired with a hack flag, the earlier pair first. Only a change produces text:
  // false to true announces frozen robots, true to false that they can move again. With the flag
  // true on both sides, only the danger part appears.
  DangerBelief before;
  DangerBelief after;
  EXPECT_EQ(belief_update_text(before, false, after, false), "");
  EXPECT_EQ(belief_update_text(before, false, after, true),
            "CURRENT HACK UPDATE (supersedes earlier robot motion and hearing): Robots are frozen; no moving footsteps "
            "or servos.\n");
  EXPECT_EQ(belief_update_text(before, true, after, false),
            "CURRENT HACK UPDATE (supersedes earlier robot motion and hearing): Hack is inactive; robots can move and "
            "scan again.\n");
  after.claims = {"u1"};
  EXPECT_EQ(belief_update_text(before, true, after, true),
            "CURRENT DANGER UPDATE (supersedes earlier danger understanding)\nFIRST ATTEMPT\nDANGER UNDERSTANDING: "
            "DISMISSIVE\n");
}

std::vector<OfficeStep> steps_of(std::vector<std::pair<std::string, std::string>> list) {
  std::vector<OfficeStep> steps;
  for (auto& [name, target] : list) {
    OfficeStep step = plain_step(name);
    step.target = target;
    steps.push_back(step);
  }
  return steps;
}

std::string names_of(const CheckedOfficePlan& plan) {
  std::string out;
  for (const auto& step : plan.steps) out += (out.empty() ? "" : " ") + step.name + ":" + step.target;
  return out + (plan.uses_decoy ? " +decoy" : "");
}

// validate_office_plan either returns the steps, possibly with some added, or throws a
// runtime_error that carries the refusal; the want column covers both results.
TEST(OfficePlanCheck, Cases) {
  // X (o2) is labelled 2B and is also the cup decoy C; Y (o0) is labelled 3A; o5 is the desk.
  const Json at_3b = office_turn();
  Json at_2b = office_turn();
  at_2b["state"]["office"]["cell"] = "2B";
  // With neither a cell in the office nor a label on the entity, nothing says that the places
  // differ, and no move is added. The entity still counts as a decoy, so decoys are recognised by
  // the id cell-2B and not by alias or label.
  const Json unlabelled = {{"state", {{"office", Json::object()}}}, {"entities", {{"c", {{"id", "cell-2B"}}}}}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;
    const Json* turn;
    std::u16string utterance;
    std::string want;  // the checked steps, or the rejection text
  };
  // Several rows hang on order. From 3B a lone use of o2 gets a go put before it, but after an
  // explicit go to o2 the tracked cell is already 2B and nothing is added. In the row ending in
  // jump, the unknown action wins over the misplaced wait, so that check comes first for the whole
  // plan. A spoken hide lands directly after the move, as in "go:o2 sneak:- stay:-", but not when
  // an observe follows. A single named cubicle must match the target; a negation or second name
  // lifts that rule.
  const std::vector<Case> cases = {
      {"empty plan", {}, &at_3b, u"hm", ""},
      {"walk to the decoy", {{"use", "o2"}}, &at_3b, u"drop the cup", "go:o2 use:o2 +decoy"},
      {"at the decoy", {{"use", "o2"}}, &at_2b, u"drop the cup", "use:o2 +decoy"},
      {"neither cell known", {{"use", "c"}}, &unlabelled, u"drop the cup", "use:c +decoy"},
      {"desk is no decoy", {{"use", "o5"}}, &at_3b, u"use the desk", "Only the printer and cup are noise decoys."},
      {"missing decoy", {{"use", "zz"}}, &at_3b, u"use it", "Only the printer and cup are noise decoys."},
      {"go moves the cell", {{"go", "o2"}, {"use", "o2"}}, &at_3b, u"drop the cup there", "go:o2 use:o2 +decoy"},
      {"named cubicle differs", {{"go", "o0"}}, &at_3b, u"go to 2B",
       "The instruction named 2B; the model selected a different cubicle. Please repeat the destination."},
      {"named cubicle with negation", {{"go", "o0"}}, &at_3b, u"go anywhere except 2B", "go:o0"},
      {"two named cubicles", {{"go", "o0"}}, &at_3b, u"go to 2B or 3C", "go:o0"},
      {"wait not first", {{"go", "o2"}, {"wait_clear", "o2"}}, &at_3b, u"hm",
       "Wait for clear must be the first action."},
      {"wait for another place", {{"wait_clear", "o2"}, {"go", "o0"}}, &at_3b, u"hm",
       "The wait destination must match the next move."},
      {"wait then go there", {{"wait_clear", "o2"}, {"go", "o2"}}, &at_3b, u"hm", "wait_clear:o2 go:o2"},
      {"wait then stay", {{"wait_clear", "o2"}, {"stay", "-"}}, &at_3b, u"hm", "wait_clear:o2 stay:-"},
      {"unknown action", {{"jump", "-"}}, &at_3b, u"jump",
       "Only movement, hiding, waiting and noise decoys are available in the office."},
      {"unknown action before a misplaced wait", {{"go", "o2"}, {"wait_clear", "o2"}, {"jump", "-"}}, &at_3b, u"hm",
       "Only movement, hiding, waiting and noise decoys are available in the office."},
      {"go and hide", {{"go", "o2"}}, &at_3b, u"go to 2b and hide", "go:o2 sneak:-"},
      {"hide in", {{"go", "o2"}}, &at_3b, u"hide in 2b", "go:o2 sneak:-"},
      {"and then hide", {{"go", "o2"}, {"stay", "-"}}, &at_3b, u"go to 2b and then hide", "go:o2 sneak:- stay:-"},
      {"negated hide", {{"go", "o2"}}, &at_3b, u"don't hide, go to 2b", "go:o2"},
      {"two movement words", {{"go", "o2"}}, &at_3b, u"go to 2b then run to 3a and hide", "go:o2"},
      {"other step after the move", {{"go", "o2"}, {"observe", "-"}}, &at_3b, u"go to 2b and hide", "go:o2 observe:-"},
      {"lead-in and urgency", {{"go", "o2"}}, &at_3b, u"Okay zub, go to 2b and duck down quickly!", "go:o2 sneak:-"},
      {"come out", {{"go", "o2"}}, &at_3b, u"come out and go to 2b and hide", "go:o2"},
      {"only the wait's tail", {{"wait_clear", "o2"}, {"go", "o2"}}, &at_3b,
       u"wait until the pair passes, then go to 2b and hide", "wait_clear:o2 go:o2 sneak:-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Only std::runtime_error is taken as a refusal. A JSON access error is of another type, so it
    // escapes and fails the test instead of being compared with want.
    try {
      got = names_of(validate_office_plan(steps_of(c.steps), *c.turn, c.utterance));
    } catch (const std::runtime_error& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(OfficePlanCheck, DecoysAndRobotIds) {
  EXPECT_EQ(office_decoys().dump(),
            R"({"printer":{"kind":"printer","name":"jammed printer"},"cell-2B":{"kind":"cup","name":"broken cup"}})");
  const Json office = office_turn(false, true)["state"]["office"];
  // An empty selector picks the robots near the companion: robot-patrol-0 by its flag and
  // robot-searcher by its distance of 5, while robot-patrol-1 at 12 is left out. "patrol" takes
  // both of the pair whatever their distance.
  EXPECT_EQ(robot_ids_text("", office), "robot-patrol-0,robot-searcher");
  EXPECT_EQ(robot_ids_text("patrol", office), "robot-patrol-0,robot-patrol-1");
  EXPECT_EQ(robot_ids_text("robot-searcher", office), "robot-searcher");
  EXPECT_THROW(robot_ids_text("robot", office), std::runtime_error);  // two near
  EXPECT_EQ(robot_ids_text("robot", office_turn()["state"]["office"]), "robot-patrol-0");
  try {
    robot_ids_text("robot-9", office);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Which robot\u2014the pair or the desk inspector?");
  }
  // An office with no officers list throws, whereas a list with nobody near gives an empty string
  // in the last check. The robot there is at 9 and unflagged, so 9 counts as away where 5 counted
  // as near.
  EXPECT_THROW(robot_ids_text("nearby", Json::object()), std::runtime_error);
  const Json far = {{"officers", {officer("robot-patrol-1", "paired patrol", false, 9)}}};
  EXPECT_EQ(robot_ids_text("nearby", far), "");
}

}  // namespace
}  // namespace quorin::game
