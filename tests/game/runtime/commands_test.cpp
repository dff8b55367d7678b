// Spoken commands in the dog game: the direct plan bound and dispatched, its
// results moving the batch on, continuity of a repeated command, the command
// note, quiet and talk, the enough command, ids, pointing follow-ups, social
// answers and the play-dead mood check.
#include "tests/game/runtime/runtime_fixture.h"

#include <algorithm>

namespace quorin::game::testing {
namespace {

// Builds a world message with one item in reach, so that "the stick" in a spoken command has
// something to bind to. Keys of `extra` replace whole top-level keys: an `extra` with its own
// "objects" would drop the stick instead of adding to it.
ordered_json stick_world(std::int64_t seq, ordered_json extra = ordered_json::object()) {
  ordered_json objects = {{"nearby",
                           ordered_json::array({{{"id", "stick-1"},
                                                 {"kind", "item"},
                                                 {"name", "Stick"},
                                                 {"distance", 3},
                                                 {"position", {{"x", 3}, {"y", 0}, {"z", 0}}}}})}};
  ordered_json message = world_message(seq, {{"objects", objects}});
  for (auto it = extra.begin(); it != extra.end(); ++it) message[it.key()] = it.value();
  return message;
}

class CommandTest : public RuntimeTest {
 protected:
  CompanionRuntime& stick_game(double now = 1000) { return live(now, stick_world(1)); }
  // Leaves the utterance without a turn id. Tests that need one, such as a voice line and its
  // later revision, fill the Utterance themselves.
  void say(CompanionRuntime& rt, const std::string& words, double now, const char* source = "text") {
    GameRuntime::Utterance utterance;
    utterance.source = source;
    rt.human_message(words, utterance, now);
  }
};

json command(const char* id, const char* target) {
  return {{"arguments", json::object()}, {"id", id}, {"targetId", target}};
}

// Plays the game's final report on one dispatched command. The ids are copied from the dispatch
// message because the runtime matches results by them; a result with an earlier dispatchId is
// ignored.
ordered_json result_for(const json& dispatched, bool succeeded, ordered_json extra = ordered_json::object()) {
  ordered_json result = {{"dispatchId", dispatched.at("dispatchId")},
                         {"actionId", dispatched.at("actionId")},
                         {"targetId", dispatched.at("targetId")},
                         {"terminal", true},
                         {"succeeded", succeeded},
                         {"status", succeeded ? "done" : "failed"}};
  // Runs last, so `extra` can add a "text" or override one of the defaults above.
  for (auto it = extra.begin(); it != extra.end(); ++it) result[it.key()] = it.value();
  return result;
}

// One serial numbers everything here: the utterance takes 1 (text-1), the reply's request 2
// (game:2) and the dispatch 3 (game-action:3). An extra id drawn anywhere along the way shifts the
// literals below.
TEST_F(CommandTest, FetchTheStickIsDispatchedAndTheReplyIsToldOfIt) {
  CompanionRuntime& rt = stick_game();
  say(rt, "fetch the stick", 2000);
  const std::vector<std::string> order = types();
  const auto actions = std::find(order.begin(), order.end(), "companion_actions");
  ASSERT_NE(actions, order.end());
  // The dispatch must follow the announcement of the batch directly, with no message between them.
  EXPECT_EQ(*(actions + 1), "action_dispatch");
  EXPECT_EQ(of_type("companion_actions")[0].dump(),
            "{\"actionTurnId\":\"text-1\",\"actions\":[{\"arguments\":{},\"attempt\":1,\"dispatchId\":\"game-action:3\","
            "\"id\":\"dog_fetch\",\"intentionId\":\"text-1\",\"targetId\":\"stick-1\"}],\"revisionGeneration\":1,"
            "\"type\":\"companion_actions\"}");
  EXPECT_EQ(of_type("action_dispatch")[0].dump(),
            "{\"actionId\":\"dog_fetch\",\"dispatchId\":\"game-action:3\",\"requestId\":\"game:2\","
            "\"requestToDispatchMs\":0.0,\"targetId\":\"stick-1\",\"type\":\"action_dispatch\"}");
  ASSERT_TRUE(rt.dispatch);
  // An ordinary action gets 60 s: dispatched at 2000, it is due at 62000.
  EXPECT_DOUBLE_EQ(rt.dispatch->deadline, 62000);
  ASSERT_EQ(conversation->chats.size(), 1u);
  // The reply's context names the target as "Stick", while the messages to the game carry the id
  // stick-1.
  EXPECT_NE(conversation->chats[0].context.find(
                "\nCURRENT COMMAND ALREADY DISPATCHED: [{\"action\":\"dog_fetch\",\"target\":\"Stick\"}]"),
            std::string::npos);
  EXPECT_EQ(conversation->chats[0].max_tokens, 96);
  EXPECT_EQ(rt.world.recent.back(), u"Human requested: fetch the stick");
  ASSERT_TRUE(rt.last_command);
  // The command is remembered as soon as it is dispatched, with both flags false. Its result sets
  // them later, and a repeat of the command is judged against this record.
  EXPECT_EQ(rt.last_command->dump(),
            "{\"arguments\":{},\"at\":2000.0,\"dispatchId\":\"game-action:3\",\"name\":\"dog_fetch\",\"scene\":\"overworld\","
            "\"succeeded\":false,\"targetId\":\"stick-1\",\"terminal\":false}");
}

// Installs a batch by hand, without planning or a reply, to follow how results alone move it on.
// Only one command is out at a time.
TEST_F(CommandTest, ASuccessStartsTheNextCommandAndTheLastEndsTheBatch) {
  CompanionRuntime& rt = stick_game();
  Dispatch batch;
  batch.commands = {command("dog_sit", ""), command("dog_come_here", "player")};
  batch.text_id = "text-9";
  batch.turn = rt.make_turn(std::nullopt, u"", 1500);
  rt.dispatch = batch;
  rt.dispatch_actions(1500);
  ASSERT_EQ(of_type("action_dispatch").size(), 1u);
  // The success sends the second command within the same call; no tick is needed in between.
  rt.action_result(result_for(of_type("action_dispatch")[0], true), 1600);
  const auto sent_actions = of_type("action_dispatch");
  ASSERT_EQ(sent_actions.size(), 2u);
  EXPECT_EQ(sent_actions[1].at("actionId"), "dog_come_here");
  EXPECT_NE(sent_actions[0].at("dispatchId"), sent_actions[1].at("dispatchId"));
  // The batch was never tied to a request, so there is neither an id nor a delay to report.
  EXPECT_EQ(sent_actions[1].at("requestId"), nullptr);
  EXPECT_EQ(sent_actions[1].at("requestToDispatchMs"), nullptr);
  // A stale result changes nothing.
  rt.action_result(result_for(sent_actions[0], true), 1650);
  // `next` is the zero-based index of the command now out. Counting the first command's result
  // twice would have ended the batch while the second was still running.
  EXPECT_EQ(rt.dispatch->next, 1u);
  rt.action_result(result_for(sent_actions[1], true), 1700);
  // Finishing is not cancelling: the batch goes away without a cancel message to the game.
  EXPECT_FALSE(rt.dispatch);
  EXPECT_EQ(of_type("companion_actions_cancel").size(), 0u);
  EXPECT_EQ(rt.last_command->at("terminal"), true);
  EXPECT_EQ(rt.last_command->at("succeeded"), true);
}

TEST_F(CommandTest, AFailureBecomesAPromptAHundredMillisecondsLater) {
  CompanionRuntime& rt = stick_game();
  say(rt, "fetch the stick", 2000);
  const json dispatched = of_type("action_dispatch")[0];
  // Ends the spoken reply to the request, but not the batch: the failure below is still accepted
  // for it.
  rt.cancel_assistant("client", 2010);
  rt.action_result(result_for(dispatched, false, {{"text", "The stick is stuck."}}), 2050);
  EXPECT_FALSE(rt.dispatch);
  ASSERT_TRUE(rt.world_event);
  EXPECT_TRUE(rt.world_event->from_action);
  // 2050, when the failure came in, plus 100 ms.
  EXPECT_DOUBLE_EQ(rt.event_deadline, 2150);
  const std::size_t chats = conversation->chats.size();
  // One millisecond early nothing is asked; at exactly 2150 the prompt goes out, so the deadline
  // itself counts as due.
  rt.tick(2149);
  EXPECT_EQ(conversation->chats.size(), chats);
  rt.tick(2150);
  ASSERT_EQ(conversation->chats.size(), chats + 1);
  // The text of the failed result reaches the brain in the turn, so the reply can say what went
  // wrong.
  EXPECT_NE(conversation->chats.back().turn.find("The stick is stuck."), std::string::npos);
  ASSERT_TRUE(rt.active);
  EXPECT_EQ(rt.active->source, std::optional<std::string>("event"));
}

// The first fetch never gets a result, so both repeats meet a batch that is still running.
TEST_F(CommandTest, ARepeatedFetchContinuesOrRestarts) {
  CompanionRuntime& rt = stick_game();
  say(rt, "fetch the stick", 2000);
  ASSERT_EQ(of_type("companion_actions").size(), 1u);
  say(rt, "fetch the stick", 3000);
  // The same words leave the running batch alone: nothing new is announced or cancelled, and only
  // the reply learns of the repeat through its context.
  EXPECT_EQ(of_type("companion_actions").size(), 1u);
  EXPECT_EQ(of_type("companion_actions_cancel").size(), 0u);
  ASSERT_TRUE(rt.active);
  EXPECT_EQ(rt.active->continuity, "continuing");
  EXPECT_NE(conversation->chats.back().context.find("\nCOMMAND REPEAT: continuing"), std::string::npos);
  // The added "again" makes it a restart, which cancels the old batch before a second one is
  // announced.
  say(rt, "fetch the stick again", 4000);
  EXPECT_EQ(rt.active->continuity, "restarting");
  EXPECT_EQ(of_type("companion_actions_cancel").size(), 1u);
  EXPECT_EQ(of_type("companion_actions_cancel")[0].at("reason"), "new action");
  EXPECT_EQ(of_type("companion_actions").size(), 2u);
}

TEST_F(CommandTest, ARetryAfterAFailureCountsForThirtySeconds) {
  struct Row {
    const char* name;
    bool succeeded;
    double later;
    const char* continuity;
  };
  // The limit is inclusive: 30000 ms after the failure still counts as a retry, 31000 ms no longer
  // does. An empty string means the command is treated as new.
  const Row rows[] = {
      {"failed, 30 s later", false, 30000, "retry_after_failure"},
      {"failed, 31 s later", false, 31000, ""},
      {"succeeded, 30 s later", true, 30000, "previously_succeeded"},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = stick_game();
    say(rt, "fetch the stick", 2000);
    const json dispatched = of_type("action_dispatch").back();
    // Command and result share the time 2000, so `later` measures the distance from both.
    rt.action_result(result_for(dispatched, row.succeeded), 2000);
    say(rt, "fetch the stick", 2000 + row.later);
    ASSERT_TRUE(rt.active) << row.name;
    EXPECT_EQ(rt.active->continuity, row.continuity) << row.name;
  }
}

TEST_F(CommandTest, QuietTalkAndEnough) {
  struct Row {
    const char* name;
    const char* words;
    bool quiet;
    const char* answer;
  };
  // Punctuation, capitals and the companion's name in front must not keep the words from being
  // recognised.
  const Row rows[] = {
      {"be quiet", "Quorin, please be quiet!", true, "All right."},
      {"capitals", "BE QUIET", true, "All right."},
      {"talk again", "you can talk again", false, "I will keep an eye out."},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = stick_game();
    // Starts from the opposite setting, so the check fails unless the words really switch it.
    rt.set_quiet(!row.quiet);
    say(rt, row.words, 2000);
    EXPECT_EQ(rt.quiet(), row.quiet) << row.name;
    const auto done = of_type("assistant_done");
    ASSERT_EQ(done.size(), 1u) << row.name;
    EXPECT_EQ(done[0].at("text"), row.answer) << row.name;
    EXPECT_EQ(done[0].at("metrics").at("reason"), "chatter preference") << row.name;
    // The answer is a fixed text; the brain is not asked.
    EXPECT_TRUE(conversation->chats.empty()) << row.name;
  }
  CompanionRuntime& rt = stick_game();
  // The second half sets up everything "enough" has to end: a reply under way, the speaking flag
  // and a reaction waiting its turn.
  CompanionRuntime::Active talking = rt.runtime_reply(1500);
  rt.start_reply(std::move(talking), {{"type", "assistant_start"}}, 1500);
  rt.speaking = true;
  rt.reactions.pending = ordered_json{{"kind", "bell"}, {"at", 1500}};
  // Drops the start message, so that the list below holds just what the stop sends.
  sent.clear();
  say(rt, "That's enough", 2000);
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_speaking", "assistant_abort", "playback_stop", "playback_stop"}));
  EXPECT_EQ(of_type("assistant_abort")[0].at("reason"), "speech stop");
  EXPECT_FALSE(rt.active);
  // A reaction left waiting could speak up right after the human asked for silence.
  EXPECT_TRUE(rt.reactions.pending.is_null());
}

TEST_F(CommandTest, TextIdsAndRequestIdsShareTheSerial) {
  GameRuntime::Options options;
  // Starts the serial at 40, so the utterance becomes text-41 and its request game:42. The words
  // carry no command, so no dispatch id is drawn and the serial stays at 42.
  options.request_serial = 40;
  CompanionRuntime& rt = make(std::move(options));
  ASSERT_TRUE(rt.world_state(world_message(1), 1000));
  rt.reactions.pending = nullptr;
  say(rt, "what a nice day", 2000);
  ASSERT_TRUE(rt.active);
  EXPECT_EQ(rt.active->text_id, "text-41");
  EXPECT_EQ(rt.active->request_id, "game:42");
  EXPECT_EQ(rt.request_serial(), 42);
}

TEST_F(CommandTest, AnUtteranceKeepsItsFirstSixteenHundredUnits) {
  CompanionRuntime& rt = stick_game();
  // Overlong input is cut, not refused. The letters are ASCII, so 1700 bytes are also 1700 UTF-16
  // units, and the last 100 are lost.
  say(rt, std::string(1700, 'a'), 2000);
  ASSERT_TRUE(rt.active);
  EXPECT_EQ(rt.active->text.size(), 1600u);
}

TEST_F(CommandTest, PointingFollowUpsHoldForThirtySecondsInOnePlace) {
  struct Row {
    const char* name;
    double later;
    bool followup;
  };
  // "what about now" says nothing of pointing by itself; it depends on the question asked at 2000.
  // The rows fall on either side of 30 s, at 31000 and 33000.
  const Row rows[] = {{"29 s", 29000, true}, {"31 s", 31000, false}};
  for (const Row& row : rows) {
    CompanionRuntime& rt = stick_game();
    say(rt, "what am I pointing at", 2000);
    ASSERT_TRUE(rt.pointing_context) << row.name;
    say(rt, "what about now", 2000 + row.later);
    ASSERT_TRUE(rt.active) << row.name;
    EXPECT_EQ(rt.active->pointing_followup, row.followup) << row.name;
    // An expired context is dropped by the question that came too late, so later questions cannot
    // pick it up again.
    EXPECT_EQ(rt.pointing_context.has_value(), row.followup) << row.name;
  }
}

TEST_F(CommandTest, ASocialAnswerIsRecordedThenWithdrawn) {
  CompanionRuntime& rt = stick_game();
  // Plants the question as if it had been asked 100 ms earlier. Its "home" becomes the end of the
  // memory key searched for below.
  rt.social->asked = SocialQuestion{"social_opening", "home", u"Where did you grow up?", "quiet", 1900};
  GameRuntime::Utterance first;
  first.source = "voice";
  first.turn_id = "voice-7";
  rt.human_message("I grew up by the sea", first, 2000);
  ASSERT_EQ(rt.social_answers.size(), 1u);
  // Returns a pointer into the records vector. Changing the records can invalidate it, so the
  // lookup is repeated after the revision.
  const auto find_memory = [&]() -> const MemoryRecord* {
    for (const MemoryRecord& record : conversation->memory.records) {
      if (record.key == u"world:game:social:home") return &record;
    }
    return nullptr;
  };
  const MemoryRecord* recorded = find_memory();
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->text.rfind(u"Quorin asked: \"Where did you grow up?\" The human answered: ", 0), 0u);
  const int persists = conversation->persists;
  GameRuntime::Utterance revised;
  revised.source = "voice_revision";
  // The same turn id marks this as a new reading of the first answer, not as a second one.
  revised.turn_id = "voice-7";
  rt.human_message("never mind", revised, 2500);
  const MemoryRecord* withdrawn = find_memory();
  ASSERT_NE(withdrawn, nullptr);
  // The record is rewritten under its key, not erased, so the memory says outright that the
  // earlier answer no longer holds. That takes exactly one more save.
  EXPECT_EQ(withdrawn->text.rfind(u"The previously recorded answer to \"Where did you grow up?\"", 0), 0u);
  EXPECT_EQ(rt.social_answers.size(), 1u);
  EXPECT_EQ(conversation->persists, persists + 1);
}

TEST_F(CommandTest, WaitingForClearGetsTheLongDeadline) {
  CompanionRuntime& rt = stick_game();
  Dispatch batch;
  batch.commands = {command("dog_wait_for_clear", "")};
  batch.text_id = "text-3";
  batch.turn = rt.make_turn(std::nullopt, u"", 1500);
  rt.dispatch = batch;
  rt.dispatch_actions(1500);
  ASSERT_TRUE(rt.dispatch);
  // Waiting gets 210 s instead of the usual 60: 1500 + 210000 = 211500. The tick at exactly that
  // time gives the action up.
  EXPECT_DOUBLE_EQ(rt.dispatch->deadline, 211500);
  rt.tick(211499);
  EXPECT_TRUE(rt.dispatch);
  rt.tick(211500);
  EXPECT_FALSE(rt.dispatch);
  EXPECT_EQ(of_type("companion_actions_cancel")[0].at("reason"), "action timeout");
  // The timeout also leaves a line among the recent events, worded as a failure without a receipt.
  EXPECT_EQ(rt.world.recent.back(), u"dog_wait_for_clear failed: no completion receipt");
}

TEST_F(CommandTest, ACancelledBatchAnnouncesTheNextRevision) {
  CompanionRuntime& rt = stick_game();
  // With no batch there is nothing to cancel, and the game must not hear of it.
  rt.cancel_companion_actions("new action", 1000);
  EXPECT_TRUE(sent.empty());
  Dispatch batch;
  batch.commands = {command("dog_sit", "")};
  batch.text_id = "voice-3";
  // The cancel names the generation after the batch's own, so 7 is announced as "before 8".
  batch.revision = 7;
  rt.dispatch = batch;
  rt.cancel_companion_actions("player died", 1000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(),
            "{\"actionTurnId\":\"voice-3\",\"beforeRevisionGeneration\":8,\"reason\":\"player died\","
            "\"type\":\"companion_actions_cancel\"}");
}

TEST_F(CommandTest, PlayDeadChecksTheMood) {
  struct Row {
    const char* name;
    json emotions;
    bool combat;
    const char* step;
    const char* reply;
  };
  // The willing row sits on the limits: trust 0.6 with fear and irritation at 0.35 still passes,
  // while trust 0.59 fails. The last row keeps fear and irritation low, so its refusal can only
  // come from the default trust. Fighting refuses even a willing dog and has its own answer.
  const Row rows[] = {
      {"willing", {{"trust", 0.6}, {"fear", 0.35}, {"irritation", 0.35}}, false, "emote", ""},
      {"willing but fighting", {{"trust", 0.6}, {"fear", 0.35}, {"irritation", 0.35}}, true, "none",
       "Not while we're fighting."},
      {"trust 0.59", {{"trust", 0.59}, {"fear", 0.35}, {"irritation", 0.35}}, false, "none", "Not in the mood."},
      {"no trust reads the default", {{"fear", 0.1}, {"irritation", 0.1}}, false, "none", "Not in the mood."},
  };
  for (const Row& row : rows) {
    GameRuntime::Options options;
    options.emotions = row.emotions;
    CompanionRuntime& rt = make(std::move(options));
    ordered_json extra = ordered_json::object();
    if (row.combat) extra["player"] = {{"health", 1}, {"isInCombat", true}};
    ASSERT_TRUE(rt.world_state(world_message(1, extra), 1000)) << row.name;
    std::shared_ptr<GameRuntime::Turn> turn = rt.make_turn(std::nullopt, u"play dead", 1000);
    // Asks for the plan directly, so nothing is dispatched and the step can be read as planned.
    const ordered_json plan = rt.fast_plan(u"play dead", *turn);
    ASSERT_TRUE(plan.is_object()) << row.name;
    EXPECT_EQ(plan.at("steps").at(0).at("name"), row.step) << row.name;
    // When willing, the reply is empty and the emote is the whole answer; a refusal has words and
    // the step "none".
    EXPECT_EQ(plan.at("reply"), row.reply) << row.name;
    EXPECT_EQ(plan.at("reason"), "play dead mood check") << row.name;
    if (std::string(row.step) == "emote") EXPECT_EQ(plan.at("steps").at(0).at("args").dump(), "{\"emote\":\"lie\"}");
  }
}

}  // namespace
}  // namespace quorin::game::testing
