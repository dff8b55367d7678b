// Background reviews on the tiny E4B model: the refusals and their order,
// cancelled keys, the continuation prefix reused by a second kind-1 review,
// preemption by a typing prefill, and the completion test of a reply.
#include "tests/brain/gemma/session_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorin {
namespace {

using namespace engine_testing;

// A stop that lands between the review's start and its first check refuses it before
// the prompt is fed; one that lands later interrupts the feeding.
bool interrupted(const std::string& why) {
  return why == "appraisal interrupted" || why == "cancelled or memory budget";
}

TEST(GemmaReviews, RefusalsBeforeAnyModelWork) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  const std::string key161(161, 'k');
  struct Row {
    const char* name;
    std::string key;
    std::string packet;
    int kind;
    const char* message;
  };
  const Row table[] = {
      {"kind 5", "k", "", 5, "invalid personality mode"},
      {"kind -1", "k", "", -1, "invalid personality mode"},
      {"empty key", "", "", 0, "invalid appraisal packet"},
      {"key of 161 code points", key161, "", 0, "invalid appraisal packet"},
      {"kind-0 packet of 3601 code points", "k", digits(3601), 0, "invalid appraisal packet"},
      {"kind-0 packet of 3600 code points, over 1280 tokens", "k", digits(3600), 0, "appraisal packet too long"},
      {"kind-1 packet of 12001 code points", "k", digits(12001), 1, "invalid appraisal packet"},
  };
  for (const Row& row : table) {
    const brain::TaskResult r = s.review(row.key, row.packet, row.kind);
    EXPECT_TRUE(r.skipped) << row.name;
    EXPECT_EQ(r.why, row.message) << row.name;
  }
  s.busy = true;
  EXPECT_EQ(s.review("k", "", 0).why, "cancelled or foreground busy");
  s.busy = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex());
    EXPECT_EQ(s.review("k", "", 0).why, "cancelled or foreground busy");
  }
  EXPECT_TRUE(s.running_review().empty());
  EXPECT_TRUE(caches_empty(*rig.model));

  SessionRig poor = session_rig(2048, 24, 8, 1);
  EXPECT_EQ(poor.session->review("k", "", 0).why, "cancelled or memory budget");
}

TEST(GemmaReviews, ACancelledKeyStaysRefusedUntil64NewerCancellations) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  s.cancel_review("mood:1");
  EXPECT_EQ(s.review("mood:1", "a calm evening", 0).why, "cancelled or foreground busy");
  for (int i = 0; i < 63; ++i) s.cancel_review("other" + std::to_string(i));
  EXPECT_EQ(s.review("mood:1", "a calm evening", 0).why, "cancelled or foreground busy");
  s.cancel_review("other63");
  // Accepted again; on a slow machine its three seconds may end it while the prompt is fed.
  const brain::TaskResult r = s.review("mood:1", "a calm evening", 0);
  if (r.skipped) {
    EXPECT_EQ(r.why, "appraisal interrupted");
  } else {
    EXPECT_LE(r.tokens, 80u);
    EXPECT_GT(r.counts[1], 0u);
  }
  EXPECT_TRUE(caches_empty(*rig.model));
  EXPECT_TRUE(s.running_review().empty());
}

