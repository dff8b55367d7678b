// What happens in the jar reaches the companion: world events queue, cut into
// running replies, feed the appraisal pump, which starts the companion's own
// interaction replies; meal remarks wait for their meal; the companion's
// actions report back and continue the chain of events they answered.
// Driven on a simulated clock over the scripted brain and the test speech engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/conversation/host/conversation_fixture.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;
using test::ScriptedReply;

// The tests share one simulated clock, `now`, which the helpers stamp on what they send. start()
// must come before world(), type() or action(), because it builds the conversation. Checks then
// read either the messages the page received or the conversation's own fields. The brain works on
// another thread, so a test that needs a reply to be still running holds the brain first, and one
// that needs the reply's end ticks until a condition is met.
class WorldEvents : public ConversationFixture {
 protected:
  // Milliseconds. Some tests subtract more than this to backdate things, so negative times occur
  // and are treated like others: the start limit test puts its oldest start at 10000 - 50000 =
  // -40000.
  double now = 10000;

  // With hold_brain a chat that begins stays unfinished until release_brain(), which keeps a reply
  // running for as long as the test needs. Tests that loop over cases call this again after
  // conversation.reset(), so each case starts from a fresh conversation.
  void start(bool hold_brain = false) {
    build();
    connect(now);
    receive({{"type", "mode"}, {"mode", "jar"}}, now);
    // Under the brain's lock, where its worker reads it.
    if (hold_brain) {
      brain_control->hold_chats();
    } else {
      brain_control->release();
    }
    // Drops what connecting and entering the jar produced, so that sent() and of_type() see what
    // the test itself caused.
    page.clear();
  }
  bool tick_until(const std::function<bool()>& done) { return ConversationFixture::tick_until(now, done); }
  // Keeps the order in which the page received the messages. A message without a type is read as
  // having an empty one and so matches none of the names asked for here.
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const Json& m : page.messages()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  bool sent(const std::string& type) { return !of_type(type).empty(); }
  // Goes in as a page message through receive(), and its effects on the queue and on a running
  // reply are there when it returns: the tests check them without a tick in between.
  void world(Json event) { receive({{"type", "world_event"}, {"event", std::move(event)}}, now); }
  void type(const std::string& text) { receive({{"type", "text_message"}, {"text", text}}, now); }
  // Takes the result by value, so adding the type leaves the caller's object untouched and it can
  // be sent again.
  void action(Json result) {
    result["type"] = "action_result";
    receive(result, now);
  }
  // A typed answer whose generation the held brain keeps running.
  void running_typed_answer(const std::string& words) {
    // Needs start(true): with a free brain the chat could end before busy() is checked, and there
    // would be nothing left to interrupt. Clearing the page at the end removes the typed answer's
    // own messages, so an abort or a second request found later comes from the event under test.
    type(words);
    ASSERT_TRUE(conversation->active_reply.has_value());
    ASSERT_TRUE(conversation->response->busy());
    page.clear();
  }
  // The brain's worker writes this list on its own thread. The copy is made under the lock and can
  // be read after it is released.
  std::vector<brain::SessionChat> chats() {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return brain_control->chats;
  }
  void release_brain() { brain_control->release(); }
};

// Follows one event through the whole path: queued, appraised by the pump after 80 ms, turned into
// a user message, a brain request and a started reply, and finally put to the brain as a turn. The
// checks before tick_until see what the pump does within a single tick; those after it need the
// brain's thread to have run.
TEST_F(WorldEvents, AStrokeSchedulesThePumpAndStartsAnInteractionReply) {
  start();
  brain_control->replies.push_back(ScriptedReply{{"\u2464 That tickles!"}});
  const double stroked_at = now;
  world({{"id", "s1"}, {"kind", "touch.stroked"}, {"summary", "The human strokes Quorin."}});
  // The event does not start a reply at once. It sets the pump's next run 80 ms ahead, 10000 + 80
  // = 10080, and the ticks at 10079 and 10080 show that the limit itself counts as due.
  EXPECT_EQ(conversation->next_appraisal_at, stroked_at + 80);
  EXPECT_FALSE(sent("event_appraisal"));
  conversation->tick(stroked_at + 79);
  EXPECT_FALSE(sent("event_appraisal"));
  now = stroked_at + 80;
  conversation->tick(now);

  const std::vector<Json> appraisal = of_type("event_appraisal");
  ASSERT_EQ(appraisal.size(), 1u);
  EXPECT_EQ(appraisal[0]["eventIds"], Json::array({"s1"}));
  EXPECT_EQ(appraisal[0]["queueMs"], 80);
  // The start is recorded with its time because later starts are limited by how many of these lie
  // within the last minute.
  EXPECT_EQ(conversation->interaction_starts, std::vector<double>{stroked_at + 80});
  // -1 stands for no run scheduled. The queue is empty after the pump took the stroke, so there is
  // nothing to come back for.
  EXPECT_EQ(conversation->next_appraisal_at, -1);
  const std::vector<Json> user = of_type("user_message");
  ASSERT_EQ(user.size(), 1u);
  // Nobody typed anything, so the text stays empty, and the source tells this turn from a typed
  // one. The event itself reaches the brain through the turn checked further down.
  EXPECT_EQ(user[0]["text"], "");
  EXPECT_EQ(user[0]["source"], "proactive");
  const std::vector<Json> request = of_type("brain_request");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0]["requestId"], "native:1");
  EXPECT_EQ(request[0]["proactive"], true);
  EXPECT_EQ(request[0]["quietChoice"], false);
  EXPECT_EQ(request[0]["events"], 1);
  EXPECT_EQ(request[0]["meal"], false);
  EXPECT_EQ(request[0]["nap"], false);
  const std::vector<Json> start_message = of_type("assistant_start");
  ASSERT_EQ(start_message.size(), 1u);
  EXPECT_EQ(start_message[0]["source"], "proactive");
  EXPECT_EQ(start_message[0]["audioSerial"], 1);
  ASSERT_TRUE(conversation->active_reply);
  EXPECT_EQ(conversation->active_reply->source, "proactive");
  // The reply remembers the event that caused it, and the events are also filed under the request
  // id. That second record is what lets a later action result find the chain it belongs to, even
  // when the reply is over.
  ASSERT_TRUE(conversation->active_reply->trigger_event);
  EXPECT_EQ(conversation->active_reply->trigger_event->kind, "touch.stroked");
  EXPECT_EQ(conversation->active_reply->trigger_event->id, "s1");
  ASSERT_EQ(conversation->interaction_events.count("native:1"), 1u);

  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  const std::vector<brain::SessionChat> asked = chats();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().reply_key, "native:1");
  // The event takes the place of the human's words: local time first, then a line with kind and
  // summary.
  EXPECT_NE(asked.back().turn.find("HUMAN\n[Local time: 2026-12-15 20:30; UTC]\nEvent: touch.stroked: The human strokes Quorin."),
            std::string::npos)
      << asked.back().turn;
  EXPECT_TRUE(asked.back().has_live);  // summoned in the jar: the context rides as the live state

  // The request: no words, flag word 3, the first flag byte always set.
  const ResponseRequest plain = interaction_request(1, false, false);
  EXPECT_EQ(plain.source_id, u"native:proactive:1");
  EXPECT_EQ(plain.mode, 3u);
  EXPECT_TRUE(plain.takes_commands);
  EXPECT_FALSE(plain.silent);
  EXPECT_FALSE(plain.no_action);
  EXPECT_TRUE(plain.text.empty());
  const ResponseRequest quiet = interaction_request(42, true, true);
  EXPECT_EQ(quiet.source_id, u"native:proactive:42");
  EXPECT_TRUE(quiet.silent);
  EXPECT_TRUE(quiet.no_action);
}

