/*
 * Checks how an interaction is worded for the model: the table that gives each event kind its
 * behaviour, the cue and context texts put together from a set of facts, and the JSON form of an
 * action plan. The functions are called directly with hand-made facts, and no state passes from
 * one call to the next. Expected cues are mostly put together from catalogue texts by index, so
 * the tests fix which texts are chosen and in what order, not how those are worded.
 */
#include "conversation/turns/event_kinds.h"

#include <gtest/gtest.h>

#include "conversation/turns/action_plan.h"
#include "text/builtin_texts.h"

namespace quorin {
namespace {

// Shorthand for the tables below. The index is a position in the catalogue, so moving a text there
// means changing the numbers here.
std::u16string cat(std::size_t index) { return catalog_text16(index); }

TEST(EventKinds, Table) {
  // A kind that is not in the table still gets a reply, with these default values, so a new event
  // works before it has a row of its own.
  const EventKind& unknown = event_kind(u"jar.wobbled");
  EXPECT_TRUE(unknown.reply);
  EXPECT_FALSE(unknown.interrupts);
  EXPECT_EQ(unknown.group, u"");
  EXPECT_EQ(unknown.repeat_window_ms, 10000);
  EXPECT_EQ(unknown.lifetime_ms, 30000);
  EXPECT_EQ(unknown.priority, 1);
  EXPECT_EQ(event_kind(u"sound.bark").group, event_kind(u"sound.meow").group);
  EXPECT_TRUE(event_kind(u"touch.slapped").interrupts);
  EXPECT_EQ(event_kind(u"touch.slapped").priority, 3);
  EXPECT_FALSE(event_kind(u"action.completed").reply);
  EXPECT_EQ(event_kind(u"meal.comment").lifetime_ms, 30000);
  // Other capitals make it an unknown kind, which falls back to the default with no group.
  EXPECT_EQ(event_kind(u"Touch.Stroked").group, u"");  // exact comparison
  EXPECT_TRUE(is_object_event(u"ball.kicked"));
  EXPECT_FALSE(is_object_event(u"ball.followup"));
  // The greeting angle picks from these 14 texts, which makes 14 the first value out of range. The
  // "angle 14" case below relies on that.
  EXPECT_EQ(welcome_focus_texts().size(), 14u);
}

TEST(DescribeInteraction, EachKindComposesItsCue) {
  struct Case {
    const char* name;
    InteractionFacts facts;
    std::u16string cue;
  };
  const auto kinds = [](std::vector<std::u16string> k) {
    InteractionFacts f;
    f.kinds = std::move(k);
    return f;
  };
  // The welcome used when no angle picks a focus: the fixed sentence takes the place of the focus
  // text.
  const std::u16string welcome_plain =
      cat(125) + u"Enjoy their return with understated warmth." + u" Make that focus the substance of your welcome. " +
      cat(127) + cat(128);
  InteractionFacts kidnap = kinds({u"human.returned"});
  // This focus also swaps a later part of the welcome, text 126 in place of 127.
  kidnap.greeting_angle = 6;  // catalog text 97 speaks of a kidnapping
  InteractionFacts angle14 = kinds({u"human.returned"});
  angle14.greeting_angle = 14;
  InteractionFacts negative = kinds({u"human.returned"});
  negative.greeting_angle = -1;
  InteractionFacts prompted = kinds({u"human.returned"});
  // A given return prompt replaces the whole welcome, catalogue texts included.
  prompted.return_prompt = u"Back from the crypt. ";
  InteractionFacts betrayed = prompted;
  // Copied from the case with a return prompt to show that the betrayal wins and the prompt is
  // dropped.
  betrayed.return_betrayal = true;
  InteractionFacts woken_typed = kinds({});
  woken_typed.wake_outcome = kWoken;
  woken_typed.typed = true;
  InteractionFacts woken_spoken = woken_typed;
  woken_spoken.typed = false;
  InteractionFacts asleep = kinds({u"sleep.announce"});
  asleep.asleep_announcement = true;
  InteractionFacts scolded = kinds({});
  scolded.feedback = u"scold";
  InteractionFacts answered = kinds({});
  answered.words = u" yes! ";
  answered.last_said = u"Shall I fetch it? ";
  InteractionFacts answer_other = answered;
  answer_other.words = u"the red one";
  InteractionFacts no_question = answered;
  no_question.last_said = u"I fetched it.";
  InteractionFacts recalled = kinds({});
  recalled.recalled_past = u"RECALLED PAST\nx\n";
  recalled.related_memories = u"RELATED\n";
  // Both picture texts are set and this flag selects picture_text, so "OBS" must not show up in
  // the cue.
  recalled.use_picture_text = true;
  recalled.picture_text = u"PIC";
  recalled.image_observations = u"OBS";
  const Case cases[] = {
      {"music woke", kinds({u"music.woke"}), cat(119)},
      {"sound woke", kinds({u"sound.woke"}), cat(119)},
      {"balloon", kinds({u"balloon.popped"}), cat(120)},
      {"siren", kinds({u"sound.siren"}), cat(122)},
      {"meow before bark", kinds({u"sound.meow", u"sound.bark"}),
       u"You heard meowing: a dry feline joke could fit" + cat(123)},
      {"bark", kinds({u"sound.bark"}), u"You heard barking: a cheeky joke about canine company could fit" + cat(123)},
      {"fart comment", kinds({u"fart.comment"}), cat(124)},
      {"slap", kinds({u"touch.slapped"}), cat(129)},
      {"plain return", kinds({u"human.returned"}), welcome_plain},
      {"kidnap angle", kidnap,
       cat(125) + cat(97) + u" Make that focus the substance of your welcome. " + cat(126) + cat(128)},
      {"angle 14", angle14, welcome_plain},
      {"angle -1", negative, welcome_plain},
      {"return prompt, no welcome", prompted, u"Back from the crypt. "},
      {"betrayal first", betrayed, cat(107)},
      {"woken by typing", woken_typed, cat(132)},
      {"woken by voice", woken_spoken, cat(118)},
      {"nap announcement", asleep, cat(121)},
      {"scolded", scolded, cat(115)},
      {"answer agrees", answered, cat(112)},
      {"answer other", answer_other, cat(113)},
      {"no question asked", no_question, u""},
      {"recall and picture", recalled, u"RECALLED PAST\nx\n" + cat(117) + u"RELATED\nPIC"},
      {"ordinary event", kinds({u"ball.kicked"}), u""},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_interaction(c.facts).cue_text, c.cue) << c.name;
}

TEST(DescribeInteraction, SpeechAndLimits) {
  InteractionFacts facts;
  facts.recalled_past = u"A";
  facts.related_memories = u"B";
  facts.extra_context = u"C";
  InteractionWording w = describe_interaction(facts);
  // The recalled past and the related memories follow each other directly, while the extra context
  // starts on a new line.
  EXPECT_EQ(w.context_text, u"AB\nC");
  EXPECT_TRUE(w.speak);
  EXPECT_EQ(w.max_reply_tokens, 120);
  facts.act_only = true;
  w = describe_interaction(facts);
  EXPECT_FALSE(w.speak);
  EXPECT_EQ(w.max_reply_tokens, 32);
  // Switched off again so that the meal alone causes the silence. It keeps the limit of 120
  // tokens, whereas acting without speech lowers it to 32.
  facts.act_only = false;
  facts.meal_preparing = true;
  w = describe_interaction(facts);
  EXPECT_FALSE(w.speak);
  EXPECT_EQ(w.max_reply_tokens, 120);
}

TEST(ActionPlanJson, Forms) {
  JarPlan bare;
  bare.action = u"S";
  // A missing target is written as null and not left out.
  EXPECT_EQ(action_plan_json(bare).dump(), R"({"code":"S","target":null})");
  JarPlan one;
  one.action = u"M";
  one.target = u"t1";
  // A single step adds nothing to the code and target, so no steps member is written; two steps
  // bring it in.
  one.steps = std::vector<JarStep>{{u"M", u"t1"}};
  EXPECT_EQ(action_plan_json(one).dump(), R"({"code":"M","target":"t1"})");
  JarPlan two;
  two.action = u"F";
  // A lone surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD. The value also
  // differs from the first step's target, which shows that the outer target comes from the plan
  // itself.
  two.target = u"t\xD800";
  two.steps = std::vector<JarStep>{{u"F", u"t0"}, {u"D", std::nullopt}};
  EXPECT_EQ(action_plan_json(two).dump(),
            "{\"code\":\"F\",\"target\":\"t\xEF\xBF\xBD\",\"steps\":[{\"code\":\"F\",\"target\":\"t0\"},{\"code\":\"D\",\"target\":null}]}");
  // An empty list has to stay an array and not turn into null.
  EXPECT_EQ(json_utf8_array({}).dump(), "[]");
  EXPECT_EQ(json_utf8_array({u"a", u"\u00e9"}).dump(), "[\"a\",\"\xC3\xA9\"]");
}

}  // namespace
}  // namespace quorin
