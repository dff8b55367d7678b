// The voice session's events and the prefills that warm the brain up before
// the human finishes speaking or typing: what reaches the brain (recorded by
// the scripted brain), what the page is told, and the timing rules.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "conversation/host/session_values.h"
#include "tests/conversation/host/conversation_fixture.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;

class VoicePrefill : public ConversationFixture {
 protected:
  // The clock in milliseconds that the tests hand to the conversation. Moving it by hand lets a
  // deadline of 80 seconds be tested without waiting for it.
  double now = 1000;

  // The seed has to be in the services before the conversation is constructed, because the turn
  // engine is seeded from it. Rows that need a known first draw use this in place of build.
  void build_with_seed(std::uint64_t seed) {
    ConversationServices s = services();
    s.seed = seed;
    conversation = std::make_unique<Conversation>(config(), std::move(s));
  }
  // Summoned into the jar with a state text; the page's messages so far are forgotten.
  void start_jar(const std::string& state = "mood=happy\nactivity=playing", bool game = false) {
    // The state text comes after the jar mode, so the conversation is already summoned when it
    // arrives. None of these messages moves the clock, so timing tests can count from now.
    connect(now);
    receive({{"type", "mode"}, {"mode", "jar"}}, now);
    receive({{"type", "context"}, {"text", state}, {"game", game}}, now);
    page.clear();
  }
  void voice(const Json& event) { conversation->voice_event(event.dump(), now); }
  // This overload hides the fixture's function of the same name, so the call has to be qualified.
  // It passes the shared clock along, and the tests read now afterwards to learn when the
  // condition came true.
  bool tick_until(const std::function<bool()>& done) { return ConversationFixture::tick_until(now, done); }
  // Returns a copy made under the control's lock, so callers can index it freely. The first part
  // of a pair is the prompt text; the second is true for an idle prefill and false for one that
  // belongs to a turn or to typing.
  std::vector<std::pair<std::string, bool>> typings() {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return brain_control->typings;
  }
  std::vector<Json> sent_of(const std::string& type) {
    std::vector<Json> out;
    for (const Json& m : page.messages()) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }
  // Prefills handed to the brain outside the conversation, so that its typing budget is full.
  void fill_typing_budget() {
    // A ticket of 0 means the brain refused the prefill, so the loop ends at the first refusal.
    // These tickets are not stored in the conversation's turn_typing or idle_typing, though its
    // ticks still collect the finished ones and so free places.
    while (conversation->response->typing("filler", false, static_cast<std::size_t>(-1), std::nullopt) != 0) {
    }
  }
};

TEST(SilentText, PausesAndWhiteSpaceOnly) {
  struct Row {
    const char* name;
    std::u16string text;
    bool silent;
  };
  const std::vector<Row> rows = {
      {"empty", u"", true},
      {"dots", u"...", true},
      {"question mark", u"?", true},
      {"every pause mark", u"!,-.:;?\u2026", true},
      {"unicode spaces", u" \t\u00A0\u2000\u200A\u3000\uFEFF\u2028", true},
      {"a word", u"hi.", false},
      {"a digit", u"...3", false},
      {"zero width space is not white space", u"\u200B", false},
      {"an apostrophe", u"'", false},
  };
  // A single character outside the pause marks and white space makes the whole text count as
  // speech, as the 3 in "...3" does. The rows also fix that U+FEFF counts as white space while
  // U+200B does not.
  for (const Row& row : rows) EXPECT_EQ(is_silent_text(row.text), row.silent) << row.name;
}