// With six starts in the last minute the next pump run moves to the moment the oldest of them is
// 60000 ms old. A popped balloon and food with urgentHunger skip this limit and keep the usual 80
// ms.
TEST_F(WorldEvents, SixStartsWithinAMinuteDelayTheSeventhUnlessABalloonPopsOrTheFoodIsUrgent) {
  start();
  struct Case {
    const char* name;
    Json event;
    // Milliseconds from the event's arrival to the scheduled pump run.
    double wait;
  };
  // At now = 10000 this is -40000. It turns a minute old at 20000, and that gives the wait of
  // 10000 ms in the cases below.
  const double oldest = now - 50000;
  // The last two cases differ in the type of one fact: the boolean true makes the food urgent, the
  // string "true" does not, and the bowl then waits like a plain one.
  const std::vector<Case> cases = {
      {"stroke", {{"kind", "touch.stroked"}, {"summary", "stroke"}}, 10000},
      {"plain bowl", {{"kind", "bowl.filled"}, {"summary", "kibble"}}, 10000},
      {"balloon", {{"kind", "balloon.popped"}, {"summary", "pop"}}, 80},
      {"urgent bowl", {{"kind", "bowl.filled"}, {"summary", "kibble"}, {"facts", {{"urgentHunger", true}}}}, 80},
      {"urgent as text", {{"kind", "bowl.filled"}, {"summary", "kibble"}, {"facts", {{"urgentHunger", "true"}}}}, 10000},
  };
  int n = 0;
  for (const Case& c : cases) {
    conversation->events.clear();
    // World events and ticks may change the list of starts, so it is set anew for each case.
    // Together with the emptied queue and a new event id this keeps one case from affecting the
    // next.
    conversation->interaction_starts = {oldest, oldest + 1000, oldest + 2000, oldest + 3000, oldest + 4000, oldest + 5000};
    Json event = c.event;
    event["id"] = "e" + std::to_string(++n);
    world(event);
    EXPECT_EQ(conversation->next_appraisal_at, now + c.wait) << c.name;
  }
  // The stroke waits until the oldest start is a minute old, then starts.
  conversation->events.clear();
  conversation->interaction_starts = {oldest, oldest + 1000, oldest + 2000, oldest + 3000, oldest + 4000, oldest + 5000};
  world({{"id", "late"}, {"kind", "touch.stroked"}, {"summary", "stroke"}});
  // The clock passes 19999 and then 20000, one millisecond on either side of the oldest start's
  // full minute.
  conversation->tick(oldest + 59999);
  EXPECT_FALSE(sent("event_appraisal"));
  conversation->tick(oldest + 60000);
  ASSERT_TRUE(sent("event_appraisal"));
  EXPECT_EQ(conversation->interaction_starts.size(), 6u);  // the oldest pruned, this one added
}

// Early in a typed answer a thrown snack aborts it and saves the human's words, so that one new
// reply can answer both. Later the answer goes on and the snack waits in the queue. The limit is
// inclusive: at 3200 ms the answer is cut, at 3300 ms it is not.
TEST_F(WorldEvents, ASnackCutsATypedAnswerOnlyInItsFirstThreePointTwoSeconds) {
  struct Case {
    const char* name;
    double since_generation;
    bool cut;
  };
  for (const Case& c : {Case{"3200 ms", 3200, true}, Case{"3300 ms", 3300, false}}) {
    start(true);
    running_typed_answer("tell me about bones");
    // Moves the start of generation back instead of letting the clock run, so the age is exact and
    // no tick can change the reply beforehand.
    conversation->active_reply->generation_started_at = now - c.since_generation;
    world({{"id", "snack1"}, {"kind", "snack.thrown"}, {"summary", "A snack lands in the jar."}});
    // Without a cut no words are saved, because the typed answer itself still deals with them.
    if (!c.cut) {
      EXPECT_FALSE(sent("assistant_abort")) << c.name;
      ASSERT_TRUE(conversation->active_reply) << c.name;
      EXPECT_EQ(conversation->active_reply->reply_id, "native:1");
      EXPECT_EQ(conversation->events.pending.size(), 1u) << "the snack waits for the pump";
      EXPECT_FALSE(conversation->early_interaction);
      // The held chat is let go before the conversation is torn down, so the brain's worker is not
      // left waiting on it.
      release_brain();
      conversation.reset();
      continue;
    }
    const std::vector<Json> abort = of_type("assistant_abort");
    ASSERT_EQ(abort.size(), 1u) << c.name;
    EXPECT_EQ(abort[0]["reason"], "early object interaction");
    EXPECT_EQ(of_type("playback_stop").size(), 1u);
    // Both the words and the kind of event are saved. The kind matters because the words are
    // quoted only to an interaction of that same kind.
    ASSERT_TRUE(conversation->early_interaction);
    EXPECT_EQ(conversation->early_interaction->words, u"tell me about bones");
    EXPECT_EQ(conversation->early_interaction->kind, u"snack.thrown");

    // The interaction reply answers the words and the snack together, once.
    release_brain();
    brain_control->replies.push_back(ScriptedReply{{"\u2464 A snack! And bones, yes."}});
    ASSERT_TRUE(tick_until([&] { return sent("brain_request"); }));
    EXPECT_EQ(of_type("event_appraisal")[0]["eventIds"], Json::array({"snack1"}));
    // Starting the reply uses the saved words up, so a second interaction cannot quote them again.
    EXPECT_FALSE(conversation->early_interaction);
    // The cut typed answer counts as the first chat, so the interaction is the second and stands
    // at the back of the list.
    ASSERT_TRUE(tick_until([&] { return chats().size() == 2; }));
    const std::string suffix = chats().back().context;
    // Position 0 is required, not just presence: the quoted words open the context, ahead of
    // anything else in it.
    EXPECT_EQ(suffix.find("\nPRECEDING HUMAN WORDS (quoted context for this interaction): \"tell me about bones\"\n"
                          "Respond to their words and the new interaction together."),
              0u)
        << suffix;
    conversation.reset();
  }
}

