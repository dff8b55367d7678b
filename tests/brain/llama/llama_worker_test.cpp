/*
 * Drives a Worker that takes tasks, typing prefills and one chat at a time, runs them apart from
 * the calling thread and hands each result back through polling or wait(). Most tests hold the
 * worker inside its first model load with a gate, so the queue stands still while they add,
 * replace, cancel, close or abandon work; then they open the gate and collect the answers. An
 * accepted request gets a nonzero ticket and its result carries it, while 0 means refused. Task
 * and typing tickets count separately, each from 1. The last tests abandon a worker and check that
 * it goes on serving, which a closed one does not.
 */
#include "brain/llama/llama_worker.h"

#include "tests/brain/llama/backend_rig.h"
#include "tests/brain/llama/llama_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace quorin::llama {
namespace {

using namespace testing;

// Heartbeats serve as filler for the queue: unlike other work they are used here where a pending
// typing must stay as it is.
Worker::Task heartbeat() {
  Worker::Task task;
  task.kind = 4;
  task.command = "heartbeat";
  task.lease_id = "nobody";
  return task;
}

// The key is what a review is known by, and the worker refuses one of 161 characters. Tests queue
// reviews behind a held task to see how they are answered when they never run.
Worker::Task review(const std::string& key) {
  Worker::Task task;
  task.kind = 2;
  task.key = key;
  task.text = "Was that kind?";
  task.review_kind = 0;
  return task;
}

// On a fresh worker there is no history to shorten, so this task mainly makes the worker load its
// model, which is where the gate holds it.
Worker::Task compact() {
  Worker::Task task;
  task.kind = 0;
  task.count = 4;
  return task;
}

// The fixed seed keeps the sampled reply the same from run to run. The small token limit keeps
// chats short; a test that must stop a reply midway asks for more.
Session::Chat short_chat(std::int32_t tokens = 4) {
  Session::Chat chat;
  chat.turn = "hello there";
  chat.max_tokens = tokens;
  chat.fixed_seed = true;
  chat.seed = 3;
  return chat;
}

// A worker on the weightless model whose first load waits at the gate.
struct GatedWorker {
  GatedWorker() {
    Runtime::Config config = fake_config();
    // The callback captures this, so a GatedWorker must stay where it was built.
    config.fake_setup = [this](FakeTextModel&) { gate.wait_open(); };
    worker = std::make_unique<Worker>(std::move(config));
  }
  // Opening the gate here lets a held load finish before the members are destroyed, even when an
  // assertion ended the test early. The worker is declared after the gate and so is destroyed
  // first, while the gate still exists. In tests that opened the gate themselves this is a second
  // open().
  ~GatedWorker() { gate.open(); }
  Gate gate;
  std::unique_ptr<Worker> worker;
};

// Collects results until the counts are reached (or 30 s pass).
struct Collected {
  std::vector<Worker::TaskResult> tasks;
  std::vector<Worker::TypingResult> typings;
};
// Both kinds are polled until both counts are reached, so more than the asked number of one kind
// can come back while the other is awaited. After the deadline the result is simply short, which
// is why callers assert the sizes before they index.
Collected collect(Worker& worker, std::size_t tasks, std::size_t typings) {
  Collected out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((out.tasks.size() < tasks || out.typings.size() < typings) && std::chrono::steady_clock::now() < deadline) {
    if (auto result = worker.poll_task()) {
      out.tasks.push_back(std::move(*result));
    } else if (auto typed = worker.poll_typing()) {
      out.typings.push_back(std::move(*typed));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return out;
}

TEST(LlamaWorkerTickets, BudgetsWhileTheWorkerIsBusy) {
  GatedWorker rig;
  Worker& worker = *rig.worker;
  const std::uint64_t first = worker.task(compact());
  ASSERT_EQ(first, 1u);
  // From here the compaction is running and no longer queued, so it takes none of the eight places
  // filled below.
  ASSERT_TRUE(rig.gate.entered());  // the compaction is loading the model

  // Sixteen typings: each replaces the pending one; the seventeenth finds 16 outstanding.
  std::vector<std::uint64_t> typings;
  // A replaced typing still counts as outstanding until its result is collected. After sixteen
  // calls there are fifteen replaced ones and one pending, which uses up the budget.
  for (int i = 0; i < 16; ++i) typings.push_back(worker.typing("hello " + std::to_string(i), false, 0, {}));
  for (std::size_t i = 0; i < typings.size(); ++i) EXPECT_EQ(typings[i], i + 1);
  EXPECT_EQ(worker.typing("one too many", false, 0, {}), 0u);

  // Eight tasks queue; the ninth queued task is refused. Heartbeats leave the typing alone.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(worker.task(heartbeat()), static_cast<std::uint64_t>(i + 2));
  EXPECT_EQ(worker.task(heartbeat()), 0u);

  // The worker is closed while the gate still holds it, so none of the eight queued tasks can
  // start before the close reaches them.
  worker.close();
  rig.gate.open();
  const Collected got = collect(worker, 9, 16);
  ASSERT_EQ(got.typings.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(got.typings[i].ticket, i + 1);
    EXPECT_TRUE(got.typings[i].failed);
    // Tickets 1 to 15 were each pushed out by the next typing. The sixteenth was still pending at
    // the close and gets the other message.
    EXPECT_EQ(got.typings[i].message, i < 15 ? "prefill replaced" : "worker closed") << i;
  }
  ASSERT_EQ(got.tasks.size(), 9u);
  EXPECT_EQ(got.tasks[0].ticket, 1u);
  // Closing does not cut the task that is already running: it finishes as usual, and the eight
  // behind it are skipped.
  EXPECT_FALSE(got.tasks[0].skipped);
  EXPECT_FALSE(got.tasks[0].error) << "the compaction ran";
  for (std::size_t i = 1; i < 9; ++i) {
    EXPECT_EQ(got.tasks[i].ticket, i + 1);
    EXPECT_EQ(got.tasks[i].kind, 4);
    EXPECT_TRUE(got.tasks[i].skipped);
    EXPECT_TRUE(got.tasks[i].cancelled);
    EXPECT_EQ(got.tasks[i].why, "worker closed");
    EXPECT_EQ(got.tasks[i].status, 200);
  }
  EXPECT_FALSE(worker.poll_task().has_value());
  EXPECT_FALSE(worker.poll_typing().has_value());
}

TEST(LlamaWorkerTickets, EveryAcceptedTicketGetsExactlyOneResult) {
  struct Row {
    const char* name;
    bool chat;    // a chat is queued before the close
    bool typing;  // a typing prefill is pending at the close
  };
  for (const Row& row : {Row{"tasks only", false, false}, Row{"tasks and a pending typing", false, true},
                         Row{"tasks and a queued chat", true, false}}) {
    SCOPED_TRACE(row.name);
    GatedWorker rig;
    Worker& worker = *rig.worker;
    ASSERT_EQ(worker.task(compact()), 1u);
    ASSERT_TRUE(rig.gate.entered());
    const std::uint64_t second = worker.task(review("a"));
    const std::uint64_t third = worker.task(review("b"));
    const std::uint64_t typed = row.typing ? worker.typing("hello", true, 0, {}) : 0;
    const std::uint64_t chat = row.chat ? worker.submit(short_chat(), {}) : 0;
    worker.close();
    // Once closed, the worker refuses new work with ticket 0 and does not throw.
    EXPECT_EQ(worker.task(review("late")), 0u);
    EXPECT_EQ(worker.typing("late", false, 0, {}), 0u);
    EXPECT_EQ(worker.submit(short_chat(), {}), 0u);
    rig.gate.open();

    if (row.chat) {
      // The queued chat is answered through wait(), with status 1, the same status as a chat that
      // was stopped midway.
      const auto result = worker.wait();
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->ticket, chat);
      EXPECT_EQ(result->status, 1);
    }
    const Collected got = collect(worker, 3, row.typing ? 1 : 0);
    ASSERT_EQ(got.tasks.size(), 3u);
    EXPECT_FALSE(got.tasks[0].skipped);
    EXPECT_EQ(got.tasks[1].ticket, second);
    EXPECT_EQ(got.tasks[2].ticket, third);
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(got.tasks[i].kind, 2);
      EXPECT_TRUE(got.tasks[i].skipped);
      EXPECT_TRUE(got.tasks[i].cancelled);
      EXPECT_FALSE(got.tasks[i].review_flag);
      EXPECT_EQ(got.tasks[i].why, "worker closed");
    }
    if (row.typing) {
      ASSERT_EQ(got.typings.size(), 1u);
      EXPECT_EQ(got.typings[0].ticket, typed);
      EXPECT_EQ(got.typings[0].message, "worker closed");
    }
    // With nothing left to answer, wait() on a closed worker returns empty at once and does not
    // block.
    EXPECT_FALSE(worker.wait().has_value());  // idle and closed
    EXPECT_FALSE(worker.poll_task().has_value());
    EXPECT_FALSE(worker.poll_typing().has_value());
  }
}

TEST(LlamaWorkerTickets, TypingWhileAChatResultWaitsIsChatPending) {
  Worker worker(fake_config());
  std::promise<void> ended;
  const std::uint64_t chat = worker.submit(short_chat(), [&](std::uint64_t, Session::Event event, std::string_view,
                                                             const Session::Reply&) {
    if (event == Session::Event::end) ended.set_value();
    return true;
  });
  ASSERT_EQ(chat, 1u);
  EXPECT_EQ(worker.submit(short_chat(), {}), 0u);  // the one chat slot is taken
  // The end event is sent from inside the running chat, so the result may not be stored yet when
  // this returns. The loop below closes that gap, because the typing must meet a stored result
  // that nobody has taken.
  ended.get_future().wait();
  // cancel matches a queued or running chat only: false once the result is stored.
  while (worker.cancel(chat)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The typing is accepted and gets a ticket, though it cannot run. Its answer is ready as soon as
  // the call returns, so a single poll finds it.
  const std::uint64_t typed = worker.typing("hello", false, 0, {});
  ASSERT_NE(typed, 0u);
  const auto pending = worker.poll_typing();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->ticket, typed);
  EXPECT_TRUE(pending->failed);
  EXPECT_EQ(pending->message, "chat pending");
  const auto result = worker.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ticket, chat);
  EXPECT_TRUE(result->memory.has_value());
  EXPECT_FALSE(worker.poll().has_value());
}

