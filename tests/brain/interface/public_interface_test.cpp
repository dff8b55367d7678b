// The brain library as the program sees it: linked only against the built
// shared library and used through its public header, over a scripted back end
// installed through the library's back-end hook.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brain/api/backend.h"
#include "brain/api/brain.h"
#include "tests/brain/runtime_waits.h"
#include "tests/support/scripted_brain.h"

namespace quorin {
namespace {

using test::ScriptedControl;
using test::ScriptedReply;

// Uses the library as a program would: a test scripts replies in the ScriptedControl, builds a
// Response or Runtime, submits work, and polls or waits for the result. A Response carries one
// chat at a time, either streamed through start and poll or plain through chat and poll_chat, and
// the tests settle which call collects which result and when the next chat is accepted. A streamed
// reply shows its course as items, ending in done and completed, or in cleared, unfinished,
// closing and closed. The tests without the fixture cover refused construction and the version
// text.
class PublicInterface : public testing::Test {
 protected:
  void SetUp() override { brain::set_mlx_backend_factory(test::scripted_mlx_factory(control)); }
  // Needed beyond tidiness: a later test expects the library's own MLX runtime to refuse a
  // configuration, and a scripted factory left in place would accept it.
  void TearDown() override { brain::set_mlx_backend_factory({}); }

  // Polls until the chat's result arrives.
  static brain::Progress poll_until_result(brain::Response& response, std::vector<ResponseItem>& items) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      brain::Progress progress = response.poll({});
      // A poll hands over only its own items, so they are gathered across polls; the returned
      // Progress is just the last one.
      for (auto& item : progress.items) items.push_back(item);
      // On timeout the returned Progress has no result, and the caller's assertion fails on that.
      if (progress.result || std::chrono::steady_clock::now() > deadline) return progress;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Takes any poll whose value tests as true once it is ready, such as an optional; after ten
  // seconds the empty value is returned.
  template <typename Poll>
  static auto wait_for(Poll poll) -> decltype(poll()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto value = poll();
      if (value || std::chrono::steady_clock::now() > deadline) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  static ResponseRequest request(std::u16string text = u"hello") {
    ResponseRequest out;
    out.text = std::move(text);
    out.source_id = u"native:turn:1";
    return out;
  }

  std::shared_ptr<ScriptedControl> control = std::make_shared<ScriptedControl>();
};

// Turns items into a list of kinds, so that the order of a reply's steps can be compared at once.
std::vector<std::int32_t> kinds(const std::vector<ResponseItem>& items) {
  std::vector<std::int32_t> out;
  for (const auto& item : items) out.push_back(item.kind);
  return out;
}

TEST_F(PublicInterface, StartPollComplete) {
  // The pieces break in the middle of sentences, and the last one adds a line that is an action,
  // not speech.
  control->replies.push_back(ScriptedReply{{"Hello ", "there, my ", "friend! I will go ", "to the bowl.", "\nACT:M:t2"}});
  brain::Response response(brain::Config{}, SpeechChunkOptions{});
  EXPECT_FALSE(response.busy());
  const brain::Progress idle = response.poll({});
  EXPECT_TRUE(idle.items.empty());
  EXPECT_FALSE(idle.result);

  brain::Chat chat;
  chat.turn = "hello";
  const brain::Started started = response.start(request(), chat);
  ASSERT_NE(started.ticket, 0u);
  // Request ids count from 1 and are separate from tickets: the ticket names the worker's chat,
  // the request id the streamed reply.
  EXPECT_EQ(started.request_id, 1u);
  EXPECT_EQ(kinds(started.items), std::vector<std::int32_t>{kItemStarted});
  EXPECT_TRUE(started.error.empty());
  EXPECT_TRUE(response.busy());

  std::vector<ResponseItem> items;
  const brain::Progress last = poll_until_result(response, items);
  ASSERT_TRUE(last.result);
  EXPECT_EQ(last.result->status, 0);
  EXPECT_EQ(last.result->ticket, started.ticket);
  // The result keeps the raw text with the action line, while the done item below carries the
  // speech without it and the action as a plan.
  EXPECT_EQ(last.result->text, "Hello there, my friend! I will go to the bowl.\nACT:M:t2");
  EXPECT_TRUE(last.error.empty());
  EXPECT_FALSE(response.busy());
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().kind, kItemDone);
  EXPECT_EQ(items.back().text, u"Hello there, my friend! I will go to the bowl.");
  ASSERT_TRUE(items.back().plan);
  EXPECT_EQ(items.back().plan->action, u"M");

