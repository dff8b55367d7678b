// The brain's background work between turns: finished tasks routed by ticket,
// picture inspections, the emotion appraisal and its time-out, the
// continuation check after playback and a whole contemplation, on a simulated
// clock over the scripted brain, whose tasks the tests answer and hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/conversation/host/conversation_fixture.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ScriptedReply;

// Runs a conversation on a clock the tests move by hand and checks the messages it sends when
// background tasks finish. start() builds and connects it in jar mode; a test then queues work
// through tick() or directly, a replaceable reply function answers the brain's tasks, and a later
// tick collects the results and writes to page. A reply must be set before the tasks it concerns
// are released. The derived Contemplating fixture adds a personality history with a scripted
// proposal and verdict. Tests that loop over cases reset the conversation and clear page between
// them.
class Background : public test::ConversationFixture {
 protected:
  // Simulated milliseconds. Writing now += 10 inside a call both moves the clock and passes the
  // new time, so later expectations can use now as the time of that tick.
  double now = 100000;
  // Counts answers over the whole test and is not reset, so the number given to wait_answered is a
  // running total. It is atomic because tasks may be answered on another thread.
  std::atomic<int> answered{0};
  // Guards reply_to and stays locked while it runs, so a reply function must not call answer_with:
  // the mutex is not recursive.
  std::mutex answer_mutex;
  // Empty means a default result. By the calls these tests make, task.kind is 0 for a compaction,
  // 1 for a reset, 2 for a review, 3 for a picture inspection and 4 for a game lease.
  std::function<brain::WorkerTaskResult(const brain::WorkerTask&)> reply_to;

  // The handler is installed once and looks up reply_to for each task, so answer_with can change
  // the replies while the conversation is running.
  void SetUp() override {
    ConversationFixture::SetUp();
    brain_control->answer = [this](const brain::WorkerTask& task) {
      brain::WorkerTaskResult result;
      {
        std::lock_guard<std::mutex> lock(answer_mutex);
        if (reply_to) result = reply_to(task);
      }
      // Counted after the reply, so a waiter that sees the number knows the reply function has
      // returned.
      ++answered;
      return result;
    };
  }
  // Held tasks are let go before the base fixture is torn down, also when a failed ASSERT ended
  // the test before its own release_tasks.
  void TearDown() override {
    brain_control->release_tasks();
    ConversationFixture::TearDown();
  }
  // Waits for a reply in progress; once it returns, the old function and whatever it captured by
  // reference are no longer in use.
  void answer_with(std::function<brain::WorkerTaskResult(const brain::WorkerTask&)> f) {
    std::lock_guard<std::mutex> lock(answer_mutex);
    reply_to = std::move(f);
  }
  // page is cleared last, so the messages of connecting do not count as results.
  void start() {
    build();
    connect(now);
    receive({{"type", "mode"}, {"mode", "jar"}}, now);
    receive({{"type", "context"}, {"text", "mood=happy\nactivity=resting"}}, now);
    page.clear();
  }
  // Waits in real time while the simulated clock stands still, for about five seconds at most;
  // false lets the caller fail with ASSERT instead of hanging.
  bool wait_answered(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the result is queued just after the answer
    return true;
  }
  bool tick_until(const std::function<bool()>& done, double step = 10) {
    return ConversationFixture::tick_until(now, done, step);
  }
  // Gives copies in the order sent since the last clear. A message without a type counts as having
  // an empty one, and no match gives an empty vector, so check the size before indexing.
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const Json& m : page.messages()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  bool sent(const std::string& type) { return !of_type(type).empty(); }
  // Keeps order and repeats, so comparing the whole vector also proves the absence of a wanted
  // type that is not expected.
  std::vector<std::string> types_among(const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const std::string& t : page.types()) {
      if (std::find(wanted.begin(), wanted.end(), t) != wanted.end()) out.push_back(t);
    }
    return out;
  }
  // Hiding changes the front row, which is the new one as long as the conversation holds no other
  // picture.
  std::string add_picture(bool displayed = true) {
    const std::string id = conversation->pictures.add("png-bytes", "image/png");
    if (!displayed) conversation->pictures.rows.front().displayed = false;
    return id;
  }
  // A copy made under the brain's lock, since tasks may be added meanwhile. Finished tasks stay in
  // the list, so back() is the one queued last.
  std::vector<brain::WorkerTask> tasks() {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return brain_control->tasks;
  }
};