TEST(LlamaWorkerTickets, ExhaustedCountersThrowAndOversizedInputIsRefused) {
  Worker worker(fake_config());
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  // With both counters at the largest value, the next request throws. Wrapping round would hand
  // out 0, which means refused.
  worker.set_next_tickets(last, last);
  try {
    worker.submit(short_chat(), {});
    FAIL() << "queued";
  } catch (const std::overflow_error& error) {
    EXPECT_STREQ(error.what(), "Gemma ticket exhausted");
  }
  try {
    worker.typing("hello", false, 0, {});
    FAIL() << "queued";
  } catch (const std::overflow_error& error) {
    EXPECT_STREQ(error.what(), "Gemma typing ticket exhausted");
  }
  const std::string huge(Worker::kInputLimit + 1, 'x');
  Session::Chat big = short_chat();
  // Neither field is over the limit alone, but their sum is: with a limit of 10 each would be 6
  // long, 12 together. The limit therefore covers the whole chat and not each field.
  big.context = std::string(Worker::kInputLimit / 2 + 1, 'x');
  big.note = std::string(Worker::kInputLimit / 2 + 1, 'x');
  // The counters still stand at their end, yet this throws invalid_argument and not
  // overflow_error, so the size is checked before a ticket is drawn.
  EXPECT_THROW(worker.submit(std::move(big), {}), std::invalid_argument);
  EXPECT_THROW(worker.typing(huge, false, 0, {}), std::invalid_argument);
  Worker::Task task = review("k");
  task.text = huge;
  EXPECT_THROW(worker.task(std::move(task)), std::invalid_argument);
  // A key of 161 characters is refused here, whereas the session's own cancel_review() cuts a long
  // key to 160.
  Worker::Task keyed = review(std::string(161, 'k'));
  EXPECT_THROW(worker.task(std::move(keyed)), std::invalid_argument);
  EXPECT_FALSE(worker.runtime().loaded());  // refusals touch nothing
}