// The saved words are quoted when they are at most 15000 ms old and the new interaction has the
// kind they were saved with. They are cleared by the next interaction in either case, so words
// that were too old or of another kind do not wait for a better match.
TEST_F(WorldEvents, PrecedingWordsExpireAfterFifteenSecondsAndAreUsedOnce) {
  start();
  // Builds by hand what start_interaction_reply() takes, one event plus its text line, so the
  // cases run without the pump and its timing.
  const auto choice = [](const char16_t* kind) {
    EventChoice c;
    PendingEvent event;
    event.id = u"x";
    event.kind = kind;
    event.summary = u"something";
    c.events.push_back(event);
    c.text = std::u16string(kind) + u": something";
    return c;
  };
  struct Case {
    const char* name;
    double age;
    const char16_t* kind;
    bool quoted;
  };
  for (const Case& c : {Case{"15000 ms", 15000, u"ball.kicked", true}, Case{"15001 ms", 15001, u"ball.kicked", false},
                        Case{"another kind", 10, u"bowl.filled", false}}) {
    // Planted directly with the wanted age. At 15000 ms the words are still quoted, one
    // millisecond more and they are not. The bowl case is only 10 ms old and fails on its kind
    // alone.
    conversation->early_interaction = EarlyInteraction{u"ball.kicked", u"look, a ball", now - c.age};
    brain_control->replies.push_back(ScriptedReply{{"\u2460 Ball!"}});
    conversation->start_interaction_reply(choice(c.kind), false, now);
    EXPECT_FALSE(conversation->early_interaction) << c.name;
    EXPECT_EQ(conversation->last_suffix.find("PRECEDING HUMAN WORDS") != std::string::npos, c.quoted) << c.name;
    // The next case needs a free brain, since an interaction that meets a busy one is dropped. The
    // reply may still be playing when the brain is done, so it is aborted as well.
    ASSERT_TRUE(tick_until([&] { return !conversation->response->busy(); }));
    conversation->abort_reply("client", false, false, 0, now);
  }
}

// A running reply whose chat still occupies the brain wins over an interaction: no abort, no
// request. Once the brain is idle the same call replaces the reply, even though that reply is
// still playing.
TEST_F(WorldEvents, ABusyBrainKeepsTheRunningReplyAndDropsTheInteraction) {
  start(true);
  running_typed_answer("hello");
  EventChoice choice;
  PendingEvent stroke;
  stroke.id = u"s9";
  stroke.kind = u"touch.stroked";
  stroke.summary = u"petting";
  choice.events.push_back(stroke);
  choice.text = u"touch.stroked: petting";
  // Called directly, so what is tested is the decision at the start of a reply and not the pump's
  // choice of when to run.
  conversation->start_interaction_reply(choice, false, now);
  EXPECT_FALSE(sent("assistant_abort"));
  EXPECT_FALSE(sent("brain_request"));
  ASSERT_TRUE(conversation->active_reply);
  EXPECT_EQ(conversation->active_reply->reply_id, "native:1");
  // The typed answer took 1 and the dropped interaction took 2. The next interaction therefore
  // becomes native:3 below, and code that derives ids from the serial has to expect such gaps.
  EXPECT_EQ(conversation->reply_serial, 2u);  // the id is used up all the same

  // The answer goes on to its end.
  brain_control->replies.push_back(ScriptedReply{{"\u2460 Hello there."}});
  release_brain();
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  EXPECT_EQ(of_type("assistant_done")[0]["requestId"], "native:1");

  // With the brain free the interaction supersedes the reply that is still playing. The
  // brain lets go of the chat a moment after its last text has gone out.
  ASSERT_TRUE(tick_until([&] { return !conversation->response->busy(); }));
  ASSERT_TRUE(conversation->active_reply);
  page.clear();
  // The second argument is true this time. It shows up on both sides of the change: the abort
  // carries keepPlayback, and the new reply's start carries replacePlayback.
  conversation->start_interaction_reply(choice, true, now);
  const std::vector<Json> abort = of_type("assistant_abort");
  ASSERT_EQ(abort.size(), 1u);
  EXPECT_EQ(abort[0]["requestId"], "native:1");
  EXPECT_EQ(abort[0]["reason"], "superseded");
  EXPECT_EQ(abort[0]["keepPlayback"], true);
  ASSERT_EQ(of_type("brain_request").size(), 1u);
  EXPECT_EQ(of_type("brain_request")[0]["requestId"], "native:3");
  EXPECT_EQ(of_type("assistant_start")[0]["replacePlayback"], true);
}

// Differs from the busy brain above in that no reply is active any more; the cancelled chat merely
// still occupies the brain. Here the interaction is kept and answered when the brain is free,
// provided it has not grown too old by then.
TEST_F(WorldEvents, AnInteractionWhileAnAbortedReplyWindsDownIsAnsweredAfterwards) {
  struct Row {
    const char* name;
    double wound_down_after;  // ms the aborted chat keeps the brain after the interaction came
    bool answered;
  };
  const Row rows[] = {{"wound down soon", 300, true}, {"outlived the stroke", 15000, false}};
  for (const Row& row : rows) {
    start(true);
    brain_control->linger = true;  // the cancelled chat holds the brain until released
    running_typed_answer("hello");
    // Cancelling removes the active reply at once, while the lingering chat keeps the brain busy.
    // The two checks below make sure the test really is in this state between the two.
    receive({{"type", "cancel_assistant"}}, now);
    ASSERT_FALSE(conversation->active_reply) << row.name;
    ASSERT_TRUE(conversation->response->busy()) << row.name;
    EventChoice choice;
    PendingEvent stroke;
    stroke.id = u"s9";
    stroke.kind = u"touch.stroked";
    stroke.summary = u"petting";
    // The arrival time is set because the outcome of the second row depends on the stroke's age,
    // which grows while the brain winds down.
    stroke.arrived_at = now;
    choice.events.push_back(stroke);
    choice.text = u"touch.stroked: petting";
    conversation->start_interaction_reply(choice, false, now);
    EXPECT_FALSE(sent("brain_request")) << row.name;
    // The loop ticks in steps of 50 ms: 6 ticks for the first row, 300 for the second. In both
    // rows no request may go out during this time.
    const double until = now + row.wound_down_after;
    while (now < until) conversation->tick(now += 50);
    EXPECT_FALSE(sent("brain_request")) << row.name << ": the brain is still winding down";

    {
      // The cancelled chat still runs on the brain's thread and reads the queue.
      std::lock_guard<std::mutex> lock(brain_control->mutex);
      brain_control->replies.push_back(ScriptedReply{{"\u2464 That tickles!"}});
    }
    release_brain();
    ASSERT_TRUE(tick_until([&] { return !conversation->response->busy(); })) << row.name;
    // Another 400 ms of ticks after the brain became idle. The row that expects no answer has no
    // message to wait for, so it needs this time in which a wrong reply would appear.
    for (int i = 0; i < 40; ++i) conversation->tick(now += 10);
    if (row.answered) ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); })) << row.name;
    const std::vector<Json> requests = of_type("brain_request");
    ASSERT_EQ(requests.size(), row.answered ? 1u : 0u) << row.name;
    if (row.answered) {
      EXPECT_EQ(requests[0]["proactive"], true) << row.name;
      EXPECT_EQ(of_type("user_message").at(0)["source"], "proactive") << row.name;
      EXPECT_NE(chats().back().turn.find("Event: touch.stroked: petting"), std::string::npos) << row.name;
    }
    conversation.reset();
  }
}