// Three tickets finish together: the inspection that a tick starts, a cancelled appraisal and a
// compaction, the last two queued by hand. Their tickets must be in inspection,
// cancelled_appraisals and context_task before the results are collected, since that is how a
// result finds its owner.
TEST_F(Background, ThreeResultsAreHandledOnOneTickInOrder) {
  start();
  const std::string id = add_picture();
  // Set before the tick, so the inspection cannot finish while the other two tasks are still being
  // queued.
  brain_control->hold_tasks = true;
  conversation->emotion_state.last_note_at = now - 1000;
  conversation->inspection_due = now;
  conversation->tick(now += 10);
  ASSERT_TRUE(conversation->inspection) << "the tick starts the inspection of the pending picture";
  EXPECT_EQ(conversation->pictures.find(id)->status, "inspecting");
  const std::uint64_t review = conversation->response->review("native:emotion:7", "{}", brain::ReviewKind::other);
  // The current epoch is stored with the ticket, which is why the result is reported as not stale.
  conversation->cancelled_appraisals.push_back(
      CancelledAppraisal{review, AppraisalRequest{u"native:emotion:7"}, false, conversation->context_epoch, now});
  conversation->context_task = conversation->response->compact(10, std::string("system"));
  answer_with([](const brain::WorkerTask& task) {
    brain::WorkerTaskResult r;
    if (task.kind == 3) {
      r.summary = "  two\n\n words  ";
      r.description = "A long look.";
      r.ms = 42;
    } else if (task.kind == 0) {
      r.error = std::make_exception_ptr(std::runtime_error("out of room"));
    } else {
      r.cancelled = true;
      r.why = "asked";
    }
    return r;
  });
  // Drops what starting the inspection sent, so the four types checked below come from the
  // results.
  page.clear();
  brain_control->release_tasks();
  // All three must be in before the one tick below, or a late result would wait for another tick.
  ASSERT_TRUE(wait_answered(3));
  conversation->tick(now += 10);
  EXPECT_EQ(types_among({"brain_image", "images", "brain_review", "brain_maintenance_error"}),
            (std::vector<std::string>{"brain_image", "images", "brain_review", "brain_maintenance_error"}));
  // White space is folded: the two line breaks and the space become one space, and the ends are
  // trimmed.
  EXPECT_EQ(of_type("brain_image")[0]["summary"], "two words");
  EXPECT_EQ(of_type("brain_image")[0]["ms"], 42);
  const Json settled = of_type("brain_review")[0];
  EXPECT_EQ(settled["settled"], true);
  EXPECT_EQ(settled["cancelled"], true);
  EXPECT_EQ(settled["why"], "asked");
  EXPECT_EQ(settled["stale"], false);
  EXPECT_EQ(of_type("brain_maintenance_error")[0]["message"], "out of room");
  EXPECT_EQ(conversation->context_task, 0u);
  EXPECT_TRUE(conversation->cancelled_appraisals.empty());
  // A picture on the easel becomes a world event.
  ASSERT_FALSE(conversation->events.recent.empty());
  EXPECT_EQ(conversation->events.recent.back().kind, u"image.ready");
  EXPECT_EQ(conversation->events.recent.back().summary,
            u"The human shared " + utf8_to_utf16(id) + u": two words. Its visual observations are available.");
  // The next inspection is due 100 ms after the results: two ticks of 10 from 100000 make 100020,
  // so 100120.
  EXPECT_EQ(conversation->inspection_due, now + 100);
}

// Each row gives one result for a picture and the status it must leave. An error wins over busy;
// busy or stopped leaves the picture pending; a failure text, or a blank summary or description,
// makes it failed; otherwise it is ready.
TEST_F(Background, InspectionResults) {
  struct Case {
    const char* name;
    // Travels as an exception, while failure below travels as plain text in image_failure; both
    // are stored in the same shortened form.
    std::string error;
    bool busy;
    bool stopped;
    std::string failure;
    std::string summary;
    std::string description;
    bool displayed;
    std::string status;
    std::u16string stored;  // the error, or the summary when ready
  };
  // An "é" straddles the start's end (byte 60) and another the end's start (byte 103 of 219).
  const std::string long_error =
      std::string(59, 'x') + "\xc3\xa9" + std::string(40, 'm') + "\xc3\xa9" + std::string(116, 'z');
  // A projector's path is long: the start says what failed, the end why.
  const std::string path =
      "/home/someone/.local/share/QuorinNativePreview/models/" + std::string(80, 'a') + "/mmproj-model.gguf";
  // Longer than 180 bytes, so the middle of the path is lost: the first 60 bytes end at .local/
  // and the last 117 begin with 42 of the 80 letters.
  const std::string projector =
      "Gemma vision projector failed to load: " + path + ": load_tensors: failed to seek for tensor v.pre_ln.weight";
  const std::vector<Case> cases = {
      {"error and busy", "model fell over", true, false, "", "s", "d", true, "failed", u"model fell over"},
      {"error cut at characters", long_error, false, false, "", "s", "d", true, "failed",
       std::u16string(59, u'x') + u"\u2026" + std::u16string(116, u'z')},
      {"error with a long path", projector, false, false, "", "s", "d", true, "failed",
       u"Gemma vision projector failed to load: /home/someone/.local/\u2026" + std::u16string(42, u'a') +
           u"/mmproj-model.gguf: load_tensors: failed to seek for tensor v.pre_ln.weight"},
      {"failure text with a long path", "", false, false, projector, "s", "d", true, "failed",
       u"Gemma vision projector failed to load: /home/someone/.local/\u2026" + std::u16string(42, u'a') +
           u"/mmproj-model.gguf: load_tensors: failed to seek for tensor v.pre_ln.weight"},
      {"busy", "", true, false, "", "s", "d", true, "pending", u""},
      {"stopped", "", false, true, "", "s", "d", true, "pending", u""},
      {"failure text", "", false, false, "could not decode", "s", "d", true, "failed", u"could not decode"},
      {"all-space summary", "", false, false, "", " \n\t ", "d", true, "failed", u"No visual description was returned."},
      {"empty description", "", false, false, "", "a barn", "  ", true, "failed", u"No visual description was returned."},
      {"long summary", "", false, false, "", std::string(300, 'a'), "d", false, "ready", std::u16string(120, u'a')},
  };
  for (const Case& c : cases) {
    // Until this case's reply is set, tasks get default results and not the previous case's
    // answer.
    answer_with({});
    start();
    {
      // Cleared after start() and under the lock that guards the log, so lines from starting up
      // are not searched below.
      std::lock_guard<std::mutex> lock(log_mutex);
      log_lines.clear();
    }
    const std::string id = add_picture(c.displayed);
    answer_with([&](const brain::WorkerTask& task) {
      brain::WorkerTaskResult r;
      // Other kinds get a default result, so the case's error cannot fail unrelated work.
      if (task.kind != 3) return r;
      if (!c.error.empty()) r.error = std::make_exception_ptr(std::runtime_error(c.error));
      r.flags = {c.busy, c.stopped};
      r.image_failure = c.failure;
      r.summary = c.summary;
      r.description = c.description;
      return r;
    });
    const std::uint64_t ticket = conversation->response->inspect_image({1, 2, 3});
    // The task was queued by hand, without the tick that would choose a picture; this pair links
    // its ticket to the row the result is written to.
    conversation->inspection = std::make_pair(id, ticket);
    ASSERT_TRUE(tick_until([&] { return !conversation->inspection; })) << c.name;
    const PictureRow* row = conversation->pictures.find(id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, c.status) << c.name;
    if (c.status == "ready") {
      EXPECT_EQ(row->summary, c.stored) << c.name;
      EXPECT_TRUE(sent("brain_image")) << c.name;
      // The one ready case has displayed false: its description is stored and announced, but no
      // world event follows.
      for (const PendingEvent& e : conversation->events.recent) EXPECT_NE(e.kind, u"image.ready") << "not on the easel";
    } else if (c.status == "failed") {
      EXPECT_EQ(utf8_to_utf16(row->error), c.stored) << c.name;
      // Counted in UTF-8 bytes: 60 + 3 for the ellipsis + 117 is exactly 180. In the straddling
      // case both edges drop the split character, giving 59 + 3 + 116 = 178.
      EXPECT_LE(row->error.size(), 180u) << c.name;
      EXPECT_FALSE(sent("brain_image")) << c.name;
    }
    // A failure the picture keeps short is in the log whole.
    const std::string failure = c.error.empty() ? c.failure : c.error;
    const std::string line = "Native preview: picture " + id + " could not be inspected: " + failure + "\n";
    const bool logged = [&] {
      std::lock_guard<std::mutex> lock(log_mutex);
      return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
    }();
    // The blank summary and description cases carry no failure text, so they end as failed without
    // a log line; busy and stopped log nothing either.
    EXPECT_EQ(logged, !failure.empty()) << c.name;
    EXPECT_TRUE(sent("images")) << c.name;
    conversation.reset();
    page.clear();
  }
  // A description keeps its first 4000 units, untrimmed.
  answer_with({});
  start();
  const std::string id = add_picture();
  answer_with([](const brain::WorkerTask&) {
    brain::WorkerTaskResult r;
    r.summary = "barn";
    r.description = " " + std::string(5000, 'd');
    return r;
  });
  conversation->inspection = std::make_pair(id, conversation->response->inspect_image({1}));
  ASSERT_TRUE(tick_until([&] { return !conversation->inspection; }));
  // The leading space uses one of the 4000 units, which leaves 3999 letters.
  EXPECT_EQ(conversation->pictures.find(id)->description, u" " + std::u16string(3999, u'd'));
}