// One voice turn: the prefill the brain reads ahead is the turn's own prompt text.
TEST_F(VoicePrefill, PartialWordsPrefillTheTurnsOwnPrompt) {
  struct Row {
    const char* name;
    bool game;  // in a game the context rides in the prompt instead of beside it
  };
  for (const Row row : {Row{"jar", false}, Row{"in a game", true}}) {
    SCOPED_TRACE(row.name);
    // The recordings belong to brain_control, which lives on from row to row, so they are emptied
    // before the counts and indexes below are relied on.
    brain_control->typings.clear();
    brain_control->chats.clear();
    brain_control->lives.clear();
    build();
    start_jar("mood=happy\nactivity=playing", row.game);
    voice({{"type", "turn_open"}, {"turnId", "t1"}});
    EXPECT_TRUE(conversation->voice_turn_open);
    EXPECT_TRUE(conversation->turn_pending);
    ASSERT_EQ(typings().size(), 1u);  // the opening prefill, with no words yet
    // The dots are cut before the text goes to the brain, so this prefill ends in plain "hi". The
    // next partial, "hi" with a space, comes down to the same words and the count stays at two.
    voice({{"type", "partial"}, {"turnId", "t1"}, {"text", "hi..."}});
    voice({{"type", "partial"}, {"text", "hi "}});  // the same words: no second prefill
    ASSERT_EQ(typings().size(), 2u);
    conversation->tick(now += 10);
    voice({{"type", "turn_close"}, {"turnId", "t1"}});
    EXPECT_FALSE(conversation->voice_turn_open);
    EXPECT_EQ(conversation->closed_turn_id, "t1");
    // The final words carry the id of the turn just closed, so they find the record made at
    // turn_open, with its frozen context and local time.
    voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "t1"}, {"text", "hi"}});
    ASSERT_TRUE(tick_until([&] { return !sent_of("assistant_done").empty(); }));

    ASSERT_EQ(brain_control->chats.size(), 1u);
    const std::string prefill = typings()[1].first;
    // Index 1 is the prefill made for "hi". The request must repeat it exactly, since words read
    // ahead help only if the request starts with the same text.
    EXPECT_EQ(prefill, brain_control->chats[0].turn);
    EXPECT_TRUE(prefill.ends_with("HUMAN\n[Local time: 2026-12-15 20:30; UTC]\nhi")) << prefill;
    // In the jar the mood travels in the live context and must be missing from the prompt. In a
    // game there is no live context, so the prompt has to carry it.
    EXPECT_EQ(prefill.find("mood=happy") != std::string::npos, row.game) << prefill;
    if (!row.game) {
      // The live context beside the prefill is the one beside the request.
      ASSERT_EQ(brain_control->lives.size(), 2u);
      // The two entries belong to the two prefills, the opening one first, so index 1 pairs with
      // typings()[1]. The request's own live context is recorded with the chat instead.
      EXPECT_EQ(brain_control->lives[1].state, brain_control->chats[0].live_state);
    }
    const std::vector<Json> start = sent_of("assistant_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["source"], "voice");
    EXPECT_EQ(start[0]["closedTurnId"], "t1");
    EXPECT_FALSE(conversation->turn_pending);
    EXPECT_FALSE(sent_of("brain_prefill").empty());
    conversation.reset();
  }
}

TEST_F(VoicePrefill, FinalWordsThatStartNoReply) {
  struct Row {
    const char* name;
    bool summoned;
    std::string source;
    std::string text;
    std::vector<std::string> sent;  // page message types, in order
  };
  // An empty sent list is a check in itself: those words must bring no message to the page apart
  // from prefill reports, and no chat.
  const std::vector<Row> rows = {
      {"the summoning rite hears the words", false, "voice", "hello there", {"rite_heard"}},
      {"a revision during the rite says nothing", false, "voice_revision", "hello there", {}},
      {"dots are silent", true, "voice", "...", {}},
      {"a question mark is silent", true, "voice", " ? ", {}},
      {"a dash and a note hold no word", true, "voice", "\xE2\x80\x94 \xE2\x99\xAA", {}},
      {"stars and quotes hold no word", true, "voice_revision", "*\"...\"*", {}},
      {"typed words are not the voice's", true, "text", "hello", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    build();
    connect(now);
    // Without the jar mode the companion is not summoned yet, which is the state in which spoken
    // words belong to the rite.
    if (row.summoned) receive({{"type", "mode"}, {"mode", "jar"}}, now);
    receive({{"type", "context"}, {"text", "mood=happy"}}, now);
    voice({{"type", "turn_open"}, {"turnId", "t9"}});
    page.clear();
    voice({{"type", "user_message"}, {"source", row.source}, {"turnId", "t9"}, {"text", row.text}});
    // Fifty milliseconds of ticks give a wrongly started reply the chance to show itself before
    // the lists are compared.
    for (int i = 0; i < 5; ++i) conversation->tick(now += 10);
    std::vector<std::string> types;
    // Prefill reports are left out because the prefill made at turn_open may finish during these
    // ticks, and its report says nothing about the final words.
    for (const std::string& t : page.types()) {
      if (t != "brain_prefill") types.push_back(t);
    }
    EXPECT_EQ(types, row.sent);
    if (row.sent == std::vector<std::string>{"rite_heard"}) {
      EXPECT_EQ(sent_of("rite_heard")[0]["text"], row.text);
      // The turn was opened under this id, yet before the summoning it must leave no turn record
      // behind.
      EXPECT_EQ(conversation->human_turns.count("t9"), 0u);
    }
    EXPECT_TRUE(brain_control->chats.empty());
    conversation.reset();
  }
}

// The turn's draw decides whether a sleeping companion wakes; asleep, it still takes an easel command.
TEST_F(VoicePrefill, ASleepingCompanionWakesByTheDraw) {
  // Seeds whose first turn draw wakes the companion and whose draw leaves it asleep.
  std::optional<std::uint64_t> waking, sleeping;
  // Looks for one seed of each outcome and stops once both are found. Should fewer than 200 seeds
  // not yield both, the assertion below ends the test before either optional is read.
  for (std::uint64_t seed = 1; seed < 200 && (!waking || !sleeping); ++seed) {
    // Repeats how the conversation seeds its turn engine, so r is the very draw the first turn
    // will get. If that derivation changes, this line has to change with it.
    std::mt19937_64 engine(seed ^ 0x41);
    const double r = uniform_draw(engine, 0, 1);
    // The outcome is taken from the production function and not from a copied threshold, so the
    // seeds stay right if the chance of waking changes.
    const int outcome = wake_state_lines(u"mood=asleep\n", true, false, {}, r).outcome;
    if (outcome == kWoken && !waking) waking = seed;
    if (outcome == kStillAsleep && !sleeping) sleeping = seed;
  }
  ASSERT_TRUE(waking && sleeping);

  // The two flags differ for the easel command, which is answered although the companion sleeps
  // on.
  struct Row {
    const char* name;
    std::uint64_t seed;
    std::string words;
    bool wake;
    bool answered;
  };
  const std::vector<Row> rows = {
      {"woken by the draw", *waking, "how are you", true, true},
      {"asleep, chatter is ignored", *sleeping, "how are you", false, false},
      {"asleep, an easel command passes", *sleeping, "clear the easel", false, true},
      {"asleep, dots still answer the wake question", *sleeping, "...", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    brain_control->typings.clear();
    brain_control->chats.clear();
    build_with_seed(row.seed);
    // The seeds were chosen by the engine's first draw, so nothing before turn_open may use one
    // up; setting the sleeping state does not.
    start_jar("mood=asleep\nactivity=napping");
    voice({{"type", "turn_open"}, {"turnId", "s1"}});
    // The draw has already been made when the turn opens, before any words are heard, so a waking
    // companion gets its opening prefill at once.
    EXPECT_EQ(typings().empty(), !row.wake);  // no prefill for a companion that sleeps on
    voice({{"type", "user_message"}, {"source", "voice"}, {"turnId", "s1"}, {"text", row.words}});
    const std::vector<Json> response = sent_of("sleep_response");
    // The page is told the outcome once in all four rows, even when the words are silent or
    // ignored.
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0]["wake"], row.wake);
    EXPECT_EQ(response[0]["turnId"], "s1");
    EXPECT_EQ(sent_of("brain_request").size(), row.answered ? 1u : 0u);
    // A revision of the same turn does not ask again.
    voice({{"type", "user_message"}, {"source", "voice_revision"}, {"turnId", "s1"}, {"text", "..."}});
    // The revision has the same turn id and so meets the outcome already settled. Another draw
    // could contradict what the page was told.
    EXPECT_EQ(sent_of("sleep_response").size(), 1u);
    conversation.reset();
  }
}

