/*
 * Produces one reply token by token in three ways that share a life cycle: construct on an idle
 * model, start once with the prompt, step until the stream is finished, then finish. start checks
 * the prompt before it touches the caches, then feeds it in chunks and keeps the last chunk's
 * state. The first step draws from that state under the policy; later steps feed back the last
 * token, ask the fallback kernel, or empty a queue that drafting rounds fill. The model's caches
 * are shared state, so a failed draw closes the generation and resets them, after which step
 * returns an empty string.
 */
#include "brain/gemma/gemma_drivers.h"

#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorin {
namespace {

namespace mx = mlx::core;

// The first cache's position stands for all of them, and a model without caches counts as empty.
bool caches_empty(const GemmaModel& model) { return model.caches().empty() || model.caches()[0].position == 0; }

// MLX arrays are lazy: eval is where the pending model step and the draw really run, and data()
// may be read only after it.
std::uint32_t read_token(const mx::array& drawn) {
  mx::array t = mx::astype(mx::reshape(drawn, {-1}), mx::uint32);
  mx::eval(t);
  if (t.size() < 1) throw std::logic_error("Empty Gemma draw");
  return t.data<std::uint32_t>()[0];
}

}  // namespace

// The cast keeps the bits, so a negative id turns into a large one: -1 becomes 4294967295.
std::vector<std::uint32_t> stream_eos_ids(std::span<const std::int32_t> ids) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (std::int32_t id : ids) out.push_back(static_cast<std::uint32_t>(id));
  return out;
}

// The stream is declared first and so built first, which means its own configuration errors come
// before the checks below. The prefix has been moved into it by then, so has_prefix_ must read
// stream.prefix and not the parameter.
GemmaGeneration::GemmaGeneration(GemmaModel& model, const GemmaPolicy& policy, const GemmaTokenizer& tokenizer,
                                 std::span<const std::uint32_t> eos_ids, std::int32_t token_limit,
                                 bool delivery_token, double temperature, std::string prefix,
                                 std::uint32_t display_mode, std::int32_t game_rule_stop,
                                 std::optional<std::uint64_t> seed)
    : stream(tokenizer, 0, eos_ids, token_limit, std::move(prefix), display_mode, game_rule_stop),
      model_(model),
      policy_(policy),
      temperature_(temperature),
      delivery_token_(delivery_token),
      has_prefix_(!stream.prefix.empty()) {
  if (!std::isfinite(temperature)) throw std::invalid_argument("Invalid Gemma generation temperature");
  if (!caches_empty(model)) throw std::invalid_argument("Target generation requires an empty model cache");
  // Without a seed key_ stays empty, and a step that is given no key either hands the sampler
  // none.
  if (seed) key_ = mx::random::key(*seed);
}

// A generation that never started has put nothing in the caches, so it leaves the model alone;
// after close() the reset has already been done.
GemmaGeneration::~GemmaGeneration() {
  if (started_ && !closed_) {
    pending_.reset();
    model_.reset();
  }
}

void GemmaGeneration::close() {
  pending_.reset();
  model_.reset();
  closed_ = true;
}

std::string GemmaGeneration::start(const std::int32_t* ids, std::size_t count, const GemmaModel::Snapshot* snapshot) {
  if (started_ || closed_) throw std::logic_error("Gemma generation already started/closed");
  if (count < 1 || count > static_cast<std::size_t>(kGemmaContextLimit)) {
    throw std::invalid_argument("Gemma prompt requires 1..262144 tokens");
  }
  // The unsigned cast lets one comparison refuse negative ids as well, since they wrap to values
  // above two billion.
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<std::uint32_t>(ids[i]) >= kGemmaVocabularyLimit) {
      throw std::invalid_argument("Invalid Gemma prompt token");
    }
  }
  const std::uint64_t held =
      snapshot && !snapshot->caches.empty() ? static_cast<std::uint64_t>(snapshot->caches[0].position) : 0;
  // The last token of a reply is never fed back, so a limit of n needs n - 1 rows beyond the
  // prompt. With 50 tokens in the snapshot, 100 in the prompt and a limit of 10, the capacity must
  // be at least 159. Zero is kept apart because the subtraction would go below it.
  const std::uint64_t reserve = stream.token_limit == 0 ? 0 : stream.token_limit - 1;
  if (!caches_empty(model_) || count + held + reserve > static_cast<std::uint64_t>(model_.capacity())) {
    throw std::invalid_argument("Gemma request exceeds empty context capacity");
  }
  try {
    if (snapshot) model_.restore(*snapshot);
    started_ = true;
    for (std::size_t at = 0; at < count;) {
      // The last chunk may be shorter than the step limit. As count is at least 1, pending_ is set
      // once the loop ends.
      const std::size_t size = std::min<std::size_t>(kGemmaStepLimit, count - at);
      // Only the last chunk's hidden states are read; the earlier ones fill the caches.
      if (at + size < count) {
        model_.feed(ids + at, size);
      } else {
        pending_ = model_.step(ids + at, size, true);
      }
      at += size;
    }
  } catch (...) {
    // Set here too because restore may throw before the assignment above. The object then counts
    // as started and closed, so a later step returns an empty string and does not ask for start.
    started_ = true;
    close();
    throw;
  }
  return stream.start();
}

