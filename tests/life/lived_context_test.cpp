/*
 * Checks the text section that tells the companion about its own recent life. From a state text
 * and the human's words, lived_context_prompt writes want lines, familiar patterns and encountered
 * objects under one heading, or nothing when no line applies. Patterns are filtered and ranked by
 * strength, confidence, age and evidence, while encounters are ranked by matching words or,
 * without words, by the knowledge focus. Objects absent from the state text are left out.
 */
#include "life/life_state.h"
#include "life_test_clock.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

// t3 and t5 are missing on purpose, since several rows need an object that is not present. The
// mood takes the first line because an object declared there is not seen.
constexpr std::u16string_view kState = u"mood=calm\nt0=bone\nt1=ball\nt2=bowl\nt4=castle\n";

std::string prompt(const LifeState& life, std::u16string_view state = kState, std::u16string_view words = u"") {
  return utf16_to_utf8(life.lived_context_prompt(state, words));
}

// Strength and confidence go into the subject id, so patterns with different values have different
// subjects. The age is given relative to now, which keeps the rows free of absolute times.
OrderedJson pattern(double strength, double confidence, OrderedJson metadata, double reinforced_ago, double now) {
  return {{"kind", "familiarity"},
          {"subject", {{"id", "ritual:" + std::to_string(strength) + ":" + std::to_string(confidence)},
                       {"name", "a pattern"}, {"type", "routine"}}},
          {"valence", 0.4},
          {"strength", strength},
          {"confidence", confidence},
          {"lastReinforcedAt", now - reinforced_ago},
          {"metadata", metadata}};
}

// Three occasions are the least that can be shown, so kicks(3) is the usual base for testing the
// other conditions.
OrderedJson kicks(int count) {
  return {{"evidenceCount", count}, {"cue", "ball.kicked"}, {"code", "P"}, {"target", "t1"}};
}

TEST(LivedContext, FreshLifeSaysNothing) {
  const LifeState life;
  EXPECT_EQ(prompt(life), "");
}