// One failed reset gives two messages: the general maintenance error, then the answer to the
// page's request, which carries its requestId.
TEST_F(Background, AFailedResetReportsTheMaintenanceErrorThenTheBeginAgainError) {
  start();
  answer_with([](const brain::WorkerTask& task) {
    brain::WorkerTaskResult r;
    if (task.kind == 1) r.error = std::make_exception_ptr(std::runtime_error("reset failed"));
    return r;
  });
  std::vector<brain::TaskResult> observed;
  // Called when a tick handles a result, so it also shows results that send the page nothing.
  conversation->task_observer = [&](const brain::TaskResult& r) { observed.push_back(r); };
  receive({{"type", "begin_again"}, {"requestId", "b1"}}, now);
  page.clear();
  ASSERT_TRUE(tick_until([&] { return sent("begin_again_error"); }));
  EXPECT_EQ(types_among({"brain_maintenance_error", "begin_again_error", "begin_again_done"}),
            (std::vector<std::string>{"brain_maintenance_error", "begin_again_error"}));
  EXPECT_EQ(of_type("begin_again_error")[0]["requestId"], "b1");
  EXPECT_EQ(of_type("begin_again_error")[0]["message"], "reset failed");
  ASSERT_EQ(observed.size(), 1u) << "the observer sees the reset first";
  EXPECT_EQ(observed[0].kind, 1);
  // A game-lease result reaches only the observer.
  brain_control->lease = [](const brain::WorkerTask&) { return brain::WorkerTaskResult{}; };
  const std::size_t sent_before = page.types().size();
  (void)conversation->response->game_acquire("lease-1", "prompt", "quorin_web");
  // The observer's count is the one sign here that the lease result was handled, hence the wait on
  // it.
  ASSERT_TRUE(tick_until([&] { return observed.size() == 2; }));
  EXPECT_EQ(observed[1].kind, 4);
  EXPECT_EQ(page.types().size(), sent_before);
}

// Once the brain reports the appraisal's review as the one running, the page
// hears so once.
TEST_F(Background, TheRunningAppraisalIsAnnouncedOnce) {
  start();
  // The feelings and the noted experience are what the appraisal works on; it starts on the tick
  // 8000 ms after the note.
  conversation->set_emotions({{"fear", 0.2}, {"trust", 0.3}}, now);
  conversation->emotion_state.note_experience(u"k1", u"Human: what a lovely day", now);
  brain_control->hold_tasks = true;
  conversation->tick(now += 8000);
  ASSERT_TRUE(conversation->pending_appraisal);
  // The conversation keeps the id in UTF-16 and the brain its key in UTF-8, so it is converted
  // before the two are compared.
  const std::string key = utf16_to_utf8(conversation->pending_appraisal->id);
  page.clear();
  conversation->tick(now += 10);
  EXPECT_FALSE(sent("brain_review")) << "queued, not running yet";
  {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    // The announcement depends on this key being the pending appraisal's id.
    brain_control->running = key;
  }
  conversation->tick(now += 10);
  // The same key is still running on this tick, so a repeated announcement would show up as a
  // second message.
  conversation->tick(now += 10);
  const std::vector<Json> running = of_type("brain_review");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["id"], key);
  EXPECT_EQ(running[0]["phase"], "running");
  {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    brain_control->running.clear();
  }
  brain_control->release_tasks();
}

