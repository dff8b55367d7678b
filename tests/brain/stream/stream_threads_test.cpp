// A generating thread pushes scripted replies into the ring while the polling
// thread drains it, as a back end's worker and the transport thread do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brain/api/reply_stream.h"
#include "tests/brain/stream/stream_driver.h"

namespace quorin {
namespace {

using test::kinds;
using test::request;

// Streams scripted replies from a producer thread to a polling one and requires the same text,
// stop, plan error and plan that a single-threaded run gave. The expected result comes from a
// reference stream fed the whole reply. run_threads then repeats the reply split at each inner
// byte position and as single bytes, and check_reply verifies order, chunk numbers and text. One
// stream serves all the splits of a script, so a run ends with complete before the next
// begin_request.
struct Script {
  const char* name;
  // Raw UTF-8 bytes, so a split can fall inside a character.
  std::string reply;
};

const std::vector<Script>& scripts() {
  static const std::vector<Script> list = {
      {"Ascii", "Hello there! I was napping by the castle, but now I am awake. Shall we play?\nACT:M:t4"},
      {"Emoji", "\xE2\x91\xA4 Oh! \xF0\x9F\x90\xB6\xF0\x9F\xA6\xB4 A bone for me? I love it so much, thank you! "
                "\xF0\x9F\x8E\x89\xF0\x9F\x8E\x89\nACT:P:t0\nWANT:F:t1:play fetch"},
      {"Cjk", "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x81\xE6\x88\x91\xE6\x98\xAF\xE5\xB0\x8F\xE7\x8B\x97\xE3\x80\x82"
              "\xE6\x88\x91\xE4\xBB\xAC\xE5\x8E\xBB\xE7\x8E\xA9\xE5\x90\xA7\xE3\x80\x82 Let us play together now.\nACT:S"},
      {"Stop", "Okay, okay, I will stop right now and sit still \xF0\x9F\x90\xBE.\nACT:M:t2\nACT:C"},
      {"PlanError", "Hmm, let me think about what to do next with you \xE2\x80\x94 maybe later.\nACT:M\nACT:S"},
  };
  return list;
}

// Pieces of the reply: split at one byte position, or one byte each.
std::vector<std::string> split_at(const std::string& reply, std::size_t position) {
  // The position may not exceed the size, or substr throws; from 1 to size - 1 both pieces hold at
  // least one byte.
  return {reply.substr(0, position), reply.substr(position)};
}

std::vector<std::string> bytes_of(const std::string& reply) {
  std::vector<std::string> pieces;
  // The count 1 comes before the character in this string constructor; a four-byte character
  // becomes four pieces.
  for (char byte : reply) pieces.emplace_back(1, byte);
  return pieces;
}

struct Outcome {
  std::vector<ResponseItem> items;
  // True when the deadline passed before a done item came, in which case items holds an unfinished
  // reply.
  bool timed_out = false;
};

// The producer pushes in batches that never outrun the ring: after each batch
// it waits until two whole polls have begun and ended.
Outcome run_threads(ReplyStream& stream, std::uint64_t id, const std::vector<std::string>& pieces) {
  std::atomic<std::uint64_t> polls{0};
  // Noted here and checked after the join, so the producer keeps going and still reaches the end
  // mark.
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    std::size_t in_batch = 0;
    for (const auto& piece : pieces) {
      if (!stream.push_piece(id, piece)) refused = true;
      if (++in_batch == 32) {
        in_batch = 0;
        // With 7 polls counted, the eighth may have begun before the batch's last piece went in;
        // reaching 9 proves that a poll started after it has finished.
        const std::uint64_t seen = polls.load();
        while (polls.load() < seen + 2) std::this_thread::yield();
      }
    }
    stream.end_mark(id, false, false);
  });
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    test::append(outcome.items, stream.poll({}));
    polls.fetch_add(1);
    // The done item ends the loop; the empty test comes first because back() on an empty vector is
    // undefined.
    if (!outcome.items.empty() && outcome.items.back().kind == kItemDone) break;
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.timed_out = true;
      break;
    }
    std::this_thread::yield();
  }
  // The producer uses this function's locals by reference, so it must have finished before they go
  // out of scope.
  producer.join();
  EXPECT_FALSE(refused.load());
  return outcome;
}