TEST(LivedContext, WantLinesByState) {
  struct Row {
    const char* name;
    JarAct act;
    const char* status;
    int ready;
    const char* line;  // nullptr: not shown
  };
  // Running wins over ready, and a trigger is named while the want still waits. A target of "-"
  // needs no object in the state, whereas t5 hides its want. The letter N has no verb and prints
  // as "undefined".
  const std::vector<Row> rows{
      {"waiting for return", {"F", "t1", "return"}, "pending", 0, "Want: fetch t1; waiting for return (F:t1)."},
      {"ready", {"F", "t1", "return"}, "pending", 1, "Want: fetch t1; ready to reconsider (F:t1)."},
      {"running even when ready", {"E", "t2", "meal"}, "running", 1, "Want: eat t2; in progress (E:t2)."},
      {"no target always shown", {"B", "-", "quiet"}, "pending", 1, "Want: bark -; ready to reconsider (B:-)."},
      {"target absent from the state", {"U", "t5", "quiet"}, "pending", 1, nullptr},
      {"letter without a verb", {"N", "-", "meal"}, "pending", 0, "Want: undefined -; waiting for meal (N:-)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    LifeState life(clock.callback());
    // Filled in by hand rather than through accept_act, so that status and ready can be combined
    // freely. The expiry must lie ahead or the want would not be active.
    LifeRecord want;
    want.code = row.act.code;
    want.target = row.act.target;
    want.trigger = row.act.trigger;
    want.status = row.status;
    want.ready = row.ready;
    want.expires = clock.now() + 1000;
    life.wants.push_back(want);
    EXPECT_EQ(prompt(life), row.line ? std::string("LIVED CONTEXT\n") + row.line + "\n" : "");
  }
  // A target declared only on the state text's first line is not present.
  TestClock clock;
  LifeState life(clock.callback());
  life.accept_act({{"F", "t1", "quiet"}}, "s", kState);
  EXPECT_EQ(prompt(life, u"t1=ball\nmood=calm\n"), "");
}

TEST(LivedContext, PatternLinesAfterTheFifthReinforcement) {
  TestClock clock;
  LifeState life(clock.callback());
  for (int i = 0; i < 5; ++i) {
    // Looked at before each round, so it covers zero to four reinforcements; the line may appear
    // after the fifth.
    EXPECT_EQ(prompt(life, kState).find("Familiar shared pattern"), std::string::npos) << "after " << i;
    life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k" + std::to_string(i)}});
    // A copy is taken because the result below is applied against this cue, whatever the life
    // observes in between.
    const std::optional<Observation> cue = life.last_observation;
    // The result follows its cue by 30 seconds and the next round starts 31 minutes later, so the
    // rounds count as five separate occasions.
    clock.advance(30000);
    life.apply_action_result(OrderedJson{{"requestId", "r" + std::to_string(i)}, {"status", "completed"},
                                         {"code", "P"}, {"target", "t1"}},
                             cue);
    clock.advance(31 * 60000);
  }
  // The sensed motion of the ball follows with the focus on t1.
  EXPECT_EQ(prompt(life, kState),
            "LIVED CONTEXT\n"
            "Familiar shared pattern (5 occasions): when the human kicks the ball, you pick up t1.\n"
            "Encountered t1 (play object / ball; touch): The ball fits between your jaws and can be carried or dropped.\n"
            "Encountered t1 (play object / ball; motion): A round ball; it rolls and bounces when pushed.\n");
}

TEST(LivedContext, PatternSelection) {
  struct Row {
    const char* name;
    double strength;
    double confidence;
    OrderedJson metadata;
    double reinforced_ago;
    bool shown;
  };
  const double day = 86400000;
  // The flag lowers the weight a pattern needs, but it has to be a real boolean; the text "true"
  // in the next variant does not count.
  OrderedJson high_impact = kicks(3);
  high_impact["highImpactEvidence"] = true;
  OrderedJson high_as_text = kicks(3);
  high_as_text["highImpactEvidence"] = "true";
  OrderedJson no_count = kicks(3);
  no_count.erase("evidenceCount");
  // Weight is strength times confidence. 0.5 * 0.6 = 0.30 is too little for an ordinary pattern
  // but enough with high impact, and 0.5 * 0.7 = 0.35 passes unaided. The flag does not lift a
  // strength of 0.24 over its own floor. Age cuts off between 29 and 30 days.
  const std::vector<Row> rows{
      {"weight 0.30 without high impact", 0.5, 0.6, kicks(3), 0, false},
      {"weight 0.30 with high impact", 0.5, 0.6, high_impact, 0, true},
      {"high impact given as text", 0.5, 0.6, high_as_text, 0, false},
      {"weight 0.35", 0.5, 0.7, kicks(3), 0, true},
      {"two occasions", 0.9, 0.9, kicks(2), 0, false},
      {"no count", 0.9, 0.9, no_count, 0, false},
      {"reinforced 30 days ago", 0.9, 0.9, kicks(3), 30 * day, false},
      {"reinforced 29 days ago", 0.9, 0.9, kicks(3), 29 * day, true},
      {"strength below 0.25", 0.24, 1.0, high_impact, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    LifeState life(clock.callback());
    life.dispositions.emplace_back("k", pattern(row.strength, row.confidence, row.metadata, row.reinforced_ago,
                                                clock.now()));
    EXPECT_EQ(prompt(life).find("Familiar shared pattern (3 occasions)") != std::string::npos, row.shown);
  }
  // Valence too weak to count.
  TestClock clock;
  LifeState flat(clock.callback());
  OrderedJson weak = pattern(0.9, 0.9, kicks(3), 0, clock.now());
  // Strength, confidence and count would all pass here, so the near-neutral valence alone silences
  // the pattern.
  weak["valence"] = 0.05;
  flat.dispositions.emplace_back("k", weak);
  EXPECT_EQ(prompt(flat), "");
}

TEST(LivedContext, PatternOrderAndMissingMetadata) {
  TestClock clock;
  LifeState life(clock.callback());
  // Missing metadata shows up in two ways: no cue prints "undefined", while no target leaves an
  // empty place before the full stop.
  OrderedJson no_cue{{"evidenceCount", 4}, {"code", "F"}, {"target", "t0"}};
  OrderedJson no_target{{"evidenceCount", 5}, {"cue", "bowl.filled"}, {"code", "E"}};
  life.dispositions.emplace_back("a", pattern(0.9, 0.9, no_target, 0, clock.now()));
  life.dispositions.emplace_back("b", pattern(3, 0.9, no_cue, 0, clock.now()));
  life.dispositions.emplace_back("c", pattern(1, 0.9, kicks(3), 0, clock.now()));
  life.dispositions.emplace_back("d", pattern(1, 0.9, kicks(6), 0, clock.now()));
  life.dispositions.emplace_back("e", pattern(0.8, 0.9, kicks(7), 0, clock.now()));
  // Four lines are the limit, so e, with the lowest product at 0.8 * 0.9 = 0.72, drops out despite
  // its seven occasions. c and d tie at 0.9 and keep their stored order, although d has more
  // evidence; a follows at 0.81.
  EXPECT_EQ(prompt(life),
            "LIVED CONTEXT\n"
            "Familiar shared pattern (4 occasions): when undefined, you fetch t0.\n"
            "Familiar shared pattern (3 occasions): when the human kicks the ball, you pick up t1.\n"
            "Familiar shared pattern (6 occasions): when the human kicks the ball, you pick up t1.\n"
            "Familiar shared pattern (5 occasions): when the human fills your bowl, you eat .\n");
}

// The sense is fixed to touch, which the expected lines repeat; topic and text are what the word
// search can match.
OrderedJson knowledge(const std::string& target, const std::string& topic, const std::string& text) {
  return {{"id", target + ":touch"}, {"domain", "objects"}, {"topic", topic}, {"text", text},
          {"confidence", 0.75},      {"source", "s"},       {"tags", {target}},
          {"metadata", {{"target", target}, {"sense", "touch"}}}};
}

TEST(LivedContext, EncounterLinesFollowTheWords) {
  TestClock clock;
  LifeState life(clock.callback());
  life.knowledge = {knowledge("t0", "chew object / bone", "A bone."),
                    knowledge("t1", "play object / ball", "A ball that rolls."),
                    knowledge("t2", "feeding vessel / kibble bowl", "A ball-shaped bowl."),
                    knowledge("t3", "drinking vessel / water bowl", "A ball of water."),
                    knowledge("t4", "shelter / miniature castle", "A castle.")};
  // The focus is an entry none of the searched words should reach, so a t4 line shows that the
  // focus was used.
  life.knowledge_focus = "t4";
  struct Row {
    const char* name;
    std::u16string words;
    std::vector<std::string> targets;
  };
  // The top three are chosen before absent objects are removed. For "a water", t3 matches both
  // words and ranks first, then its place stays empty and t0 and t1 remain. Words made of
  // punctuation or non-ASCII letters alone match nothing, and they do not fall back to the focus
  // either.
  const std::vector<Row> rows{
      {"focus without words", u"", {"t4"}},
      {"one word in three cases", u"ball, Ball, BALL!", {"t1", "t2"}},  // t3 ranks third but is not present
      {"best score first", u"the bowl ball", {"t2", "t1"}},
      {"at most three lines", u"a", {"t0", "t1", "t2"}},
      {"an absent best entry leaves its place empty", u"a water", {"t0", "t1"}},
      {"punctuation only", u"?!", {}},
      {"non-ASCII letters only", u"\u00E9\u00E9", {}},
      {"no match", u"banana", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = prompt(life, kState, row.words);
    std::vector<std::string> targets;
    for (std::size_t at = text.find("Encountered "); at != std::string::npos; at = text.find("Encountered ", at + 1)) {
      // "Encountered " is 12 characters long and the ids used here are two, so this takes the id
      // right after it.
      targets.push_back(text.substr(at + 12, 2));
    }
    EXPECT_EQ(targets, row.targets);
  }
  EXPECT_EQ(prompt(life, kState, u"castle"),
            "LIVED CONTEXT\nEncountered t4 (shelter / miniature castle; touch): A castle.\n");
}

TEST(LivedContext, BodyIsCutOnACodePointBoundary) {
  TestClock clock;
  LifeState life(clock.callback());
  const std::string head = "Encountered t1 (play object / ball; touch): ";
  // The head is ASCII, so its bytes equal its UTF-16 units and the line reaches exactly 1799 units
  // before the emoji.
  std::string text(1799 - head.size(), 'x');
  text += "\xF0\x9F\x90\xB6 and more";  // a pair at units 1799 and 1800
  life.knowledge = {knowledge("t1", "play object / ball", text)};
  life.knowledge_focus = "t1";
  const std::u16string section = life.lived_context_prompt(kState, u"");
  const std::u16string heading = u"LIVED CONTEXT\n";
  // The body limit is 1800 units and does not count the heading. Cutting at 1800 would keep half
  // of the surrogate pair, so the cut moves back to 1799, and the final newline is added after it.
  ASSERT_EQ(section.size(), heading.size() + 1799 + 1);
  EXPECT_EQ(section.back(), u'\n');
  EXPECT_EQ(section[section.size() - 2], u'x');

  text[0] = 'y';
  // One more character in front moves the pair past the limit, so the cut falls between whole
  // characters and no unit is given up.
  text.insert(0, "z");  // now the pair sits at 1800 and 1801: a full 1800 units are kept
  life.knowledge = {knowledge("t1", "play object / ball", text)};
  EXPECT_EQ(life.lived_context_prompt(kState, u"").size(), heading.size() + 1800 + 1);
}

}  // namespace
}  // namespace quorin::life
