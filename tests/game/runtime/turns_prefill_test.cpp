// Human turns and the speculative prefills that prepare the brain while the
// human speaks: partial words, chained prefills, refusals and their retries,
// stale results, the turn cache, closed turns and when a moment may start.
#include "tests/game/runtime/runtime_fixture.h"

namespace quorin::game::testing {
namespace {

// Stripping works on the end of the text and takes the whole run: "sit down?! ,.;:" plus tab and
// newline becomes "sit down". The comma inside "wait, here" stays because a word follows it.
TEST_F(RuntimeTest, HumanTextDropsTheTrailingStripSet) {
  struct Row {
    const char* name;
    const char* text;
    std::u16string stored;  // empty: nothing changes
  };
  const Row rows[] = {
      {"ellipsis", "fetch the stick\xE2\x80\xA6", u"fetch the stick"},
      {"mixed run", "sit down?! ,.;:\t\n", u"sit down"},
      {"only strip units", " ...!?\xE2\x80\xA6 ", u""},
      {"inner punctuation kept", "wait, here", u"wait, here"},
  };
  for (const Row& row : rows) {
    // Each row needs a turn with no words in it. The strip-only row expects empty text although
    // the row before it stored "sit down".
    CompanionRuntime& rt = live();
    rt.begin_turn("voice-1", false, 1100);
    rt.human_text(row.text, "voice-1", 1200);
    EXPECT_EQ(rt.turn->text, row.stored) << row.name;
  }
}

// make_turn puts "cached" in the turn cache without making it the current turn. Words sent under
// that id must reach neither turn, and the unchanged typing count shows that no prefill was
// requested either.
TEST_F(RuntimeTest, HumanTextForAnotherTurnDoesNothing) {
  CompanionRuntime& rt = live();
  rt.make_turn(std::string("cached"), u"", 1050);
  rt.begin_turn("voice-1", false, 1100);
  const std::size_t typings = conversation->typings.size();
  rt.human_text("come here", "cached", 1200);
  EXPECT_TRUE(rt.turn->text.empty());
  EXPECT_TRUE(rt.turns.at("cached")->text.empty());
  EXPECT_EQ(conversation->typings.size(), typings);
}

TEST_F(RuntimeTest, ThreePartialsWhileOnePrefillRunsChainOneMoreWithTheNewest) {
  CompanionRuntime& rt = live();
  rt.begin_turn("voice-1", false, 1100);
  // The opening prefill of the turn.
  auto opening = next_typing();
  ASSERT_TRUE(opening);
  // Finishing the opening request first leaves nothing in flight, so "fetch" gets its own request
  // at once and becomes typings[1].
  rt.brain_prefill(*opening, 1150);
  rt.human_text("fetch", "voice-1", 1200);
  ASSERT_TRUE(rt.turn->text_prefill);
  rt.human_text("fetch the", "voice-1", 1210);
  rt.human_text("fetch the red", "voice-1", 1220);
  rt.human_text("fetch the red stick", "voice-1", 1230);
  // One partial prefill is running; the newest words wait.
  ASSERT_EQ(conversation->typings.size(), 2u);
  auto partial = next_typing();
  ASSERT_TRUE(partial);
  rt.brain_prefill(*partial, 1300);
  ASSERT_EQ(conversation->typings.size(), 3u);
  EXPECT_NE(conversation->typings.back().first.find("HUMAN\nfetch the red stick"), std::string::npos);
  // "HUMAN\nfetch" is 11 characters long, so this compares the very end of the running request.
  // The later partials did not alter it, and the two middle texts were skipped in favour of the
  // newest.
  EXPECT_EQ(conversation->typings[1].first.substr(conversation->typings[1].first.size() - 11), "HUMAN\nfetch");
  auto chained = next_typing();
  ASSERT_TRUE(chained);
  rt.brain_prefill(*chained, 1400);
  // No words arrived while the chained prefill ran, so its result starts no fourth request and the
  // chain ends.
  EXPECT_EQ(conversation->typings.size(), 3u);
  EXPECT_FALSE(rt.turn->text_prefill);
  const auto done = of_type("brain_prefill");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].at("partial"), false);
  EXPECT_EQ(done[2].at("partial"), true);
  EXPECT_EQ(done[2].at("turnId"), "voice-1");
  // The reported length covers the frozen context alone, in UTF-16 units. The HUMAN line and the
  // partial words after it are not counted.
  EXPECT_EQ(done[2].at("prefixChars").get<std::uint64_t>(), rt.turn->context.size());
  EXPECT_EQ(of_type("brain_prefill_start").size(), 3u);
}