// Runs once plainly and once with a begin_again between the cancel and the late answer. Both times
// the late review is reported as settled, but after begin_again it is stale and no appraisal
// status follows.
TEST_F(Background, AnAppraisalWithoutAResultBy4501MsIsCancelled) {
  for (const bool begin_again_between : {false, true}) {
    start();
    conversation->set_emotions({{"fear", 0.2}, {"trust", 0.3}}, now);
    conversation->emotion_state.note_experience(u"k1", u"Human: what a lovely day", now);
    brain_control->hold_tasks = true;
    const double noted = now;
    // In the first run the note is at 100000, so the appraisal starts at 108000, is still waiting
    // at 112500 and is cancelled at 112501.
    conversation->tick(now = noted + 7999);
    EXPECT_FALSE(conversation->pending_appraisal) << "the jar settles for 8000 ms first";
    conversation->tick(now = noted + 8000);
    ASSERT_TRUE(conversation->pending_appraisal);
    const std::vector<Json> started = of_type("emotion_appraisal_status");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["outcome"], "started");
    const std::string key = started[0]["id"];
    EXPECT_EQ(key, "native:emotion:1") << "the conversation's first appraisal";
    EXPECT_EQ(tasks().back().key, key);
    // Appraisals are queued as review kind 0; the continuation check further down uses 1.
    EXPECT_EQ(tasks().back().review_kind, 0);

    conversation->tick(now = noted + 8000 + 4500);
    EXPECT_TRUE(conversation->pending_appraisal);
    conversation->tick(now = noted + 8000 + 4501);
    EXPECT_FALSE(conversation->pending_appraisal);
    ASSERT_EQ(of_type("emotion_appraisal_status").size(), 2u);
    EXPECT_EQ(of_type("emotion_appraisal_status")[1]["outcome"], "cancelling timeout");
    // The cancelled ticket is kept, so the late result can still be matched and reported.
    ASSERT_EQ(conversation->cancelled_appraisals.size(), 1u);

    if (begin_again_between) receive({{"type", "begin_again"}, {"requestId", "b"}}, now);
    // Removes the started and cancelling statuses, so what follows belongs to the late result.
    page.clear();
    answer_with([](const brain::WorkerTask& task) {
      brain::WorkerTaskResult r;
      // With begin_again a reset task is answered too, so the review's text is given for kind 2
      // alone.
      if (task.kind == 2) r.output = "{\"emotions\":{\"fear\":0.9}}";
      return r;
    });
    brain_control->release_tasks();
    ASSERT_TRUE(tick_until([&] { return sent("brain_review"); }));
    const Json settled = of_type("brain_review")[0];
    EXPECT_EQ(settled["id"], key);
    EXPECT_EQ(settled["stale"], begin_again_between);
    EXPECT_GE(settled["sinceCancelMs"].get<double>(), 0);
    const std::vector<Json> status = of_type("emotion_appraisal_status");
    if (begin_again_between) {
      EXPECT_TRUE(status.empty());
    } else {
      // The same appraisal reports twice after its start: cancelling timeout at the cancel, and
      // timeout once the task has ended.
      ASSERT_EQ(status.size(), 1u);
      EXPECT_EQ(status[0]["outcome"], "timeout");
    }
    EXPECT_FALSE(sent("emotion_appraisal")) << "a late answer changes no feeling";
    conversation.reset();
    page.clear();
    answer_with({});
  }
}

TEST_F(Background, AnAppraisalReplyWithBrokenBytesIsReadLeniently) {
  start();
  conversation->set_emotions({{"fear", 0.2}}, now);
  conversation->emotion_state.note_experience(u"k1", u"Human: hello", now);
  answer_with([](const brain::WorkerTask&) {
    brain::WorkerTaskResult r;
    // Two broken bytes: ff inside the name, and the lone lead byte c3 after the closing brace. A
    // strict UTF-8 or JSON reader would reject the whole reply.
    r.output = "{\"emotions\":{\"fear\xff\":0.9}}\xc3";
    return r;
  });
  now += 8000;
  // The first status is started, so the outcome is the second.
  ASSERT_TRUE(tick_until([&] { return of_type("emotion_appraisal_status").size() >= 2; }));
  // The broken name is no emotion: nothing changes, and nothing was thrown.
  EXPECT_EQ(of_type("emotion_appraisal_status")[1]["outcome"], "unchanged");
  EXPECT_FALSE(conversation->pending_appraisal);
}