// The brain is asked about the meal right away, but the reply is held: the page gets neither the
// user message nor the start nor the text. When the meal is reported complete, the stored messages
// go out in order. If it ends uncompleted, or no end comes within 30000 ms, the reply is dropped
// unseen.
TEST_F(WorldEvents, AMealRemarkIsHeldUntilItsMealEnds) {
  struct Case {
    const char* name;
    double finished_after;  // -1: the meal never ends
    bool completed;
    bool played;
  };
  const std::vector<Case> cases = {
      {"completed at 29 s", 29000, true, true},
      {"never ends: gone at 30 s", -1, false, false},
      {"ends uncompleted at 5 s", 5000, false, false},
  };
  for (const Case& c : cases) {
    start();
    brain_control->replies.push_back(ScriptedReply{{"\u2464 Smells like chicken!"}});
    const double commented = now;
    world({{"id", "meal-1"}, {"kind", "meal.comment"}, {"summary", "dinner is cooking"}, {"facts", {{"preparing", true}}}});
    // The request goes out while the meal is still being prepared, so the remark is ready by the
    // time the meal ends.
    ASSERT_TRUE(tick_until([&] { return sent("brain_request"); })) << c.name;
    EXPECT_EQ(of_type("brain_request")[0]["meal"], true);
    EXPECT_FALSE(sent("user_message"));
    EXPECT_FALSE(sent("assistant_start"));
    ASSERT_TRUE(conversation->active_reply);
    EXPECT_TRUE(conversation->active_reply->held);
    // The reply is now complete inside the conversation. What still keeps it from the page is the
    // hold and not a slow brain.
    ASSERT_TRUE(tick_until([&] { return conversation->active_reply->done_received; })) << c.name;
    EXPECT_FALSE(sent("assistant_delta")) << "held items wait";

    if (c.finished_after < 0) {
      // The limit is counted from the remark's arrival: at 29999 ms the held reply is still there,
      // at 30000 ms it is gone.
      conversation->tick(now = commented + 29999);
      EXPECT_TRUE(conversation->active_reply) << c.name;
      conversation->tick(now = commented + 30000);
      EXPECT_FALSE(conversation->active_reply) << c.name;
    } else {
      // parentId names the meal the remark was about. That link, not the order of arrival, ties
      // the end of the meal to the held reply.
      now = commented + c.finished_after;
      world({{"id", "done-1"},
             {"kind", "meal.finished"},
             {"parentId", "meal-1"},
             {"summary", "dinner is over"},
             {"facts", {{"completed", c.completed}}}});
      EXPECT_EQ(conversation->meal_ledger_order.back(), u"meal-1");
      if (c.played) {
        // Nothing of this kind was sent before the release, so the first position of each type
        // gives the order in which the held messages came out.
        const std::vector<std::string> types = page.types();
        const auto at = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
        EXPECT_LT(at("user_message"), at("assistant_start"));
        EXPECT_LT(at("assistant_start"), at("assistant_delta"));
        EXPECT_LT(at("assistant_delta"), at("assistant_done"));
        EXPECT_EQ(conversation->meal_ledger.count(u"meal-1"), 0u) << "the ledger entry is used up";
        ASSERT_TRUE(conversation->active_reply);
        EXPECT_FALSE(conversation->active_reply->held);
      } else {
        EXPECT_FALSE(conversation->active_reply) << c.name;
        // An uncompleted end stays in the ledger as false, whereas a completed one is removed as
        // soon as its remark has been played.
        EXPECT_EQ(conversation->meal_ledger.at(u"meal-1"), false);
      }
    }
    if (!c.played) EXPECT_FALSE(sent("assistant_start")) << c.name;
    conversation.reset();
  }
}

// Ends of meals are recorded even when no remark is waiting. Meals m0 to m32 make 33 entries, so
// the limit of 32 pushes out m0 and leaves m1 at the front. The map and the order list must lose
// the same entry, otherwise they drift apart and the wrong meal is evicted later.
TEST_F(WorldEvents, TheMealLedgerKeepsThirtyTwoMeals) {
  start();
  for (int i = 0; i < 33; ++i) {
    world({{"id", "f" + std::to_string(i)},
           {"kind", "meal.finished"},
           {"parentId", "m" + std::to_string(i)},
           {"facts", {{"completed", true}}}});
  }
  EXPECT_EQ(conversation->meal_ledger.size(), 32u);
  EXPECT_EQ(conversation->meal_ledger_order.size(), 32u);
  EXPECT_EQ(conversation->meal_ledger.count(u"m0"), 0u);
  EXPECT_EQ(conversation->meal_ledger_order.front(), u"m1");
}

