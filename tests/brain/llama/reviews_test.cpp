/*
 * Runs background reviews on a fake model and checks when one is admitted, how its reply ends and
 * what it leaves behind. The rig builds a runtime, keeps the model that the setup hook hands over
 * and calls review() on the session. A review passes the mode check, then the key and text limits,
 * then the cancellation and foreground checks, and later a token limit on the prompt. Scripts and
 * failure hooks on the model steer the generation. After a review the model is expected at
 * position 0, with no review key marked as running.
 */
#include "brain/llama/reviews.h"

#include "brain/llama/llama_runtime.h"
#include "tests/brain/llama/backend_rig.h"
#include "tests/brain/llama/llama_fixtures.h"
#include "text/builtin_texts.h"
#include "text/chat_template.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorin::llama {
namespace {

using namespace testing;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A runtime on the weightless model with a handle on that model.
struct FakeReviews {
  // The setup hook captures this, so the rig must not move. Tests use the model pointer straight
  // after construction, so the hook has to have run by the time the session is fetched. Both raw
  // pointers are borrowed from the runtime and are valid only while it lives.
  FakeReviews() {
    Runtime::Config config = fake_config();
    config.fake_setup = [this](FakeTextModel& made) { model = &made; };
    runtime = std::make_unique<Runtime>(std::move(config));
    session = &runtime->session();
  }
  FakeTextModel* model = nullptr;
  std::unique_ptr<Runtime> runtime;
  Session* session = nullptr;
};

TEST(ReviewReply, CompleteJsonTable) {
  struct Row {
    const char* name;
    std::string text;
    bool complete;
  };
  // The open object is the telling row: it ends in a closing brace, yet only the inner object is
  // closed, so looking at the last character would not be enough.
  const Row rows[] = {
      {"plain object", "{\"a\":1}", true},
      {"fenced object", "```json{\"a\":1}", true},
      {"fence without json", "```{\"a\":1}", true},
      {"open object", "{\"a\":{\"b\":1}", false},
      {"words before", "ok {\"a\":1}", false},
      {"no closing brace", "{\"a\":1", false},
      {"empty", "", false},
      {"a closing brace alone", "}", false},
  };
  for (const Row& row : rows) EXPECT_EQ(review_reply_complete(row.text), row.complete) << row.name;
}

TEST(Reviews, AdmissionRefusalsTable) {
  FakeReviews rig;
  struct Row {
    const char* name;
    std::int32_t kind;
    std::string key;
    std::string text;
    std::string error;  // the refusal; empty: past the packet checks
  };
  const std::string packet = "invalid appraisal packet";
  // The accented letter takes two bytes, so 160 of them make 320 bytes, and the limits are shown
  // to count code points. The kind 5 row also has an empty key but expects the mode error, so the
  // mode is checked first.
  const Row rows[] = {
      {"kind 5", 5, "", "", "invalid personality mode"},
      {"kind -1", -1, "", "", "invalid personality mode"},
      {"empty key", 0, "", "ok", packet},
      {"key of 160 code points", 2, repeat("\xC3\xA9", 160), "ok", ""},
      {"key of 161 code points", 2, repeat("\xC3\xA9", 161), "ok", packet},
      {"continuation text of 3600", 0, "k", repeat("\xC3\xA9", 3600), ""},
      {"continuation text of 3601", 0, "k", repeat("\xC3\xA9", 3601), packet},
      {"memory text of 12000", 3, "k", repeat("\xC3\xA9", 12000), ""},
      {"memory text of 12001", 3, "k", repeat("\xC3\xA9", 12001), packet},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const brain::TaskResult outcome = rig.session->review(row.key, row.text, row.kind);
    // Such a row shows only that the packet checks let it through. The review may still be skipped
    // for another reason, for example a prompt with too many tokens.
    if (row.error.empty()) {
      EXPECT_NE(outcome.why, packet);
      EXPECT_NE(outcome.why, "invalid personality mode");
    } else {
      EXPECT_TRUE(outcome.skipped);
      EXPECT_EQ(outcome.why, row.error);
    }
    EXPECT_EQ(rig.session->model().position(), 0);
    EXPECT_EQ(rig.session->running_review(), "");
  }
}

TEST(Reviews, ForegroundAndCancelledKeysRefuse) {
  FakeReviews rig;
  // The key is cancelled before any review uses it, and the request is remembered for the review
  // that comes later.
  rig.session->cancel_review("mood");
  brain::TaskResult outcome = rig.session->review("mood", "{}", 4);
  EXPECT_TRUE(outcome.skipped);
  EXPECT_EQ(outcome.why, "cancelled or foreground busy");

  std::mutex& held = rig.session->mutex();
  std::promise<void> locked;
  std::promise<void> release;
  // The first promise makes sure that the lock is held before the review is tried. The review must
  // give up at once and not wait, because the lock is released only after it returns. It uses
  // another key, so the earlier cancellation cannot be the cause.
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(held);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  outcome = rig.session->review("other", "{}", 4);
  release.set_value();
  holder.join();
  EXPECT_EQ(outcome.why, "cancelled or foreground busy");
}

TEST(Reviews, FencedAppraisalStopsAtTheClosingBrace) {
  FakeReviews rig;
  std::vector<std::uint32_t> script = plain_ids("```json");
  const std::vector<std::uint32_t> object = plain_ids("{\"joy\":3}");
  script.insert(script.end(), object.begin(), object.end());
  // Taken before the extra words are added, so it counts the ids up to and including the closing
  // brace. Generating any of the words after it would raise the token count above this.
  const std::size_t wanted = script.size();
  const std::vector<std::uint32_t> more = plain_ids("and more words after it");
  script.insert(script.end(), more.begin(), more.end());
  follow_script(*rig.model, script);

  const brain::TaskResult outcome = rig.session->review("appraise", "The user laughed.", 4);
  EXPECT_FALSE(outcome.skipped) << outcome.why;
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.output, "```json{\"joy\":3}");
  EXPECT_EQ(outcome.tokens, wanted);
  EXPECT_GT(outcome.counts[1], 0u);
  EXPECT_GE(outcome.total_ms, outcome.prefill_ms);
  EXPECT_EQ(rig.session->model().position(), 0);
}