// The playback end opens a window for the check: a first tick at 5000 ms runs it, while a first
// tick at 10001 ms finds the wait too old and blocks it as stale.
TEST_F(Background, AContinuationAfterPlayback) {
  struct Case {
    const char* name;
    double first_run;  // after the playback end
    const char* outcome;
  };
  for (const Case& c : {Case{"at 5000 ms", 5000, "continue"}, Case{"first run at 10001 ms", 10001, "blocked"}}) {
    start();
    brain_control->replies.push_back(ScriptedReply{{"\u2460 I buried it."}});
    receive({{"type", "text_message"}, {"text", "where is the bone?"}}, now);
    ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); })) << c.name;
    ASSERT_TRUE(conversation->continuation_wait);
    receive({{"type", "playback_state"}, {"playing", true}, {"requestId", "native:1"}}, now);
    receive({{"type", "playback_state"}, {"playing", false}, {"requestId", "native:1"}}, now);
    ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); })) << c.name;
    const double played = now;
    receive({{"type", "playback_finished"}, {"requestId", "native:1"}}, played);
    // The 5000 and 10001 ms are measured from this time, not from the end of the reply's text.
    ASSERT_EQ(conversation->continuation_wait->playback_end, played);
    answer_with([](const brain::WorkerTask& task) {
      brain::WorkerTaskResult r;
      if (task.kind == 2) r.output = R"({"continue":true,"addition":"And it is under the blue pillow."})";
      r.total_ms = 12;
      return r;
    });
    page.clear();
    // Taken before the check, to show that a blocked continuation queues nothing.
    const std::size_t queued = tasks().size();
    // The late case skips this, because its point is that no tick came between the playback end
    // and 10001 ms.
    if (c.first_run == 5000) {
      conversation->tick(now = played + 4999);
      EXPECT_FALSE(sent("continuation_status"));
    }
    conversation->tick(now = played + c.first_run);
    const std::vector<Json> first = of_type("continuation_status");
    ASSERT_EQ(first.size(), 1u) << c.name;
    if (std::string(c.outcome) == "blocked") {
      EXPECT_EQ(first[0]["outcome"], "blocked");
      EXPECT_EQ(first[0]["reason"], "stale");
      EXPECT_FALSE(conversation->continuation_wait);
      EXPECT_EQ(tasks().size(), queued) << "no review is queued";
    } else {
      EXPECT_EQ(first[0]["outcome"], "checking");
      EXPECT_EQ(first[0]["id"], "native:1:continuation");
      EXPECT_EQ(tasks().back().key, "native:1:continuation");
      EXPECT_EQ(tasks().back().review_kind, 1);
      EXPECT_NE(tasks().back().text->find("HEARD CONVERSATION\n"), std::string::npos);
      // The status checking came first; the second one is the decision.
      ASSERT_TRUE(tick_until([&] { return of_type("continuation_status").size() == 2; }, 1));
      const Json decided = of_type("continuation_status")[1];
      EXPECT_EQ(decided["outcome"], "continue");
      EXPECT_EQ(decided["addition"], "And it is under the blue pillow.");
      EXPECT_EQ(decided["totalMs"], 12);
      const std::vector<Json> start_message = of_type("assistant_start");
      ASSERT_EQ(start_message.size(), 1u);
      // An accepted addition is spoken as a reply of its own, so it gets its own assistant_start.
      EXPECT_EQ(start_message[0]["source"], "continuation");
      EXPECT_EQ(of_type("assistant_delta")[0]["text"], "And it is under the blue pillow.");
    }
    conversation.reset();
    page.clear();
    answer_with({});
  }
}

// The check starts 5000 ms after playback and may take 6000 ms: at 11000 it is still waiting, at
// 11001 it is cancelled.
TEST_F(Background, AContinuationCheckWithoutAnAnswerTimesOut) {
  start();
  brain_control->replies.push_back(ScriptedReply{{"\u2460 Done."}});
  receive({{"type", "text_message"}, {"text", "tell me"}}, now);
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); }, 100));
  receive({{"type", "playback_finished"}, {"requestId", "native:1"}}, now);
  // Held only after the reply itself was given, so it is the check that goes unanswered.
  brain_control->hold_tasks = true;
  const double played = now;
  conversation->tick(now = played + 5000);
  ASSERT_NE(conversation->continuation_ticket, 0u);
  conversation->tick(now = played + 11000);
  EXPECT_NE(conversation->continuation_ticket, 0u);
  conversation->tick(now = played + 11001);
  // Zero means that no check is waiting.
  EXPECT_EQ(conversation->continuation_ticket, 0u);
  const std::vector<Json> status = of_type("continuation_status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1]["outcome"], "cancelled");
  EXPECT_EQ(status[1]["reason"], "timeout");
}

// Answers the two reviews of a contemplation by the end of their keys, and prepares a conversation
// in which one is due. A test calls ready_for_review, then await_start, and answers with a
// contemplation_ready message that carries the id it got.
class Contemplating : public Background {
 protected:
  // Read when the propose task is answered, so a test can fill it after the contemplation began,
  // as long as the task is still held.
  std::string proposal;
  std::string verdict = R"({"approved":true,"risk":"low","reason":"Grounded in e1, e2 and e5.","failedCriteria":[]})";

