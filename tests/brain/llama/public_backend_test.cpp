// The GGUF back end through the exported brain interface only: the shared
// library's brain::Response and brain::Runtime with kind 1 on the tiny model.
#include "brain/api/brain.h"
#include "tests/brain/runtime_waits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace quorin {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(QUORIN_LLAMA_FIXTURES) + "/" + name; }

// Spaced words and letters of the fixture vocabulary, so the random model's
// replies read as words; the ACT grammar's tokens are plain tokens too.
std::vector<std::int32_t> word_rows() {
  // The lookups use at(), which throws for a word the vocabulary lacks, so a changed fixture fails
  // here and not later in a reply. The list comes to 7 + 26 + 26 + 5 = 64 rows; the policy tests
  // show a list of 63 being refused.
  std::ifstream file(fixture("tokenizer.json"));
  const nlohmann::json document = nlohmann::json::parse(file);
  const nlohmann::json& vocab = document["model"]["vocab"];
  std::vector<std::int32_t> rows;
  // The last literal is split in two because a hex escape takes in every hex digit after it, and
  // "a" is one. The other words start with letters that are not hex digits. The first word matters
  // too: config() uses row 0 as the tone.
  for (const char* word : {"\xE2\x96\x81hello", "\xE2\x96\x81the", "\xE2\x96\x81jar", "\xE2\x96\x81there",
                           "\xE2\x96\x81Quorin", "\xE2\x96\x81is", "\xE2\x96\x81" "a"}) {
    rows.push_back(vocab.at(word).get<std::int32_t>());
  }
  for (char c = 'a'; c <= 'z'; ++c) rows.push_back(vocab.at(std::string(1, c)).get<std::int32_t>());
  for (char c = 'A'; c <= 'Z'; ++c) rows.push_back(vocab.at(std::string(1, c)).get<std::int32_t>());
  for (const char* word : {"\xE2\x96\x81", "meal", "quiet", "return", "user"}) {
    rows.push_back(vocab.at(word).get<std::int32_t>());
  }
  return rows;
}

