// The facade's kind choice, forwarding and conversions, over the scripted back end.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "brain/api/brain.h"
#include "brain/api/crossing_conversions.h"
#include "brain/api/game_context.h"
#include "tests/support/scripted_brain.h"

namespace quorin::brain {
namespace {

using test::ScriptedControl;

// Drives Runtime and Response over a scripted back end and checks what crosses in each direction:
// the factory a kind selects, the form in which chats and tasks reach the worker, and how results,
// errors and events come back. The shared state is a ScriptedControl: a test fills in replies,
// hold or lease first, builds the facade object, then reads what the control recorded. Results
// arrive from a worker, so they are polled under a ten-second limit. The conversion tests call the
// converters directly, and the last test uses GameContextSlot from two threads.
template <typename Poll>
auto wait_for(Poll poll) -> decltype(poll()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto value = poll();
    // On timeout the empty value itself is returned, so the caller's assertion reports the failure
    // instead of the loop running on. The value is tested before the clock, so a result that
    // arrives at the last try still counts.
    if (value || std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Both factories are installed for every test, so a test can tell which back end a configuration
// reached by looking at which config the control recorded.
class Facade : public testing::Test {
 protected:
  void SetUp() override {
    // Must happen before a test builds its Runtime or Response, because the configuration is
    // expected in the control as soon as the constructor returns.
    set_mlx_backend_factory(test::scripted_mlx_factory(control));
    set_llama_backend_factory(test::scripted_llama_factory(control));
  }
  void TearDown() override {
    // The factories are set through free functions and would outlive the fixture, so empty ones
    // are put back to detach this test's control.
    set_mlx_backend_factory({});
    set_llama_backend_factory({});
  }
  // Shared with the factories, and new for each test because gtest builds a fresh fixture object
  // every time.
  std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>();
};

// One kind and the slot it must reach. For a llama row target_only is not checked, since the test
// returns before that comparison.
struct KindRow {
  const char* name;
  std::int32_t kind;
  bool llama;
  bool target_only;
};

// gtest finds this by argument-dependent lookup and prints the row's name in failures; without it
// the struct would be shown as raw bytes.
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }

class FacadeKinds : public Facade, public testing::WithParamInterface<KindRow> {};

TEST_P(FacadeKinds, KindChoosesTheSlot) {
  const KindRow& row = GetParam();
  Config config;
  config.kind = row.kind;
  config.model_dir = "/models/gemma";
  config.prompt = "You are Quorin.";
  config.rows = {1, 2};
  config.eos = {3};
  config.context_tokens = 4096;
  // Neighbouring settings get different values (20 and 6 here, 123 and 456 for the budgets), so a
  // conversion that swaps two of them fails.
  config.history_keep = 20;
  config.history_slack = 6;
  config.memory_budget = 123;
  config.hard_budget = 456;
  config.fallback = true;
  config.token_spec = "/models/spec.json";
  Response response(config, SpeechChunkOptions{});
  if (row.llama) {
    ASSERT_TRUE(control->llama_config);
    EXPECT_FALSE(control->mlx_config);
    EXPECT_EQ(control->llama_config->model_dir, "/models/gemma");
    // The Llama slot receives the facade's Config itself. A field named for the other back end
    // arriving unchanged shows that nothing was filtered on the way.
    EXPECT_EQ(control->llama_config->mlx_cache_limit, config.mlx_cache_limit) << "the whole configuration";
    return;
  }
  ASSERT_TRUE(control->mlx_config);
  EXPECT_FALSE(control->llama_config);
  // The MLX slot has its own config type with other field names: prompt arrives as system_text,
  // context_tokens as capacity, history_keep as keep and memory_budget as budget.
  const MlxBackendConfig& mlx = *control->mlx_config;
  EXPECT_EQ(mlx.model_dir, "/models/gemma");
  EXPECT_EQ(mlx.system_text, "You are Quorin.");
  EXPECT_EQ(mlx.rows, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(mlx.eos, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(mlx.capacity, 4096);
  EXPECT_EQ(mlx.keep, 20);
  EXPECT_EQ(mlx.slack, 6);
  EXPECT_EQ(mlx.budget, 123u);
  EXPECT_EQ(mlx.hard_budget, 456u);
  EXPECT_TRUE(mlx.fallback);
  // Nothing in the Config above sets this; it follows from the kind alone, true for 2 and false
  // for 0, 3 and -1.
  EXPECT_EQ(mlx.target_only, row.target_only);
  EXPECT_EQ(mlx.token_spec, "/models/spec.json");
}

// Kind 1 selects Llama and 2 the MLX slot with target_only. Values outside 0 to 2, such as 3 and
// -1, are not refused but treated as kind 0.
INSTANTIATE_TEST_SUITE_P(Rows, FacadeKinds,
                         testing::Values(KindRow{"Gemma", 0, false, false}, KindRow{"Llama", 1, true, false},
                                         KindRow{"TargetOnly", 2, false, true}, KindRow{"ThreeIsGemma", 3, false, false},
                                         KindRow{"NegativeIsGemma", -1, false, false}),
                         [](const testing::TestParamInfo<KindRow>& info) { return std::string(info.param.name); });

TEST_F(Facade, ChatConversion) {
  Runtime runtime(Config{});
  Chat chat;
  chat.turn = "turn";
  chat.context = "context";
  chat.note = "note";
  chat.cue = "cue";
  // The middle field, the earlier reply's key, is empty while heard is 0.2. The live state must
  // still arrive, with has_live set, but no live reply may be made from the 0.2.
  chat.live = Live{"mood=happy", "", 0.2};
  chat.reply_key = "reply:7";
  chat.temperature = 0.1;
  chat.top_p = 0.5;
  chat.max_tokens = 33;
  chat.keep = false;
  chat.act_first = true;
  chat.act_check = true;
  chat.act_always = true;
  chat.seed = 99;
  chat.fixed_seed = true;
  ASSERT_NE(runtime.submit(chat, {}), 0u);
  // Waiting first makes sure the worker has taken the chat before the control's record is read,
  // and frees the slot for the second submit below.
  ASSERT_TRUE(runtime.wait());
  ASSERT_EQ(control->chats.size(), 1u);
  const SessionChat& seen = control->chats[0];
  EXPECT_EQ(seen.turn, "turn");
  EXPECT_EQ(seen.context, "context");
  EXPECT_EQ(seen.note, "note");
  EXPECT_EQ(seen.cue, "cue");
  EXPECT_EQ(seen.live_state, "mood=happy");
  EXPECT_EQ(seen.reply_key, "reply:7");
  EXPECT_TRUE(seen.has_live);
  EXPECT_FALSE(seen.live_reply) << "an empty live reply is no live reply, whatever heard says";
  // Exact comparison of doubles is right here, because the values are only copied and never
  // computed with.
  EXPECT_EQ(seen.temperature, 0.1);
  EXPECT_EQ(seen.top_p, 0.5);
  EXPECT_EQ(seen.max_tokens, 33);
  EXPECT_FALSE(seen.keep);
  EXPECT_TRUE(seen.act_first && seen.act_check && seen.act_always && seen.fixed_seed);
  EXPECT_EQ(seen.seed, 99u);

  Chat with_reply;
  // With a key present the same structure yields a live reply, and heard travels with it.
  with_reply.live = Live{"mood=tired", "reply:6", 0.4};
  ASSERT_NE(runtime.submit(with_reply, {}), 0u);
  ASSERT_TRUE(runtime.wait());
  ASSERT_TRUE(control->chats[1].live_reply);
  EXPECT_EQ(control->chats[1].live_reply->reply_key, "reply:6");
  EXPECT_EQ(control->chats[1].live_reply->heard, 0.4);
}

TEST_F(Facade, TasksCarryTheirFields) {
  Response response(Config{}, SpeechChunkOptions{});
  // A negative count is passed on as it is; the facade neither clamps nor refuses it.
  EXPECT_NE(response.compact(-5, std::string("system")), 0u);
  EXPECT_NE(response.reset(std::nullopt), 0u);
  // The cast makes a value outside the named review kinds. The task is still accepted and gets a
  // ticket, but its kind falls back to 0.
  EXPECT_NE(response.review("key:1", "text", static_cast<ReviewKind>(7)), 0u);
  EXPECT_NE(response.review("key:2", "text", ReviewKind::extra), 0u);
  EXPECT_NE(response.inspect_image({1, 2, 3}), 0u);
  EXPECT_NE(response.game_acquire("lease", "prompt", "quorin_web"), 0u);
  EXPECT_NE(response.game_release("lease"), 0u);
  EXPECT_NE(response.game_heartbeat("lease"), 0u);
  // Checked before any result is polled, so the scripted worker has to record a task when it is
  // queued rather than when its result is collected.
  ASSERT_EQ(control->tasks.size(), 8u);
  const auto& t = control->tasks;
  EXPECT_EQ(t[0].kind, 0);
  EXPECT_EQ(t[0].count, -5);
  EXPECT_EQ(t[0].text, std::optional<std::string>("system"));
  EXPECT_EQ(t[1].kind, 1);
  // A reset without text must stay an absent optional; an empty string would be a different
  // request.
  EXPECT_FALSE(t[1].text);
  EXPECT_EQ(t[2].review_kind, 0) << "kind 7 is queued as 0";
  EXPECT_EQ(t[3].review_kind, 4);
  EXPECT_EQ(t[4].image, (std::vector<std::uint8_t>{1, 2, 3}));
  // The three game calls share one task type and differ by the command string; acquire also fills
  // in the prompt and the game id.
  EXPECT_EQ(t[5].command, "acquire");
  EXPECT_EQ(t[5].lease_id, "lease");
  EXPECT_EQ(t[5].prompt, "prompt");
  EXPECT_EQ(t[5].game_id, "quorin_web");
  EXPECT_EQ(t[6].command, "release");
  EXPECT_EQ(t[7].command, "heartbeat");
  for (int i = 0; i < 8; ++i) {
    const auto result = wait_for([&] { return response.poll_task(); });
    ASSERT_TRUE(result);
    // Results come back one per poll in the order of submission, with tickets counted from 1: the
    // compact task has ticket 1 and the heartbeat ticket 8.
    EXPECT_EQ(result->ticket, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(result->status, 200);
  }
}

TEST_F(Facade, ActiveGameAndLeaseAnswersPassThrough) {
  // Only a release is answered with 409, a message and lease_ended, so each of those fields has a
  // value that a default result would not show.
  control->lease = [](const WorkerTask& task) {
    WorkerTaskResult result;
    result.status = task.command == "release" ? 409 : 200;
    result.message = task.command == "release" ? "game lease lost" : "";
    result.lease_ended = task.command == "release";
    return result;
  };
  Response response(Config{}, SpeechChunkOptions{});
  EXPECT_EQ(response.active_game(), "");
  {
    // A live Response may use the control from another thread, so the holder is changed under its
    // mutex. The inner scope releases the mutex before active_game is called.
    std::lock_guard<std::mutex> lock(control->mutex);
    control->holder = "game:1";
  }
  EXPECT_EQ(response.active_game(), "game:1");
  response.game_release("game:1");
  const auto result = wait_for([&] { return response.poll_task(); });
  ASSERT_TRUE(result);
  // Game calls come back as task kind 4, and the lease's own 409 is kept as the status rather than
  // turned into an error.
  EXPECT_EQ(result->kind, 4);
  EXPECT_EQ(result->status, 409);
  EXPECT_EQ(result->message, "game lease lost");
  EXPECT_TRUE(result->lease_ended);
}

// Reduces items to their kinds, so a whole sequence, order included, is compared in one
// expectation.
std::vector<std::int32_t> kinds(const std::vector<ResponseItem>& items) {
  std::vector<std::int32_t> out;
  for (const auto& item : items) out.push_back(item.kind);
  return out;
}

ResponseRequest plain_request() {
  ResponseRequest request;
  request.text = u"hello";
  return request;
}

// Polls until a poll carries the chat's result, gathering every poll's items.
std::vector<Progress> poll_all(Response& response) {
  std::vector<Progress> polls;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    polls.push_back(response.poll({}));
    // Leaves after the push, so the poll with the result is the last element. After a timeout the
    // last element has no result, which is why callers assert on polls.back().
    if (polls.back().result) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return polls;
}

TEST_F(Facade, StreamErrorCancelsTheChatAndClosesTheReply) {
  // The byte FF never occurs in valid UTF-8, so the text stream fails although the scripted worker
  // itself reports no error.
  control->replies.push_back(test::ScriptedReply{{"Hello \xFF there."}});
  Response response(Config{}, SpeechChunkOptions{});
  ASSERT_NE(response.start(plain_request(), Chat{}).ticket, 0u);
  const auto polls = poll_all(response);
  ASSERT_TRUE(polls.back().result);
  std::string error;
  std::vector<ResponseItem> items;
  for (const auto& poll : polls) {
    // The error and the closing items may come in an earlier poll than the chat's result, so all
    // polls are searched, not just the last.
    if (!poll.error.empty()) error = poll.error;
    for (const auto& item : poll.items) items.push_back(item);
  }
  EXPECT_EQ(error, "Invalid response UTF-8");
  EXPECT_EQ(kinds(items), (std::vector<std::int32_t>{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed}));
  EXPECT_FALSE(response.busy());
}

TEST_F(Facade, RejectedReplyIsClearedNotFinished) {
  // The second field marks the scripted reply as rejected.
  control->replies.push_back(test::ScriptedReply{{"Something the checks refuse."}, true});
  Response response(Config{}, SpeechChunkOptions{});
  const Started started = response.start(plain_request(), Chat{});
  const auto polls = poll_all(response);
  ASSERT_TRUE(polls.back().result);
  EXPECT_TRUE(polls.back().result->rejected);
  // Rejection is a flag on a chat that ended normally; the status stays 0, not the 2 of a failure.
  EXPECT_EQ(polls.back().result->status, 0);
  std::vector<ResponseItem> items;
  for (const auto& poll : polls) {
    for (const auto& item : poll.items) items.push_back(item);
  }
  for (const auto& item : items) EXPECT_NE(item.kind, kItemDone);
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items.back().kind, kItemClosed);
  // Only a reply that reached its done item can be completed, so a rejected one yields no items
  // here.
  EXPECT_TRUE(response.complete(started.request_id).empty());
}

TEST_F(Facade, ElapsedTimeIsReportedOnce) {
  // Holds the worker at its first piece, so the elapsed time has to be reported while the chat is
  // still running.
  control->hold = true;
  control->replies.push_back(test::ScriptedReply{{"One. ", "Two."}});
  Response response(Config{}, SpeechChunkOptions{});
  ASSERT_NE(response.start(plain_request(), Chat{}).ticket, 0u);
  // The worker has begun generating once it waits at its first piece.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int reported = 0;
  while (reported == 0 && std::chrono::steady_clock::now() < deadline) {
    const Progress progress = response.poll({});
    if (progress.has_elapsed) {
      ++reported;
      EXPECT_GE(progress.elapsed_ms, 0.0);
    }
  }
  // Without the release the chat could not end and poll_all would run to its limit.
  control->release();
  // Continues the count over the remaining polls: one report above plus none here gives 1, while a
  // repeated report would give 2.
  for (const auto& poll : poll_all(response)) reported += poll.has_elapsed ? 1 : 0;
  EXPECT_EQ(reported, 1);
}

TEST(FacadeConversions, ResultStatusAndErrors) {
  // Worker statuses 0, 1 and 2 pass unchanged; an unknown one such as 5 or -1 becomes 2, the
  // failure status, so it can't be taken for success.
  for (const auto& [worker, expected] : std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {1, 1}, {2, 2}, {5, 2}, {-1, 2}}) {
    WorkerResult result;
    result.status = worker;
    EXPECT_EQ(to_result(result)->status, expected) << worker;
  }
  EXPECT_FALSE(to_result(std::nullopt));
  WorkerResult failed;
  failed.reply.prefilled = true;
  failed.reply.rejected = true;
  failed.reply.text = "text";
  failed.error = std::make_exception_ptr(std::invalid_argument("Invalid chat options"));
  // The thrown value is an int, which has no what(), so the text falls back to a fixed one. The
  // upkeep error goes to error2 and doesn't replace the chat's own error.
  failed.upkeep_error = std::make_exception_ptr(42);
  const auto result = to_result(failed);
  EXPECT_EQ(result->error, "Invalid chat options");
  EXPECT_EQ(result->error2, "unknown error");
  EXPECT_TRUE(result->prefilled);
  EXPECT_TRUE(result->rejected);
  EXPECT_FALSE(result->cancelled);
  EXPECT_FALSE(result->finished);
  EXPECT_EQ(result->text, "text");
  EXPECT_EQ(error_text(nullptr), "");
}

TEST(FacadeConversions, TaskKindsAndStatus) {
  // Kinds 0 to 4 keep their number, and anything else, like 9 or -3, is reported as 2.
  for (const auto& [worker, expected] :
       std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {9, 2}, {-3, 2}}) {
    WorkerTaskResult result;
    result.kind = worker;
    EXPECT_EQ(to_task_result(result).kind, expected) << worker;
  }
  WorkerTaskResult lease;
  lease.kind = 4;
  lease.status = 500;
  lease.message = "Invalid lease clock";
  // The lease's message and the exception text travel in separate fields; neither may overwrite
  // the other.
  lease.error = std::make_exception_ptr(std::runtime_error("boom"));
  const TaskResult converted = to_task_result(lease);
  EXPECT_EQ(converted.status, 500);
  EXPECT_EQ(converted.message, "Invalid lease clock");
  EXPECT_EQ(converted.error, "boom");
  EXPECT_EQ(TaskResult{}.status, 200);
}

TEST(FacadeConversions, AdaptKeepsEventsAndReordersFlags) {
  // A wrapper around an empty callback would itself test as set, and the worker would then call
  // into nothing.
  EXPECT_FALSE(adapt(ChatCallback{})) << "an empty callback stays empty";
  ReplyView seen;
  Event seen_event = Event::started;
  std::string seen_text;
  SessionCallback wrapped = adapt([&](std::uint64_t ticket, Event event, std::string_view text, const ReplyView& view) {
    EXPECT_EQ(ticket, 7u);
    seen = view;
    seen_event = event;
    // The text is a view of the caller's characters, so it is copied to remain readable after the
    // callback returns.
    seen_text = std::string(text);
    return false;
  });
  SessionReply reply;
  reply.text = "so far";
  reply.generated = 3;
  // Set and unset flags alternate, so a conversion that swaps neighbouring ones is noticed.
  reply.prefilled = true;
  reply.cancelled = false;
  reply.rejected = true;
  reply.finished = false;
  // Event code 1 must arrive as Event::piece, and the callback's false must come back through the
  // wrapper, since that is how a caller stops a chat.
  EXPECT_FALSE(wrapped(7, 1, "piece", reply));
  EXPECT_EQ(seen_event, Event::piece);
  EXPECT_EQ(seen_text, "piece");
  EXPECT_EQ(seen.text, "so far");
  EXPECT_EQ(seen.tokens, 3u);
  EXPECT_TRUE(seen.prefilled);
  EXPECT_TRUE(seen.rejected);
  EXPECT_FALSE(seen.cancelled);
  EXPECT_FALSE(seen.finished);
}

// The back end creates its game context on the worker while the application's
// thread asks for the holder: the slot publishes it safely.
TEST(GameContextSlot, HolderReadWhileTheWorkerCreatesTheContext) {
  // A single round may miss the moment when creation and reading overlap, so the race is repeated
  // with a new slot each time.
  for (int round = 0; round < 50; ++round) {
    GameContextSlot slot;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      // The hooks refer to this local, so they may run only while the worker does; after the join
      // nothing but the holder is read.
      GemmaContext session;
      GemmaGameContext::Hooks hooks{[&] { return session; }, [&](GemmaContext c) { session = std::move(c); },
                                    [](bool) {}};
      GemmaGameContext& context = slot.get([&] {
        return std::make_unique<GemmaGameContext>(hooks, [] { return 10.0; });
      });
      EXPECT_EQ(context.acquire("game:1", std::string("prompt"), kCompanionGameId).status, 200);
      // Set last, so the reading loop spans both the creation of the context and the acquire.
      done = true;
    });
    std::string seen;
    while (!done.load()) seen = slot.holder();
    worker.join();
    // The last read inside the loop may fall before or after the acquire, but has to be one of
    // these two whole values.
    EXPECT_TRUE(seen.empty() || seen == "game:1");
    EXPECT_EQ(slot.holder(), "game:1");
  }
}

}  // namespace
}  // namespace quorin::brain