  // Used both in the proposal and as the expected block, so the two cannot drift apart.
  static std::u16string new_block() {
    return catalog_text16(108) + std::u16string(u" Pride can become swagger: naturally you're magnificent at fetch. He "
                                                u"admits, grudgingly, that shared meals are pleasant.");
  }
  // Six experiences of four kinds, as the reviews want them.
  void gather(PersonalityState& p, double wall) {
    p.create_initial(std::nan(""));
    p.append_experience(u"turn:1", u"conversation", u"Human: Good morning, Quorin.", wall);
    p.append_experience(u"turn:2", u"conversation", u"Human: Want to play fetch?", wall + 60000);
    p.record_activity_result(
        Json::parse(R"({"status":"completed","code":"E","target":"t2","shared":true,"requestId":"r1"})"), wall + 90000);
    p.record_world_event(Json::parse(R"({"kind":"touch.stroked","id":"ev1","summary":"The human stroked your head."})"),
                         wall + 120000);
    p.append_experience(u"turn:3", u"conversation", u"Human: You did great.", wall + 150000);
    p.record_routine(Json::parse(R"({"name":"toy","status":"completed","id":4})"), wall + 180000);
  }
  void ready_for_review() {
    // Each run starts from an empty data folder: no saved personality or retry time.
    for (const auto& entry : std::filesystem::directory_iterator(data.path())) std::filesystem::remove_all(entry.path());
    start();
    // Moved on by 200000 ms before gather starts from the old time, so the newest experience, at
    // +180000, lies 20000 ms in the past.
    wall_ms = wall_ms.load() + 200000;
    gather(conversation->personality, wall_ms.load() - 200000);
    conversation->memory->observe(u"I have a cat named Pip.", u"native:text:1", u"text");
    // Set back so that a recent emotion note does not hold up the review.
    conversation->emotion_state.last_note_at = now - 60000;
    // The end of the key tells the propose step from the verify step; other tasks, such as the
    // install, get a default result.
    answer_with([this](const brain::WorkerTask& task) {
      brain::WorkerTaskResult r;
      if (task.key.ends_with(":propose")) r.output = proposal;
      if (task.key.ends_with(":verify")) r.output = verdict;
      return r;
    });
  }
  // Upkeep passes every 5000 ms until a contemplation starts.
  std::string await_start() {
    // At most three passes, 15000 ms in all; an empty id tells the caller that none started.
    for (int i = 0; i < 3 && !sent("contemplation"); ++i) conversation->tick(now += 5000);
    const std::vector<Json> started = of_type("contemplation");
    if (started.empty()) return {};
    return started.back().value("id", "");
  }
};

TEST_F(Contemplating, AFullContemplationInstallsItsPersonalityAndMemories) {
  ready_for_review();
  const std::string id = await_start();
  ASSERT_FALSE(id.empty());
  const Json announced = of_type("contemplation")[0];
  EXPECT_EQ(announced["active"], true);
  // The id holds the time of the starting tick without decimals, for example contemplate:105000
  // for a start on the first pass.
  EXPECT_EQ(id, "contemplate:" + std::to_string(static_cast<std::int64_t>(now)));
  EXPECT_FALSE(announced["message"].get<std::string>().empty());
  EXPECT_TRUE(conversation->contemplation_active);

  // Held so that the candidates can be read and the proposal written before the propose task is
  // answered.
  brain_control->hold_tasks = true;
  receive({{"type", "contemplation_ready"}, {"id", id}, {"ready", true}}, now);
  ASSERT_TRUE(conversation->contemplation);
  EXPECT_EQ(conversation->contemplation->phase, Contemplation::kProposing);
  ASSERT_TRUE(conversation->contemplation->memory_candidates);
  // A reference into the running contemplation, so it is used before the tasks are released and
  // the contemplation ends.
  const MemoryReviewInput& candidates = *conversation->contemplation->memory_candidates;
  ASSERT_FALSE(candidates.sources.empty());
  // Index 0 is given only where there is an entry: keep stays empty when nothing is saved, and
  // sources was checked above.
  Json memory = {{"keep", candidates.saved.empty() ? Json::array() : Json::array({0})}, {"facts", Json::array({0})}};
  Json reply = Json::parse(R"({"shouldChange":true,"changeKind":"warming",
      "reason":"The human kept inviting play and fed him.",
      "traitChanges":[{"trait":"playerAttachment","target":0.5,"applyNow":0.05,"reason":"shared meals and play"}],
      "evidenceIds":["e1","e2","e5"],"confidence":0.7})");
  reply["memory"] = memory;
  reply["newMutablePersonalityBlock"] = utf16_to_utf8(new_block());
  // Wrapped in a code fence, to show that a reply in that form is accepted.
  proposal = "```json\n" + reply.dump(2) + "\n```";
  // Without this, the opening contemplation message would satisfy the wait below at once.
  page.clear();
  brain_control->release_tasks();
  ASSERT_TRUE(tick_until([&] { return sent("contemplation"); }));

  std::vector<std::string> keys;
  // Filtered by prefix because other work shares the list; propose and verify must each appear
  // once, in that order.
  for (const brain::WorkerTask& t : tasks()) {
    if (t.key.starts_with("contemplate:")) keys.push_back(t.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{id + ":propose", id + ":verify"}));
  EXPECT_EQ(tasks().back().kind, 0) << "the install is a compaction";
  const Json installed = of_type("contemplation")[0];
  EXPECT_EQ(installed["active"], false);
  EXPECT_EQ(installed["id"], id);
  EXPECT_EQ(installed["applied"], true);
  EXPECT_EQ(installed["reason"], "applied");
  EXPECT_EQ(installed["version"], 2);
  EXPECT_EQ(installed["memory"]["applied"], true);
  EXPECT_FALSE(installed.contains("error"));
  EXPECT_FALSE(conversation->contemplation);
  EXPECT_EQ(conversation->emotion_state.last_note_at, now) << "the emotion appraisal interval counts from the end";
  EXPECT_EQ(conversation->personality.block_text, new_block());

  EXPECT_EQ(installed["memory"]["added"], 0) << "the chosen sentence was already remembered as said";

  // Saved and read back: the new block, and the chosen sentence learned.
  flush();
  const Json selected = Json::parse(data.read("memory-state.json"))["selected"];
  ASSERT_TRUE(selected.is_array());
  EXPECT_FALSE(selected.empty());
  EXPECT_EQ(Json::parse(data.read("personality.json"))["state"]["version"].get<double>(), 2);
  // Built again over the same data folder, so what is checked next came from the saved files.
  conversation.reset();
  build();
  EXPECT_EQ(conversation->personality.block_text, new_block());
  EXPECT_NE(utf16_to_utf8(conversation->memory->system_tail()).find("Pip"), std::string::npos)
      << "the learned sentence is a saved memory of the cached prompt";
}