TEST(LlamaWorkerChat, EventsInOrderAndACallbackThatStopsCancels) {
  Worker worker(fake_config());
  std::vector<Session::Event> events;
  std::string pieces;
  std::uint64_t seen_ticket = 0;
  const std::uint64_t first = worker.submit(short_chat(6), [&](std::uint64_t ticket, Session::Event event,
                                                               std::string_view text, const Session::Reply&) {
    seen_ticket = ticket;
    events.push_back(event);
    if (event == Session::Event::piece) pieces += text;
    return true;
  });
  const auto done = worker.wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->ticket, first);
  EXPECT_EQ(seen_ticket, first);
  EXPECT_EQ(done->status, 0) << (done->error ? "failed" : "");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), Session::Event::started);
  EXPECT_NE(std::find(events.begin(), events.end(), Session::Event::end), events.end());
  // The streamed pieces joined together must equal the final reply, so no text is lost, repeated
  // or changed between the two.
  EXPECT_EQ(pieces, done->reply.text);
  EXPECT_TRUE(done->memory.has_value());

  // Returning false at the first piece stops the chat. The limit of 40 tokens leaves room for that
  // to happen before the reply ends by itself, and the stop is reported as a cancelled reply.
  const std::uint64_t second = worker.submit(short_chat(40), [](std::uint64_t, Session::Event event,
                                                                std::string_view, const Session::Reply&) {
    return event != Session::Event::piece;
  });
  const auto stopped = worker.wait();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->ticket, second);
  EXPECT_EQ(stopped->status, 1);
  EXPECT_TRUE(stopped->reply.cancelled);
}