// Feeds the previous token at the beginning of a call, not its own token at the end, so the token
// that ends the reply costs no further model step.
std::string GemmaGeneration::step(const std::atomic<bool>& cancel, const std::optional<mx::array>& key) {
  if (!started_) throw std::logic_error("Start Gemma generation before stepping");
  if (closed_ || stream.finished) return std::string();
  const bool stop = cancel.load();
  // At the limit no model work is done; the stream gets the last token again, or 0 when none was
  // drawn, as with a limit of zero.
  if (stream.tokens.size() >= stream.token_limit) return stream.accept(last_token_.value_or(0), stop);
  // A cancel seen before the first token does not stop here: the first draw still runs, and the
  // flag reaches the stream together with its token.
  if (last_token_ && stop) return stream.accept(*last_token_, true);
  // Checked outside the try block, so a malformed key is reported without closing the generation.
  if (key && (key->ndim() != 1 || key->shape(0) != 2 || key->dtype() != mx::uint32)) {
    throw std::invalid_argument("Invalid Gemma generation key");
  }
  try {
    if (last_token_) {
      const auto token = static_cast<std::int32_t>(*last_token_);
      pending_ = model_.step(&token, 1, true);
    }
    mx::array logits = model_.reply_logits(*pending_);
    std::optional<mx::array> draw_key = key;
    // A caller's key is used as it is and leaves key_ unchanged. Otherwise the stored key is
    // split, one half kept for later steps and the other spent now, so no two draws share a key
    // and a seed repeats its sequence.
    if (!draw_key && key_) {
      auto [keep, use] = mx::random::split(*key_);
      key_ = keep;
      draw_key = use;
    }
    std::uint32_t token = 0;
    if (!last_token_) {
      token = read_token(policy_.sample(logits, delivery_token_, has_prefix_, draw_key, temperature_));
    } else {
      policy_.check(logits, kGemmaVocabularySize, true, draw_key);
      // The mask is picked anew on every later step, as stream.rule_flag may differ after the last
      // accepted token.
      const mx::array& mask = policy_.masks()[stream.rule_flag ? 1 : 0];
      token = read_token(sample_token(logits, mask, draw_key, temperature_));
    }
    // The flag is read again because a cancel may have come in while the token was drawn.
    std::string piece = stream.accept(token, cancel.load());
    last_token_ = token;
    pending_.reset();
    return piece;
  } catch (...) {
    close();
    throw;
  }
}

std::string GemmaGeneration::finish() {
  if (!started_) throw std::logic_error("Start Gemma generation before finishing");
  if (closed_) return std::string();
  // The model is released before the stream is finished, so its caches are reset even if the
  // stream throws.
  close();
  return stream.finish();
}

}  // namespace quorin

namespace quorin {
namespace {

namespace mx = mlx::core;

// The error texts are parameters so that the fallback and the drafter paths can share the checks
// and still report in their own words.
void check_prompt(const std::int32_t* ids, std::size_t count, const char* size_error, const char* token_error) {
  if (count < 1 || count > static_cast<std::size_t>(kGemmaContextLimit)) throw std::invalid_argument(size_error);
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<std::uint32_t>(ids[i]) >= kGemmaVocabularyLimit) throw std::invalid_argument(token_error);
  }
}

