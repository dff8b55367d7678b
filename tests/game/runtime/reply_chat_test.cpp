// The brain chat of a reply: the prompt sections in the chat's context, the
// limits and flags for scene, status and protest replies, the recall, the
// bond line, and a refused chat tried again once the brain is free.
#include "tests/game/runtime/runtime_fixture.h"

#include "text/builtin_texts.h"

namespace quorin::game::testing {
namespace {

class ReplyChatTest : public RuntimeTest {
 protected:
  // Installs a reply for `words` on a fresh turn and asks the brain for it.
  CompanionRuntime::Active& ask(CompanionRuntime& rt, std::u16string_view words,
                                const std::function<void(CompanionRuntime::Active&)>& shape = {}) {
    // Marks the reply as an answer to typed words, the starting point that `shape` may then alter.
    CompanionRuntime::Active reply = rt.runtime_reply(2000);
    reply.source = "text";
    reply.text = std::u16string(words);
    reply.turn = rt.make_turn(std::nullopt, words, 2000);
    // Runs after the turn is made, so a test can also edit the turn's context, and before the
    // reply is installed and the brain asked, so its changes reach the prompt.
    if (shape) shape(reply);
    rt.start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "text"}}, 2000);
    // `reply` has been moved from, so the installed copy in `rt.active` is used from here on. The
    // returned reference holds only until that reply is ended or replaced.
    rt.generate_reply(*rt.active, words, 2000);
    return *rt.active;
  }
  // The latest chat asked. At least one must have been asked, since back() on an empty vector is
  // undefined.
  const brain::Chat& chat() const { return conversation->chats.back(); }
};

// The baseline for the tests below: 240 tokens, temperature 0.2 and an action on every reply
// without the extra check. Scene and status replies are told apart by how they differ from it.
TEST_F(ReplyChatTest, APlainReplyIsAskedWithTheTurnAndTheMoodBlock) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active& reply = ask(rt, u"what do you think of this place");
  // A ticket of 0 stands for a chat the brain refused.
  EXPECT_NE(reply.chat_ticket, 0u);
  EXPECT_TRUE(reply.repairable);
  // The turn is the world context followed directly by the human's words. The sections built for
  // this one reply travel separately in `context`.
  EXPECT_EQ(chat().turn, utf16_to_utf8(reply.turn->context) + "HUMAN\nwhat do you think of this place");
  EXPECT_EQ(chat().context, utf16_to_utf8(reply.reply_context));
  EXPECT_DOUBLE_EQ(chat().temperature, 0.2);
  EXPECT_DOUBLE_EQ(chat().top_p, 0.95);
  EXPECT_EQ(chat().max_tokens, 240);
  EXPECT_TRUE(chat().keep);
  EXPECT_FALSE(chat().act_first);
  EXPECT_FALSE(chat().act_check);
  EXPECT_TRUE(chat().act_always);
  EXPECT_FALSE(chat().fixed_seed);
  EXPECT_TRUE(chat().cue.empty());
  EXPECT_FALSE(chat().live);
  EXPECT_TRUE(rt.mailbox);
}

TEST_F(ReplyChatTest, ASceneCueLimitsTheReplyAndAddsTheSceneEmotionLine) {
  CompanionRuntime& rt = live();
  // Sets the temperature on the reply itself; it must arrive as given instead of the plain 0.2.
  CompanionRuntime::Active& reply = ask(rt, u"look", [](CompanionRuntime::Active& r) {
    r.cue = "wyrm_victory";
    r.source = "event";
    r.temperature = 0.9;
    r.note = u"a note";
  });
  // A scene line is kept short, 96 tokens against 240 for a plain reply.
  EXPECT_EQ(chat().max_tokens, 96);
  EXPECT_DOUBLE_EQ(chat().temperature, 0.9);
  EXPECT_TRUE(chat().act_check);
  EXPECT_FALSE(reply.repairable);
  EXPECT_NE(chat().context.find("\nCURRENT EMOTIONS\n"), std::string::npos);
  // "a note" is six characters long, so this compares the very end of the context. A section added
  // after the note would fail it.
  EXPECT_NE(chat().context.find(". Express these feelings naturally in your own words.\n"), std::string::npos);
  // The note closes the context.
  EXPECT_EQ(chat().context.substr(chat().context.size() - 6), "a note");
}

