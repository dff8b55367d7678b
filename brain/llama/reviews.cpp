/*
 * Runs a review as a one-off prompt: it checks the input, takes the session lock without waiting,
 * feeds all ids but the last in chunks, then picks the highest logit step by step until the reply
 * ends. One stop test, repeated between chunks and between reply tokens, ends the work on an
 * interrupt, a cancellation, the time limit or a memory budget.
 */
#include "brain/llama/reviews.h"

#include "brain/llama/llama_context.h"
#include "brain/llama/llama_session.h"
#include "text/builtin_texts.h"
#include "text/chat_template.h"


#include <algorithm>
#include <chrono>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorin::llama {
namespace {


const std::array<ReviewKindInfo, kReviewKinds>& kinds() {
  // Rows are found by kind number, so their order must match the numbering.
  static const std::array<ReviewKindInfo, kReviewKinds> table{{
      {"continuation", 2, 3600, 1280, 3.0, 80, false},
      {"propose", 3, 12000, 4096, 5.0, 128, true},
      {"verify", 4, 12000, 4096, 25.0, 640, false},
      {"memory", 5, 12000, 4096, 25.0, 160, false},
      {"appraisal", 6, 12000, 4096, 25.0, 384, false},
  }};
  return table;
}

bool begins_with(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& prefix) {
  return prefix.size() <= ids.size() && std::equal(prefix.begin(), prefix.end(), ids.begin());
}

}  // namespace

const ReviewKindInfo& review_kind(std::int32_t kind) {
  if (kind < 0 || kind >= kReviewKinds) throw std::out_of_range("invalid personality mode");
  return kinds()[static_cast<std::size_t>(kind)];
}

brain::TaskResult Session::review(const std::string& key, const std::string& text, std::int32_t kind) {
  brain::TaskResult out;
  // Read before anything else, so an interrupt arriving during the checks below is noticed by the
  // first stop test.
  const std::uint64_t mark = interrupts_.load();
  if (kind < 0 || kind >= kReviewKinds) {
    out.skipped = true;
    out.why = "invalid personality mode";
    return out;
  }
  const ReviewKindInfo& info = kinds()[static_cast<std::size_t>(kind)];
  if (key.empty() || count_code_points(key) > kReviewKeyLimit || count_code_points(text) > info.text_limit) {
    out.skipped = true;
    out.why = "invalid appraisal packet";
    return out;
  }
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  // try_lock comes last and does not wait, so a busy session turns the review away. Returning here
  // leaves the model alone, as the cleanup guard does not exist yet.
  if (review_cancelled(key) || chatting_.load() || !lock.try_lock()) {
    out.skipped = true;
    out.why = "cancelled or foreground busy";
    return out;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  };
  reviews_.start(key);
  // The model is left empty and the review's name cleared on every way out.
  struct End {
    Session& session;
    // The guard is declared after the lock and so destroyed before it: end_review runs with the
    // mutex still held.
    ~End() { session.end_review(); }
  } end{*this};

  const auto stop = [&] {
    if (interrupts_.load() != mark) return true;
    if (review_cancelled(key)) return true;
    if (elapsed_ms() > info.seconds * 1000.0) return true;
    if (base_bytes_ + snapshot_bytes() > budget_) return true;
    return footprint() > hard_budget_;
  };
  const auto fail = [&](const char* error) {
    out.skipped = true;
    out.why = error;
    return out;
  };
  if (stop()) return fail("cancelled or memory budget");

  const std::string system = wrap_chat_turn(asset_text(info.asset));
  const std::vector<std::uint32_t> prompt = cache_.encode(format_turn(system, text, false));
  out.counts[1] = prompt.size();
  if (prompt.size() > info.prompt_limit) return fail("appraisal packet too long");
  // An empty prompt would make size() - 1 wrap and back() invalid below.
  if (prompt.empty()) return fail("appraisal packet too long");

  const auto feed = [&](std::size_t from, std::size_t to) {
    // A range of 150 ids goes in as 64, 64 and 22, with a stop test before each; an empty range
    // succeeds at once.
    for (std::size_t at = from; at < to; at += kReviewChunk) {
      if (stop()) return false;
      const std::size_t count = std::min<std::size_t>(kReviewChunk, to - at);
      model_.forward(prompt.data() + at, static_cast<std::int32_t>(count), 0);
    }
    return true;
  };

  std::size_t fed = 0;
  if (info.cached_prefix) {
    const std::vector<std::uint32_t> system_ids = cache_.encode(system);
    // One id is held back because a stored entry needs a pending last id: 300 system ids give 256
    // fed and 257 stored, 100 give 99 and 100.
    const std::size_t length = system_ids.empty() ? 0 : std::min(system_ids.size() - 1, kReviewPrefixTokens);
    const std::vector<std::uint32_t> prefix(system_ids.begin(), system_ids.begin() + static_cast<std::ptrdiff_t>(length));
    // Encoding the system text alone may split differently from encoding it within the prompt, so
    // the ids are compared before any reuse.
    if (!system_ids.empty() && begins_with(prompt, prefix)) {
      if (cache_.contains(kReviewPrefixKey)) {
        const PrefixCache::Resume resume = cache_.prepare(kReviewPrefixKey, false);
        model_.restore(resume.snapshot);
        out.counts[0] = length;
        out.review_flag = true;
      } else {
        if (!feed(0, length)) return fail("continuation prefix interrupted");
        std::vector<std::uint32_t> stored(system_ids.begin(), system_ids.begin() + static_cast<std::ptrdiff_t>(length + 1));
        cache_.store(kReviewPrefixKey, system, std::move(stored), model_.snapshot());
      }
      fed = length;
    }
  }
  // The last prompt id is kept for the reply loop, whose first forward call needs it to produce
  // logits.
  if (!feed(fed, prompt.size() - 1)) return fail("appraisal interrupted");
  out.prefill_ms = elapsed_ms();

  const float* allowed = policy_.rows().empty() ? nullptr : policy_.later_row();
  std::vector<std::uint32_t> reply;
  std::uint32_t pending = prompt.back();
  for (std::int32_t step = 0; step < info.reply_limit; ++step) {
    if (stop()) break;
    model_.forward(&pending, 1, 1);
    const float* row = model_.logits(-1);
    std::uint32_t best = 0;
    float best_value = allowed ? row[0] + allowed[0] : row[0];
    for (std::uint32_t id = 1; id < static_cast<std::uint32_t>(kVocabulary); ++id) {
      const float value = allowed ? row[id] + allowed[id] : row[id];
      // The strict comparison lets the lowest id win a tie.
      if (value > best_value) {
        best = id;
        best_value = value;
      }
    }
    // An end token stops the loop before it is added, so it is neither counted nor decoded.
    if (std::find(eos_.begin(), eos_.end(), best) != eos_.end()) break;
    reply.push_back(best);
    pending = best;
    // The whole reply is decoded each time, as a character can be spread over several ids.
    out.output = tokenizer_.decode(std::span<const std::uint32_t>(reply), true);
    if (review_reply_complete(out.output)) break;
  }
  out.tokens = reply.size();
  // Tested afresh here, so a reply that finished just as a limit passed is also marked cancelled;
  // its text is kept either way.
  out.cancelled = stop();
  out.total_ms = elapsed_ms();
  return out;
}

}  // namespace quorin::llama