// An action result is looked up by request id. The plan and the events stored under that id say
// which event the action answered, and the result enters the queue's history as a child of that
// event. A final status removes both records; an intermediate one leaves them for the results to
// come.
TEST_F(WorldEvents, ActionResultsContinueTheChainOfTheirInteraction) {
  start();
  // The ACT line is a command and becomes the reply's plan: code M with target t0. The results
  // below carry the same pair.
  brain_control->replies.push_back(ScriptedReply{{"\u2465 The ball! ", "\nACT:M:t0"}});
  world({{"id", "kick1"}, {"kind", "ball.kicked"}, {"summary", "The ball rolls."}});
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  ASSERT_EQ(conversation->reply_plans.count("native:1"), 1u);
  ASSERT_EQ(conversation->interaction_events.count("native:1"), 1u);

  // The reason contains line breaks on purpose. Every such character becomes one space, so "\r\n"
  // turns into two: "chased\nit\r\nfast" is stored as "chased it  fast".
  const Json result = {{"requestId", "native:1"}, {"code", "M"}, {"target", "t0"}, {"reason", "chased\nit\r\nfast"}};
  const auto last_event = [&] { return conversation->events.recent.back(); };
  Json started = result;
  started["status"] = "started";
  action(started);
  EXPECT_EQ(last_event().kind, u"action.started");
  ASSERT_TRUE(last_event().parent_id);
  // The kick is both parent and chain: it came without a parent, so the chain that the action
  // continues bears its id.
  EXPECT_EQ(*last_event().parent_id, u"kick1");
  EXPECT_EQ(last_event().chain_id, u"kick1");
  EXPECT_EQ(last_event().summary, u"M: started \u2014 chased it  fast");
  EXPECT_EQ(conversation->reply_plans.count("native:1"), 1u) << "an intermediate status keeps the plan";

  Json completed = result;
  completed["status"] = "completed";
  action(completed);
  EXPECT_EQ(last_event().kind, u"action.completed");
  EXPECT_EQ(conversation->reply_plans.count("native:1"), 0u);
  EXPECT_EQ(conversation->interaction_events.count("native:1"), 0u);
  // Remembered to show that a result without a plan and events adds nothing to the event history.
  // It still counts in the list of recent results, which therefore holds three: started,
  // completed, completed.
  const std::size_t queued = conversation->events.recent.size();

  action(completed);  // a third result finds neither plan nor events
  EXPECT_EQ(conversation->events.recent.size(), queued);
  ASSERT_EQ(conversation->recent_action_results.size(), 3u);
  for (const ActionResult& r : conversation->recent_action_results) {
    EXPECT_EQ(r.reason, u"chased it  fast");
    EXPECT_EQ(r.target, u"t0");
  }
  bool noted = false;
  // The line's key is made of request id and action code. Whatever stands under that key must have
  // the completed status, so a line from the earlier "started" would fail here. The text is
  // compact JSON in the fixed order code, target, status, reason.
  for (const ExperienceLine& line : conversation->emotion_state.lines) {
    if (line.key != u"action:native:1:M") continue;
    noted = true;
    EXPECT_EQ(line.text, u"{\"code\":\"M\",\"target\":\"t0\",\"status\":\"completed\",\"reason\":\"chased it  fast\"}");
  }
  EXPECT_TRUE(noted);

  // Unknown statuses change nothing; the ninth line pushes the oldest out; "awaken" notes no feeling.
  action({{"requestId", "native:1"}, {"code", "M"}, {"status", "done"}});
  EXPECT_EQ(conversation->recent_action_results.size(), 3u);
  // Three results plus six make nine, and the list holds eight. The one pushed out is "started",
  // so "completed" is now at the front.
  for (int i = 0; i < 6; ++i) action({{"requestId", "x" + std::to_string(i)}, {"code", "E"}, {"status", "failed"}});
  ASSERT_EQ(conversation->recent_action_results.size(), 8u);
  EXPECT_EQ(conversation->recent_action_results.front().status, u"completed");
  // These results came without a target, which is stored as "-".
  EXPECT_EQ(conversation->recent_action_results.back().target, u"-");
  action({{"requestId", "w"}, {"code", "awaken"}, {"status", "completed"}});
  for (const ExperienceLine& line : conversation->emotion_state.lines) EXPECT_NE(line.key, u"action:w:awaken");
}