TEST_F(VoicePrefill, OpeningATurnEndsAHeldRemarkOnly) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held remark" : "ordinary reply");
    build();
    start_jar();
    // Chats are held before the words are sent, so the reply is still active when the voice turn
    // opens.
    brain_control->hold_chats();
    receive({{"type", "text_message"}, {"text", "tell me a story"}}, now);
    ASSERT_TRUE(conversation->active_reply.has_value());
    // The flag is set by hand on an ordinary reply, so the two cases differ in nothing else.
    conversation->active_reply->held = held;
    page.clear();
    voice({{"type", "turn_open"}, {"turnId", "t2"}});
    // An ordinary reply goes on when a turn merely opens; it takes a barge_in event to stop it.
    EXPECT_EQ(conversation->active_reply.has_value(), !held);
    if (held) {
      EXPECT_TRUE(sent_of("assistant_abort").empty());  // the page never heard of a held remark
    }
    brain_control->release();
    conversation.reset();
  }
}

TEST_F(VoicePrefill, ADroppedTurnGivesBackARecentGameReturn) {
  struct Row {
    const char* name;
    double age;
    bool restored;
  };
  for (const Row& row : {Row{"60 s old", 60000, true}, Row{"older", 60001, false}}) {
    SCOPED_TRACE(row.name);
    build();
    start_jar();
    conversation->pending_return = PendingReturn{Json{{"game", "office"}}, now, now + 500};
    voice({{"type", "turn_open"}, {"turnId", "t3"}});
    EXPECT_FALSE(conversation->pending_return.has_value());
    // Opening the turn moves the return aside and keeps it, since the turn may yet be dropped
    // without any words.
    ASSERT_TRUE(conversation->deferred_return.has_value());
    const double opened = now;
    now += row.age;
    voice({{"type", "turn_drop"}});
    EXPECT_FALSE(conversation->turn_pending);
    EXPECT_FALSE(conversation->deferred_return.has_value());
    // The age counts from the return's own time and the limit is inclusive: 60000 ms brings it
    // back, 60001 ms loses it.
    ASSERT_EQ(conversation->pending_return.has_value(), row.restored);
    if (row.restored) {
      EXPECT_EQ(conversation->pending_return->at, opened);
      // The return keeps its original time but gets a new due time. Opened at 1000 and dropped at
      // 61000, it has at 1000 and due 61250, not the 1500 it began with.
      EXPECT_EQ(conversation->pending_return->due, now + 250);
      EXPECT_EQ(conversation->pending_return->hand_off["game"], "office");
    }
    conversation.reset();
  }
}