// Checks the order of one reply's items and returns its spoken text.
std::u16string check_reply(const std::vector<ResponseItem>& items, std::uint64_t id, const char* label) {
  SCOPED_TRACE(label);
  // started, then chunks and deltas, then [plan_error], [stop | wants, plan, act], chunks, done.
  enum Phase { kSpeech, kPlanError, kPlanItems, kTail } phase = kSpeech;
  std::uint64_t next_index = 0;
  std::uint32_t tone = 0;
  std::u16string deltas;
  for (const auto& item : items) {
    EXPECT_EQ(item.request_id, id);
    switch (item.kind) {
      case kItemDelta:
        EXPECT_EQ(phase, kSpeech);
        deltas += item.text;
        break;
      case kItemChunk:
        // The last chunks follow the plan items, or the plan error when there is no plan.
        if (phase == kPlanItems || phase == kPlanError) phase = kTail;
        EXPECT_EQ(item.index, next_index++);
        // Chunk 0 sets the tone that later chunks must repeat.
        if (item.index == 0) tone = item.tone;
        EXPECT_EQ(item.tone, tone);
        break;
      case kItemPlanError:
        EXPECT_EQ(phase, kSpeech);
        phase = kPlanError;
        break;
      case kItemStop:
      case kItemWants:
        // A stop or wants item opens the plan part; a plan or act before it fails, and so does a
        // second opener.
        EXPECT_TRUE(phase == kSpeech || phase == kPlanError);
        phase = kPlanItems;
        break;
      case kItemPlan:
      case kItemAct:
        EXPECT_EQ(phase, kPlanItems);
        break;
      case kItemDone:
        // Compared by address, so a done item anywhere but at the end fails.
        EXPECT_EQ(&item, &items.back());
        break;
      default:
        ADD_FAILURE() << "unexpected item kind " << item.kind;
    }
  }
  EXPECT_FALSE(items.empty());
  EXPECT_GT(next_index, 0u);
  // The expectation above does not leave the function, and back() needs an item.
  if (items.empty()) return {};
  EXPECT_EQ(items.back().text, std::u16string(trim_utf16(deltas)));
  return items.back().text;
}

TEST(ReplyStreamThreads, EverySplitGivesTheSameReply) {
  for (const auto& script : scripts()) {
    SCOPED_TRACE(script.name);
    ReplyStream reference(SpeechChunkOptions{});
    reference.begin_request(request());
    // A fresh stream's first request is taken to have id 1.
    const auto whole = test::run_reply(reference, 1, script.reply);
    const std::u16string expected = whole.back().text;
    const auto expected_plan = test::find_kind(whole, kItemPlan);
    const bool expect_stop = test::find_kind(whole, kItemStop) != nullptr;
    const bool expect_error = test::find_kind(whole, kItemPlanError) != nullptr;
    // Each script shows one of the three endings: a plan, a stop, a plan error.
    if (std::string_view(script.name) == "Stop") EXPECT_TRUE(expect_stop);
    if (std::string_view(script.name) == "PlanError") {
      EXPECT_TRUE(expect_error);
      EXPECT_EQ(expected_plan, nullptr);
    } else {
      ASSERT_NE(expected_plan, nullptr);
    }

    ReplyStream stream(SpeechChunkOptions{});
    std::uint64_t id = 0;
    // A failed ASSERT leaves just this lambda, so the next split still runs.
    const auto run = [&](const std::vector<std::string>& pieces, const std::string& label) {
      auto opened = stream.begin_request(request());
      id = opened.back().request_id;
      Outcome outcome = run_threads(stream, id, pieces);
      ASSERT_FALSE(outcome.timed_out) << label;
      EXPECT_EQ(check_reply(outcome.items, id, label.c_str()), expected) << label;
      EXPECT_EQ(test::find_kind(outcome.items, kItemStop) != nullptr, expect_stop) << label;
      EXPECT_EQ(test::find_kind(outcome.items, kItemPlanError) != nullptr, expect_error) << label;
      const auto plan = test::find_kind(outcome.items, kItemPlan);
      ASSERT_EQ(plan != nullptr, expected_plan != nullptr) << label;
      if (plan) {
        EXPECT_EQ(plan->plan->action, expected_plan->plan->action) << label;
        EXPECT_EQ(plan->plan->target, expected_plan->plan->target) << label;
      }
      EXPECT_EQ(kinds(stream.complete(id)), std::vector<std::int32_t>{kItemCompleted}) << label;
    };
    for (std::size_t position = 1; position < script.reply.size(); ++position) {
      run(split_at(script.reply, position), "split at byte " + std::to_string(position));
    }
    // The 85 bytes of Ascii wait for polls after 32 and 64; the two-piece splits never fill a
    // batch.
    run(bytes_of(script.reply), "one byte per piece");
  }
}

}  // namespace
}  // namespace quorin
