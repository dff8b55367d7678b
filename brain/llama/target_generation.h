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