TEST_F(VoicePrefill, DeferredPrefillWaitsForItsTurnsReadySignal) {
  build();
  start_jar();
  voice({{"type", "turn_open"}, {"turnId", "t4"}, {"prefillDeferred", true}});
  EXPECT_TRUE(typings().empty());
  voice({{"type", "prefill_ready"}, {"turnId", "other"}});
  // A value of -1 means that no prefill is scheduled. The signal named another turn, so it must
  // leave this one waiting.
  EXPECT_EQ(conversation->turn_prefill_retry, -1);
  voice({{"type", "prefill_ready"}, {"turnId", "t4"}, {"frames", 3}});
  // The signal only marks the prefill as due now; the next tick starts it and takes one attempt
  // from the 40.
  EXPECT_EQ(conversation->turn_prefill_retry, now);
  conversation->tick(now += 1);
  ASSERT_EQ(typings().size(), 1u);
  EXPECT_EQ(conversation->prefill_budget, 39);
}

TEST_F(VoicePrefill, TextsThatAreNotEventsAreIgnored) {
  build();
  start_jar();
  // These texts go straight to voice_event because the voice helper can only send well-formed
  // JSON. This one is well formed with a type the voice session does not handle, and it leaves no
  // log line.
  conversation->voice_event(R"({"type":"hello"})", now);
  conversation->voice_event(R"({"type":"turn_open", "turnId": )", now);
  conversation->voice_event("not json at all", now);
  EXPECT_FALSE(conversation->voice_turn_open);
  EXPECT_EQ(log_lines.size(), 1u);  // only the broken event that named a type
}

// Refused prefills come back 100 ms later; a voice turn spends one of its 40 attempts on each.
TEST_F(VoicePrefill, RefusedPrefillsAreRetriedAfterAHundredMilliseconds) {
  build();
  start_jar();
  fill_typing_budget();
  voice({{"type", "turn_open"}, {"turnId", "t5"}});
  EXPECT_EQ(conversation->turn_typing, 0u);
  EXPECT_EQ(conversation->turn_prefill_retry, now + 100);
  // The attempt made by turn_open itself is not charged, so the count is still full after the
  // refusal.
  EXPECT_EQ(conversation->prefill_budget, 40);
  const double retry = now + 100;
  // With the turn opened at 1000 the retry is due at 1100. A tick at 1099 must not spend an
  // attempt, and the one at 1100 spends exactly one.
  conversation->tick(now += 99);
  EXPECT_EQ(conversation->prefill_budget, 40);
  now = retry;
  conversation->tick(now);
  EXPECT_EQ(conversation->prefill_budget, 39);
  // The tick took one finished filler, so this attempt was accepted.
  EXPECT_NE(conversation->turn_typing, 0u);
  EXPECT_EQ(conversation->turn_prefill_retry, -1);
  // The accepted ticket is also entered in typing_tickets, beside being kept as the turn's current
  // one.
  EXPECT_EQ(conversation->typing_tickets.count(conversation->turn_typing), 1u);

  // No attempts left: a due retry starts nothing.
  conversation->prefill_budget = 0;
  // The retry is made due by hand, so the spent budget is the one thing left to stop it.
  conversation->turn_prefill_retry = now + 1;
  const std::size_t before = typings().size();
  conversation->tick(now += 1);
  EXPECT_EQ(typings().size(), before);
}

TEST_F(VoicePrefill, IdleExactlyEightySecondsAfterTheLastActivityWithoutFocus) {
  struct Row {
    const char* name;
    double gap;
    bool idle;
  };
  for (const Row& row : {Row{"a millisecond early", 79999, false}, Row{"exactly 80 s", 80000, true}}) {
    SCOPED_TRACE(row.name);
    build();
    start_jar();
    receive({{"type", "focus"}, {"focused", false}}, now);
    receive({{"type", "user_activity"}}, now);
    now += row.gap;
    // The gap is measured to the previous activity, so this message has to be judged before it
    // renews the activity time. Otherwise the gap would be 0 and the jar would never count as idle
    // here.
    receive({{"type", "user_activity"}}, now);
    EXPECT_EQ(conversation->idle, row.idle);
    // Activity without focus does not clear it; heard words do, and bring the idle prefill back.
    receive({{"type", "user_activity"}}, now += 10);
    EXPECT_EQ(conversation->idle, row.idle);
    voice({{"type", "partial"}, {"turnId", "x"}, {"text", "hey"}});
    EXPECT_FALSE(conversation->idle);
    // The idle prefill becomes due at once, without the one second that follows a new state text.
    if (row.idle) EXPECT_EQ(conversation->idle_prefill_due, now);
    conversation.reset();
  }
}