TEST(LlamaWorkerTyping, ARunningIdlePrefillRunsOnForItsOwnContinuation) {
  struct Row {
    const char* name;
    std::string next;  // the typing that arrives while "abc" runs idle
    std::string error;  // the running prefill's outcome
  };
  // "abcd" starts with the running "abc", so the work done stays useful and the prefill runs to
  // its end. "abx" differs at the third character, so the running prefill is cancelled.
  for (const Row& row : {Row{"continues the running text", "abcd", ""},
                         Row{"changes the running text", "abx", "prefill cancelled"}}) {
    SCOPED_TRACE(row.name);
    GatedWorker rig;
    Worker& worker = *rig.worker;
    const std::uint64_t idle = worker.typing("abc", true, 0, {});
    ASSERT_TRUE(rig.gate.entered());  // running, inside the first load
    const std::uint64_t next = worker.typing(row.next, false, 0, {});
    rig.gate.open();
    const Collected got = collect(worker, 0, 2);
    ASSERT_EQ(got.typings.size(), 2u);
    EXPECT_EQ(got.typings[0].ticket, idle);
    EXPECT_EQ(got.typings[0].message, row.error);
    // A cancelled prefill reports its message but sets no error; the caller can tell it from a
    // real failure by that.
    EXPECT_FALSE(got.typings[0].error);
    EXPECT_EQ(got.typings[1].ticket, next);
    EXPECT_FALSE(got.typings[1].failed) << got.typings[1].message;
  }
}

TEST(LlamaWorkerTyping, IdleCancelDropsOrStopsOnlyIdlePrefills) {
  GatedWorker rig;
  Worker& worker = *rig.worker;
  ASSERT_EQ(worker.task(compact()), 1u);
  ASSERT_TRUE(rig.gate.entered());
  const std::uint64_t spoken = worker.typing("hello", false, 0, {});
  // The typing is pending behind the compaction, but it was not queued as idle, so this call must
  // leave it alone. Ticket 0 on the next line matches nothing.
  EXPECT_FALSE(worker.cancel_idle_typing(spoken));  // pending but not idle
  EXPECT_FALSE(worker.cancel_idle_typing(0));
  // An idle typing replaces a pending one that is not idle, so the first ticket is answered
  // "prefill replaced". The cancellation below then drops the idle one, and each ticket still gets
  // its result.
  const std::uint64_t idle = worker.typing("hello there", true, 0, {});
  EXPECT_TRUE(worker.cancel_idle_typing(idle));
  EXPECT_FALSE(worker.cancel_idle_typing(idle));  // already dropped
  rig.gate.open();
  const Collected got = collect(worker, 1, 2);
  ASSERT_EQ(got.typings.size(), 2u);
  EXPECT_EQ(got.typings[0].ticket, spoken);
  EXPECT_EQ(got.typings[0].message, "prefill replaced");
  EXPECT_EQ(got.typings[1].ticket, idle);
  EXPECT_EQ(got.typings[1].message, "prefill cancelled");
}