TEST(Reviews, SecondProposalRestoresTheCachedSystemPrefix) {
  FakeReviews rig;
  const std::vector<std::int32_t> system = tokenizer().encode(wrap_chat_turn(asset_text(3)));
  // The last id is held back and the cached part is capped at 256 ids: a system prompt of 300 ids
  // would give 256, one of 100 would give 99.
  const std::uint64_t prefix = std::min<std::size_t>(system.size() - 1, 256);

  const brain::TaskResult first = rig.session->review("p1", "A change of heart.", 1);
  EXPECT_FALSE(first.skipped) << first.why;
  EXPECT_FALSE(first.review_flag);
  EXPECT_EQ(first.counts[0], 0u);
  EXPECT_TRUE(rig.session->cache().contains(kReviewPrefixKey));

  // The two reviews have different keys and texts, so what the second one reuses can only be the
  // shared system prefix.
  const brain::TaskResult second = rig.session->review("p2", "Another change.", 1);
  EXPECT_FALSE(second.skipped) << second.why;
  EXPECT_TRUE(second.review_flag);
  EXPECT_EQ(second.counts[0], prefix);
  EXPECT_EQ(rig.session->model().position(), 0);
}

TEST(Reviews, ContinuationPromptAboveItsTokenLimitIsRefused) {
  FakeReviews rig;
  // The 1300 characters are well under the 3600 allowed for this kind, so the packet checks pass
  // and the refusal comes from the token count.
  const brain::TaskResult outcome = rig.session->review("c", repeat("q", 1300), 0);
  EXPECT_TRUE(outcome.skipped);
  EXPECT_EQ(outcome.why, "appraisal packet too long");
  EXPECT_GT(outcome.counts[1], 1280u);
}

TEST(Reviews, ForegroundWorkDuringGenerationEndsItCancelled) {
  FakeReviews rig;
  rig.model->set_failure_hook([&](std::string_view operation) {
    // The interrupt is raised from inside a forward pass once three tokens exist, so it lands in
    // the middle of the generation. The review was admitted by then, so it ends as cancelled and
    // not as skipped.
    if (operation == "forward" && generated_tokens(rig.model->tokens()) == 3) rig.session->raise_interrupts();
  });
  const brain::TaskResult outcome = rig.session->review("v", "Did the user really mean it?", 2);
  EXPECT_FALSE(outcome.skipped) << outcome.why;
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_LT(outcome.tokens, 640u);
  EXPECT_EQ(rig.session->running_review(), "");
  EXPECT_EQ(rig.session->model().position(), 0);
}

}  // namespace
}  // namespace quorin::llama