std::uint64_t snapshot_tokens(const GemmaModel::Snapshot* snapshot) {
  return snapshot && !snapshot->caches.empty() ? static_cast<std::uint64_t>(snapshot->caches[0].position) : 0;
}

// Tested in the constructor and again in start, since the model may have been used between the
// two.
bool model_idle(const GemmaModel& model) { return model.caches().empty() || model.caches()[0].position == 0; }

std::uint32_t drawn_token(const mx::array& drawn) {
  mx::array t = mx::astype(mx::reshape(drawn, {-1}), mx::uint32);
  mx::eval(t);
  if (t.size() < 1) throw std::logic_error("Empty Gemma draw");
  return t.data<std::uint32_t>()[0];
}

bool key_shaped(const mx::array& key) { return key.ndim() == 1 && key.shape(0) == 2 && key.dtype() == mx::uint32; }

}  // namespace

// ---------------------------------------------------------------- fallback kernel

GemmaFallbackGeneration::GemmaFallbackGeneration(GemmaModel& model, GemmaFallback& fallback, const GemmaPolicy& policy,
                                                 const GemmaTokenizer& tokenizer,
                                                 std::span<const std::uint32_t> eos_ids, std::int32_t token_limit,
                                                 double temperature, double top_p, bool delivery_token,
                                                 std::uint64_t seed, std::string prefix, std::int32_t game_rule_stop)
    : stream(tokenizer, 1, eos_ids, token_limit, std::move(prefix), 0, game_rule_stop),
      model_(model),
      fallback_(fallback),
      policy_(policy),
      temperature_(temperature),
      top_p_(top_p),
      delivery_token_(delivery_token),
      has_prefix_(!stream.prefix.empty()),
      seed_(seed) {
  // top_p > 0 is false for NaN too. The temperature is later narrowed to float for the kernel, so
  // its size is bounded here: 1e39 is finite as a double but beyond the largest float, about
  // 3.4e38.
  const bool options = top_p > 0 && std::isfinite(top_p) && std::isfinite(temperature) &&
                       std::fabs(temperature) <= static_cast<double>(std::numeric_limits<float>::max());
  // The kernel carries on from the prompt in this model's caches, so one bound to another model is
  // refused.
  if (!options || !model_idle(model) || &fallback.model() != &model) {
    throw std::invalid_argument("Invalid fallback generation owner/options");
  }
}

GemmaFallbackGeneration::~GemmaFallbackGeneration() {
  if (started_ && !closed_) {
    pending_.reset();
    fallback_.reset();
    model_.reset();
  }
}

void GemmaFallbackGeneration::close() {
  pending_.reset();
  fallback_.reset();
  model_.reset();
  closed_ = true;
}

std::string GemmaFallbackGeneration::start(const std::int32_t* ids, std::size_t count,
                                           const GemmaModel::Snapshot* snapshot) {
  if (started_ || closed_) throw std::logic_error("Fallback request already started/closed");
  check_prompt(ids, count, "Invalid fallback prompt size", "Invalid fallback prompt token");
  // A limit of 10 reserves 8 rows; limits of 0 and 1 reserve none, which also keeps the
  // subtraction from wrapping.
  const std::uint64_t reserve = stream.token_limit < 2 ? 0 : stream.token_limit - 2;
  if (!model_idle(model_) || count + snapshot_tokens(snapshot) + reserve > static_cast<std::uint64_t>(model_.capacity())) {
    throw std::invalid_argument("Fallback request exceeds context capacity");
  }
  // Set before restore, so that from here on the destructor and the handler below both reset what
  // was partly filled.
  started_ = true;
  try {
    if (snapshot) model_.restore(*snapshot);
    for (std::size_t at = 0; at < count;) {
      const std::size_t size = std::min<std::size_t>(kGemmaStepLimit, count - at);
      // Each chunk replaces pending_; the first draw needs the last row of the last chunk alone.
      pending_ = model_.step(ids + at, size, true);
      at += size;
    }
    return stream.start();
  } catch (...) {
    close();
    throw;
  }
}

