/*
 * Drives the conversation's per-turn records and the prompt text built from them, by setting the
 * conversation's public state directly and reading back what it computes. A record made by
 * human_turn freezes what was true when the turn opened: the mood lines, the sleep outcome, the
 * local time, the context and whether a live context may be sent. The later tests cover the parts
 * that feed such a record, namely which mood text is chosen, when a live context exists and which
 * blocks the prompt context holds. Order matters throughout, since a state change made after a
 * record exists does not alter that record.
 */
#include <gtest/gtest.h>

#include "conversation/host/session_values.h"
#include "tests/conversation/host/conversation_fixture.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using test::ConversationFixture;

class TurnContext : public ConversationFixture {};

TEST_F(TurnContext, NineTurnsKeepTheLastEight) {
  Conversation& c = build();
  c.state_text = u"mood=calm\n";
  // human_turn returns a reference into the stored record, so the mark written here tells a kept
  // record from one made afresh, whose merged_events is empty.
  for (int i = 1; i <= 9; ++i) c.human_turn("turn" + std::to_string(i)).merged_events = u"mark";
  EXPECT_EQ(c.human_turns.size(), 8u);
  EXPECT_FALSE(c.human_turns.contains("turn1"));
  EXPECT_EQ(c.human_turn_order.front(), "turn2");
  // Asking again opens a fresh record; a known turn keeps its frozen record.
  EXPECT_EQ(c.human_turn("turn1").merged_events, u"");
  EXPECT_EQ(c.human_turn("turn9").merged_events, u"mark");
  // Reopening turn1 made a ninth record, so turn2, by then the oldest, was dropped.
  EXPECT_FALSE(c.human_turns.contains("turn2"));
}

TEST_F(TurnContext, ASleepingCompanionWakesByTheDraw) {
  Conversation& c = build();
  c.summoned = true;
  c.state_text = u"activity=napping\nmood=asleep\n";
  // The same draws as the conversation's turn engine.
  std::mt19937_64 replay(7 ^ 0x41);
  // A new turn takes one draw, so replay stays in step only while each id is asked for the first
  // time. A draw of 0.1 leaves the companion asleep with the state text unchanged; 0.6 wakes it
  // with groggy lines.
  for (int i = 0; i < 12; ++i) {
    const double r = uniform_draw(replay, 0, 1);
    const HumanTurn& turn = c.human_turn("t" + std::to_string(i));
    EXPECT_EQ(turn.sleep_mode, r < 0.25 ? kStillAsleep : kWoken) << r;
    EXPECT_EQ(turn.mood_lines, r < 0.25 ? c.state_text : u"activity=waking up\nmood=groggy\n") << r;
    EXPECT_TRUE(turn.live_allowed);
    EXPECT_EQ(turn.local_time, "[Local time: 2026-12-15 20:30; UTC]\n");
    EXPECT_EQ(turn.context, c.prompt_context(turn.mood_lines, u""));
  }
  c.summoned = false;
  EXPECT_EQ(c.human_turn("awake").sleep_mode, kAwake);
  EXPECT_FALSE(c.human_turn("awake").live_allowed);
}

TEST_F(TurnContext, PromptMood) {
  Conversation& c = build();
  c.idle_prefilled = true;
  c.idle_prefilled_at = 1000;
  c.idle_prefill_text = u"mood=calm\n";
  struct Case {
    const char* name;
    std::u16string state;
    double changed_at;
    bool snapshot;
  };
  const Case cases[] = {
      {"changed 300 ms after the prefill", u"mood=happy\n", 1300, true},
      {"changed 301 ms after", u"mood=happy\n", 1301, false},
      {"changed before the prefill finished", u"mood=happy\n", 999, false},
      {"same text", u"mood=calm\n", 1100, false},
      {"asleep against awake", u"mood=asleep\n", 1100, false},
  };
  for (const Case& k : cases) {
    c.state_text = k.state;
    c.state_changed_at = k.changed_at;
    // Comparing addresses shows which member was returned, even in the row where both texts are
    // equal.
    EXPECT_EQ(&c.prompt_mood(), k.snapshot ? &c.idle_prefill_text : &c.state_text) << k.name;
  }
  c.idle_prefilled = false;
  c.state_text = u"mood=happy\n";
  c.state_changed_at = 1100;
  EXPECT_EQ(&c.prompt_mood(), &c.state_text);
}

TEST_F(TurnContext, LiveContext) {
  Conversation& c = build();
  EXPECT_FALSE(c.live_context(u"ctx"));
  c.summoned = true;
  std::optional<brain::Live> live = c.live_context(u"ctx");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, "ctx");
  EXPECT_EQ(live->reply, "");
  EXPECT_EQ(live->heard, 1.0);
  c.heard_reply = std::make_pair(std::string("native:4"), 0.25);
  live = c.live_context(u"ctx");
  EXPECT_EQ(live->reply, "native:4");
  EXPECT_EQ(live->heard, 0.25);
  c.in_game = true;
  EXPECT_FALSE(c.live_context(u"ctx"));

  // A turn opened outside jar mode never sends a live context, whatever the page says now.
  c.in_game = false;
  c.summoned = false;
  HumanTurn& closed = c.human_turn("closed");
  c.summoned = true;
  brain_control->lives.clear();
  EXPECT_NE(c.start_typing(closed, "typed", false), 0u);
  HumanTurn& open = c.human_turn("open");
  EXPECT_NE(c.start_typing(open, "typed", false), 0u);
  // The scripted brain's lists are read under its mutex. One entry for two started prefills means
  // the closed turn went without a live context.
  std::lock_guard<std::mutex> lock(brain_control->mutex);
  ASSERT_EQ(brain_control->lives.size(), 1u);
  EXPECT_EQ(brain_control->lives[0].state, utf16_to_utf8(open.context));
}

TEST_F(TurnContext, ContextParts) {
  Conversation& c = build();
  c.personality.create_initial(0.3);
  c.pictures.add("a", "image/png");
  c.pictures.add("b", "image/png");
  c.recent_action_results.push_back({u"M", u"t1", u"completed", u""});
  const std::u16string context = c.prompt_context(u"mood=calm\nphase=x\n", u"");
  // The phase given as x comes out as the personality's own phase.
  EXPECT_EQ(context.rfind(u"mood=calm\nphase=reluctant coexistence\n", 0), 0u);
  EXPECT_NE(context.find(u"ACTION RESULTS\nM:t1 completed\n"), std::u16string::npos);
  EXPECT_NE(context.find(u"\nSTORED PICTURES (1; newest 3)\ni0="), std::u16string::npos);
  // Once the cached system prompt carries this personality, the block is not repeated.
  c.memory->set_personality(c.personality.block_text);
  EXPECT_EQ(c.prompt_context(u"mood=calm\n", u"").find(u"\nPERSONALITY\n"), std::u16string::npos);
}

}  // namespace
}  // namespace quorin