// The attempt made by begin_turn at 1000 counts as the first of the forty. The ticks from 1100 to
// 4900 make the other 39.
TEST_F(RuntimeTest, ARefusedPrefillIsTriedFortyTimesAHundredMillisecondsApart) {
  CompanionRuntime& rt = live();
  // Fill the scripted brain's typing budget so every request is refused.
  for (int i = 0; i < 16; ++i) conversation->response.typing("filler", false, 1000, std::nullopt);
  rt.begin_turn("voice-1", false, 1000);
  ASSERT_TRUE(rt.prefill);
  // Ticket 0 marks a request the brain refused. The prefill record is kept all the same, since it
  // carries the attempt count and the time of the next try.
  EXPECT_EQ(rt.prefill->ticket, 0u);
  EXPECT_DOUBLE_EQ(rt.prefill->retry_at, 1100);
  const std::size_t first = conversation->typings.size();
  rt.tick(1099);
  EXPECT_EQ(conversation->typings.size(), first);
  double now = 1100;
  for (int attempt = 2; attempt <= 40; ++attempt, now += 100) {
    rt.tick(now);
    ASSERT_TRUE(rt.prefill) << attempt;
    EXPECT_EQ(rt.prefill->attempts, attempt);
    EXPECT_DOUBLE_EQ(rt.prefill->retry_at, now + 100);
  }
  EXPECT_EQ(conversation->typings.size(), first + 39);
  // The loop leaves now at 5000, the retry time set by attempt 40. This tick gives the prefill up
  // instead of asking again, so the typing count stays at first + 39.
  rt.tick(now);
  EXPECT_FALSE(rt.prefill);
  EXPECT_EQ(conversation->typings.size(), first + 39);
}

TEST_F(RuntimeTest, NoPrefillReportAfterACancel) {
  CompanionRuntime& rt = live();
  rt.begin_turn("voice-1", false, 1100);
  rt.cancel_assistant("client", 1150);
  auto typing = next_typing();
  ASSERT_TRUE(typing);
  // The brain still delivers its result after the cancel. It has to be taken without a report, or
  // the client would hear about work it has already called off.
  rt.brain_prefill(*typing, 1200);
  EXPECT_TRUE(of_type("brain_prefill").empty());
}

// A result can be stale in two ways: its ticket belongs to another request, or its ticket is right
// but the turn has been dropped in the meantime.
TEST_F(RuntimeTest, AStalePrefillResultIsDropped) {
  CompanionRuntime& rt = live();
  rt.begin_turn("voice-1", false, 1100);
  auto typing = next_typing();
  ASSERT_TRUE(typing);
  brain::Typing other = *typing;
  // All but the ticket is copied from the real result, so the ticket alone must make the runtime
  // turn it away and leave the running request in flight.
  other.ticket += 100;
  rt.brain_prefill(other, 1200);
  EXPECT_TRUE(rt.prefill && rt.prefill->in_flight);
  rt.drop_turn(std::nullopt, 1200);
  rt.brain_prefill(*typing, 1210);
  EXPECT_TRUE(of_type("brain_prefill").empty());
  EXPECT_FALSE(rt.prefill);
}

// The cache holds eight turns. The ninth pushes out the one that was made first, and turn_order
// then begins with the next oldest.
TEST_F(RuntimeTest, NineTurnIdsLeaveTheFirstOutOfTheCache) {
  CompanionRuntime& rt = live();
  for (int i = 1; i <= 9; ++i) rt.make_turn("t" + std::to_string(i), u"", 1000 + i);
  EXPECT_EQ(rt.turns.count("t1"), 0u);
  EXPECT_EQ(rt.turns.size(), 8u);
  EXPECT_EQ(rt.turn_order.front(), "t2");

  // A repeated id is cached once but queued twice; its older place evicts it.
  CompanionRuntime& again = live();
  again.make_turn(std::string("a"), u"", 1);
  again.make_turn(std::string("a"), u"", 2);
  // The queue grows to a, a, b0 to b6, which is nine entries. Removing the front "a" also erases
  // its cached turn, so the second "a" stays in turn_order with no turn behind it. An id in the
  // queue is therefore no proof of an entry in turns.
  for (int i = 0; i < 7; ++i) again.make_turn("b" + std::to_string(i), u"", 3 + i);
  EXPECT_EQ(again.turns.count("a"), 0u);
  EXPECT_EQ(again.turn_order.size(), 8u);
  // Forgetting a turn has to clear both the map and the queue, so that no leftover id takes up one
  // of the eight places.
  again.forget_turn("b0");
  EXPECT_EQ(again.turns.count("b0"), 0u);
  EXPECT_EQ(std::count(again.turn_order.begin(), again.turn_order.end(), "b0"), 0);
}

TEST_F(RuntimeTest, DropTurnMatchesItsId) {
  CompanionRuntime& rt = live();
  rt.begin_turn("voice-1", false, 1100);
  rt.drop_turn(std::string("voice-2"), 1200);
  EXPECT_EQ(rt.current_turn_id(), "voice-1");
  // Without an id the current turn is dropped whatever it is called. The call after it shows that
  // dropping with no turn open does no harm.
  rt.drop_turn(std::nullopt, 1200);
  EXPECT_EQ(rt.current_turn_id(), "");
  rt.drop_turn(std::string("voice-1"), 1300);
  EXPECT_EQ(rt.current_turn_id(), "");
}