std::string GemmaFallbackGeneration::step(const std::atomic<bool>& cancel, const std::optional<mx::array>& key) {
  if (!started_) throw std::logic_error("Start fallback generation before stepping");
  if (closed_ || stream.finished) return std::string();
  if (key && !key_shaped(*key)) throw std::invalid_argument("Invalid fallback first-token key");
  try {
    // The first token comes from the prompt's logits and the policy. Without a caller's key the
    // draw uses the seed's key directly, unsplit.
    if (first_pending_) {
      mx::array logits = mx::reshape(model_.last_logits(*pending_), {-1});
      const mx::array draw_key = key ? *key : mx::random::key(seed_);
      const std::uint32_t row = drawn_token(
          policy_.sample_nucleus(logits, delivery_token_, has_prefix_, draw_key, temperature_, top_p_));
      // The sampler returns an index into the policy's rows, not a token id; at() throws if it
      // lies outside the table.
      const std::uint32_t token = policy_.rows().at(row);
      // The kernel gets the position of the last cached row: after 100 cached tokens that is 99.
      fallback_.start(token, model_.caches()[0].position - 1, seed_, static_cast<float>(temperature_));
      pending_.reset();
      first_pending_ = false;
      return stream.accept(token, cancel.load());
    }
    const bool stop = cancel.load();
    // This driver keeps no last token, so 0 is passed when the limit or a cancel ends the reply,
    // and the kernel is not asked for another.
    if (stream.tokens.size() >= stream.token_limit || stop) return stream.accept(0u, stop);
    const std::int32_t next = fallback_.next_token();
    // A negative value carries no token and ends the reply, so it must be caught before the cast
    // to unsigned.
    if (next < 0) {
      stream.finish();
      return std::string();
    }
    return stream.accept(static_cast<std::uint32_t>(next), cancel.load());
  } catch (...) {
    close();
    throw;
  }
}

std::string GemmaFallbackGeneration::finish() {
  if (!started_) throw std::logic_error("Start fallback generation before finishing");
  if (closed_) return std::string();
  // The stream is finished first here, so both the normal and the failing path have to close the
  // generation.
  try {
    std::string text = stream.finish();
    close();
    return text;
  } catch (...) {
    close();
    throw;
  }
}

// ---------------------------------------------------------------- speculative drafter

GemmaMtpGeneration::GemmaMtpGeneration(GemmaModel& model, const GemmaDrafter& drafter, const GemmaPolicy& policy,
                                       const GemmaTokenizer& tokenizer, std::span<const std::uint32_t> eos_ids,
                                       std::int32_t token_limit, double temperature, bool delivery_token,
                                       std::uint64_t seed, std::string prefix, std::int32_t game_rule_stop)
    : stream(tokenizer, 0, eos_ids, token_limit, std::move(prefix), 0, game_rule_stop),
      model_(model),
      drafter_(drafter),
      policy_(policy),
      keys_(split_mtp_key(mx::random::key(seed))),
      temperature_(temperature),
      delivery_token_(delivery_token),
      has_prefix_(!stream.prefix.empty()) {
  if (!std::isfinite(temperature) || !model_idle(model)) throw std::invalid_argument("Invalid MTP generation admission");
}

GemmaMtpGeneration::~GemmaMtpGeneration() {
  if (started_ && !closed_) {
    handoff_.reset();
    queue_count_ = queue_read_ = 0;
    model_.reset();
  }
}

void GemmaMtpGeneration::close() {
  handoff_.reset();
  queue_count_ = queue_read_ = 0;
  model_.reset();
  closed_ = true;
}