// Some events abort a running reply at once instead of waiting for the pump. A table row gives the
// reason reported, whether playback goes on until the new reply takes over, and the delay before
// playback stops. After six recent starts a stroke no longer interrupts, while a balloon still
// does.
TEST_F(WorldEvents, TouchesAndFoodCutIntoARunningReply) {
  struct Case {
    const char* name;
    Json event;
    std::size_t recent_starts;
    const char* reason;  // nullptr: no interruption
    bool keep;
    // The expected playbackStopDelayMs, with 0 for a field that is absent. Of these rows fresh
    // food alone has a delay.
    int delay;
  };
  const std::vector<Case> cases = {
      {"stroke", {{"kind", "touch.stroked"}}, 0, "interrupted by petting", true, 0},
      {"slap", {{"kind", "touch.slapped"}}, 0, "interrupted by slap", false, 0},
      {"stroke after six starts", {{"kind", "touch.stroked"}}, 6, nullptr, false, 0},
      {"balloon after six starts", {{"kind", "balloon.popped"}}, 6, "interrupted by balloon popping", false, 0},
      {"fresh food", {{"kind", "bowl.filled"}, {"facts", {{"urgentHunger", true}}}}, 0, "interrupted by fresh food", true,
       60},
      {"plain food", {{"kind", "bowl.filled"}}, 0, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    start(true);
    running_typed_answer("what a day");
    conversation->active_reply->generation_started_at = now - 10000;  // too late to cut as an object interaction
    // All of these starts lie within the last minute, so six of them use up the limit and none
    // leaves it open.
    conversation->interaction_starts.assign(c.recent_starts, now - 1000);
    Json event = c.event;
    event["id"] = "ev";
    event["summary"] = "it happened";
    world(event);
    const std::vector<Json> abort = of_type("assistant_abort");
    if (c.reason == nullptr) {
      EXPECT_TRUE(abort.empty()) << c.name;
    } else {
      ASSERT_EQ(abort.size(), 1u) << c.name;
      EXPECT_EQ(abort[0]["reason"], c.reason) << c.name;
      // The field is left out, not sent as false, when playback is not kept. In that case a
      // playback_stop goes out instead, as two lines further down.
      EXPECT_EQ(abort[0].contains("keepPlayback"), c.keep) << c.name;
      EXPECT_EQ(abort[0].value("playbackStopDelayMs", 0), c.delay) << c.name;
      EXPECT_EQ(sent("playback_stop"), !c.keep) << c.name;
      ASSERT_FALSE(conversation->events.pending.empty());
      // The event that cut the reply is also queued, since it still needs its own answer. Its
      // entry records how the cut was made: marked for any cut, interrupting when playback was
      // kept, no_settle for fresh food.
      const PendingEntry& entry = conversation->events.pending.back();
      EXPECT_TRUE(entry.marked) << c.name;
      EXPECT_EQ(entry.interrupting, c.keep) << c.name;
      EXPECT_EQ(entry.no_settle, c.delay == 60) << c.name;
    }
    release_brain();
    conversation.reset();
  }
}

// Withdrawing the ribbon aborts a remark whose single event was the offer. If the music was part
// of the same request, the remark still has something to be about and goes on.
TEST_F(WorldEvents, PuttingTheRibbonAwayEndsARemarkAboutItOnly) {
  for (const bool with_other : {false, true}) {
    start(true);
    world({{"id", "r1"}, {"kind", "ribbon.offered"}, {"summary", "a ribbon dangles"}});
    // Both events are sent before any tick, so the pump takes them together into one request; the
    // events count below confirms it.
    if (with_other) world({{"id", "m1"}, {"kind", "music.started"}, {"summary", "music"}});
    ASSERT_TRUE(tick_until([&] { return sent("brain_request"); }));
    ASSERT_EQ(of_type("brain_request")[0]["events"], with_other ? 2 : 1);
    page.clear();
    world({{"id", "r2"}, {"kind", "ribbon.withdrawn"}, {"summary", "the ribbon is gone"}});
    EXPECT_EQ(sent("assistant_abort"), !with_other);
    if (!with_other) EXPECT_EQ(of_type("assistant_abort")[0]["reason"], "ribbon put away");
    release_brain();
    conversation.reset();
  }
}

// An event is dropped without any trace when its id was already seen or the jar is hidden. Both
// checks matter for the emotion state too: a repeat that got through would count the same stroke
// twice.
TEST_F(WorldEvents, EventsOutsideTheJarAndRepeatsLeaveNoTrace) {
  start();
  world({{"id", "a"}, {"kind", "touch.stroked"}, {"summary", "stroke"}});
  const std::size_t lines = conversation->emotion_state.lines.size();
  world({{"id", "a"}, {"kind", "touch.stroked"}, {"summary", "stroke again"}});
  EXPECT_EQ(conversation->emotion_state.lines.size(), lines);
  EXPECT_EQ(conversation->events.recent.size(), 1u);
  // Without an id the event gets a fresh one.
  world({{"kind", "sound.clap"}, {"summary", "clap"}});
  ASSERT_EQ(conversation->events.recent.size(), 2u);
  EXPECT_EQ(conversation->events.recent.back().id.size(), 36u);
  // A hidden jar drops everything.
  receive({{"type", "presence"}, {"visible", false}}, now);
  world({{"id", "b"}, {"kind", "touch.stroked"}, {"summary", "stroke"}});
  EXPECT_EQ(conversation->events.recent.size(), 2u);
  // The companion's own actions keep a quiet moment waiting; real activity ends it.
  receive({{"type", "presence"}, {"visible", true}}, now);
  conversation->events.clear();
  world({{"id", "q"}, {"kind", "social.quiet"}, {"summary", "quiet"}});
  world({{"id", "act"}, {"kind", "action.started"}, {"summary", "E: started"}});
  // The quiet moment is still waiting and the companion's own action has not joined the queue.
  ASSERT_EQ(conversation->events.pending.size(), 1u);
  world({{"id", "kick"}, {"kind", "ball.kicked"}, {"summary", "kick"}});
  for (const PendingEntry& entry : conversation->events.pending) EXPECT_NE(entry.event.kind, u"social.quiet");
}

// A quiet moment with the motive "painting" is about one picture. When that picture is put away,
// the running remark is aborted; when the pictures change but this one stays displayed, the remark
// goes on. The page gets the new list of images in both cases.
TEST_F(WorldEvents, ARemarkAboutThePaintingEndsWhenThePictureChanges) {
  for (const bool put_away : {true, false}) {
    start(true);
    const std::string id = conversation->pictures.add(std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", "image/png");
    // Done before the event arrives: a painting moment whose picture is not ready counts as stale,
    // and no remark would start.
    conversation->pictures.set_inspection(id, "ready", u"a red barn", u"A red barn under a blue sky.", u"");
    world({{"id", "q1"},
           {"kind", "social.quiet"},
           {"target", id},
           {"summary", "a quiet moment"},
           {"facts", {{"motive", "painting"}}}});
    ASSERT_TRUE(tick_until([&] { return sent("brain_request"); }));
    EXPECT_EQ(of_type("assistant_start")[0]["socialMotive"], "painting");
    // A waiting clap shows that the pump runs last.
    world({{"id", "c"}, {"kind", "sound.clap"}, {"summary", "a clap"}});
    page.clear();
    // The clap has just scheduled a run. Clearing it here means that the time found at the end can
    // only come from pictures_changed().
    conversation->next_appraisal_at = -1;
    if (put_away) conversation->pictures.rows.front().displayed = false;
    conversation->pictures_changed(now);
    EXPECT_TRUE(sent("images"));
    EXPECT_EQ(sent("assistant_abort"), put_away);
    if (put_away) EXPECT_EQ(of_type("assistant_abort")[0]["reason"], "painting changed");
    EXPECT_GE(conversation->next_appraisal_at, now);
    release_brain();
    conversation.reset();
  }
}

// The rule concerns social.quiet events with the motive "painting" and nothing else. Such an event
// is stale if it has no target, if the target is not in the store, or if that picture is not both
// ready and displayed.
TEST(PaintingQuiet, StaleUnlessItsPictureIsDisplayedAndReady) {
  PictureStore store;
  PictureRow row;
  row.id = "i0";
  row.status = "ready";
  row.displayed = true;
  store.rows.push_back(row);
  const auto entry = [](const char16_t* kind, std::optional<std::u16string> target, const char16_t* motive) {
    PendingEntry e;
    e.event.kind = kind;
    e.event.target = std::move(target);
    e.event.facts.push_back({u"motive", std::u16string(motive)});
    return e;
  };
  EXPECT_FALSE(painting_quiet_stale(entry(u"social.quiet", u"i0", u"painting"), store));
  EXPECT_TRUE(painting_quiet_stale(entry(u"social.quiet", std::nullopt, u"painting"), store));
  EXPECT_TRUE(painting_quiet_stale(entry(u"social.quiet", u"i1", u"painting"), store));
  // The unknown picture i1 does no harm here: with another motive or another kind of event the
  // target is not looked at as a painting.
  EXPECT_FALSE(painting_quiet_stale(entry(u"social.quiet", u"i1", u"food"), store));
  EXPECT_FALSE(painting_quiet_stale(entry(u"touch.stroked", u"i1", u"painting"), store));
  store.rows[0].status = "inspecting";
  EXPECT_TRUE(painting_quiet_stale(entry(u"social.quiet", u"i0", u"painting"), store));
  store.rows[0].status = "ready";
  store.rows[0].displayed = false;
  EXPECT_TRUE(painting_quiet_stale(entry(u"social.quiet", u"i0", u"painting"), store));
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// Drives the queue, the pump and world_event() by direct calls with explicit times. This gives
// control over states that would be awkward to reach through page messages alone.
class Pump : public test::ConversationFixture {
 protected:
  double now = 100000;
  // The id is the caller's business and has to be new each time, because an event with a known id
  // is ignored.
  WorldEvent event(const char16_t* kind, std::u16string id, std::vector<WorldFact> facts = {}) {
    WorldEvent e;
    e.id = std::move(id);
    e.kind = kind;
    e.summary = u"something";
    e.facts = std::move(facts);
    return e;
  }
  // The kinds still waiting, in queue order, so a test can compare what the pump kept with a plain
  // list.
  std::vector<std::u16string> kinds_left() {
    std::vector<std::u16string> out;
    for (const PendingEntry& entry : conversation->events.pending) out.push_back(entry.event.kind);
    return out;
  }
};

// An opportunity can be outdated by the time the pump runs, so its conditions are checked again
// then. What no longer fits leaves the queue without a reply, and what fits stays.
TEST_F(Pump, DropsOpportunitiesThatNoLongerFit) {
  build();
  connect(now);
  // Not summoned: the pump sorts the queue but starts nothing.
  struct Case {
    const char* name;
    std::vector<const char16_t*> kinds;
    std::string state;
    bool voice_open;
    double quiet_for;  // since the emotion state's last note
    std::vector<std::u16string> left;
  };
  // A follow-up on the ball needs a ball line in the state text, an awake companion and no open
  // voice turn; a ball in the mouth rules it out even if another ball line follows. An idle
  // opportunity needs 8000 ms since the last note: 8000 passes, 7999 does not. A sleep
  // announcement must be alone, and in company it is the announcement that goes, not the clap.
  const std::vector<Case> cases = {
      {"ball in the jar", {u"ball.followup"}, "mood=happy\nt1=red ball in the jar", false, 60000, {u"ball.followup"}},
      {"ball, asleep", {u"ball.followup"}, "mood=asleep\nt1=red ball", false, 60000, {}},
      {"no ball line", {u"ball.followup"}, "mood=happy", false, 60000, {}},
      {"ball in the mouth", {u"ball.followup"}, "t1=red ball in your mouth\nt1=red ball", false, 60000, {}},
      {"ball, voice turn", {u"ball.followup"}, "t1=red ball", true, 60000, {}},
      {"wake-ups during a voice turn", {u"music.woke", u"sound.woke", u"social.quiet"}, "", true, 60000, {}},
      {"idle, quiet enough", {u"idle.opportunity"}, "", false, 8000, {u"idle.opportunity"}},
      {"idle, too soon", {u"idle.opportunity"}, "", false, 7999, {}},
      {"announcement alone", {u"sleep.announce"}, "mood=asleep", false, 60000, {u"sleep.announce"}},
      {"announcement with company", {u"sleep.announce", u"sound.clap"}, "mood=asleep", false, 60000, {u"sound.clap"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    conversation->events.clear();
    conversation->set_state_text(c.state, false);
    conversation->voice_turn_open = c.voice_open;
    conversation->emotion_state.last_note_at = now - c.quiet_for;
    // Added to the queue directly, so world_event() cannot filter the event first or change the
    // state that was just set up.
    for (const char16_t* kind : c.kinds) conversation->events.add(event(kind, u"e" + utf8_to_utf16(std::to_string(++n))), now);
    conversation->appraise_events(now);
    EXPECT_EQ(kinds_left(), c.left) << c.name;
    // A run stays scheduled exactly when something is left. Otherwise a kept event would wait for
    // good, or the pump would run for nothing.
    EXPECT_EQ(conversation->next_appraisal_at < 0, c.left.empty()) << c.name;
  }
  // Expired opportunities go first; the jar hidden leaves nothing scheduled.
  conversation->events.clear();
  conversation->voice_turn_open = false;
  // Added as if it had come 10000 ms ago, at which age a clap has expired.
  conversation->events.add(event(u"sound.clap", u"old"), now - 10000);
  conversation->appraise_events(now);
  EXPECT_TRUE(kinds_left().empty());
  conversation->events.add(event(u"sound.clap", u"new"), now);
  // The new clap is fresh, yet a hidden jar cancels the schedule.
  conversation->jar_visible = false;
  conversation->appraise_events(now);
  EXPECT_EQ(conversation->next_appraisal_at, -1);
}

// Returning from a game suppresses some events for a time. Each step moves one condition across
// its limit and checks by the size of the history whether the event got in.
TEST_F(Pump, ReturnsFromAGameQuietSnapsAndGreetings) {
  build();
  connect(now);
  receive({{"type", "mode"}, {"mode", "jar"}}, now);
  conversation->return_window_until = now + 1;
  conversation->world_event(event(u"human.returned", u"h1"), now);
  EXPECT_TRUE(conversation->events.recent.empty()) << "within the return window: life and personality only";
  // The window's end is exclusive: with the end at now + 1 the return is kept out of the history,
  // with the end at now it is taken in.
  conversation->return_window_until = now;
  conversation->world_event(event(u"human.returned", u"h2"), now);
  EXPECT_EQ(conversation->events.recent.size(), 1u);
  // A whistle 999 ms later is still ignored, one at exactly 1000 ms, the end of the speech, is
  // heard.
  conversation->return_speech_end = now + 1000;
  conversation->world_event(event(u"sound.whistle", u"w1"), now + 999);
  EXPECT_EQ(conversation->events.recent.size(), 1u);
  conversation->world_event(event(u"sound.whistle", u"w2"), now + 1000);
  EXPECT_EQ(conversation->events.recent.size(), 2u);
  // A waiting return silences sounds by itself: this snap comes after the end of the speech and is
  // ignored all the same.
  conversation->pending_return = PendingReturn{};
  conversation->world_event(event(u"sound.snap", u"s1"), now + 2000);
  EXPECT_EQ(conversation->events.recent.size(), 2u);
  // A popped balloon drops the waiting return and part of its state.
  conversation->return_context_pair = std::make_pair(std::u16string(u"quiet"), std::u16string(u"Back."));
  // All three are set so that the difference shows: the balloon clears calm and angry but leaves
  // betrayed standing.
  conversation->returned_calm = conversation->returned_angry = conversation->returned_betrayed = true;
  conversation->world_event(event(u"balloon.popped", u"b1"), now + 2000);
  EXPECT_FALSE(conversation->pending_return);
  EXPECT_FALSE(conversation->return_context_pair);
  EXPECT_FALSE(conversation->returned_calm);
  EXPECT_FALSE(conversation->returned_angry);
  EXPECT_TRUE(conversation->returned_betrayed);
}

// Covers three special kinds of interaction start: a nap announcement, which must be alone and
// recent; a quiet choice, which may act but not speak; and a start refused by a busy brain, which
// is still recorded.
TEST_F(Pump, NapAnnouncementsQuietChoicesAndTheInteractionRecord) {
  build();
  connect(now);
  receive({{"type", "mode"}, {"mode", "jar"}}, now);
  conversation->set_state_text("mood=asleep\nactivity=napping", false);
  // Builds a choice from pairs of kind and arrival time, with one text line per event, because the
  // age and the number of events decide whether an announcement may start.
  const auto choice = [&](std::vector<std::pair<const char16_t*, double>> kinds) {
    EventChoice c;
    int n = 0;
    for (const auto& [kind, at] : kinds) {
      PendingEvent e;
      e.id = u"c" + utf8_to_utf16(std::to_string(++n));
      e.kind = kind;
      e.arrived_at = at;
      e.summary = u"something";
      c.events.push_back(e);
      if (!c.text.empty()) c.text += u"\n";
      c.text += std::u16string(kind) + u": something";
    }
    return c;
  };
  // Two clocks run here. The simulated one moves 10 ms per tick, while the short real sleep gives
  // the brain's thread time to work. The real limit of five seconds keeps a reply that does not
  // end from hanging the test, and the abort afterwards clears whatever is left.
  const auto wait_idle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (conversation->active_reply && std::chrono::steady_clock::now() < deadline) {
      conversation->tick(now += 10);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    conversation->abort_reply("client", false, false, 0, now);
    page.clear();
  };
  page.clear();
  conversation->start_interaction_reply(choice({{u"sleep.announce", now - 8000}}), false, now);
  EXPECT_TRUE(page.types().empty()) << "an announcement 8000 ms old starts nothing";
  conversation->start_interaction_reply(choice({{u"sleep.announce", now - 10}, {u"sound.clap", now}}), false, now);
  EXPECT_TRUE(page.types().empty()) << "an announcement with company starts nothing";
  // One millisecond younger than the announcement refused above, and that is enough: the limit of
  // 8000 ms is exclusive.
  conversation->start_interaction_reply(choice({{u"sleep.announce", now - 7999}}), false, now);
  ASSERT_TRUE(conversation->active_reply);
  EXPECT_TRUE(conversation->active_reply->nap_announcement);
  // The reply keeps the event's arrival time, not the time it was started itself.
  EXPECT_EQ(conversation->active_reply->announce_at, now - 7999);
  std::vector<Json> messages = page.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "brain_request");
  EXPECT_EQ(messages.back()["nap"], true);
  wait_idle();

  conversation->set_state_text("mood=happy", false);
  // The scripted brain speaks although it was told not to. The words must be dropped on the way to
  // the page, so the silence does not depend on the brain obeying.
  brain_control->replies.push_back(ScriptedReply{{"\u2460 Hmm.", "\nACT:M:t0"}});
  conversation->start_interaction_reply(choice({{u"idle.opportunity", now}}), false, now);
  messages = page.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["quietChoice"], true);
  EXPECT_NE(conversation->last_turn_line.find("\nChoose an ACT only; no speech."), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (conversation->active_reply && !conversation->active_reply->done_received &&
         std::chrono::steady_clock::now() < deadline) {
    conversation->tick(now += 10);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (const std::string& t : page.types()) EXPECT_NE(t, "assistant_delta") << "a quiet choice says nothing";
  wait_idle();

  // The interaction record keeps the last 64 requests.
  brain_control->hold_chats();
  // The typed answer occupies the held brain, so the interactions below are refused. Each still
  // uses up an id and leaves its events in the record.
  receive({{"type", "text_message"}, {"text", "hello"}}, now);
  ASSERT_TRUE(conversation->response->busy());
  // The id the first of the 65 interactions will get. The record holds 64, so exactly this one is
  // pushed out and the next is the oldest left.
  const std::uint64_t first = conversation->reply_serial + 1;
  for (int i = 0; i < 65; ++i) conversation->start_interaction_reply(choice({{u"sound.clap", now}}), false, now);
  EXPECT_EQ(conversation->interaction_events.size(), 64u);
  EXPECT_EQ(conversation->interaction_events.count("native:" + std::to_string(first)), 0u);
  EXPECT_EQ(conversation->interaction_events.count("native:" + std::to_string(first + 1)), 1u);
  brain_control->release();
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// Looking at a picture becomes evidence for the personality when the action completes, its target
// matches the plan and the picture's inspection is ready. The plan is consumed even when one of
// these conditions fails.
TEST_F(WorldEvents, ALookedAtPictureCarriesItsSummaryOnlyWhenReady) {
  for (const char* status : {"ready", "pending"}) {
    start();
    const std::string id = conversation->pictures.add("png-bytes", "image/png");
    // The summary is set for both statuses, so the status alone decides whether it is used.
    conversation->pictures.set_inspection(id, status, std::u16string(u"a red barn"), std::u16string(u"A barn."), u"");
    // Creates the personality whose evidence list the rest of the test measures.
    conversation->personality.create_initial(0.5);
    // Stands in for a reply that planned code L on this picture, so no brain run is needed. The
    // order list is filled too, since it accompanies the map.
    conversation->reply_plans["native:9"] = ReplyPlan{u"L", utf8_to_utf16(id), true, std::nullopt};
    conversation->reply_plan_order.push_back("native:9");
    const std::size_t before = conversation->personality.evidence.size();
    action({{"requestId", "native:9"}, {"code", "L"}, {"target", id}, {"status", "completed"}});
    // The size is compared first, so back() is not reached unless something was added and the text
    // checked is that of the new entry.
    const bool looked = conversation->personality.evidence.size() > before &&
                        conversation->personality.evidence.back().text.find(u"a red barn") != std::u16string::npos;
    EXPECT_EQ(looked, std::string(status) == "ready") << status;
    EXPECT_EQ(conversation->reply_plans.count("native:9"), 0u);
    // A plan whose target differs teaches nothing, but is used up all the same.
    conversation->reply_plans["native:10"] = ReplyPlan{u"L", utf8_to_utf16(id), true, std::nullopt};
    const std::size_t after = conversation->personality.evidence.size();
    action({{"requestId", "native:10"}, {"code", "L"}, {"target", "i99"}, {"status", "completed"}});
    EXPECT_EQ(conversation->personality.evidence.size(), after) << status;
    EXPECT_EQ(conversation->reply_plans.count("native:10"), 0u);
    conversation.reset();
  }
}

}  // namespace
}  // namespace quorin
