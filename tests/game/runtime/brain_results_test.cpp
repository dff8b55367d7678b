// Brain replies at their end: recovered formats, rejected plans, late plans
// that change or extend what an early section dispatched, the recovered valid
// prefix, one repair chat, the status fallback, and the raw reply in the log.
#include "tests/game/runtime/runtime_fixture.h"

#include <algorithm>

#include "text/builtin_texts.h"

namespace quorin::game::testing {
namespace {

// Builds a world message with a single object in reach. The replies below call it o0, so ACT:G:o0
// can be bound, while o9 names nothing and is the standard way to make a plan fail.
ordered_json stick_world(std::int64_t seq) {
  ordered_json objects = {{"nearby",
                           ordered_json::array({{{"id", "stick-1"},
                                                 {"kind", "item"},
                                                 {"name", "Stick"},
                                                 {"distance", 3},
                                                 {"position", {{"x", 3}, {"y", 0}, {"z", 0}}}}})}};
  return world_message(seq, {{"objects", objects}});
}

// Each test opens a reply, places raw brain text in its parser, and passes a hand-made result to
// chat_result; no real brain answer is judged. What counts is then read from the sent messages,
// the log and the runtime's own state.
class BrainResultTest : public RuntimeTest {
 protected:
  CompanionRuntime& game(const char* id = "quorin_web") {
    GameRuntime::Options options;
    options.game_id = id;
    CompanionRuntime& rt = make(std::move(options));
    ordered_json message = stick_world(1);
    // The message must carry the same game id as the options, since the tests run under two
    // different ids.
    message["gameId"] = id;
    EXPECT_TRUE(rt.world_state(message, 1000));
    // Applying the world may leave a reaction pending. It is cleared along with the messages, so
    // that the reply under test is the only thing happening.
    rt.reactions.pending = nullptr;
    rt.reaction_check_at = -1;
    sent.clear();
    return rt;
  }
  // A reply whose brain text is `raw`, made as the utterance path makes one.
  CompanionRuntime::Active& reply_with(CompanionRuntime& rt, const std::u16string& raw, const char* source = "text",
                                       const std::function<void(CompanionRuntime::Active&)>& shape = {}) {
    CompanionRuntime::Active reply = rt.runtime_reply(2000);
    reply.source = source;
    reply.text = u"what now";
    reply.text_id = "text-5";
    reply.repeat_count = 1;
    reply.awaiting_reply = true;
    // The turn is built from reply.text, so the text has to be set first.
    reply.turn = rt.make_turn(std::nullopt, reply.text, 2000);
    // The hook runs after the defaults, so it can override them, and before the reply is moved
    // away. An empty function is skipped, as calling it would throw.
    if (shape) shape(reply);
    rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
    // The local reply has been moved from, so from here on only rt.active may be used.
    rt.generate_reply(*rt.active, rt.active->text, 2000);
    // The scripted chat's own words are not this reply's: the brain text is `raw`.
    EXPECT_TRUE(next_chat());
    {
      std::lock_guard<std::mutex> hold(rt.mailbox->lock);
      rt.mailbox->chunks.clear();
    }
    rt.active->parser->append(raw, false);
    sent.clear();
    // The reference points into rt.active. Once chat_result ends the reply it must not be read
    // again.
    return *rt.active;
  }
  brain::Result result_of(const CompanionRuntime::Active& reply, const std::string& text, bool validate = false) {
    brain::Result result;
    // The result must carry the ticket of the chat it answers.
    result.ticket = reply.chat_ticket;
    result.text = text;
    // The flag lands in result.rejected. It does not doom the plan: a bindable plan is still
    // dispatched. With a plan that cannot be bound, it leads to prefix recovery or a repair chat,
    // where a false flag leads to a plain action rejection.
    result.rejected = validate;
    return result;
  }
  std::vector<json> logs(const std::string& message) const {
    std::vector<json> out;
    for (const json& log : of_type("runtime_log")) {
      // The default keeps a log entry without a message from throwing; it just does not match.
      if (log.value("message", "") == message) out.push_back(log);
    }
    return out;
  }
};

TEST_F(BrainResultTest, AnEventReplyWithoutActionLineIsRecovered) {
  CompanionRuntime& rt = game();
  // The source decides the outcome. An event reply may lack an action line and is then accepted as
  // plain speech with formatRecovered set; the same words from a typed command, in the next test,
  // are an error.
  CompanionRuntime::Active& reply = reply_with(rt, u"What a view this is.", "event");
  rt.chat_result(result_of(reply, "What a view this is."), 2500);
  const auto done = of_type("assistant_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("metrics").at("formatRecovered"), true);
  EXPECT_EQ(done[0].at("text"), "What a view this is.");
  EXPECT_FALSE(rt.dispatch);
  EXPECT_TRUE(of_type("companion_actions").empty());
}

TEST_F(BrainResultTest, ACommandReplyWithoutActionLineIsUnusable) {
  CompanionRuntime& rt = game();
  CompanionRuntime::Active& reply = reply_with(rt, u"What a view this is.");
  rt.chat_result(result_of(reply, "What a view this is."), 2500);
  EXPECT_TRUE(of_type("assistant_done").empty());
  const auto errors = of_type("assistant_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("message"), "The brain returned an unusable reply.");
  // An unusable reply must also free the active place, or it would block the next one.
  EXPECT_FALSE(rt.active);
}

TEST_F(BrainResultTest, APlanTheBinderRefusesIsRejectedWithACorrection) {
  CompanionRuntime& rt = game();
  CompanionRuntime::Active& reply = reply_with(rt, u"On my way.\nACT:G:o9");
  rt.chat_result(result_of(reply, "On my way.\nACT:G:o9"), 2500);
  const auto rejected = of_type("game_action_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  // Only the action is refused. The sentence is still completed, so the player hears "On my way."
  // and the correction follows as a world event.
  EXPECT_EQ(of_type("assistant_done").size(), 1u);
  ASSERT_TRUE(rt.world_event);
  EXPECT_NE(rt.world_event->text.find(u"The requested action was not carried out: "), std::u16string::npos);
  // rfind with position 0 matches only at the start of the line, so this says that the newest
  // recent line is not a rejection note.
  EXPECT_EQ(rt.world.recent.back().rfind(u"Action rejected: ", 0), std::u16string::npos);
}

TEST_F(BrainResultTest, AnOfficeRejectionSendsNoActionFailedEvent) {
  CompanionRuntime& rt = game("brindlemoor");
  CompanionRuntime::Active& reply = reply_with(rt, u"On my way.\nACT:G:o9");
  rt.chat_result(result_of(reply, "On my way.\nACT:G:o9"), 2500);
  EXPECT_EQ(of_type("game_action_rejected").size(), 1u);
  // Under this game id the two outcomes swap: no world event is raised, and the rejection is noted
  // in the recent lines instead.
  EXPECT_FALSE(rt.world_event);
  bool noted = false;
  for (const std::u16string& line : rt.world.recent) noted = noted || line.rfind(u"Action rejected: ", 0) == 0;
  EXPECT_TRUE(noted);
}

TEST_F(BrainResultTest, APlanIsBoundAndDispatchedOnFinish) {
  CompanionRuntime& rt = game();
  CompanionRuntime::Active& reply = reply_with(rt, u"Right away.\nACT:G:o0");
  // The result is flagged as rejected, yet the plan binds to the stick and goes out as dog_fetch.
  rt.chat_result(result_of(reply, "Right away.\nACT:G:o0", true), 2500);
  ASSERT_EQ(of_type("companion_actions").size(), 1u);
  EXPECT_EQ(of_type("action_dispatch")[0].at("actionId"), "dog_fetch");
  EXPECT_EQ(of_type("assistant_done")[0].at("text"), "Right away.");
  ASSERT_TRUE(rt.dispatch);
  // The dispatch keeps the id of the utterance that asked for it.
  EXPECT_EQ(rt.dispatch->text_id, "text-5");
}

TEST_F(BrainResultTest, TheLongestValidPrefixIsKeptWhenALaterTargetIsGone) {
  CompanionRuntime& rt = game();
  // The first action can be bound and the second cannot, so the valid prefix is one action long.
  // It is dispatched and the reply completes without an error or a repair.
  const std::u16string raw = u"On it.\nACT:G:o0\nACT:G:o9";
  CompanionRuntime::Active& reply = reply_with(rt, raw);
  rt.chat_result(result_of(reply, utf16_to_utf8(raw), true), 2500);
  const auto recovered = logs("Recovered validated action prefix");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].at("rawReply"), utf16_to_utf8(raw));
  // The shortened plan also leaves a fixed catalog text among the recent lines.
  EXPECT_NE(std::find(rt.world.recent.begin(), rt.world.recent.end(), std::u16string(catalog_text16(27))),
            rt.world.recent.end());
  EXPECT_EQ(of_type("companion_actions").size(), 1u);
  EXPECT_EQ(of_type("assistant_done").size(), 1u);
  EXPECT_TRUE(of_type("assistant_error").empty());
}

TEST_F(BrainResultTest, ARepairChatRunsAtTemperatureZeroAndARefusalFails) {
  CompanionRuntime& rt = game();
  // Both actions name the absent target, so there is no valid prefix to keep and a repair chat is
  // the only way on.
  const std::u16string raw = u"On it.\nACT:G:o9\nACT:G:o9";
  CompanionRuntime::Active& reply = reply_with(rt, raw);
  const std::size_t chats = conversation->chats.size();
  // This is set after reply_with, which starts a chat of its own; set earlier, it would refuse
  // that one instead of the repair.
  conversation->refuse_chats = 1;
  rt.chat_result(result_of(reply, utf16_to_utf8(raw), true), 2500);
  // The refused repair is counted as well, so its temperature and context can be inspected.
  ASSERT_EQ(conversation->chats.size(), chats + 1);
  EXPECT_DOUBLE_EQ(conversation->chats.back().temperature, 0);
  EXPECT_NE(conversation->chats.back().context.find("\nREPAIR THE PREVIOUS MALFORMED REPLY (no action was dispatched"),
            std::string::npos);
  EXPECT_EQ(logs("Repairing an unusable model reply").size(), 1u);
  EXPECT_EQ(logs("Reply repair failed").size(), 1u);
  // A refused repair is not tried again: the reply ends with the same error as any unusable
  // answer.
  ASSERT_EQ(of_type("assistant_error").size(), 1u);
  EXPECT_EQ(of_type("assistant_error")[0].at("message"), "The brain returned an unusable reply.");
  EXPECT_FALSE(rt.active);
}

TEST_F(BrainResultTest, ARepairedAnswerIsMergedBehindWhatWasShown) {
  CompanionRuntime& rt = game();
  const std::u16string raw = u"Let me see.  \nACT:G:o9\nACT:G:o9";
  CompanionRuntime::Active& reply = reply_with(rt, raw);
  // Marks the sentence as already shown, blanks included, so the repaired answer has to be joined
  // behind it.
  reply.parser->spoken = u"Let me see.  \n";
  rt.chat_result(result_of(reply, utf16_to_utf8(raw), true), 2500);
  ASSERT_TRUE(rt.active);
  ASSERT_TRUE(rt.active->repairing);
  // A ticket other than zero shows that the repair chat was accepted, and the answer below must
  // carry it to be matched.
  const std::uint64_t ticket = rt.active->chat_ticket;
  ASSERT_NE(ticket, 0u);
  brain::Result repaired;
  repaired.ticket = ticket;
  // The tone and "Got it." stand before the action line and are dropped, because the player has
  // already been shown a sentence for this reply.
  repaired.text = "happy: Got it.\nACT:G:o0";
  // A chunk still playing keeps the reply until it ends.
  rt.active->chunks_spoken = 1;
  rt.chat_result(repaired, 2600);
  ASSERT_TRUE(rt.active);
  EXPECT_FALSE(rt.active->repairing);
  // The shown text without its trailing blanks, one line feed, the answer from its action line on.
  EXPECT_EQ(rt.active->parser->text, u"Let me see.\nACT:G:o0");
  // Only the parser's text is trimmed. What was already shown keeps its blanks and is never
  // rewritten.
  EXPECT_EQ(rt.active->parser->spoken.rfind(u"Let me see.  \n", 0), 0u);
  EXPECT_EQ(of_type("companion_actions").size(), 1u);
}

TEST_F(BrainResultTest, AFailedStatusQuestionFallsBackToTheFrozenWorld) {
  CompanionRuntime& rt = make();
  // The companion is in combat when the turn is made. The fallback sentence about the fight is
  // drawn from that state, as the brain gave no words.
  ASSERT_TRUE(rt.world_state(world_message(1, {{"companion", {{"health", 1}, {"isInCombat", true}}}}), 1000));
  rt.reactions.pending = nullptr;
  sent.clear();
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  // This flag is what separates this case from the failed chat in the next test: the failure is
  // logged and answered with a sentence instead of an error.
  reply.status_question = true;
  reply.turn = rt.make_turn(std::nullopt, u"are you following", 2000);
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  rt.generate_reply(*rt.active, u"are you following", 2000);
  brain::Result failed;
  failed.ticket = rt.active->chat_ticket;
  failed.status = 2;
  failed.error = "model gone";
  rt.chat_result(failed, 2100);
  EXPECT_EQ(logs("Status speech fallback: model gone").size(), 1u);
  ASSERT_EQ(of_type("assistant_done").size(), 1u);
  EXPECT_EQ(of_type("assistant_done")[0].at("text"), "I'm dealing with this fight first.");
  EXPECT_EQ(of_type("assistant_done")[0].at("metrics").at("reason"), "status fallback");
}

TEST_F(BrainResultTest, AFailedChatEndsTheReplyWithItsError) {
  CompanionRuntime& rt = game();
  CompanionRuntime::Active& reply = reply_with(rt, u"");
  brain::Result failed;
  failed.ticket = reply.chat_ticket;
  // No error text is given, so the message falls back to "brain error".
  failed.status = 2;
  // With speech marked as running, the failure must first report the speaking state and only then
  // the error; the order is checked.
  rt.speaking = true;
  rt.chat_result(failed, 2100);
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_speaking", "assistant_error"}));
  EXPECT_EQ(sent[0].at("active"), true);
  EXPECT_EQ(sent[1].at("message"), "brain error");
  EXPECT_FALSE(rt.active);
  sent.clear();
  // The result holds its own copy of the ticket. With no active reply left, it must be ignored
  // without sending anything.
  rt.chat_result(failed, 2200);  // a second result for the same reply
  EXPECT_TRUE(sent.empty());
}

TEST_F(BrainResultTest, TheRawReplyInTheLogStaysValidUtf8) {
  struct Row {
    const char* name;
    std::string text;
    std::string logged;
  };
  // With 599 letters in front, the two-byte character fills bytes 600 and 601 and so straddles the
  // cut. The half that would fit is dropped as well, leaving exactly the 599 letters.
  const std::string ascii(599, 'a');
  // A stray byte inside the text is replaced by U+FFFD instead of being dropped. The literals are
  // split after \xFF because the letters c and d would otherwise be read as more hex digits.
  const Row rows[] = {
      {"character across the cut", ascii + "\xC3\xA9" + "ACT:G:o9", ascii},
      {"stray byte", "ab\xFF" "cd", "ab\xEF\xBF\xBD" "cd"},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = game();
    // This text only makes the plan fail so that a repair is logged. The logged raw reply comes
    // from the result's text, not from the parser.
    const std::u16string raw = u"Hm.\nACT:G:o9\nACT:G:o9";
    CompanionRuntime::Active& reply = reply_with(rt, raw);
    rt.chat_result(result_of(reply, row.text, true), 2500);
    const auto repairing = logs("Repairing an unusable model reply");
    ASSERT_EQ(repairing.size(), 1u) << row.name;
    EXPECT_EQ(repairing[0].at("rawReply"), row.logged) << row.name;
    // The JSON library throws when it dumps a string that is not valid UTF-8, so one bad byte in
    // the log would otherwise break sending the message.
    EXPECT_NO_THROW(repairing[0].dump()) << row.name;
    next_chat();  // the repair chat of this row
  }
}

}  // namespace
}  // namespace quorin::game::testing

namespace quorin::game::testing {
namespace {

// A reply whose first answer could not be used, waiting for its repair chat.
class RepairTest : public BrainResultTest {
 protected:
  // Brings a reply to the point where its repair chat is running. Two actions on the absent target
  // leave no prefix to recover, and the shown text is set as spoken so that the answer has
  // something to merge behind.
  CompanionRuntime::Active& repairing(CompanionRuntime& rt, const std::u16string& shown) {
    const std::u16string raw = shown + u"\nACT:G:o9\nACT:G:o9";
    CompanionRuntime::Active& reply = reply_with(rt, raw);
    reply.parser->spoken = shown;
    rt.chat_result(result_of(reply, utf16_to_utf8(raw), true), 2500);
    EXPECT_TRUE(rt.active && rt.active->repairing && rt.active->chat_ticket != 0);
    next_chat();  // the repair chat's own scripted words are not the answer
    // From here on the counts cover only what the repaired answer causes.
    sent.clear();
    return *rt.active;
  }
  brain::Result answer(const CompanionRuntime::Active& reply, const std::string& text) {
    brain::Result repaired;
    // Has to be read after the repair has begun, so that it is the ticket of the repair chat.
    repaired.ticket = reply.chat_ticket;
    repaired.text = text;
    return repaired;
  }
};

TEST_F(RepairTest, ARepairedPlanThatFinishRejectsEndsTheReply) {
  CompanionRuntime& rt = game();
  // The same pair of actions, o0 then o9, is cut to its valid prefix in a first reply. In a
  // repaired one nothing is kept: the reply fails and not even the first action is dispatched.
  CompanionRuntime::Active& reply = repairing(rt, u"Hm.");
  // The second action names a target that is gone: the binder throws on it.
  rt.chat_result(answer(reply, "Fine.\nACT:G:o0\nACT:G:o9"), 2600);
  EXPECT_FALSE(rt.active);
  ASSERT_EQ(of_type("assistant_error").size(), 1u);
  EXPECT_EQ(of_type("assistant_error")[0].at("message"), "The brain returned an unusable reply.");
  EXPECT_EQ(logs("Reply repair failed").size(), 1u);
  EXPECT_TRUE(of_type("assistant_done").empty());
  EXPECT_TRUE(of_type("companion_actions").empty());
}

TEST_F(RepairTest, ARepairedAnswerIsMergedFromItsActionLineOn) {
  struct Row {
    const char* name;
    std::string answer;
    std::u16string raw;  // empty: the repair fails
    // Counts companion_actions messages, not single actions: the row with two action lines still
    // expects one batch.
    std::size_t batches;
  };
  // In each usable row the shown text loses its trailing blanks, then the action lines follow and
  // the sentences around them are left out. The short form "N:" is written out as ACT:N:- and
  // sends no batch. Plain words without an action line cannot repair anything.
  const Row rows[] = {
      {"tone line, action line, sentence", "happy:\nACT:G:o0\nGot it.", u"Let me see.\nACT:G:o0", 1},
      {"tone and sentence before the action line", "happy: Got it.\nACT:G:o0", u"Let me see.\nACT:G:o0", 1},
      {"action lines around a sentence", "ACT:G:o0\nGot it.\nACT:T:-", u"Let me see.\nACT:G:o0\nACT:T:-", 1},
      {"an empty action line", "Sure.\nN:", u"Let me see.\nACT:N:-", 0},
      {"no action line", "Just words.", u"", 0},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = game();
    CompanionRuntime::Active& reply = repairing(rt, u"Let me see.  \n");
    rt.active->chunks_spoken = 1;  // a chunk still playing keeps the reply for the test to read
    rt.chat_result(answer(reply, row.answer), 2600);
    if (row.raw.empty()) {
      // Even the chunk still playing does not keep a reply whose repair failed.
      EXPECT_FALSE(rt.active) << row.name;
      EXPECT_EQ(logs("Reply repair failed").size(), 1u) << row.name;
      // There is no active reply left to read, so the checks below would follow an empty pointer.
      continue;
    }
    ASSERT_TRUE(rt.active) << row.name;
    EXPECT_EQ(rt.active->parser->text, row.raw) << row.name;
    EXPECT_EQ(rt.active->parser->spoken.rfind(u"Let me see.  \n", 0), 0u) << row.name;
    // The merged reply is completed once, even though its first answer had been unusable.
    EXPECT_EQ(of_type("assistant_done").size(), 1u) << row.name;
    EXPECT_TRUE(of_type("assistant_error").empty()) << row.name;
    EXPECT_EQ(of_type("companion_actions").size(), row.batches) << row.name;
  }
}

}  // namespace
}  // namespace quorin::game::testing