TEST_F(VoicePrefill, TypingKeepsItsFirstDueTimeAndRenewsItsExpiry) {
  build();
  start_jar();
  const double first = now;
  receive({{"type", "human_typing"}, {"text", "he"}}, first);
  ASSERT_TRUE(conversation->typing_turn.has_value());
  // With the first key at 1000 the prefill is due at 1150 and stays so after the second message at
  // 1100, so steady typing cannot put it off. The expiry does move, from 31000 to 31100.
  EXPECT_EQ(conversation->typing_turn->due, first + 150);
  EXPECT_EQ(conversation->typing_turn->expires, first + 30000);
  now = first + 100;
  receive({{"type", "human_typing"}, {"text", "hello "}}, now);
  EXPECT_EQ(conversation->typing_turn->due, first + 150);
  EXPECT_EQ(conversation->typing_turn->expires, first + 100 + 30000);
  EXPECT_EQ(conversation->typing_turn->text, u"hello ");

  conversation->tick(now = first + 149);
  EXPECT_TRUE(typings().empty());
  conversation->tick(now = first + 150);
  ASSERT_EQ(typings().size(), 1u);
  EXPECT_FALSE(typings()[0].second);
  // The typed text goes to the brain with its trailing space, unlike a voice partial, whose end is
  // trimmed.
  EXPECT_TRUE(typings()[0].first.ends_with("HUMAN\n[Local time: 2026-12-15 20:30; UTC]\nhello ")) << typings()[0].first;
  // Starting the prefill clears the due time but keeps the record, which the sent message can
  // still make use of.
  EXPECT_EQ(conversation->typing_turn->due, -1);

  // Blank typing drops the record.
  receive({{"type", "human_typing"}, {"text", " \u00A0 "}}, now += 10);
  EXPECT_FALSE(conversation->typing_turn.has_value());
}

TEST_F(VoicePrefill, TypingRecordTimesOutAndRefusalsRetry) {
  build();
  start_jar();
  receive({{"type", "human_typing"}, {"text", "hel"}}, now);
  const double due = now + 150;
  fill_typing_budget();
  conversation->tick(now = due);
  // Unlike a voice turn, the typing record keeps its retry time in the same due field: refused at
  // 1150, it is due again at 1250.
  EXPECT_EQ(conversation->typing_turn->due, due + 100);
  // Expired while its retry is also due: dropped, nothing started.
  const std::size_t before = typings().size();
  // Expiry and retry now fall on the same tick. The record must be dropped first, and reaching the
  // expiry time exactly is enough.
  conversation->typing_turn->expires = due + 100;
  conversation->tick(now = due + 100);
  EXPECT_FALSE(conversation->typing_turn.has_value());
  EXPECT_EQ(typings().size(), before);
}

TEST_F(VoicePrefill, TypingPrefillSwitchOff) {
  ConversationConfig c = config();
  c.typing_prefill = false;
  build(std::move(c));
  start_jar();
  receive({{"type", "human_typing"}, {"text", "hello"}}, now);
  voice({{"type", "turn_open"}, {"turnId", "t6"}});
  voice({{"type", "turn_reset"}});
  // Puts a due turn retry in place by hand. The 300 ms of ticks below cover both this retry and
  // the 150 ms delay of the typed text, and with the switch off neither may start a prefill.
  conversation->turn_pending = true;
  conversation->turn_prefill_retry = now;
  for (int i = 0; i < 30; ++i) conversation->tick(now += 10);
  // Only the opening prefill of the voice turn, which the switch does not govern, reached the brain.
  ASSERT_EQ(typings().size(), 1u);
  // A full budget shows that the retry was not even attempted, rather than attempted and refused.
  EXPECT_EQ(conversation->prefill_budget, 40);
  // Idle prefills still run.
  conversation->turn_pending = false;
  // The page's own prefill message starts an idle prefill at once, with no tick needed.
  receive({{"type", "prefill"}}, now);
  EXPECT_EQ(typings().size(), 2u);
}

TEST_F(VoicePrefill, IdlePrefillIsReportedAndCancelledWhenTheJarTurnsIdle) {
  build();
  start_jar();
  receive({{"type", "prefill"}}, now);
  ASSERT_EQ(typings().size(), 1u);
  EXPECT_TRUE(typings()[0].second);
  // An idle prefill stops right after the HUMAN line, with no local time and no words, because no
  // turn exists yet.
  EXPECT_TRUE(typings()[0].first.ends_with("HUMAN\n"));
  EXPECT_NE(conversation->idle_typing, 0u);
  ASSERT_TRUE(tick_until([&] { return !sent_of("brain_prefill").empty(); }));
  const Json report = sent_of("brain_prefill")[0];
  EXPECT_EQ(report["partial"], true);
  EXPECT_EQ(report["skipped"], false);
  EXPECT_TRUE(report.contains("tokens") && report.contains("reused") && report.contains("ms") && report.contains("cached"));
  // The ticket goes back to 0 once the result is in, which leaves room for another idle prefill;
  // idle_prefilled records that this one succeeded.
  EXPECT_EQ(conversation->idle_typing, 0u);
  EXPECT_TRUE(conversation->idle_prefilled);

  // A second one is cancelled once when the jar goes idle while it waits.
  fill_typing_budget();
  conversation->tick(now += 10);  // frees one place
  ASSERT_TRUE(conversation->prefill_idle());
  const std::uint64_t ticket = conversation->idle_typing;
  receive({{"type", "focus"}, {"focused", false}}, now);
  conversation->tick(now += 80000);
  // Cancelling sets the flag but leaves the ticket in place. The ticket returns to 0 once the end
  // of the prefill has been collected, which the last wait checks.
  EXPECT_TRUE(conversation->idle_typing_cancelled);
  EXPECT_FALSE(conversation->prefill_idle());
  ASSERT_TRUE(tick_until([&] { return conversation->idle_typing == 0; }));
  (void)ticket;
}