TEST_F(Contemplating, AfterAnErrorNoContemplationStartsFor60000Ms) {
  ready_for_review();
  const std::string id = await_start();
  ASSERT_FALSE(id.empty());
  const Json first_line = of_type("contemplation")[0]["message"];
  // An answer of not ready ends the contemplation as an error, and the pause counts from this
  // time.
  receive({{"type", "contemplation_ready"}, {"id", id}, {"ready", false}}, now);
  const Json closed = of_type("contemplation").back();
  EXPECT_EQ(closed["active"], false);
  EXPECT_EQ(closed["error"], "client became busy");
  const double failed = now;
  page.clear();
  conversation->force_review = true;  // a review stays due; only the pause holds it back
  conversation->emotion_state.last_note_at = failed - 60000;
  // Eleven passes, from 5000 to 55000 ms after the failure; the note is set back after each, so
  // that it cannot be what stops a start.
  for (double t = failed + 5000; t < failed + 60000; t += 5000) {
    conversation->tick(now = t);
    conversation->emotion_state.last_note_at = now - 60000;
  }
  EXPECT_FALSE(sent("contemplation"));
  // Exactly 60000 ms is enough: a start is allowed at the limit, not just after it.
  conversation->tick(now = failed + 60000);
  ASSERT_TRUE(sent("contemplation"));
  const Json again = of_type("contemplation")[0];
  EXPECT_EQ(again["active"], true);
  EXPECT_NE(again["message"], first_line) << "never the same busy line twice in a row";
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// The limits are measured here from the start of the contemplation: 5000 ms for the
// acknowledgement, 30000 for the proposal and 55000 for the install. Reaching a limit still
// passes, and one millisecond more closes it. A failed or skipped proposal closes it without
// waiting for a limit.
TEST_F(Contemplating, TimeOutsAndFailedReviewsCloseIt) {
  struct Case {
    const char* name;
    int acknowledge;  // 0 never, 1 ready with tasks held, 2 ready with the review answered
    std::string review_error;
    bool review_skipped;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no acknowledgement", 0, "", false, "pause acknowledgement timed out"},
      {"no proposal in 30 s", 1, "", false, "contemplation timed out"},
      {"proposal failed", 2, "model crashed", false, "model crashed"},
      {"proposal skipped", 2, "", true, "reflection interrupted"},
      {"install over 55 s", 3, "", false, "contemplation timed out"},
  };
  for (const Case& c : cases) {
    ready_for_review();
    answer_with([&](const brain::WorkerTask& task) {
      brain::WorkerTaskResult r;
      // This replaces the reply set by ready_for_review; tasks other than the proposal get a
      // default result.
      if (!task.key.ends_with(":propose")) return r;
      if (!c.review_error.empty()) r.error = std::make_exception_ptr(std::runtime_error(c.review_error));
      r.skipped = c.review_skipped;
      return r;
    });
    const std::string id = await_start();
    ASSERT_FALSE(id.empty()) << c.name;
    const double started = now;
    page.clear();
    if (c.acknowledge == 0) {
      conversation->tick(now = started + 5000);
      EXPECT_FALSE(sent("contemplation")) << c.name;
      conversation->tick(now = started + 5001);
    } else if (c.acknowledge == 1) {
      brain_control->hold_tasks = true;
      receive({{"type", "contemplation_ready"}, {"id", id}, {"ready", true}}, now);
      conversation->tick(now = started + 30000);
      EXPECT_FALSE(sent("contemplation")) << c.name;
      conversation->tick(now = started + 30001);
    } else if (c.acknowledge == 2) {
      receive({{"type", "contemplation_ready"}, {"id", id}, {"ready", true}}, now);
      ASSERT_TRUE(tick_until([&] { return sent("contemplation"); })) << c.name;
      // A failed or skipped review also puts off the next try by 300000 ms of wall time, kept in
      // the personality state; the 60000 ms checked below runs on the simulated clock.
      EXPECT_EQ(conversation->personality.state["retryAt"].get<double>(), wall_ms.load() + 300000) << c.name;
    } else {
      // The phase is set by hand, so this case reaches the install limit without an
      // acknowledgement or a review.
      conversation->contemplation->phase = Contemplation::kInstalling;
      conversation->tick(now = started + 55000);
      EXPECT_FALSE(sent("contemplation")) << c.name;
      conversation->tick(now = started + 55001);
    }
    const std::vector<Json> closed = of_type("contemplation");
    ASSERT_EQ(closed.size(), 1u) << c.name;
    EXPECT_EQ(closed[0]["active"], false);
    EXPECT_EQ(closed[0]["error"], c.error) << c.name;
    EXPECT_FALSE(conversation->contemplation_active) << c.name;
    EXPECT_EQ(conversation->next_contemplation_at, now + 60000) << c.name;
    // The case that holds its tasks still has a proposal waiting; it is released before the
    // conversation goes.
    brain_control->release_tasks();
    conversation.reset();
    page.clear();
    answer_with({});
  }
}

// The parts share one conversation, so each finishes its work, by waiting, aborting or releasing,
// before the next begins.
TEST_F(Background, CompactionGameReturnAndWhichPictureIsInspectedFirst) {
  start();
  // A compaction waits for a quiet brain, then reports its keep count.
  conversation->compaction_needed = true;
  conversation->tick(now += 10);
  ASSERT_EQ(of_type("brain_compaction").size(), 1u);
  EXPECT_EQ(of_type("brain_compaction")[0]["keep"], 10);
  // The request flag is cleared once the task is queued, while the ticket stays non-zero until the
  // result is handled.
  EXPECT_NE(conversation->context_task, 0u);
  EXPECT_FALSE(conversation->compaction_needed);
  ASSERT_TRUE(tick_until([&] { return conversation->context_task == 0; }));
  EXPECT_EQ(tasks().back().kind, 0);

  // A waiting game return with no prompt is spoken as it came.
  page.clear();
  // Both times are now; the first is the moment of arming, which the later case sets back by 60001
  // ms.
  conversation->pending_return = PendingReturn{Json{{"text", "I'm back!"}, {"style", "happy"}}, now, now};
  conversation->tick(now += 10);
  ASSERT_FALSE(conversation->pending_return);
  // The return moves from pending_return to started_return when its reply begins.
  ASSERT_TRUE(conversation->started_return);
  const std::vector<Json> start_message = of_type("assistant_start");
  ASSERT_EQ(start_message.size(), 1u);
  EXPECT_EQ(start_message[0]["source"], "game_return");
  // Ends the spoken return, so the next one is not merely waiting for it to finish.
  conversation->abort_reply("client", false, false, 0, now);
  // One armed more than a minute ago is dropped unspoken.
  page.clear();
  conversation->pending_return = PendingReturn{Json{{"text", "late"}}, now - 60001, now};
  conversation->tick(now += 10);
  EXPECT_FALSE(conversation->pending_return);
  EXPECT_FALSE(sent("assistant_start"));

  // Two pending pictures, only the older on the easel: that one goes first.
  const std::string older = conversation->pictures.add("a", "image/png");
  const std::string newer = conversation->pictures.add("b", "image/png");
  // Called after both adds, so that the older picture is the one on the easel whatever add()
  // displayed.
  conversation->pictures.display(older);
  brain_control->hold_tasks = true;
  conversation->emotion_state.last_note_at = now - 1000;
  conversation->inspection_due = now;
  conversation->tick(now += 10);
  ASSERT_TRUE(conversation->inspection);
  EXPECT_EQ(conversation->inspection->first, older);
  EXPECT_EQ(conversation->pictures.find(newer)->status, "pending");
  brain_control->release_tasks();
}

TEST_F(Background, AnAppraisalFinishingAfterTheContextChangedIsDropped) {
  start();
  conversation->set_emotions({{"fear", 0.2}}, now);
  conversation->emotion_state.note_experience(u"k1", u"Human: hi there", now);
  brain_control->hold_tasks = true;
  conversation->tick(now += 8000);
  ASSERT_TRUE(conversation->pending_appraisal);
  ASSERT_TRUE(conversation->emotion_state.in_flight);
  ++conversation->context_epoch;  // a context install happened meanwhile
  page.clear();
  brain_control->release_tasks();
  // Steps of 1 ms leave thousands of ticks before the appraisal's 4500 ms time-out, which would
  // itself send a status and fail the check below.
  ASSERT_TRUE(tick_until([&] { return !conversation->pending_appraisal; }, 1));
  // The flag is cleared although the result is thrown away and no status is sent.
  EXPECT_FALSE(conversation->emotion_state.in_flight);
  EXPECT_FALSE(sent("emotion_appraisal_status"));
  EXPECT_FALSE(sent("emotion_appraisal"));
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// The reply names fear alone, inside a code fence: fear goes from 0.2 to 0.4, reported as a delta
// of 0.2, and trust keeps its 0.3. The page hears started, then the change, then applied.
TEST_F(Background, AnAppliedAppraisalChangesTheFeelingsThenReportsItsOutcome) {
  start();
  conversation->set_emotions({{"fear", 0.2}, {"trust", 0.3}}, now);
  conversation->emotion_state.note_experience(u"k1", u"Human: boo!", now);
  answer_with([](const brain::WorkerTask& task) {
    brain::WorkerTaskResult r;
    if (task.kind == 2) r.output = "```json\n{\"emotions\":{\"fear\":0.4}}\n```";
    r.tokens = 9;
    r.total_ms = 30;
    return r;
  });
  now += 8000;
  ASSERT_TRUE(tick_until([&] { return of_type("emotion_appraisal_status").size() >= 2; }, 1));
  EXPECT_EQ(types_among({"emotion_appraisal", "emotion_appraisal_status"}),
            (std::vector<std::string>{"emotion_appraisal_status", "emotion_appraisal", "emotion_appraisal_status"}));
  const Json changed = of_type("emotion_appraisal")[0];
  EXPECT_EQ(changed["id"], "native:emotion:1");
  // The difference of 0.4 and 0.2 is not exact in binary floating point, hence the small
  // tolerance.
  EXPECT_NEAR(changed["delta"]["fear"].get<double>(), 0.2, 1e-12);
  const Json status = of_type("emotion_appraisal_status")[1];
  EXPECT_EQ(status["outcome"], "applied");
  EXPECT_EQ(status["tokens"], 9);
  EXPECT_EQ(status["totalMs"], 30);
  ASSERT_TRUE(conversation->emotions);
  EXPECT_NEAR(conversation->emotions->fear, 0.4, 1e-12);
  EXPECT_NEAR(conversation->emotions->trust, 0.3, 1e-12);
  EXPECT_FALSE(conversation->pending_appraisal);
}

}  // namespace
}  // namespace quorin