TEST_F(ReplyChatTest, TheProtestEchoesWordsOfAtMostOneHundredUnits) {
  struct Row {
    const char* name;
    std::size_t units;
    bool echoed;
  };
  // At 100 units the words are repeated in the protest section; at 101 they are left out, while
  // the protest itself stays.
  const Row rows[] = {{"100 units", 100, true}, {"101 units", 101, false}};
  for (const Row& row : rows) {
    CompanionRuntime& rt = live();
    rt.was_betrayed = true;
    const std::u16string words(row.units, u'a');
    ask(rt, words);
    const std::string expected = std::string(catalog_text(26)) + "Ask them to stop hurting you.\n";
    EXPECT_NE(chat().context.find(expected), std::string::npos) << row.name;
    // The newline after the words makes this an exact match of the whole utterance, so a shortened
    // copy would not pass as an echo.
    EXPECT_EQ(chat().context.find("HUMAN\n" + std::string(row.units, 'a') + "\n") != std::string::npos, row.echoed)
        << row.name;
    EXPECT_DOUBLE_EQ(chat().temperature, 0.5) << row.name;
  }
  CompanionRuntime& broken = live();
  broken.was_betrayed = true;
  // Broken trust on top of the betrayal changes the closing request from asking to begging.
  broken.trust_broken = true;
  ask(broken, u"hey");
  EXPECT_NE(chat().context.find("Beg them to stop.\n"), std::string::npos);
}

TEST_F(ReplyChatTest, ARecallAlreadyInTheContextGoesOnlyToTheMemoryText) {
  MemoryRecord past;
  past.key = u"backstory:river";
  past.id = u"river";
  past.source = u"backstory";
  past.kind = u"lore";
  past.text = u"You lived by a slow river and counted the boats.";
  past.tags = {u"river"};
  conversation->memory.records.push_back(past);
  const std::u16string question = u"tell me about your past";
  // Recalled here with the same question the reply will use, so the comparisons below need no copy
  // of the wording.
  const std::u16string recall = conversation->memory.recall_backstory(question);
  // An empty recall would be found in every string and make the searches below meaningless.
  ASSERT_FALSE(recall.empty());

  CompanionRuntime& rt = live();
  // Puts the recall into the turn's context first. The reply context must then leave it out, or
  // the brain would read it twice; the memory note carries it in either case.
  ask(rt, question, [&](CompanionRuntime::Active& r) { r.turn->context += recall; });
  EXPECT_EQ(chat().note, utf16_to_utf8(recall));
  EXPECT_EQ(chat().context.find(utf16_to_utf8(recall)), std::string::npos);
  EXPECT_GE(conversation->persists, 1);

  // A turn whose context lacks it carries it in the reply context too.
  CompanionRuntime& fresh = live();
  // Replaces the whole context, so the recall is certainly absent from the turn.
  ask(fresh, question, [](CompanionRuntime::Active& r) { r.turn->context = u"WORLD\n"; });
  EXPECT_NE(chat().context.find(utf16_to_utf8(recall)), std::string::npos);
  EXPECT_EQ(chat().note, utf16_to_utf8(recall));
}

TEST_F(ReplyChatTest, TheBondLineTurnsCloseAtFiftyFivePercent) {
  struct Row {
    const char* name;
    double trust;
    double affection;
    const char* bond;
  };
  // Either feeling is enough: trust 0.54 with affection 0.55 is close, and so is the reverse. Only
  // with both below 0.55 does the bond read as guarded.
  const Row rows[] = {
      {"affection at the line", 0.54, 0.55, "Close bond."},
      {"trust at the line", 0.55, 0.54, "Close bond."},
      {"both below", 0.54, 0.54, "Guarded bond."},
  };
  for (const Row& row : rows) {
    GameRuntime::Options options;
    options.emotions = {{"trust", row.trust}, {"affection", row.affection}};
    CompanionRuntime& rt = make(std::move(options));
    ASSERT_TRUE(rt.world_state(world_message(1), 1000));
    rt.reactions.pending = nullptr;
    ask(rt, u"how are you", [](CompanionRuntime::Active& r) { r.pointing_followup = true; });
    EXPECT_NE(chat().context.find(std::string(". ") + row.bond + "\n"), std::string::npos) << row.name;
    EXPECT_NE(chat().context.find("\nCURRENT EMOTIONS\n"), std::string::npos) << row.name;
  }
}

