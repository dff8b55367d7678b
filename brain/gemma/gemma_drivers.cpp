#include "brain/gemma/gemma_drivers.h"

#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {
namespace {

namespace mx = mlx::core;

bool caches_empty(const GemmaModel& model) { return model.caches().empty() || model.caches()[0].position == 0; }

std::uint32_t read_token(const mx::array& drawn) {
  mx::array t = mx::astype(mx::reshape(drawn, {-1}), mx::uint32);
  mx::eval(t);
  if (t.size() < 1) throw std::logic_error("Empty Gemma draw");
  return t.data<std::uint32_t>()[0];
}

}  // namespace

std::vector<std::uint32_t> stream_eos_ids(std::span<const std::int32_t> ids) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (std::int32_t id : ids) out.push_back(static_cast<std::uint32_t>(id));
  return out;
}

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
  if (seed) key_ = mx::random::key(*seed);
}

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
  for (std::size_t i = 0; i < count; ++i) {
    if (static_cast<std::uint32_t>(ids[i]) >= kGemmaVocabularyLimit) {
      throw std::invalid_argument("Invalid Gemma prompt token");
    }
  }
  const std::uint64_t held =
      snapshot && !snapshot->caches.empty() ? static_cast<std::uint64_t>(snapshot->caches[0].position) : 0;
  const std::uint64_t reserve = stream.token_limit == 0 ? 0 : stream.token_limit - 1;
  if (!caches_empty(model_) || count + held + reserve > static_cast<std::uint64_t>(model_.capacity())) {
    throw std::invalid_argument("Gemma request exceeds empty context capacity");
  }
  try {
    if (snapshot) model_.restore(*snapshot);
    started_ = true;
    for (std::size_t at = 0; at < count;) {
      const std::size_t size = std::min<std::size_t>(kGemmaStepLimit, count - at);
      pending_ = model_.step(ids + at, size, true);
      at += size;
    }
  } catch (...) {
    started_ = true;
    close();
    throw;
  }
  return stream.start();
}

std::string GemmaGeneration::step(const std::atomic<bool>& cancel, const std::optional<mx::array>& key) {
  if (!started_) throw std::logic_error("Start Gemma generation before stepping");
  if (closed_ || stream.finished) return std::string();
  const bool stop = cancel.load();
  if (stream.tokens.size() >= stream.token_limit) return stream.accept(last_token_.value_or(0), stop);
  if (last_token_ && stop) return stream.accept(*last_token_, true);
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
      const mx::array& mask = policy_.masks()[stream.rule_flag ? 1 : 0];
      token = read_token(sample_token(logits, mask, draw_key, temperature_));
    }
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
  close();
  return stream.finish();
}

}  // namespace quorin