TEST(GemmaReviews, TheSecondContinuationReviewReusesTheInstructionPrefix) {
  SessionRig rig = session_rig();
  GemmaSession& s = *rig.session;
  const std::vector<std::string> before = sorted_keys(s);
  // The five-second budget may end a review on a slow machine after its prefix is in place.
  const brain::TaskResult first = s.review("turn:continuation", "HUMAN: hi\nQUORIN: hello", 1);
  EXPECT_TRUE(!first.skipped || first.why == "appraisal interrupted") << first.why;
  EXPECT_FALSE(first.review_flag);
  EXPECT_TRUE(s.prefixes().contains("continuation-prefix"));
  const brain::TaskResult second = s.review("turn2:continuation", "HUMAN: bye\nQUORIN: see you", 1);
  EXPECT_TRUE(!second.skipped || second.why == "appraisal interrupted") << second.why;
  EXPECT_TRUE(second.review_flag);
  EXPECT_GT(second.counts[0], 0u);
  EXPECT_LE(second.counts[0], 256u);
  EXPECT_EQ(second.counts[0], s.prefixes().length("continuation-prefix"));
  EXPECT_LE(second.tokens, 128u);
  // The conversation's own prefixes are untouched.
  std::vector<std::string> after = sorted_keys(s);
  after.erase(std::find(after.begin(), after.end(), "continuation-prefix"));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(caches_empty(*rig.model));

  // The reused prefix gives the same greedy reply as feeding the whole prompt
  // (up to where the five-second budget of either run ended it, which on a loaded machine
  // can be before its first token).
  SessionRig other = session_rig();
  const brain::TaskResult whole = other.session->review("turn2:continuation", "HUMAN: bye\nQUORIN: see you", 1);
  EXPECT_FALSE(whole.review_flag);
  if (whole.skipped || second.skipped || whole.output.empty() || second.output.empty()) return;
  const std::size_t common = std::min(whole.output.size(), second.output.size());
  EXPECT_GT(common, 0u);
  EXPECT_EQ(whole.output.substr(0, common), second.output.substr(0, common));
}

TEST(GemmaReviews, ATypingPrefillThatIsNotIdleStopsTheRunningReview) {
  // On a busy machine this thread may wake only after the review has ended; such an attempt
  // shows nothing and is made again on a fresh session.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SessionRig rig = session_rig(4096);
    GemmaSession& s = *rig.session;
    brain::TaskResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = s.review("soul:propose", digits(3000), 2);
      done = true;
    });
    while (s.running_review().empty() && !done) std::this_thread::yield();
    if (done) {
      worker.join();
      continue;
    }
    EXPECT_EQ(s.running_review(), "soul:propose");
    const brain::Typing p = s.typing("hello", false, {}, ~std::size_t{0}, std::nullopt);
    EXPECT_EQ(p.message, "model busy");
    worker.join();
    if (result.skipped) {
      EXPECT_TRUE(interrupted(result.why)) << result.why;
    } else {
      EXPECT_TRUE(result.cancelled);
    }
    EXPECT_TRUE(s.running_review().empty());
    EXPECT_TRUE(caches_empty(*rig.model));
    return;
  }
  FAIL() << "the review never ran long enough to be interrupted";
}

TEST(GemmaReviews, CancellingTheRunningKeyStopsIt) {
  SessionRig rig = session_rig(4096);
  GemmaSession& s = *rig.session;
  brain::TaskResult result;
  std::string key;
  // On a busy machine this thread may wake only after the review has ended, with nothing
  // left to cancel; each attempt has a key of its own, and a cancel that never stops a
  // running review fails every attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    key = "soul:verify:" + std::to_string(attempt);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = s.review(key, digits(3000), 3);
      done = true;
    });
    while (s.running_review().empty() && !done) std::this_thread::yield();
    s.cancel_review(key);
    worker.join();
    if (result.skipped || result.cancelled) break;
  }
  EXPECT_TRUE(result.skipped ? interrupted(result.why) : result.cancelled) << result.why;
  EXPECT_EQ(s.review(key, "", 3).why, "cancelled or foreground busy");
}

TEST(GemmaReviews, AReplyIsCompleteOnceItIsOneJsonDocument) {
  struct Row {
    const char* name;
    std::string text;
    bool complete;
  };
  const Row table[] = {
      {"a bare object", "{\"mood\": 0.5}", true},
      {"fenced with the word json", "```json\n{\"mood\": 0.5}", true},
      {"fenced without the word", "```{\"a\": 1}", true},
      {"an open object", "{\"mood\": 0.5", false},
      {"a closing fence after the object", "```json\n{\"a\": 1}\n```", false},
      {"a trailing stripped code point", "{\"a\": 1}\x01", true},
      {"two objects", "{\"a\": 1} {\"b\": 2}", false},
      {"words before the object", "sure: {\"a\": 1}", false},
      {"a marker inside", "{\"a\": <bos>1}", true},
      {"not an object", "12", false},
      {"empty", "", false},
  };
  for (const Row& row : table) EXPECT_EQ(review_reply_complete(row.text), row.complete) << row.name;
}

}  // namespace
}  // namespace quorin
