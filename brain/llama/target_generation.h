// The back end's one generator: reply tokens drawn under the token policy from
// a seed, with the action lines ("ACT:" and "WANT:") held to a grammar by
// llama.cpp's grammar sampler, handed to the Gemma token stream that decodes
// them and decides when the reply ends. Worker thread only.
#pragma once

#include "brain/gemma/gemma_tokenizer.h"
#include "brain/llama/generator.h"
#include "brain/llama/policy.h"
#include "brain/llama/text_model.h"

#include <llama.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorin::llama {

// The grammar of a reply's action part, with the extra codes that qualify.
std::string action_grammar(const std::vector<std::string>& codes);

// One draw held to a grammar. Asking the grammar about the model's own choice
// costs far less than its pass over the whole row, and that choice is nearly
// always allowed (always, while a lazy grammar waits for its trigger), so the
// whole row is passed only when the choice is refused. The second draw then
// takes the next number of the same sequence: with the first number again it
// would lean to the allowed ids beside the refused one, while an independent
// number gives exactly the allowed ids' renormalised odds. At temperature 0
// either way gives the whole pass's choice.
// `draw(row, u)` draws from a row, `allowed(id)` asks the grammar about one id,
// `constrained()` gives the row with every refused id at -inf, and `next_u()`
// the next draw number; `refused` tells whether the first choice was refused.
template <typename Draw, typename Allowed, typename Constrained, typename NextU>
std::uint32_t grammar_held_draw(const float* row, Draw&& draw, Allowed&& allowed, Constrained&& constrained,
                                NextU&& next_u, bool& refused) {
  const std::uint32_t first = draw(row, next_u());
  refused = !allowed(first);
  if (!refused) return first;
  const float* held = constrained();
  return draw(held, next_u());
}

class TargetGeneration final : public Generator {
 public:
  using Clock = std::chrono::steady_clock;

  struct Stats {
    std::string key;
    Clock::time_point started_at{};
    double prefix_ms = 0;
    std::int32_t prompt_tokens = 0;
    std::int32_t computed = 0;
    bool from_typing = false;
    double restore_ms = 0;
    bool host_restore = false;
    double admit_ms = -1;
    double prefill_ms = 0;
    double first_ms = -1;
    double word9_ms = -1;
    double last_ms = 0;
    std::uint64_t samples = 0;
    double decode_ms = 0;
    double sample_us = 0;
    std::uint64_t resampled = 0;  // draws the grammar refused, drawn again from what it allows
    std::vector<double> token_ms;  // when each token was taken, from started_at
  };

  struct Setup {
    explicit Setup(GemmaTokenizer tokenizer) : tokenizer(std::move(tokenizer)) {}
    TextModel* model = nullptr;
    Policy* policy = nullptr;
    GemmaTokenizer tokenizer;
    const std::uint32_t* eos = nullptr;
    std::size_t eos_count = 0;
    std::int32_t limit = 0;
    double temperature = 0;
    bool tone_first = false;
    std::uint64_t seed = 0;
    std::string prefix;
    std::int32_t game_rules = 0;
    Stats* stats = nullptr;
    std::vector<std::string> codes;
  };

  // Throws std::invalid_argument "Invalid MTP generation admission",
  // std::runtime_error "Cannot initialize E4B action grammar".
  explicit TargetGeneration(Setup setup);
  TargetGeneration(const TargetGeneration&) = delete;
  TargetGeneration& operator=(const TargetGeneration&) = delete;
  ~TargetGeneration() override;

  std::string start(const SnapshotHandle* base, const std::uint32_t* prompt, std::int32_t count) override;
  std::string step(bool& stop) override;
  std::string finish() override;
  const GemmaStream& stream() const override { return stream_; }

  const Stats& stats() const { return *stats_; }
  const std::vector<double>& token_times() const { return stats_->token_ms; }
  bool has_grammar() const { return grammar_ != nullptr; }
  bool grammar_active() const { return grammar_active_.load(); }

 private:
  double next_u();
  const float* constrained(const float* logits);
  bool allowed(std::uint32_t token, float logit);
  template <typename Draw>
  std::uint32_t held_draw(const float* logits, Draw draw);
  std::string accept(std::uint32_t token);
  void close_on_failure();

  TextModel* model_;
  Policy* policy_;
  GemmaStream stream_;
  double temperature_;
  bool tone_first_;
  bool has_prefix_;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t seed_;
  std::uint64_t draws_ = 0;
  std::uint32_t pending_ = 0;
  bool has_pending_ = false;
  Stats* stats_;
  Stats own_stats_;
  std::int32_t words_ = 0;
  bool in_word_ = false;
  llama_sampler* grammar_ = nullptr;
  std::atomic<bool> grammar_active_{false};
  std::vector<float> filtered_;
  std::vector<llama_token_data> candidates_;
};

}  // namespace quorin::llama
