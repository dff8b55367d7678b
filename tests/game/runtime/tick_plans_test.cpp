// The tick's early action section of a plan-first reply, late plans checked
// against what was dispatched early, text dropped while a repair runs, the idle
// prefill, hiding the page, and the results of inspections and sniffs.
#include "tests/game/runtime/runtime_fixture.h"

namespace quorin::game::testing {
namespace {

// A world with two objects in reach. The tests address the stick, first in the list, as o0, while
// o9 matches nothing. `objects` is not among the default keys of world_message, so it is added
// beside them.
ordered_json stick_world(std::int64_t seq) {
  ordered_json objects = {{"nearby",
                           ordered_json::array({{{"id", "stick-1"}, {"kind", "item"}, {"name", "Stick"}, {"distance", 3},
                                                 {"position", {{"x", 3}, {"y", 0}, {"z", 0}}}},
                                                {{"id", "box-1"}, {"kind", "container"}, {"name", "Box"}, {"distance", 4},
                                                 {"position", {{"x", 4}, {"y", 0}, {"z", 0}}}}})}};
  return world_message(seq, {{"objects", objects}});
}

class TickPlanTest : public RuntimeTest {
 protected:
  CompanionRuntime& game() {
    // Each call replaces the runtime, so tests that loop over rows start each row with a fresh one
    // and must not keep references from the row before.
    CompanionRuntime& rt = make();
    EXPECT_TRUE(rt.world_state(stick_world(1), 1000));
    rt.reactions.pending = nullptr;
    rt.reaction_check_at = -1;
    sent.clear();
    return rt;
  }
  // A reply streaming from a chat whose mailbox the test fills.
  CompanionRuntime::Active& streaming(CompanionRuntime& rt) {
    // The reply is put together by hand, so the test knows its text, its text id and its repeat
    // count. The tests that build a Dispatch copy these fields into it, to make the batch belong
    // to this reply.
    CompanionRuntime::Active reply = rt.runtime_reply(2000);
    reply.source = "text";
    reply.text = u"fetch it";
    reply.text_id = "text-4";
    reply.repeat_count = 1;
    reply.turn = rt.make_turn(std::nullopt, reply.text, 2000);
    rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
    rt.generate_reply(*rt.active, rt.active->text, 2000);
    // Waiting for the scripted chat to finish means its own output is in before the mailbox is
    // emptied. Its result is dropped here and never reaches chat_result, so the reply stays active
    // and the test decides what arrives next.
    EXPECT_TRUE(next_chat());
    {
      std::lock_guard<std::mutex> hold(rt.mailbox->lock);
      rt.mailbox->chunks.clear();
    }
    sent.clear();
    // The reference points into rt.active and is valid only while this reply is the active one.
    return *rt.active;
  }
  void feed(CompanionRuntime& rt, const std::string& piece) {
    std::lock_guard<std::mutex> hold(rt.mailbox->lock);
    // The piece is merely queued; the runtime reads it at the next tick.
    rt.mailbox->chunks.push_back(piece);
  }
};

TEST_F(TickPlanTest, APlanFirstReplyDispatchesBeforeItSpeaks) {
  CompanionRuntime& rt = game();
  rt.plan_first = true;
  streaming(rt);
  feed(rt, "ACT:G:o0\nSAY: Fetching it now.");
  rt.tick(2100);
  const std::vector<std::string> order = types();
  const auto actions = std::find(order.begin(), order.end(), "companion_actions");
  const auto delta = std::find(order.begin(), order.end(), "assistant_delta");
  ASSERT_NE(actions, order.end());
  // The positions in the order of sending are compared: the command has to leave before the first
  // piece of text.
  EXPECT_LT(actions - order.begin(), delta - order.begin());
  ASSERT_TRUE(rt.active);
  EXPECT_TRUE(rt.active->plan_dispatched);
  EXPECT_TRUE(rt.active->plan_settled);
  EXPECT_TRUE(rt.active->plan);
}

TEST_F(TickPlanTest, AnEarlyPlanThatCannotBeBoundIsRejectedAndSpeechFollows) {
  CompanionRuntime& rt = game();
  rt.plan_first = true;
  streaming(rt);
  // o9 names neither of the two objects, so the early section cannot be bound to a target.
  feed(rt, "ACT:G:o9\nSAY: Fetching it now.");
  rt.tick(2100);
  ASSERT_EQ(of_type("game_action_rejected").size(), 1u);
  EXPECT_TRUE(of_type("companion_actions").empty());
  ASSERT_TRUE(rt.active);
  EXPECT_TRUE(rt.active->plan_rejected);
  EXPECT_FALSE(rt.active->plan_settled);
  // plan_dispatched is set although no command went out. It records that the early section has
  // been dealt with; plan_settled stays false because no plan was accepted.
  EXPECT_TRUE(rt.active->plan_dispatched);
}

TEST_F(TickPlanTest, ARepairAfterARejectedEarlySectionEndsTheReply) {
  struct Row {
    const char* name;
    std::string answer;
    std::size_t batches;
    std::size_t rejections;
  };
  // The counts cover only what the repair causes, since `sent` is cleared after the early
  // rejection. A usable answer gives one batch and no rejection, an answer naming o9 gives the
  // reverse. Either way the reply ends with assistant_done and not with an error.
  const Row rows[] = {
      {"usable answer", "ACT:G:o0\nSAY: Coming.", 1, 0},
      {"answer the binder refuses", "ACT:G:o9\nSAY: Coming.", 0, 1},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = game();
    rt.plan_first = true;
    CompanionRuntime::Active& reply = streaming(rt);
    // The early section names a target that is gone; the speech is an action line, so nothing is said.
    const std::string raw = "ACT:G:o9\nSAY: ACT:G:o0";
    feed(rt, raw);
    rt.tick(2100);
    ASSERT_TRUE(reply.plan_rejected) << row.name;
    ASSERT_FALSE(reply.spoke) << row.name;
    brain::Result result;
    result.ticket = reply.chat_ticket;
    result.text = raw;
    // The result is marked as rejected while nothing has been spoken, which makes chat_result
    // start a repair instead of ending the reply.
    result.rejected = true;
    rt.chat_result(result, 2200);
    ASSERT_TRUE(rt.active && rt.active->repairing) << row.name;
    // This lets the scripted brain finish the repair chat. Its result is dropped in favour of the
    // hand-made one below.
    next_chat();
    sent.clear();
    brain::Result repaired;
    // The ticket is read again because the repair is a chat of its own; the result has to carry
    // the ticket the reply is waiting for now.
    repaired.ticket = rt.active->chat_ticket;
    repaired.text = row.answer;
    rt.chat_result(repaired, 2300);
    rt.tick(2400);
    EXPECT_EQ(of_type("assistant_done").size(), 1u) << row.name;
    EXPECT_TRUE(of_type("assistant_error").empty()) << row.name;
    EXPECT_EQ(of_type("companion_actions").size(), row.batches) << row.name;
    EXPECT_EQ(of_type("game_action_rejected").size(), row.rejections) << row.name;
  }
}

TEST_F(TickPlanTest, TextArrivingWhileARepairRunsIsDropped) {
  CompanionRuntime& rt = game();
  CompanionRuntime::Active& reply = streaming(rt);
  // The flag is set directly, so no rejected result is needed to reach this state.
  reply.repairing = true;
  feed(rt, "Some words that must not be shown.");
  rt.tick(2100);
  EXPECT_TRUE(of_type("assistant_delta").empty());
  // An empty parser shows that the text was thrown away, not held back to be shown after the
  // repair.
  EXPECT_TRUE(reply.parser->text.empty());
}

TEST_F(TickPlanTest, ALatePlanMayExtendButNotChangeTheEarlyDispatch) {
  struct Row {
    const char* name;
    std::u16string raw;
    bool rejected;
    std::size_t commands;
  };
  // The early plan is the single step "fetch o0". A late plan of one step is no longer than that,
  // so it is not compared, and the batch keeps its one command. With two steps the first must
  // equal the early one: T before G is rejected, while G followed by T adds the second command to
  // the batch.
  const Row rows[] = {
      {"same length is not compared", u"Got it.\nACT:T:-", false, 1},
      {"changed first step", u"Got it.\nACT:T:-\nACT:G:o0", true, 1},
      {"extended", u"Got it.\nACT:G:o0\nACT:T:-", false, 2},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = game();
    CompanionRuntime::Active& reply = streaming(rt);
    // The early section dispatched the fetch of the stick.
    std::vector<json> early = rt.bind_steps({Step{u"fetch", u"o0", json::object()}}, *reply.turn, reply.text);
    Dispatch batch;
    batch.commands = early;
    batch.text_id = reply.text_id;
    batch.revision = reply.repeat_count;
    batch.turn = reply.turn;
    rt.dispatch = batch;
    rt.dispatch_actions(2050);
    // finish() needs the early plan on the reply as well as the batch in rt.dispatch: the first is
    // what the late plan is checked against, the second is what an extension grows.
    reply.plan = batch;
    reply.plan_settled = true;
    // The text goes straight into the parser, past the mailbox and the tick, so finish() is the
    // first to act on the late plan.
    reply.parser->append(row.raw, false);
    sent.clear();
    rt.finish(reply, 2200);
    EXPECT_EQ(of_type("game_action_rejected").size(), row.rejected ? 1u : 0u) << row.name;
    if (row.rejected) {
      EXPECT_EQ(of_type("game_action_rejected")[0].at("message"), "The late plan changed an already dispatched action.")
          << row.name;
    }
    // Rejecting the late plan must not cancel the early command, which the game may already be
    // carrying out.
    EXPECT_TRUE(of_type("companion_actions_cancel").empty()) << row.name;
    ASSERT_TRUE(rt.dispatch) << row.name;
    EXPECT_EQ(rt.dispatch->commands.size(), row.commands) << row.name;
    EXPECT_EQ(of_type("assistant_done").size(), 1u) << row.name;
  }
}

TEST_F(TickPlanTest, AnExtensionAfterTheBatchEndedIsSentAsANewBatch) {
  CompanionRuntime& rt = game();
  CompanionRuntime::Active& reply = streaming(rt);
  std::vector<json> early = rt.bind_steps({Step{u"fetch", u"o0", json::object()}}, *reply.turn, reply.text);
  Dispatch batch;
  batch.commands = early;
  batch.next = 1;  // its only command already done
  batch.text_id = reply.text_id;
  batch.revision = reply.repeat_count;
  batch.turn = reply.turn;
  // The batch is put on the reply but not in rt.dispatch, as after its last result. There is
  // nothing in flight to extend, so the remaining step needs a batch of its own.
  reply.plan = batch;
  reply.plan_settled = true;
  reply.parser->append(u"Got it.\nACT:G:o0\nACT:T:-", false);
  rt.finish(reply, 2200);
  // The new batch goes on from where the early one ended.
  const auto actions = of_type("companion_actions");
  ASSERT_EQ(actions.size(), 1u);
  // The late plan has two steps and one is done, so the new batch starts with the second, T, which
  // is bound to dog_sit. Starting with the fetch would make the dog do it twice.
  EXPECT_EQ(actions[0].at("actions").at(0).at("id"), "dog_sit");
}

TEST_F(TickPlanTest, TheIdlePrefillWaitsForAStablePrompt) {
  CompanionRuntime& rt = game();
  rt.idle_prefill_at = -1;
  rt.idle_armed = true;
  rt.refresh_idle_prompt(3000);
  ASSERT_TRUE(rt.idle_prompt);
  // The prompt has to stay unchanged for 600 before it is worth a prefill: 3000 + 600 = 3600. The
  // ticks below check the edge: nothing happens at 3599, and the prefill starts at 3600 exactly.
  EXPECT_DOUBLE_EQ(rt.idle_prefill_at, 3600);
  const std::size_t typings = conversation->typings.size();
  rt.tick(3599);
  EXPECT_EQ(conversation->typings.size(), typings);
  rt.tick(3600);
  ASSERT_EQ(conversation->typings.size(), typings + 1);
  EXPECT_TRUE(conversation->typings.back().second);
  // Starting the prefill disarms it, so later ticks do not start another until it is armed again.
  EXPECT_FALSE(rt.idle_armed);
  const auto start = of_type("brain_prefill_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].at("idle"), true);

  CompanionRuntime& changed = game();
  changed.idle_prefill_at = -1;
  changed.idle_armed = true;
  changed.refresh_idle_prompt(3000);
  // The new line alters the prompt after it was noted at 3000. The tick at 3600 must not prefill
  // the outdated text, and the prefill stays armed for a later try.
  changed.world.push_recent(u"Something new happened.");
  const std::size_t before = conversation->typings.size();
  changed.tick(3600);
  EXPECT_EQ(conversation->typings.size(), before);
  EXPECT_TRUE(changed.idle_armed);
}

TEST_F(TickPlanTest, HidingThePageStopsQuestionsAndSceneLines) {
  struct Row {
    const char* name;
    std::optional<std::string> cue;
    bool asks;
    bool stopped;
  };
  // A reply is stopped if it asks a social question or its cue is a scene line such as
  // "crypt_entry". A plain reaction such as "bell" goes on although the page is hidden.
  const Row rows[] = {
      {"social question", std::nullopt, true, true},
      {"scene line", std::string("crypt_entry"), false, true},
      {"plain reaction", std::string("bell"), false, false},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = game();
    CompanionRuntime::Active reply = rt.runtime_reply(2000);
    reply.cue = row.cue;
    if (row.asks) reply.asks = SocialQuestion{"social_opening", "k", u"Tea?", "quiet", 0};
    rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
    rt.reaction_check_at = 2500;
    rt.set_visible(false, 2100);
    EXPECT_EQ(!rt.active.has_value(), row.stopped) << row.name;
    // The pending reaction check is cancelled in each row, even where the reply itself goes on.
    EXPECT_DOUBLE_EQ(rt.reaction_check_at, -1) << row.name;
  }
}

TEST_F(TickPlanTest, InspectionsAndSniffsBecomeObservations) {
  struct Row {
    const char* name;
    const char* command;
    ordered_json inspection;
    double draw;
    std::string text;
    std::string speech;
  };
  const Row rows[] = {
      {"empty container", "dog_sniff", {{"kind", "container"}, {"empty", true}}, 0.4, "Here is what I found. There is nothing inside.",
       "Here is what I found. There is nothing inside."},
      {"container contents", "dog_sniff", {{"kind", "container"}, {"contentsSummary", "Inside: a bone"}}, 0.0,
       "All right. Inside, a bone.", "All right. Inside, a bone."},
      {"unreadable note", "dog_investigate", {{"kind", "readable"}, {"name", "Note"}, {"unreadableContents", true}}, 0.7,
       "Could not read Note.", "My nose has an answer. I cannot make out the writing."},
      {"nothing authored", "dog_investigate", {{"kind", "object"}, {"description", "An old box."}}, 0.0,
       "Sniff completed: Box. No authored scent or hidden contents were discovered. Give a brief impression in your own "
       "voice using only known object details; do not invent discoveries. An old box.",
       ""},
      {"observe", "dog_observe", {{"name", "Box"}, {"description", "An old box."}}, 0.0, "Inspection of Box: An old box.",
       ""},
  };
  for (const Row& row : rows) {
    draw = row.draw;
    CompanionRuntime& rt = game();
    Dispatch batch;
    batch.commands = {{{"arguments", json::object()}, {"id", row.command}, {"targetId", "box-1"}}};
    batch.text_id = "text-2";
    batch.turn = rt.make_turn(std::nullopt, u"", 1500);
    rt.dispatch = batch;
    rt.dispatch_actions(1500);
    // The dispatch id is given out when the command is sent, so it is read back from the message.
    // A result with another id would not belong to this command.
    const json dispatched = of_type("action_dispatch").back();
    rt.action_result({{"dispatchId", dispatched.at("dispatchId")},
                      {"actionId", row.command},
                      {"targetId", "box-1"},
                      {"terminal", true},
                      {"succeeded", true},
                      {"status", "done"},
                      {"inspection", row.inspection}},
                     1600);
    ASSERT_TRUE(rt.world_event) << row.name;
    EXPECT_EQ(utf16_to_utf8(rt.world_event->text), row.text) << row.name;
    EXPECT_EQ(utf16_to_utf8(rt.world_event->speech), row.speech) << row.name;
    // The batch had one command, so its result also ends the batch.
    EXPECT_FALSE(rt.dispatch) << row.name;
  }
}

TEST_F(TickPlanTest, ResultsThatDoNotMatchTheCommandInFlightChangeNothing) {
  CompanionRuntime& rt = game();
  Dispatch batch;
  batch.commands = {{{"arguments", json::object()}, {"id", "dog_fetch"}, {"targetId", "stick-1"}}};
  batch.text_id = "text-2";
  batch.turn = rt.make_turn(std::nullopt, u"", 1500);
  rt.dispatch = batch;
  rt.dispatch_actions(1500);
  const json dispatched = of_type("action_dispatch").back();
  ordered_json result = {{"dispatchId", dispatched.at("dispatchId")}, {"actionId", "dog_fetch"}, {"terminal", true},
                         {"succeeded", true}};
  // The id and the action match, but without its target the result is not accepted and the command
  // stays in flight.
  rt.action_result(result, 1600);  // no targetId
  EXPECT_TRUE(rt.dispatch);
  result["targetId"] = "stick-1";
  // A result that is not terminal reports progress at most, so it must not end the command.
  result["terminal"] = false;
  rt.action_result(result, 1600);
  EXPECT_TRUE(rt.dispatch);
  result["terminal"] = true;
  // A terminal result that does not say it succeeded counts as a failure: it ends the batch and
  // becomes a world event.
  result.erase("succeeded");
  rt.action_result(result, 1700);
  EXPECT_FALSE(rt.dispatch);
  ASSERT_TRUE(rt.world_event);
  EXPECT_EQ(rt.world_event->text, u"The action failed.");
  // The result line is the last but one of the recent entries. The result has neither status nor
  // text, so their places in the line are blank.
  EXPECT_EQ(rt.world.recent[rt.world.recent.size() - 2], u"dog_fetch :  \"\"");
}

}  // namespace
}  // namespace quorin::game::testing