TEST_F(ReplyChatTest, TheStatusLineCopiesTheCompanionByteForByte) {
  CompanionRuntime& rt = make();
  // The puzzle keys are given out of order, zeta before alpha and b before a. The status line must
  // list them sorted at both levels, whatever order the game sent.
  ordered_json message = world_message(1, {{"puzzles", {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}}});
  // Without a companion the five fields stay in the line as null instead of disappearing, so its
  // shape does not change.
  message.erase("companion");
  ASSERT_TRUE(rt.world_state(message, 1000));
  rt.reactions.pending = nullptr;
  ask(rt, u"are you following me", [](CompanionRuntime::Active& r) { r.status_question = true; });
  const std::string status = std::string(catalog_text(25)) +
                             "{\"action\":null,\"combat\":null,\"downed\":null,\"following\":null,\"mode\":null,"
                             "\"puzzles\":{\"alpha\":{\"a\":1,\"b\":2},\"zeta\":1}}\n";
  EXPECT_NE(chat().context.find(status), std::string::npos);
  EXPECT_EQ(chat().max_tokens, 96);
  EXPECT_TRUE(chat().act_check);

  CompanionRuntime& with_companion = make();
  // The game's names become shorter ones, such as isFollowing to following and bodyMode to mode.
  // Health is sent but not copied, and the missing puzzles read as null.
  ASSERT_TRUE(with_companion.world_state(
      world_message(1, {{"companion", {{"isFollowing", true}, {"bodyMode", "sitting"}, {"currentAction", "dog_sit"},
                                       {"isInCombat", false}, {"isDowned", false}, {"health", 1}}}}),
      1000));
  with_companion.reactions.pending = nullptr;
  ask(with_companion, u"are you following me", [](CompanionRuntime::Active& r) { r.status_question = true; });
  EXPECT_NE(chat().context.find("{\"action\":\"dog_sit\",\"combat\":false,\"downed\":false,\"following\":true,"
                                "\"mode\":\"sitting\",\"puzzles\":null}\n"),
            std::string::npos);
}

TEST_F(ReplyChatTest, ARefusedChatIsTriedOnceWhenTheBrainIsFree) {
  CompanionRuntime& rt = live();
  // Makes the brain turn down the next chat. The reply stays installed and waiting, and its
  // request id and words are kept for another try.
  conversation->refuse_chats = 1;
  CompanionRuntime::Active& reply = ask(rt, u"hello there");
  EXPECT_EQ(reply.chat_ticket, 0u);
  EXPECT_TRUE(reply.awaiting_reply);
  EXPECT_EQ(rt.retry_request_id, reply.request_id);
  EXPECT_EQ(rt.retry_text, u"hello there");
  // While the brain is busy a tick must neither ask again nor forget the retry.
  conversation->busy_override = true;
  rt.tick(2100);
  EXPECT_EQ(conversation->chats.size(), 1u);
  EXPECT_EQ(rt.retry_request_id, reply.request_id);
  conversation->busy_override = false;
  rt.tick(2200);
  EXPECT_EQ(conversation->chats.size(), 2u);
  // An empty id means no retry is pending. It is cleared once the chat is taken, which is why the
  // tick at 2300 asks nothing more.
  EXPECT_TRUE(rt.retry_request_id.empty());
  EXPECT_NE(rt.active->chat_ticket, 0u);
  rt.tick(2300);
  EXPECT_EQ(conversation->chats.size(), 2u);
}

TEST_F(ReplyChatTest, ACancelEndsTheRetry) {
  CompanionRuntime& rt = live();
  conversation->refuse_chats = 1;
  ask(rt, u"hello there");
  // The retry belongs to the reply. Left behind, it would ask the brain on the next tick for an
  // answer nobody is waiting for.
  rt.cancel_assistant("client", 2050);
  EXPECT_TRUE(rt.retry_request_id.empty());
  rt.tick(2100);
  EXPECT_EQ(conversation->chats.size(), 1u);
}

}  // namespace
}  // namespace quorin::game::testing
