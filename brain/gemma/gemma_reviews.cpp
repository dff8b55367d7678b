// Background reviews: short greedy generations between conversation turns that
// answer one JSON object for the application (emotion appraisal, whether to
// continue, personality proposals and their verification). A review builds its
// own prompt, never touches the conversation's prefixes or history (apart from
// its one continuation prefix), and gives way at once to foreground work.
#include "brain/gemma/gemma_session.h"
#include "text/builtin_texts.h"
#include "text/chat_template.h"

#include <mlx/memory.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>

namespace quorin {
namespace {

namespace mx = mlx::core;

// Limits of one review kind, filled by position below: the text asset with its instruction, the
// longest packet in code points, the longest whole prompt in tokens, the time limit, and the most
// tokens generated.
struct ReviewKind {
  std::size_t asset;
  std::size_t packet_code_points;
  std::size_t prompt_tokens;
  double seconds;
  std::size_t most_tokens;
};

// Indexed by the `kind` argument, so a new row also needs the range check in review() widened.
// Kind 1, for example, reads asset 3 and may run 5 seconds for at most 128 tokens.
constexpr ReviewKind kKinds[] = {
    {2, 3600, 1280, 3, 80},
    {3, 12000, 4096, 5, 128},
    {4, 12000, 4096, 25, 640},
    {5, 12000, 4096, 25, 160},
    {6, 12000, 4096, 25, 384},
};
// Stop checks run between chunks, so this size bounds how long a feed can ignore foreground work.
// A 1280-token prompt feeds 1279 ids as 19 chunks of 64 and one of 63.
constexpr std::size_t kFeedChunk = 64;
constexpr std::size_t kContinuationTokens = 256;
constexpr const char* kContinuationKey = "continuation-prefix";

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// The epoch moves only when the cancel call answers true. A running review compares it with the
// value it read on entry.
void GemmaSession::cancel_review(const std::string& key) {
  if (reviews_.cancel(key)) ++review_epoch;
}

std::string GemmaSession::running_review() const { return reviews_.running(); }

// Asked before each chunk and each generated token. The cheap flags come first and the footprint,
// which reads a system file, comes last. Time and memory limits end a review the same way a cancel
// does.
bool GemmaSession::review_should_stop(const std::string& key, std::uint64_t epoch, double seconds,
                                      std::chrono::steady_clock::time_point start) const {
  if (review_epoch.load() != epoch) return true;
  if (reviews_.cancelled(key)) return true;
  if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return true;
  if (static_cast<std::uint64_t>(mx::get_active_memory() + mx::get_cache_memory()) > budget_) return true;
  return read_footprint() > hard_budget_;
}

brain::TaskResult GemmaSession::review(const std::string& key, const std::string& packet, int kind) {
  // Read before the checks and the lock, so a cancel that arrives while they run is still noticed
  // by the first should_stop().
  const std::uint64_t epoch = review_epoch.load();
  brain::TaskResult result;
  auto fail = [&](const char* message) {
    result.skipped = true;
    result.why = message;
    return result;
  };
  if (kind < 0 || kind > 4) return fail("invalid personality mode");
  const ReviewKind& k = kKinds[kind];
  if (key.empty() || count_code_points(key) > kReviewKeyCodePoints || count_code_points(packet) > k.packet_code_points) {
    return fail("invalid appraisal packet");
  }
  if (reviews_.cancelled(key)) return fail("cancelled or foreground busy");
  if (busy) return fail("cancelled or foreground busy");
  // A review never waits for the session: if another thread holds the mutex, it is skipped at
  // once.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return fail("cancelled or foreground busy");

  const auto start = std::chrono::steady_clock::now();
  reviews_.start(key);
  // Needed on each way out once start() has run: it empties the model for the next user of the
  // session, returns cached buffers and takes the key off as the running review.
  auto clean_up = [&] {
    model_.reset();
    mx::clear_cache();
    reviews_.end();
  };
  auto should_stop = [&] { return review_should_stop(key, epoch, k.seconds, start); };

  try {
    if (should_stop()) {
      clean_up();
      return fail("cancelled or memory budget");
    }
    const std::string instruction = wrap_chat_turn(asset_text(k.asset));
    const std::string prompt = format_turn(instruction, packet, false);
    const std::vector<std::int32_t> ids = tokenizer_.encode(prompt);
    if (ids.size() > k.prompt_tokens) {
      clean_up();
      return fail("appraisal packet too long");
    }

    std::size_t from = 0;
    if (kind == 1) {
      const std::vector<std::int32_t> instruction_ids = tokenizer_.encode(instruction);
      // At least one instruction token is left out, because a stored prefix needs a pending last
      // id after its fed ones. An instruction of 300 tokens gives 256, one of 200 gives 199.
      const std::size_t pre = instruction_ids.empty()
                                  ? 0
                                  : std::min(instruction_ids.size() - 1, kContinuationTokens);
      // The prompt is encoded as a whole, so its first ids need not equal those of the instruction
      // alone. Cached state may stand in for them only when they match; otherwise the prompt is
      // fed from the start.
      if (ids.size() >= pre && std::equal(instruction_ids.begin(), instruction_ids.begin() + pre, ids.begin())) {
        if (prefixes_.contains(kContinuationKey)) {
          // The entry is kept for later reviews. Its pending id is not used, since feeding goes on
          // from the prompt's own ids at position `pre`.
          GemmaPrefixCache::Prepared prepared = prefixes_.prepare(kContinuationKey, false);
          model_.restore(prepared.snapshot);
          result.counts[0] = pre;
          result.review_flag = true;
        } else {
          for (std::size_t at = 0; at < pre; at += kFeedChunk) {
            if (should_stop()) {
              clean_up();
              return fail("continuation prefix interrupted");
            }
            model_.feed(ids.data() + at, std::min(kFeedChunk, pre - at));
          }
          if (should_stop()) {
            clean_up();
            return fail("continuation prefix interrupted");
          }
          // One id more than was fed goes into the entry: the snapshot covers `pre` ids and the
          // extra one is the pending last id.
          prefixes_.store(kContinuationKey, instruction,
                          std::vector<std::int32_t>(instruction_ids.begin(), instruction_ids.begin() + pre + 1),
                          model_.snapshot());
        }
        from = pre;
      }
    }

    // The last prompt id is held back here. The first generation step feeds it, and its output
    // yields the first reply token.
    const std::size_t last = ids.size() - 1;
    for (std::size_t at = from; at < last; at += kFeedChunk) {
      if (should_stop()) {
        clean_up();
        return fail("appraisal interrupted");
      }
      model_.feed(ids.data() + at, std::min(kFeedChunk, last - at));
    }
    result.counts[1] = ids.size();
    result.prefill_ms = elapsed_ms(start);

    const std::vector<std::uint32_t>& rows = policy_.rows();
    std::vector<std::int32_t> generated;
    std::int32_t current = ids.back();
    while (generated.size() < k.most_tokens) {
      if (should_stop()) break;
      mx::array hidden = model_.step(&current, 1, true);
      // Greedy choice: the logits are ordered by policy row, so the argmax is a row position that
      // `rows` turns into a token id.
      mx::array index = mx::astype(mx::argmax(mx::reshape(model_.last_logits(hidden), {-1}), 0), mx::uint32);
      mx::eval(index);
      const std::uint32_t row = index.item<std::uint32_t>();
      if (row >= rows.size()) throw std::out_of_range("Gemma review row outside the policy rows");
      const auto token = static_cast<std::int32_t>(rows[row]);
      // Checked before the token is stored, so an end token appears neither in the output nor in
      // the token count.
      if (std::find(eos_ids_.begin(), eos_ids_.end(), token) != eos_ids_.end()) break;
      generated.push_back(token);
      current = token;
      result.output = tokenizer_.decode(std::span<const std::int32_t>(generated), true);
      if (review_reply_complete(result.output)) break;
    }
    result.tokens = generated.size();
    // Asked once more after the loop, so a review that ran out of time or memory is marked
    // cancelled too, even though its partial output is returned.
    result.cancelled = should_stop();
    result.total_ms = elapsed_ms(start);
  } catch (...) {
    // The throw may have come in the middle of a feed, with the key still marked as running.
    clean_up();
    throw;
  }
  clean_up();
  return result;
}

}  // namespace quorin