TEST(LlamaWorkerChat, HardBudgetUnloadsAfterTheChatAndTheNextChatReloads) {
  Runtime::Config config = fake_config();
  config.hard_budget = 1;  // any process is above one byte
  Worker worker(std::move(config));
  ASSERT_NE(worker.submit(short_chat(), {}), 0u);
  const auto first = worker.wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 0);
  ASSERT_TRUE(first->memory.has_value());
  EXPECT_TRUE(first->memory->over_ceiling);
  // The model is already unloaded when wait() returns the result. The chat itself still succeeds:
  // the budget is acted on after the reply and does not cut it.
  EXPECT_FALSE(worker.runtime().loaded());
  // The reply may stop at its token limit without finishing. The comparison of prompt lengths
  // below is made only when it did finish.
  const bool recorded = first->reply.finished;

  ASSERT_NE(worker.submit(short_chat(), {}), 0u);
  const auto second = worker.wait();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 0);
  EXPECT_FALSE(worker.runtime().loaded());
  // The first exchange survived the unload: the second turn's prompt holds it.
  if (recorded) EXPECT_GT(second->reply.prompt_tokens, first->reply.prompt_tokens);
}

TEST(LlamaWorkerTasks, CompactionKeepsWithinTheSessionLimitAndResetKeepsNothing) {
  struct Row {
    const char* name;
    std::int32_t kind;
    std::int32_t count;
    std::size_t kept;
  };
  // A compaction's count is clamped at both ends: -1 keeps nothing, and 99 keeps the session's
  // limit of 4 although 5 exchanges exist. A reset ignores its count, so the 3 in the last row
  // keeps nothing.
  for (const Row& row : {Row{"negative count keeps none", 0, -1, 0}, Row{"two of five", 0, 2, 2},
                         Row{"above the session's keep", 0, 99, 4}, Row{"reset", 1, 3, 0}}) {
    SCOPED_TRACE(row.name);
    Worker worker(fake_config());
    Worker::Task load;
    load.kind = 4;
    load.command = "heartbeat";
    // The heartbeat makes the worker load its model, so that there is a session to set the context
    // on. Collecting its result first matters: until then the worker may still be using the
    // session.
    ASSERT_NE(worker.task(load), 0u);
    const Collected loaded = collect(worker, 1, 0);
    ASSERT_EQ(loaded.tasks.size(), 1u);
    GemmaContext context;
    context.text = "You are Quorin.";
    for (int i = 0; i < 5; ++i) context.entries.push_back({"hello " + std::to_string(i), "the jar"});
    context.keep = 4;
    worker.runtime().session().set_context(context);  // the worker is idle: nothing else holds the session

    Worker::Task task;
    task.kind = row.kind;
    task.count = row.count;
    task.text = "You are Quorin in the jar.";
    ASSERT_NE(worker.task(std::move(task)), 0u);
    const Collected got = collect(worker, 1, 0);
    ASSERT_EQ(got.tasks.size(), 1u);
    EXPECT_FALSE(got.tasks[0].error);
    EXPECT_GE(got.tasks[0].ms, 0.0);
    Session& session = worker.runtime().session();
    // The worker is still alive here, so the session is read under its mutex.
    std::lock_guard<std::mutex> lock(session.mutex());
    ASSERT_EQ(session.history().size(), row.kept);
    // The entries are numbered from 0, so "hello 4" is the newest of the five; compaction drops
    // from the old end.
    if (row.kept > 0) EXPECT_EQ(session.history().back().user, "hello 4");
    EXPECT_EQ(session.system_text(), "You are Quorin in the jar.");
  }
}

// The one task result the worker posts next (a failure when none comes within 30 s).
Worker::TaskResult next_task(Worker& worker) {
  // While no task result is ready, collect() also takes typing results, and those are dropped
  // here. A caller that wants a typing's result as well must know that the task's answer is
  // already waiting.
  Collected got = collect(worker, 1, 0);
  if (got.tasks.empty()) {
    // ASSERT macros return without a value and cannot be used in this function. The failure is
    // recorded instead, and the caller goes on with an empty result.
    ADD_FAILURE() << "no task result";
    return {};
  }
  return std::move(got.tasks.front());
}

