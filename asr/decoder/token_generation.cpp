/*
 * Produces tokens from a decoder that already holds a prefill, until the end token, the token
 * limit or a cancel. A penalised greedy run that is given its first token uses a pipelined loop,
 * which builds each step before reading the token ahead of it. Other runs go one token at a time,
 * choosing on the decoder's head or, for sampling and n-gram bans, in a host selector over the
 * full logit row. Once generation has started, each way out waits for pending work and resets the
 * decoder, so one prefill serves one call.
 */
#include "asr/decoder/token_generation.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>

#include "asr/recognition_trace.h"
#include "platform/cpu_pool.h"

namespace quorin {
namespace mx = mlx::core;
namespace {

// Thrown by the cancel check and caught only in generate_qwen, where its own handler keeps a
// cancel apart from a real failure. It may pass through decoder code on the way, when raised from
// an observer.
struct Cancelled {};

constexpr std::uint64_t kMaxOption = 4096;
// Equal to the largest max_tokens, so the history built by generate_qwen always fits.
constexpr std::size_t kHistoryCapacity = 4096;

// Zero is valid for the counts and the temperature, and a penalty of 1 leaves logits unchanged.
// isfinite is needed because infinity would pass the lower bounds.
bool options_valid(const QwenGenerationOptions& o) {
  return o.max_tokens <= kMaxOption && o.no_repeat_ngram <= kMaxOption && std::isfinite(o.repetition_penalty) &&
         o.repetition_penalty >= 1.0f && std::isfinite(o.temperature) && o.temperature >= 0.0f;
}

// Scratch of the host selector, made once per call.
struct TokenSelector {
  std::vector<float> row = std::vector<float>(QwenDecoder::kVocabulary, 0.0f);
  // All zero between calls. select_with marks ids here and must clear them again, or the next
  // token would skip their penalty.
  std::vector<std::uint8_t> seen = std::vector<std::uint8_t>(QwenDecoder::kVocabulary, 0);
};

// Applies the penalty, then the n-gram ban, then temperature with noise, and takes the largest
// entry. The ban comes after the penalty so that nothing rescales a banned entry before it is set,
// and minus infinity survives the sampling step.
int select_with(TokenSelector& s, const std::vector<float>& logits, const std::vector<std::int32_t>& history,
                const QwenGenerationOptions& o, const std::function<float()>& uniform) {
  if (!options_valid(o)) throw std::invalid_argument("invalid generation options");
  if (logits.size() != static_cast<std::size_t>(QwenDecoder::kVocabulary) || history.size() > kHistoryCapacity) {
    throw std::invalid_argument("invalid selector input extent");
  }
  if (o.temperature > 0.0f && !uniform) throw std::invalid_argument("sampling requires a uniform source");
  std::memcpy(s.row.data(), logits.data(), logits.size() * sizeof(float));
  const auto in_vocabulary = [](std::int32_t id) { return id >= 0 && id < QwenDecoder::kVocabulary; };
  if (o.repetition_penalty > 1.0f && !history.empty()) {
    for (std::int32_t id : history) {
      // Each id is penalised once, however often it occurs: with history 7, 7, a penalty of 2 and
      // a logit of 4, the result is 2 and not 1.
      if (!in_vocabulary(id) || s.seen[id]) continue;
      s.seen[id] = 1;
      float& x = s.row[id];
      // Both branches lower the score: at a penalty of 1.5, 3 becomes 2 and -3 becomes -4.5.
      // Dividing a negative logit would raise it.
      x = x <= 0.0f ? x * o.repetition_penalty : x / o.repetition_penalty;
    }
    // Clears only the marks set above, at most 4096 writes instead of one for each vocabulary
    // entry.
    for (std::int32_t id : history) {
      if (in_vocabulary(id)) s.seen[id] = 0;
    }
  }
  const std::size_t n = o.no_repeat_ngram;
  if (n >= 1 && history.size() >= n) {
    const std::size_t len = history.size();
    // The last n - 1 ids, which the next token would complete to an n-gram. For n = 1 this points
    // one past the end and is not read.
    const std::int32_t* tail = history.data() + len - (n - 1);
    // With n = 3 and history 5 6 9 5 6, the tail is 5 6. The window at i = 0 matches it, so 9 is
    // banned; those at 1 and 2 do not. With n = 1 every id in the history is banned.
    for (std::size_t i = 0; i + n <= len; ++i) {
      if (n == 1 || std::memcmp(history.data() + i, tail, (n - 1) * sizeof(std::int32_t)) == 0) {
        const std::int32_t banned = history[i + n - 1];
        if (in_vocabulary(banned)) s.row[banned] = -std::numeric_limits<float>::infinity();
      }
    }
  }
  if (o.temperature > 0.0f) {
    // Draws one number for each vocabulary id, banned ones included, so a token always consumes
    // 151936 draws from the source.
    for (std::size_t i = 0; i < s.row.size(); ++i) {
      const float u = uniform();
      // Exactly 1 would make the Gumbel term infinite and let an arbitrary id win.
      if (!std::isfinite(u) || u < 0.000001f || u >= 1.0f) {
        throw std::invalid_argument("uniform draw outside production range");
      }
      // The Gumbel-max method: the argmax of logit / temperature plus this noise is a draw from
      // the softmax at that temperature, with no need to normalise. u = 0.5 adds about 0.37, and
      // the smallest allowed u about -2.63.
      s.row[i] = s.row[i] / o.temperature - std::log(-std::log(u));
    }
  }
  float best = -std::numeric_limits<float>::infinity();
  int best_id = 0;
  for (std::size_t i = 0; i < s.row.size(); ++i) {
    // The strict comparison gives ties to the lowest id and passes over NaN. If every entry is
    // minus infinity, id 0 is returned.
    if (s.row[i] > best) {
      best = s.row[i];
      best_id = static_cast<int>(i);
    }
  }
  return best_id;
}

}  // namespace

std::function<float()> default_uniform_source() {
  std::random_device device("/dev/urandom");
  // std::function copies its callable. The shared generator makes all copies advance one sequence
  // instead of each replaying the same one.
  auto gen = std::make_shared<std::mt19937>(device());
  return [gen]() {
    // Dropping 8 bits leaves 24, which a float holds exactly. r = 0 gives 0.000001f, the smallest
    // draw select_with accepts.
    const std::uint32_t r = (*gen)();
    // Below 1: 2^24 steps, the largest r gives 1 - 2^-24 before the offset.
    return static_cast<float>(r >> 8) / 16777216.0f * 0.999999f + 0.000001f;
  };
}

int select_token(const std::vector<float>& row, const std::vector<std::int32_t>& history,
                 const QwenGenerationOptions& options, const std::function<float()>& uniform) {
  // Allocates fresh vocabulary-sized scratch for this one choice; generate_qwen keeps a selector
  // for its whole run instead.
  TokenSelector selector;
  return select_with(selector, row, history, options, uniform);
}

QwenGeneration generate_qwen(QwenDecoder& decoder, const std::optional<mx::array>& initial_hidden,
                             const QwenGenerationOptions& o, const std::atomic<bool>* cancel,
                             const std::function<void(int)>& on_token, const std::function<float()>& uniform,
                             std::optional<int> forced_token, std::optional<mx::array> initial_tokens) {
  if (!options_valid(o)) throw std::invalid_argument("invalid generation options");
  // A length of 0 means there is no prompt to continue, and a nonzero capacity means
  // begin_generation has already run on this prefill.
  if (decoder.active_length() == 0 || decoder.generation_capacity() != 0) {
    throw std::logic_error("generation requires an unfrozen prefill");
  }
  if (initial_hidden && (initial_hidden->ndim() != 3 || initial_hidden->shape(0) != 1 ||
                         initial_hidden->shape(1) != 1 || initial_hidden->shape(2) != decoder.hidden_size() ||
                         initial_hidden->dtype() != mx::bfloat16)) {
    throw std::invalid_argument("invalid initial hidden state");
  }
  if (forced_token && initial_tokens) throw std::invalid_argument("ambiguous initial token");
  const bool has_initial = forced_token.has_value() || initial_tokens.has_value();
  // Without a hidden state the first token cannot be computed here, so only the pipelined loop,
  // which is handed that token, may start this way.
  if (!initial_hidden && !(o.temperature == 0.0f && has_initial && o.no_repeat_ngram == 0 &&
                           o.repetition_penalty > 1.0f)) {
    throw std::invalid_argument("missing generation hidden state");
  }
  if (forced_token && static_cast<std::uint32_t>(*forced_token) >= static_cast<std::uint32_t>(QwenDecoder::kVocabulary)) {
    throw std::invalid_argument("invalid initial token");
  }
  if (initial_tokens && (initial_tokens->ndim() != 1 || initial_tokens->shape(0) != 1 ||
                         initial_tokens->dtype() != mx::int32)) {
    throw std::invalid_argument("invalid initial token array");
  }
  // The first token needs no step of its own, so 10 tokens take 9 steps. With a budget of 4096 and
  // 4090 positions in use, max_tokens can be at most 7.
  const std::uint64_t steps = o.max_tokens == 0 ? 0 : o.max_tokens - 1;
  if (steps > static_cast<std::uint64_t>(decoder.token_budget() - decoder.active_length())) {
    throw std::length_error("generation exceeds decoder budget");
  }

  QwenGeneration result;
  result.tokens.reserve(o.max_tokens);
  const auto check = [cancel] {
    // Relaxed order is enough, because the flag is only a signal and no other data is read on the
    // strength of it.
    if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled{};
  };
  // The step built ahead is still computing when the loop stops at an end token
  // or a cancel, and so is the caller's pending first token (its prefill) when
  // the call stops before reading it. Either is waited for before the call
  // returns, so that no work of this call runs on beside the next caller's, or
  // past the process's exit, where the stream thread freed its arrays while the
  // exit handlers freed the heap's. Its result is not used, so a failure in it
  // is not this call's.
  std::optional<mx::array> ahead = initial_tokens;
  const auto settle = [&ahead]() noexcept {
    if (!ahead) return;
    try {
      mx::eval(*ahead);
    } catch (...) {
    }
    ahead.reset();
  };
  try {
    check();
    if (o.max_tokens == 0) {
      settle();
      decoder.reset();
      return result;
    }
    const bool greedy = o.temperature == 0.0f && o.no_repeat_ngram == 0;
    // Reserves exactly the number of steps this run can take. A single token needs none, so
    // generation is not opened for it.
    if (greedy && o.max_tokens > 1) decoder.begin_generation(o.max_tokens - 1);
    std::unique_ptr<TokenSelector> selector;
    if (!greedy) selector = std::make_unique<TokenSelector>();
    std::function<float()> source = uniform;
    if (o.temperature > 0.0f && !source) source = default_uniform_source();
    // One sampled token takes 151936 draws, so checking inside the source lets a cancel land in
    // the middle of a selection.
    if (cancel && source) {
      source = [inner = std::move(source), check] {
        check();
        return inner();
      };
    }
    StageObserver observer;
    if (cancel) observer = [check](unsigned, const mx::array&) { check(); };

    // The first check keeps a token from being reported after a cancel; the last one acts on a
    // cancel made inside on_token. A token already pushed stays in the result.
    const auto append = [&](int token) {
      check();
      result.tokens.push_back(token);
      if (on_token) on_token(token);
      check();
    };

    if (greedy && o.repetition_penalty > 1.0f && has_initial) {
      mx::array current = initial_tokens ? *initial_tokens : mx::array({static_cast<std::int32_t>(*forced_token)});
      std::optional<mx::array> history;
      for (std::uint64_t step = 1; step <= o.max_tokens; ++step) {
        check();
        std::optional<mx::array> next;
        if (step < o.max_tokens) {
          // The history includes the current token and stays lazy, so its length equals step: at
          // step 3 it holds three ids, the count passed below.
          history = history ? mx::concatenate({*history, current}, 0) : current;
          // No observer: a step is only built here, and computed later, so the check
          // right after covers its cancel checks; observed, the step's chain would
          // give out every layer's arrays for nobody to read.
          // Built here while the pool computes the step before: a worker leaves
          // this thread its CPU meanwhile.
          const platform::CpuPool::Lending lend(platform::CpuPool::shared());
          next = decoder.step_lazy(current, *history, static_cast<std::int32_t>(step), {}, o.repetition_penalty);
          // Waiting for this one array is enough if the check below throws, since the new step
          // depends on current and so evaluates it too.
          ahead = next;
          trace_recognition("step_scheduled");
          check();
        }
        if (current.size() != 1) throw std::invalid_argument("item can only be called on arrays of size 1.");
        // Waits only now, after the next step has been handed over, so computing goes on while
        // this token is read and reported. When it is the end token, the step built ahead is
        // surplus and settle waits for it.
        mx::eval(current);
        const int token = current.item<std::int32_t>();
        trace_recognition("token");
        append(token);
        if (token == kQwenEndToken) {
          result.status = GenerationStatus::end_token;
          break;
        }
        if (!next) break;
        current = *next;
      }
    } else {
      std::optional<mx::array> hidden = initial_hidden;
      // A token that is already chosen: the forced one at first, later the result of step_greedy.
      // While it is set, hidden is not consulted.
      std::optional<int> pending = forced_token;
      for (std::uint64_t produced = 0; produced < o.max_tokens; ++produced) {
        check();
        int token;
        if (pending) {
          token = *pending;
          pending.reset();
        } else if (greedy && o.repetition_penalty > 1.0f) {
          // Reached only for the first token; after it, step_greedy delivers each next token
          // through pending.
          token = decoder.head_greedy(*hidden, result.tokens.data(), result.tokens.size(), o.repetition_penalty);
        } else {
          mx::array logits = decoder.logits(*hidden);
          if (greedy) {
            mx::array best = mx::argmax(logits, -1);
            if (best.size() != 1) throw std::invalid_argument("item can only be called on arrays of size 1.");
            token = static_cast<int>(best.item<std::uint32_t>());
          } else {
            // The logits are converted to float32 and evaluated before the host reads their
            // memory, as data() does not compute a lazy array.
            mx::array flat = mx::flatten(mx::astype(logits, mx::float32));
            mx::eval(flat);
            const std::vector<float> row(flat.data<float>(), flat.data<float>() + flat.size());
            token = select_with(*selector, row, result.tokens, o, source);
          }
        }
        append(token);
        if (token == kQwenEndToken) {
          result.status = GenerationStatus::end_token;
          break;
        }
        // No step follows the last token, since nothing would read its output.
        if (produced + 1 < o.max_tokens) {
          if (greedy && o.repetition_penalty > 1.0f) {
            // result.tokens already contains the token just appended, so the penalty covers it as
            // well.
            pending = decoder.step_greedy(token, result.tokens.data(), result.tokens.size(), observer,
                                          o.repetition_penalty);
          } else {
            // With a null penalty the step returns the hidden state, from which the next round
            // computes its logits.
            hidden = decoder.step(token, observer, nullptr);
          }
          check();
        }
      }
    }
  } catch (const Cancelled&) {
    result.status = GenerationStatus::cancelled;
  } catch (...) {
    // Pending work is waited for before the caches are cleared, and the original exception then
    // goes on to the caller. settle cannot replace it, as it swallows its own failures.
    settle();
    decoder.reset();
    throw;
  }
  settle();
  decoder.reset();
  return result;
}

}  // namespace quorin