TEST_F(RuntimeTest, TheSixtyFifthClosedTurnRemovesTheOldest) {
  CompanionRuntime& rt = make();
  for (int i = 0; i < 64; ++i) rt.turn_closed({{"turnId", "c" + std::to_string(i)}}, 1000 + i);
  EXPECT_EQ(rt.turn_close_times.size(), 64u);
  rt.turn_closed({{"turnId", "c0"}}, 2000);  // known id: its time moves
  EXPECT_DOUBLE_EQ(rt.turn_close_times.at("c0"), 2000);
  // "c0" has the newest time but one, yet it is the entry that goes: eviction follows the order in
  // which ids first came in, not their times.
  rt.turn_closed({{"turnId", "c64"}}, 2001);
  EXPECT_EQ(rt.turn_close_times.size(), 64u);
  EXPECT_EQ(rt.turn_close_times.count("c0"), 0u);
  EXPECT_EQ(rt.turn_close_times.count("c64"), 1u);
  rt.turn_closed(json::object(), 2002);  // no id: the empty id
  EXPECT_EQ(rt.turn_close_times.count(""), 1u);
}

// Danger blocks a moment from 0.5 upwards, so 0.49 still passes. A null scene counts as calm, and
// a fight of either the player or the companion is enough to refuse.
TEST_F(RuntimeTest, CanStartMomentNeedsCalmSafeWorld) {
  struct Row {
    const char* name;
    ordered_json extra;
    bool allowed;
  };
  const Row rows[] = {
      {"calm", ordered_json::object(), true},
      {"danger just below", {{"scene", {{"cellId", "overworld"}, {"danger", 0.49}}}}, true},
      {"danger 0.5", {{"scene", {{"cellId", "overworld"}, {"danger", 0.5}}}}, false},
      {"no scene", {{"scene", nullptr}}, true},
      {"player fighting", {{"player", {{"health", 1}, {"isInCombat", true}}}}, false},
      {"companion fighting", {{"companion", {{"health", 1}, {"isInCombat", true}}}}, false},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = make();
    ASSERT_TRUE(rt.world_state(world_message(1, row.extra), 1000)) << row.name;
    // A pending reaction blocks a moment by itself, as shown below the loop. It is cleared here so
    // that the row's world data decides the result.
    rt.reactions.pending = nullptr;
    EXPECT_EQ(rt.can_start_moment(), row.allowed) << row.name;
  }
  CompanionRuntime& rt = live();
  EXPECT_TRUE(rt.can_start_moment());
  rt.reactions.pending = ordered_json{{"kind", "bell"}, {"at", 1000}};
  EXPECT_FALSE(rt.can_start_moment());
  rt.reactions.pending = nullptr;
  rt.set_visible(false, 1100);
  EXPECT_FALSE(rt.can_start_moment());
}

TEST_F(RuntimeTest, BeginTurnWhileTheDyingWordsPlayChangesNothing) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active dying = rt.runtime_reply(1000);
  // The flag is set before the reply is moved into start_reply, because dying is not to be read
  // afterwards.
  dying.dying_words = true;
  rt.start_reply(std::move(dying), {{"type", "assistant_start"}}, 1000);
  const std::size_t typings = conversation->typings.size();
  rt.begin_turn("voice-1", true, 1100);
  EXPECT_EQ(rt.current_turn_id(), "");
  EXPECT_TRUE(rt.active.has_value());
  EXPECT_EQ(conversation->typings.size(), typings);
}

TEST_F(RuntimeTest, BeginTurnFreezesTheWorldAndPrefillsIt) {
  CompanionRuntime& rt = live();
  rt.reactions.pending = ordered_json{{"kind", "bell"}, {"at", 1000}};
  rt.begin_turn("voice-1", false, 1100);
  ASSERT_TRUE(rt.turn);
  // The human takes precedence: opening a turn throws away the waiting reaction and disarms the
  // idle timer.
  EXPECT_TRUE(rt.reactions.pending.is_null());
  EXPECT_DOUBLE_EQ(rt.last_human_at, 1100);
  EXPECT_FALSE(rt.idle_armed);
  const auto start = of_type("brain_prefill_start");
  ASSERT_EQ(start.size(), 1u);
  // Comparing the dump checks the complete message, so an added field would fail here. The keys
  // stand in sorted order.
  EXPECT_EQ(start[0].dump(), "{\"idle\":false,\"partial\":false,\"turnId\":\"voice-1\",\"type\":\"brain_prefill_start\"}");
  ASSERT_EQ(conversation->typings.size(), 1u);
  // The request stops right after the HUMAN line, so partial words can later follow the same
  // prefix. The context itself starts with the prompt of the world snapshot taken for this turn.
  EXPECT_EQ(conversation->typings[0].first, utf16_to_utf8(rt.turn->context) + "HUMAN\n");
  EXPECT_EQ(rt.turn->context.rfind(rt.turn->snapshot->prompt, 0), 0u);
}

}  // namespace
}  // namespace quorin::game::testing