TEST_F(VoicePrefill, JarRestoreGivesUpAfterThirtySeconds) {
  build();
  start_jar();
  // Sets up by hand a restore that is under way with no retry scheduled and inspections suspended,
  // so the time limit is the one thing that can end it.
  conversation->restoring_jar = true;
  conversation->restore_started_at = now;
  conversation->restore_retry_at = -1;
  conversation->inspection_suspended = true;
  conversation->inspection_due = -1;
  const double started = now;
  // The limit itself still counts as waiting: at 30000 ms the restore goes on, and at 30001 ms it
  // is given up.
  conversation->tick(now = started + 30000);
  EXPECT_TRUE(conversation->restoring_jar);
  EXPECT_TRUE(sent_of("brain_prefill").empty());
  conversation->tick(now = started + 30001);
  EXPECT_FALSE(conversation->restoring_jar);
  EXPECT_TRUE(conversation->restore_failed);
  const std::vector<Json> reports = sent_of("brain_prefill");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["restored"], false);
  EXPECT_EQ(reports[0]["error"], "Jar response cache restoration timed out");
  // Giving up must also lift the suspension and schedule an inspection 100 ms ahead, or a failed
  // restore would leave inspections stopped.
  EXPECT_FALSE(conversation->inspection_suspended);
  EXPECT_EQ(conversation->inspection_due, now + 100);
}

TEST_F(VoicePrefill, RefusedJarRestoreIsNotRetriedAfterItsTimeOut) {
  build();
  start_jar();
  const double started = now;
  conversation->restoring_jar = true;
  conversation->restore_started_at = started;
  conversation->restore_prefill_text = "jar prompt";
  // The retry is placed 50 ms before the time limit. Counted from the start, it is refused at
  // 29950 and due again at 30050, while the restore times out at 30001.
  conversation->restore_retry_at = started + 29950;
  fill_typing_budget();
  conversation->tick(now = started + 29950);
  EXPECT_EQ(conversation->restore_retry_at, started + 30050);
  const std::size_t before = typings().size();
  conversation->tick(now = started + 30001);
  EXPECT_FALSE(conversation->restoring_jar);
  // This tick is past the refused attempt's retry time, so a retry left over from the restore
  // would start here and raise the count.
  conversation->tick(now = started + 30100);
  EXPECT_EQ(typings().size(), before);
}

TEST_F(VoicePrefill, JarRestoreSucceeds) {
  build();
  start_jar();
  const double started = now;
  conversation->restoring_jar = true;
  conversation->restore_started_at = started;
  conversation->restore_prefill_text = "jar prompt";
  conversation->restore_retry_at = started;
  // The due time is set far ahead, so finding it equal to now at the end can only mean that the
  // finished restore brought it forward.
  conversation->pending_return = PendingReturn{Json::object(), started, started + 100000};
  WorldEvent music;
  music.id = u"m1";
  music.kind = u"music.started";
  music.summary = u"music plays";
  // A pending event gives the pump something to work on when the restore ends.
  ASSERT_TRUE(conversation->events.add(music, started));
  ASSERT_TRUE(tick_until([&] { return !conversation->restoring_jar; }));
  ASSERT_FALSE(typings().empty());
  EXPECT_EQ(typings()[0].first, "jar prompt");
  const std::vector<Json> reports = sent_of("brain_prefill");
  // One finished prefill yields two reports: first the outcome of the restore, then the ordinary
  // report that finished prefills get.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["restored"], true);
  // The duration is taken from the clock passed to tick, not from real time, so it can be compared
  // exactly.
  EXPECT_EQ(reports[0]["wallMs"], now - started);
  EXPECT_EQ(reports[1]["partial"], true);
  EXPECT_FALSE(conversation->restore_failed);
  EXPECT_EQ(conversation->pending_return->due, now);
  // The restore made the pump due; it ran in the same tick and waits out the spacing since the last start.
  EXPECT_EQ(conversation->next_appraisal_at, 2500);
}