  const auto completed = response.complete(started.request_id);
  EXPECT_EQ(kinds(completed), std::vector<std::int32_t>{kItemCompleted});
  // A reply can be completed once; the second call finds nothing left to do.
  EXPECT_TRUE(response.complete(started.request_id).empty());
}

TEST_F(PublicInterface, BusyAbortAndTypingWhileAReplyRuns) {
  // Keeps the first chat running until release, so that every call up to the abort meets a busy
  // Response.
  control->hold = true;
  control->replies.push_back(ScriptedReply{{"One. ", "Two. ", "Three."}});
  brain::Response response(brain::Config{}, SpeechChunkOptions{});
  const brain::Started started = response.start(request(), brain::Chat{});
  ASSERT_NE(started.ticket, 0u);

  const brain::Started second = response.start(request(u"again"), brain::Chat{});
  EXPECT_EQ(second.ticket, 0u);
  EXPECT_EQ(second.request_id, 0u);
  EXPECT_TRUE(second.items.empty());
  // Being busy is not reported as an error: the refused start has zero ids, no items and no error
  // text.
  EXPECT_TRUE(second.error.empty());
  EXPECT_EQ(response.chat(brain::Chat{}, {}), 0u) << "a streamed reply holds the chat slot";
  EXPECT_FALSE(response.poll_chat());

  const std::uint64_t typing = response.typing("hel", false, static_cast<std::size_t>(-1), std::nullopt);
  // Typing is accepted with a ticket even now; the refusal comes later, as a failed result under
  // that ticket.
  ASSERT_NE(typing, 0u);
  const auto refused = wait_for([&] { return response.poll_typing(); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ticket, typing);
  EXPECT_TRUE(refused->failed);
  EXPECT_EQ(refused->message, "chat pending");

  // The stream is closed at once in the returned items, while the worker's chat ends later and is
  // still to be collected.
  const auto closing = response.abort();
  EXPECT_EQ(kinds(closing), (std::vector<std::int32_t>{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed}));
  EXPECT_TRUE(response.busy()) << "busy until a poll collects the cancelled chat";
  // The held chat can only end after this; without it the poll below would run to its limit.
  control->release();
  std::vector<ResponseItem> items;
  const brain::Progress last = poll_until_result(response, items);
  ASSERT_TRUE(last.result);
  EXPECT_EQ(last.result->status, 1) << "cancelled";
  EXPECT_FALSE(response.busy());
  EXPECT_EQ(items.size(), 0u) << "the stream was closed by abort";

  const brain::Started next = response.start(request(u"next"), brain::Chat{});
  EXPECT_NE(next.ticket, 0u);
  // The start refused above didn't use up a request id, so this one is 2 and not 3.
  EXPECT_EQ(next.request_id, 2u);
}

TEST_F(PublicInterface, FinishedStreamedChatBelongsToPoll) {
  brain::Response response(brain::Config{}, SpeechChunkOptions{});
  const brain::Started started = response.start(request(), brain::Chat{});
  ASSERT_NE(started.ticket, 0u);
  // The scripted chat ends on its own; its result waits in the worker for poll.
  ASSERT_TRUE(control->wait_for_pieces(1));
  // One piece doesn't mean that the chat is over. The pause gives it time to finish, since the
  // next check says little while no result exists yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(response.poll_chat()) << "a streamed reply's result is never handed to poll_chat";
  // The slot stays taken after the chat has ended, until poll collects its result.
  EXPECT_EQ(response.chat(brain::Chat{}, {}), 0u);
  std::vector<ResponseItem> items;
  const brain::Progress last = poll_until_result(response, items);
  ASSERT_TRUE(last.result);
  EXPECT_EQ(last.result->ticket, started.ticket);
  EXPECT_FALSE(response.poll_chat()) << "poll took it";
  EXPECT_EQ(items.back().kind, kItemDone);
}

TEST_F(PublicInterface, WaitBlocksForAChatFromAnotherThreadOrForClose) {
  brain::Runtime runtime(brain::Config{});
  std::optional<brain::Result> waited;
  std::thread waiter([&] { waited = runtime.wait(); });
  // Gives the waiter time to block in wait before any chat exists, which is the case under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t ticket = runtime.submit(brain::Chat{}, {});
  ASSERT_NE(ticket, 0u);
  // The join comes before waited is read, as the other thread writes it without a lock.
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->ticket, ticket);
  EXPECT_EQ(waited->status, 0);

  brain_testing::expect_close_ends_an_idle_wait(runtime);
}

TEST_F(PublicInterface, StartRefusedWhileAPlainChatHoldsTheWorker) {
  control->hold = true;
  brain::Response response(brain::Config{}, SpeechChunkOptions{});
  const std::uint64_t chat = response.chat(brain::Chat{}, {});
  ASSERT_NE(chat, 0u);
  EXPECT_EQ(response.chat(brain::Chat{}, {}), 0u) << "one chat at a time";
  const brain::Started started = response.start(request(), brain::Chat{});
  EXPECT_EQ(started.ticket, 0u);
  // Unlike a second streamed start, this one gets an error: the stream was free and had opened,
  // but the worker wouldn't take the chat. The items therefore open and close the reply in one
  // answer.
  EXPECT_EQ(started.error, "Response worker unavailable");
  EXPECT_EQ(kinds(started.items),
            (std::vector<std::int32_t>{kItemStarted, kItemCleared, kItemUnfinished, kItemClosing, kItemClosed}));
  // Only a streamed reply makes the Response busy; the plain chat still held by the worker doesn't
  // count.
  EXPECT_FALSE(response.busy());
  control->release();
  const auto result = wait_for([&] { return response.poll_chat(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ticket, chat);
  EXPECT_EQ(result->status, 0);
  EXPECT_NE(response.chat(brain::Chat{}, {}), 0u) << "the next chat is accepted once the result was taken";
}

TEST_F(PublicInterface, CallbackReturningFalseCancelsTheChat) {
  control->replies.push_back(ScriptedReply{{"First ", "second ", "third."}});
  brain::Runtime runtime(brain::Config{});
  std::vector<brain::Event> events;
  const std::uint64_t ticket =
      runtime.submit(brain::Chat{}, [&](std::uint64_t, brain::Event event, std::string_view, const brain::ReplyView&) {
        events.push_back(event);
        // True for the started event and false at the first piece, so the chat stops with just
        // that piece as its text.
        return event != brain::Event::piece;
      });
  ASSERT_NE(ticket, 0u);
  const auto result = runtime.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 1);
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(result->text, "First ");
  // Events after the first two are left open; only the start and the first piece are fixed in
  // order.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], brain::Event::started);
  EXPECT_EQ(events[1], brain::Event::piece);
}

TEST_F(PublicInterface, WaitOnAClosedIdleRuntimeReturnsAtOnce) {
  brain::Runtime runtime(brain::Config{});
  runtime.close();
  // With no chat running and none able to come, wait has to return empty rather than block.
  EXPECT_FALSE(runtime.wait());
  EXPECT_EQ(runtime.submit(brain::Chat{}, {}), 0u);
}

TEST_F(PublicInterface, FailedChatCarriesItsErrorText) {
  // No pieces, not rejected, and an error text that makes the scripted chat fail.
  control->replies.push_back(ScriptedReply{{}, false, "model folder unreadable"});
  brain::Response response(brain::Config{}, SpeechChunkOptions{});
  const brain::Started started = response.start(request(), brain::Chat{});
  std::vector<ResponseItem> items;
  const brain::Progress last = poll_until_result(response, items);
  ASSERT_TRUE(last.result);
  EXPECT_EQ(last.result->status, 2);
  EXPECT_EQ(last.result->error, "model folder unreadable");
  // A failed chat ends its stream in the same four steps as an aborted one, but here they arrive
  // through poll.
  EXPECT_EQ(kinds(items), (std::vector<std::int32_t>{kItemCleared, kItemUnfinished, kItemClosing, kItemClosed}));
  EXPECT_TRUE(response.complete(started.request_id).empty());
}

TEST(PublicInterfaceBackEnds, EmptyMlxConfigurationFailsAtConstruction) {
  // Every kind is built into the library (tests/brain/llama and tests/brain/gemma
  // cover them); the MLX runtime refuses an empty configuration before any load.
  for (const std::int32_t kind : {0, 2}) {
    // Both kinds lead to the MLX runtime, and no scripted factory is set in this test, so the
    // library's own check answers.
    brain::Config config;
    config.kind = kind;
    try {
      brain::Response response(config, SpeechChunkOptions{});
      FAIL() << "kind " << kind << " was built";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid Gemma runtime configuration");
    }
    // The braces matter: with parentheses this statement would declare a new variable named config
    // instead of building a Runtime from it.
    EXPECT_THROW(brain::Runtime{config}, std::invalid_argument);
  }
}

TEST(PublicInterfaceBackEnds, BadChunkOptionsAreRefused) {
  auto control = std::make_shared<ScriptedControl>();
  brain::set_mlx_backend_factory(test::scripted_mlx_factory(control));
  try {
    // The first limit is 0 while the other two are positive, so one bad value is enough.
    brain::Response response(brain::Config{}, SpeechChunkOptions{0, 9, 4});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "speech chunk limits must be positive");
  }
  EXPECT_EQ(control->built, 0u) << "the stream is checked before a worker is built";
  // There is no fixture to do this here, so the factory is cleared by hand.
  brain::set_mlx_backend_factory({});
}

TEST(PublicInterfaceBackEnds, MlxVersionIsOneText) {
  const char* first = brain::Runtime::mlx_version();
  // EXPECT_EQ on two char pointers compares addresses, so both calls must return the very same
  // text, not just equal ones.
  EXPECT_EQ(first, brain::Runtime::mlx_version());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the last part of the version open.
  EXPECT_EQ(std::string(first).rfind("0.32.", 0), 0u) << first;
}

}  // namespace
}  // namespace quorin