std::string GemmaMtpGeneration::start(const std::int32_t* ids, std::size_t count, const GemmaModel::Snapshot* snapshot) {
  if (started_ || closed_) throw std::logic_error("MTP generation already started/closed");
  check_prompt(ids, count, "Invalid MTP prompt length", "Invalid MTP prompt token");
  // A limit of 10 reserves 10 rows. With a limit of 0 or 1 no drafting round runs, so nothing is
  // reserved.
  const std::uint64_t reserve = stream.token_limit >= 2 ? stream.token_limit : 0;
  if (!model_idle(model_) || count + snapshot_tokens(snapshot) + reserve > static_cast<std::uint64_t>(model_.capacity())) {
    throw std::invalid_argument("MTP context capacity exceeded");
  }
  started_ = true;
  try {
    if (snapshot) model_.restore(*snapshot);
    for (std::size_t at = 0; at < count;) {
      const std::size_t size = std::min<std::size_t>(kGemmaStepLimit, count - at);
      handoff_ = model_.step_for_mtp(ids + at, size, false);
      at += size;
    }
    const int n = handoff_->states.shape(1);
    // The first draw needs the last prompt row only: of 7 rows, row 6 is kept, giving [1, 1,
    // width]. The eval runs the prompt's work here, where a failure closes the generation.
    handoff_->states = mx::slice(handoff_->states, {0, n - 1, 0}, {1, n, handoff_->states.shape(2)});
    mx::eval(handoff_->states);
    return stream.start();
  } catch (...) {
    close();
    throw;
  }
}

std::string GemmaMtpGeneration::step(const std::atomic<bool>& cancel) {
  if (!started_) throw std::logic_error("Start MTP generation before stepping");
  if (closed_ || stream.finished) return std::string();
  try {
    const bool stop = cancel.load();
    if (!last_token_) {
      if (stream.tokens.size() >= stream.token_limit) return stream.accept(0u, stop);
      if (!handoff_) throw std::logic_error("Missing MTP round state");
      mx::array logits = model_.verify_logits(handoff_->states);
      if (!std::isfinite(temperature_) || !std::isfinite(policy_.boost())) {
        throw std::invalid_argument("Invalid Gemma temperature");
      }
      mx::array copy = keys_.verify_key;
      // This value only decides whether a key is spent: a temperature of 0.7 with a boost of 0.5
      // gives 1.0 and splits one off, while a temperature of zero or less gives 0 and draws
      // without a key. The sampler gets the unboosted temperature.
      const double boosted = temperature_ > 0 ? std::min(temperature_ + policy_.boost(), 1.0) : 0.0;
      std::optional<mx::array> draw_key;
      if (boosted > 0) {
        auto [keep, use] = mx::random::split(copy);
        copy = keep;
        draw_key = use;
      }
      const std::uint32_t token =
          drawn_token(policy_.sample(logits, delivery_token_, has_prefix_, draw_key, temperature_));
      // The keys for the rounds come from the half that was not spent, so they never repeat the
      // first draw's key.
      keys_ = split_mtp_key(copy);
      std::string piece = stream.accept(token, cancel.load());
      last_token_ = token;
      return piece;
    }
    // Tokens still queued are dropped when the limit or a cancel ends the reply.
    if (stream.tokens.size() >= stream.token_limit || stop) return stream.accept(*last_token_, stop);
    // A new round runs only when the queue is drained; last_token_ is then the final token of the
    // round before, which matches the handoff that round left.
    if (queue_read_ == queue_count_) {
      if (!handoff_) throw std::logic_error("Missing MTP round state");
      // One mask serves the whole round, so a change of rule_flag takes effect with the next
      // round, not between two queued tokens.
      const mx::array& mask = policy_.masks()[stream.rule_flag ? 1 : 0];
      const auto remaining = static_cast<std::int32_t>(stream.token_limit - stream.tokens.size());
      std::optional<MtpRound> round =
          model_.mtp_round(drafter_, *handoff_, *last_token_, mask, keys_, remaining, cancel, temperature_);
      // A round without tokens is passed to the stream as a stop.
      if (!round || round->tokens.empty()) return stream.accept(*last_token_, true);
      queue_read_ = 0;
      // Clipped to the two places of the queue, so a longer round cannot write past it.
      queue_count_ = std::min<std::size_t>(round->tokens.size(), queue_.size());
      std::copy_n(round->tokens.begin(), queue_count_, queue_.begin());
      handoff_ = std::move(round->handoff);
    }
    const std::uint32_t token = queue_[queue_read_++];
    std::string piece = stream.accept(token, cancel.load());
    last_token_ = token;
    return piece;
  } catch (...) {
    close();
    throw;
  }
}

std::string GemmaMtpGeneration::finish() {
  if (!started_) throw std::logic_error("Start MTP generation before finishing");
  if (closed_) return std::string();
  close();
  return stream.finish();
}

}  // namespace quorin