// The first task loads the model and prefills its long system text. Abandoned at spread
// moments after it was queued, one of them lands while it loads or prefills: that task is
// answered cancelled, "abandoned", nothing stays loaded, and the next task and a chat run
// on a fresh load as on a worker that was never abandoned.
TEST(LlamaWorkerAbandon, AWorkerAbandonedInItsFirstLoadAnswersItCancelledAndServesTheNextRequest) {
  // The folder is declared first so that it outlives every worker built from the config that
  // refers to it.
  TempFolder folder;
  Runtime::Config config = gguf_config(folder);
  config.prompt = std::string(3000, 'x');  // one id a character: six batches
  bool cut_seen = false;
  // The delays run 0, 1, 3, 7, 15, 31, 63, 127, 255; the next, 511, is past the limit. That makes
  // at most nine attempts, each on a new worker, and the first that lands inside the load ends the
  // loop.
  for (int delay_ms = 0; delay_ms <= 400 && !cut_seen; delay_ms = delay_ms * 2 + 1) {
    SCOPED_TRACE("abandoned " + std::to_string(delay_ms) + " ms after the first task was queued");
    Worker worker(config);
    const std::uint64_t first = worker.task(compact());
    ASSERT_NE(first, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    worker.abandon();
    const Worker::TaskResult cut = next_task(worker);
    EXPECT_EQ(cut.ticket, first);
    // Neither outcome says anything about a load cut short, so the next delay is tried. The ticket
    // was checked before this, so even these attempts must be answered.
    if (cut.skipped || !cut.error) continue;  // given up before it began, or done before the abandon
    cut_seen = true;
    EXPECT_TRUE(cut.cancelled);
    EXPECT_EQ(cut.why, "abandoned");
    EXPECT_FALSE(worker.runtime().loaded());

    // The same worker is used again with no step in between: abandoning ends the work at hand but
    // does not close the worker.
    const std::uint64_t again = worker.task(compact());
    const Worker::TaskResult next = next_task(worker);
    EXPECT_EQ(next.ticket, again);
    EXPECT_FALSE(next.error);
    EXPECT_FALSE(next.cancelled);
    EXPECT_TRUE(worker.runtime().loaded());
    ASSERT_NE(worker.submit(short_chat(), {}), 0u);
    const auto reply = worker.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 0);
    EXPECT_FALSE(reply->error);
    EXPECT_GT(reply->reply.generated, 0u);
  }
  // Without this check the test would pass with nothing tested if every abandon came too early or
  // too late.
  EXPECT_TRUE(cut_seen) << "no abandon landed inside the load";
}

// Abandoned while the first task holds the worker, the work queued behind it is answered
// at once; work queued afterwards runs as usual.
TEST(LlamaWorkerAbandon, TheWorkQueuedWhenTheWorkerIsAbandonedIsAnsweredAtOnce) {
  GatedWorker rig;
  Worker& worker = *rig.worker;
  const std::uint64_t held = worker.task(compact());
  ASSERT_TRUE(rig.gate.entered());
  const std::uint64_t queued = worker.task(compact());
  const std::uint64_t typed = worker.typing("hello", false, 0, {});
  worker.abandon();

  // The gate is still shut, so the held task has not moved on. The queued task and the typing must
  // be answered without waiting for it.
  const Worker::TaskResult skipped = next_task(worker);
  EXPECT_EQ(skipped.ticket, queued);
  EXPECT_TRUE(skipped.skipped);
  EXPECT_TRUE(skipped.cancelled);
  EXPECT_EQ(skipped.why, "abandoned");
  const auto typing = worker.poll_typing();
  ASSERT_TRUE(typing.has_value());
  EXPECT_EQ(typing->ticket, typed);
  EXPECT_TRUE(typing->failed);
  EXPECT_EQ(typing->message, "abandoned");

  // The held task gets its one answer, cut with its tokenizer or done if that was done.
  rig.gate.open();
  const Worker::TaskResult ran = next_task(worker);
  EXPECT_EQ(ran.ticket, held);
  // Both outcomes of the held task are accepted, but they must agree: an error comes with the
  // cancelled flag, and a finished task has neither.
  EXPECT_EQ(ran.cancelled, static_cast<bool>(ran.error));
  const std::uint64_t later = worker.task(compact());
  const Worker::TaskResult after = next_task(worker);
  EXPECT_EQ(after.ticket, later);
  EXPECT_FALSE(after.error);
  EXPECT_FALSE(after.cancelled);
}

}  // namespace
}  // namespace quorin::llama