TEST_F(VoicePrefill, StateTextAsleepLinesAndItsChanges) {
  build();
  start_jar();
  struct Row {
    const char* name;
    std::string text;
    bool asleep;
  };
  // The end of the whole text is trimmed, but single lines are not. After that a line must equal
  // "mood=asleep" in full, so a space before a newline or a capital letter makes the companion
  // count as awake.
  const std::vector<Row> rows = {
      {"its own line", "activity=napping\nmood=asleep", true},
      {"trailing space is trimmed at the end", "mood=asleep  \n\n", true},
      {"a space inside the line", "mood=asleep \nactivity=x", false},
      {"capital letter", "mood=Asleep", false},
      {"only a prefix", "mood=asleepy", false},
  };
  // All rows run on one conversation, so each also checks that the new text replaces the result of
  // the one before.
  for (const Row& row : rows) {
    receive({{"type", "context"}, {"text", row.text}}, now += 10);
    EXPECT_EQ(conversation->asleep(), row.asleep) << row.name;
  }
  // Typing to a sleeping companion opens no typed-text record.
  receive({{"type", "context"}, {"text", "mood=asleep"}}, now += 10);
  receive({{"type", "human_typing"}, {"text", "hello"}}, now += 10);
  EXPECT_FALSE(conversation->typing_turn.has_value());

  receive({{"type", "context"}, {"text", "mood=happy"}}, now += 10);
  // A new awake state text puts the idle prefill one second ahead, counted from its arrival.
  EXPECT_EQ(conversation->idle_prefill_due, now + 1000);
  receive({{"type", "context"}, {"text", "mood=happy\n"}, {"game", true}}, now += 10);
  // Being in a game removes the schedule that the previous message made.
  EXPECT_EQ(conversation->idle_prefill_due, -1);
  EXPECT_EQ(conversation->state_changed_at, now);
}