// Every plain token of the fixture vocabulary: no control tokens, no unused fillers.
std::vector<std::int32_t> plain_rows() {
  std::ifstream file(fixture("tokenizer.json"));
  const nlohmann::json document = nlohmann::json::parse(file);
  std::set<std::int32_t> controls;
  // The ids in added_tokens are collected first, because the vocabulary can list the same ids and
  // the loop below has to skip them.
  for (const auto& added : document["added_tokens"]) controls.insert(added["id"].get<std::int32_t>());
  std::vector<std::int32_t> rows;
  for (const auto& [text, id] : document["model"]["vocab"].items()) {
    const auto value = id.get<std::int32_t>();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (controls.count(value) || text.rfind("<unused", 0) == 0) continue;
    rows.push_back(value);
  }
  // The JSON object is walked in key order, not by id. Sorting makes the list ascend and makes row
  // 0, which config() takes as the tone, the smallest id.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Each test declares its folder ahead of the runtime or response that reads from it, so the folder
// is removed last. That matters because the model is not loaded at construction but at first use.
struct ModelFolder {
  ModelFolder() {
    std::string pattern = (fs::temp_directory_path() / "quorin-public-llama-XXXXXX").string();
    // mkdtemp replaces the trailing X's in place, so it needs the writable buffer, and the string
    // then holds the real path. Each folder gets its own name, so tests running side by side do
    // not collide.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    path = pattern;
    // The target is stored in the link as written, so the fixture path has to be absolute; a
    // relative one would be looked up from inside the temporary folder.
    fs::create_symlink(fixture("tiny.gguf"), path / "tiny.gguf");
    fs::create_symlink(fixture("tokenizer.json"), path / "tokenizer.json");
  }
  ~ModelFolder() {
    std::error_code ignored;
    // Removing the folder deletes the links and leaves the fixture files alone. The overload with
    // an error code keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

brain::Config config(const ModelFolder& folder, bool words = true) {
  brain::Config out;
  out.kind = 1;
  out.model_dir = folder.path.string();
  out.prompt = "You are Quorin, a small companion who lives in a jar.";
  out.rows = words ? word_rows() : plain_rows();
  // A tone has to be one of the rows, so it is taken from the list itself and stays valid for
  // either choice of rows.
  out.tones = {out.rows[0]};
  out.eos = {1, 106};
  out.context_tokens = 2048;
  return out;
}

// A result that is still empty means the deadline passed. The errors gathered on the way then
// serve as the failure message.
struct Streamed {
  brain::Started started;
  std::vector<ResponseItem> items;
  std::optional<brain::Result> result;
  int elapsed_reports = 0;
  std::string errors;
};

// Items that start() returns go in first and polled ones follow, so the list keeps the order of
// the stream. The loop ends with the poll that brings the result, after that poll's items have
// been added.
Streamed stream(brain::Response& response, brain::Chat chat, std::u16string words) {
  Streamed out;
  ResponseRequest request;
  request.text = std::move(words);
  request.source_id = u"turn-1";
  out.started = response.start(std::move(request), std::move(chat));
  for (auto& item : out.started.items) out.items.push_back(std::move(item));
  // The bound keeps a reply that never finishes from hanging the test run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!out.result && std::chrono::steady_clock::now() < deadline) {
    brain::Progress progress = response.poll(u"");
    if (progress.has_elapsed) ++out.elapsed_reports;
    out.errors += progress.error;
    for (auto& item : progress.items) out.items.push_back(std::move(item));
    out.result = std::move(progress.result);
    if (!out.result) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

bool has_kind(const std::vector<ResponseItem>& items, std::int32_t kind) {
  return std::any_of(items.begin(), items.end(), [kind](const ResponseItem& item) { return item.kind == kind; });
}

TEST(PublicLlamaResponse, StreamsARealReplyWithSpeechAndAPlan) {
  ModelFolder folder;
  brain::Response response(config(folder), SpeechChunkOptions{170, 9, 4});
  // Building the response does not load the model. The same check after the reply expects true, so
  // the load happens in between.
  EXPECT_FALSE(response.loaded());
  brain::Chat chat;
  chat.turn = "hello there, what is in the jar?";
  chat.max_tokens = 24;
  // A reply without an action line gets the repair line, whose plan the stream reports.
  chat.act_check = true;
  chat.act_always = true;
  // The fixture model is random, so a fixed seed is what keeps the reply, and the items expected
  // from it, the same from run to run.
  chat.fixed_seed = true;
  chat.seed = 11;
  const Streamed got = stream(response, std::move(chat), u"hello there, what is in the jar?");
  EXPECT_NE(got.started.ticket, 0u);
  EXPECT_EQ(got.started.error, "");
  ASSERT_TRUE(got.result.has_value()) << got.errors;
  EXPECT_EQ(got.result->error, "");
  EXPECT_EQ(got.result->status, 0);
  EXPECT_GT(got.result->tokens, 0u);
  EXPECT_FALSE(got.result->text.empty());
  EXPECT_GT(got.result->prompt_tokens, 0u);
  EXPECT_TRUE(got.result->memory.has_value());
  // Elapsed time is to be reported in exactly one poll, however many polls the reply takes.
  EXPECT_EQ(got.elapsed_reports, 1);
  EXPECT_TRUE(response.loaded());
  EXPECT_FALSE(response.busy());
  EXPECT_TRUE(has_kind(got.items, kItemStarted));
  EXPECT_TRUE(has_kind(got.items, kItemPlan));
  EXPECT_TRUE(has_kind(got.items, kItemDone));
  // The kinds are joined into a string only to show, on a failure, which items did arrive.
  std::string kinds;
  for (const auto& item : got.items) kinds += std::to_string(item.kind) + " ";
  EXPECT_TRUE(has_kind(got.items, kItemChunk)) << kinds << got.result->text;
  EXPECT_TRUE(has_kind(got.items, kItemDelta)) << kinds;
}

TEST(PublicLlamaResponse, ActionFlagGivesAGrammarHeldActLine) {
  ModelFolder folder;
  // The wide row list is used here, so the action line can draw on every plain token and not just
  // the words and letters of word_rows().
  brain::Response response(config(folder, false), SpeechChunkOptions{170, 9, 4});
  brain::Chat chat;
  chat.turn = "fetch the ball";
  chat.act_first = true;
  chat.max_tokens = 24;
  chat.fixed_seed = true;
  chat.seed = 5;
  const Streamed got = stream(response, std::move(chat), u"fetch the ball");
  ASSERT_TRUE(got.result.has_value()) << got.errors;
  EXPECT_EQ(got.result->error, "");
  const auto plan = std::find_if(got.items.begin(), got.items.end(),
                                 [](const ResponseItem& item) { return item.kind == kItemPlan; });
  // These two checks stop the test, since the lines after them dereference the iterator and the
  // optional.
  ASSERT_NE(plan, got.items.end());
  ASSERT_TRUE(plan->plan.has_value());
  EXPECT_FALSE(plan->plan->action.empty());
  std::string text = got.result->text;
  EXPECT_NE(text.find(':'), std::string::npos) << text;
}

TEST(PublicLlamaRuntime, KindOneBuildsTheGgufBackEnd) {
  ModelFolder folder;
  brain::Runtime runtime(config(folder));
  EXPECT_FALSE(runtime.loaded());
  // The typed text is the same as the chat turn sent later, which is what lets that chat report
  // that it was prefilled.
  const std::uint64_t typed = runtime.typing("hello the jar", false, 6, std::nullopt);
  ASSERT_NE(typed, 0u);
  std::optional<brain::Typing> typing;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!typing && std::chrono::steady_clock::now() < deadline) {
    typing = runtime.poll_typing();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(typing.has_value());
  EXPECT_EQ(typing->ticket, typed);
  EXPECT_EQ(typing->error, "");
  EXPECT_FALSE(typing->failed) << typing->message;
  EXPECT_TRUE(runtime.loaded());

  brain::Chat chat;
  chat.turn = "hello the jar";
  chat.max_tokens = 8;
  ASSERT_NE(runtime.submit(std::move(chat), {}), 0u);
  const auto result = runtime.wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, "");
  EXPECT_TRUE(result->prefilled) << "the chat resumed from the typing prefill";

  brain::Config bad = config(folder);
  // An empty row list must be refused by the constructor itself. FAIL() is reached only if
  // construction succeeds, and an exception of another type would escape the handler and fail the
  // test.
  bad.rows.clear();
  try {
    brain::Runtime refused(bad);
    FAIL() << "built";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid Gemma runtime configuration");
  }
}

// Waiting: a chat submitted from another thread ends the wait with its result;
// closing an idle runtime ends a wait with none.
TEST(PublicLlamaRuntime, WaitBlocksForAChatFromAnotherThreadOrForClose) {
  ModelFolder folder;
  brain::Runtime runtime(config(folder));
  std::optional<brain::Result> waited;
  std::thread waiter([&] { waited = runtime.wait(); });
  // The pause gives the other thread time to be waiting before the chat is submitted. If it is
  // late, wait() still returns the finished chat, as in the tests that submit first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  brain::Chat chat;
  chat.turn = "hello the jar";
  chat.max_tokens = 4;
  const std::uint64_t ticket = runtime.submit(std::move(chat), {});
  ASSERT_NE(ticket, 0u);
  // Only the waiter writes the result, and joining it before the read is what makes the unguarded
  // variable usable here.
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->ticket, ticket);
  EXPECT_EQ(waited->status, 0) << waited->error;
  EXPECT_GT(waited->prompt_tokens, 0u);

  brain_testing::expect_close_ends_an_idle_wait(runtime);
  EXPECT_EQ(runtime.submit(brain::Chat{}, {}), 0u) << "closed: refused";
}

// Cancelling: by the callback's answer, and by the ticket while the reply runs;
// both end the real generation with status 1 and the text made so far.
TEST(PublicLlamaRuntime, ACallbackAnswerOrTheTicketCancelsTheChat) {
  ModelFolder folder;
  brain::Runtime runtime(config(folder));
  // The limit of 160 tokens leaves room to cancel while the reply is still running, and the fixed
  // seed makes both chats alike.
  const auto long_chat = [] {
    brain::Chat chat;
    chat.turn = "hello the jar";
    chat.max_tokens = 160;
    chat.fixed_seed = true;
    chat.seed = 3;
    return chat;
  };
  std::vector<brain::Event> events;
  std::string first_piece;
  const std::uint64_t refused = runtime.submit(
      long_chat(), [&](std::uint64_t, brain::Event event, std::string_view text, const brain::ReplyView&) {
        events.push_back(event);
        // The text arrives as a view, so the piece is copied into a string to be compared after
        // the callback has returned.
        if (event == brain::Event::piece && first_piece.empty()) first_piece = text;
        // The started event is answered with true and the first piece with false, so the chat ends
        // there. The refused piece still counts: the result's text is expected to equal it.
        return event != brain::Event::piece;
      });
  ASSERT_NE(refused, 0u);
  std::optional<brain::Result> result = runtime.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ticket, refused);
  EXPECT_EQ(result->status, 1);
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(result->text, first_piece);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], brain::Event::started);
  EXPECT_EQ(events[1], brain::Event::piece);

  // The callback may run on another thread than the polling loop below, so the counter is atomic.
  std::atomic<int> pieces{0};
  const std::uint64_t ticket =
      runtime.submit(long_chat(), [&](std::uint64_t, brain::Event event, std::string_view, const brain::ReplyView&) {
        if (event == brain::Event::piece) ++pieces;
        return true;
      });
  ASSERT_NE(ticket, 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waiting for two pieces makes sure that the cancel reaches a reply in progress, not one that is
  // still queued.
  while (pieces.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(pieces.load(), 2);
  EXPECT_TRUE(runtime.cancel(ticket));
  result = runtime.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ticket, ticket);
  EXPECT_EQ(result->status, 1);
  EXPECT_TRUE(result->cancelled);
  // Fewer tokens than the limit shows that the reply was cut short and did not merely finish.
  EXPECT_LT(result->tokens, 160u);
  EXPECT_FALSE(runtime.cancel(ticket)) << "a finished ticket cancels nothing";
}

}  // namespace
}  // namespace quorin