TEST_F(VoicePrefill, RegainedFocusAfterIdleSchedulesTheIdlePrefill) {
  struct Row {
    const char* name;
    double change_at;  // when the state text changed, after focus was lost
    double focus_at;   // when focus came back
    double due;        // the idle prefill's due time, from focus loss
  };
  // Times count from the loss of focus. A change at 79000 gives 79000 + 4000 = 83000. A change at
  // 1000 would give 5000, which is past, so the prefill is due at the return of focus, 80000.
  const std::vector<Row> rows = {
      {"4 s after a recent change", 79000, 80000, 83000},
      {"at once when that time has passed", 1000, 80000, 80000},
      {"no schedule when the jar was not idle", 1000, 79999, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    build();
    start_jar();
    const double lost = now;
    receive({{"type", "focus"}, {"focused", false}}, lost);
    // A state text is not activity: in the first row it arrives at 79000, and the jar still counts
    // as idle at 80000.
    receive({{"type", "context"}, {"text", "mood=bored"}}, lost + row.change_at);
    // Removes the schedule made by the state text, so that a due time found below comes from the
    // focus message.
    conversation->idle_prefill_due = -1;
    receive({{"type", "focus"}, {"focused", true}}, lost + row.focus_at);
    EXPECT_FALSE(conversation->idle);
    EXPECT_EQ(conversation->idle_prefill_due, row.due < 0 ? -1 : lost + row.due);
    conversation.reset();
  }
}

// Typed words: the request takes the context the typing prefill froze, so its line is the prefill's text.
TEST_F(VoicePrefill, TypedWordsReuseTheTypingPrefill) {
  build();
  start_jar();
  receive({{"type", "human_typing"}, {"text", "good dog"}}, now);
  conversation->tick(now += 150);
  ASSERT_EQ(typings().size(), 1u);
  // Without the frozen context the request would be built with "dozing" and would no longer match
  // what the brain has read ahead.
  receive({{"type", "context"}, {"text", "mood=happy\nactivity=dozing"}}, now += 10);  // after the prefill
  receive({{"type", "text_message"}, {"text", "good dog"}}, now += 10);
  ASSERT_TRUE(tick_until([&] { return !sent_of("assistant_done").empty(); }));
  ASSERT_EQ(brain_control->chats.size(), 1u);
  EXPECT_EQ(typings()[0].first, brain_control->chats[0].turn);
  ASSERT_EQ(brain_control->lives.size(), 1u);
  // The one entry in lives is the typing prefill's. Its equality with the chat's shows that the
  // request kept the older "playing" context.
  EXPECT_EQ(brain_control->lives[0].state, brain_control->chats[0].live_state);
  // Sending the words uses up the typing record, so later typing begins a new one.
  EXPECT_FALSE(conversation->typing_turn.has_value());
}

// Every finished prefill is reported, whatever it belonged to; a failed turn prefill comes back 100 ms later.
TEST_F(VoicePrefill, FinishedPrefillsAreReportedAndFailedTurnPrefillsRetry) {
  build();
  start_jar();
  brain_control->hold_chats();
  receive({{"type", "text_message"}, {"text", "tell me a story"}}, now);
  ASSERT_TRUE(conversation->active_reply.has_value());
  // The brain refuses a prefill while its chat runs.
  const std::uint64_t ticket = conversation->response->typing("words", false, static_cast<std::size_t>(-1), std::nullopt);
  ASSERT_NE(ticket, 0u);
  // Presents a prefill made outside the conversation as the turn's own, so that its result is
  // handled as a turn prefill that failed.
  conversation->turn_typing = ticket;
  conversation->turn_pending = true;
  conversation->prefill_budget = 3;
  // Something heard and not yet passed on is put in place, to show that a refused prefill does not
  // use it up.
  conversation->heard_reply = std::make_pair(std::string("native:0"), 0.5);
  ASSERT_TRUE(tick_until([&] { return !sent_of("brain_prefill").empty(); }));
  const Json report = sent_of("brain_prefill")[0];
  EXPECT_EQ(report["partial"], true);
  EXPECT_EQ(report["skipped"], true);
  EXPECT_EQ(report["why"], "chat pending");
  // A refusal is reported as skipped with a reason, not as an error, and the turn prefill is tried
  // again.
  EXPECT_FALSE(report.contains("error"));
  EXPECT_EQ(conversation->turn_prefill_retry, now + 100);
  EXPECT_TRUE(conversation->heard_reply.has_value());  // the refused prefill took nothing in
  brain_control->release();
}

TEST_F(VoicePrefill, BargeInAndSoundsAroundTheJar) {
  build();
  start_jar();
  brain_control->hold_chats();
  receive({{"type", "text_message"}, {"text", "tell me a story"}}, now);
  ASSERT_TRUE(conversation->active_reply.has_value());
  page.clear();
  voice({{"type", "barge_in"}, {"speechMs", 420}, {"sileroPeak", 0.9}});
  // Unlike turn_open, a barge_in ends an ordinary reply at once, and the page is told with the
  // reason.
  EXPECT_FALSE(conversation->active_reply.has_value());
  const std::vector<Json> aborts = sent_of("assistant_abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0]["reason"], "barge_in");
  brain_control->release();

  voice({{"type", "sound_observed"}, {"event", "not an object"}});
  // An event that is not an object is dropped without being queued, so the count of one below
  // belongs to the knock alone.
  EXPECT_TRUE(conversation->events.pending.empty());
  voice({{"type", "sound_observed"},
         {"event", {{"id", "s1"}, {"kind", "sound.knock"}, {"summary", "Someone knocked on the desk."}}}});
  ASSERT_EQ(conversation->events.pending.size(), 1u);
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// After a finished chat the jar context is prefilled again a second later, so the next
// turn's prompt starts from what the brain already holds.
TEST_F(VoicePrefill, AFinishedChatPrefillsTheJarContextOneSecondLater) {
  // Copies the list under the lock, so it must not be called while the test holds the same mutex,
  // which is not recursive.
  const auto lives = [&] {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return brain_control->lives;
  };
  const auto sent = [&](const std::string& type) { return !sent_of(type).empty(); };
  build();
  start_jar();
  // The state text's own idle prefill, ready before the chat.
  ASSERT_TRUE(tick_until([&] { return conversation->idle_prefilled; }));
  receive({{"type", "text_message"}, {"text", "hello"}}, now);
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  const double finished_at = now;
  // The chat has made the earlier idle prefill out of date. The flag has to fall here, or the wait
  // for it further down would end at once.
  EXPECT_FALSE(conversation->idle_prefilled);
  EXPECT_DOUBLE_EQ(conversation->idle_prefill_due, finished_at + 1000);

  const std::size_t before = typings().size();
  while (now < finished_at + 990) conversation->tick(now += 10);
  EXPECT_EQ(typings().size(), before);
  // The ticks above stop at 990 ms, so this one, at exactly 1000 ms, is the first on which the
  // prefill may start.
  conversation->tick(now = finished_at + 1000);
  const auto made = typings();
  ASSERT_EQ(made.size(), before + 1);
  EXPECT_TRUE(made.back().second) << "an idle prefill";
  ASSERT_FALSE(lives().empty());
  // The newest entry is the one the idle prefill just brought; it is kept to be compared with the
  // next request.
  const std::string prefilled = lives().back().state;
  ASSERT_TRUE(tick_until([&] { return conversation->idle_prefilled; }));

  // The next turn's prompt carries the very context the idle prefill put into the brain.
  page.clear();
  receive({{"type", "text_message"}, {"text", "and now?"}}, now);
  // The page was cleared first, since the earlier chat's assistant_done would otherwise end this
  // wait at once.
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  // The lock is taken after the last wait, when neither the typings nor the lives helper, which
  // lock the same mutex, is called again.
  std::lock_guard<std::mutex> lock(brain_control->mutex);
  ASSERT_FALSE(brain_control->chats.empty());
  EXPECT_TRUE(brain_control->chats.back().has_live);
  EXPECT_EQ(brain_control->chats.back().live_state, prefilled);
}

}  // namespace
}  // namespace quorin
