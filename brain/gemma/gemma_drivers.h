// The generation drivers, one per decoder a session can own: the target model
// alone, the target with the single-kernel fallback decoder, and the target
// with the speculative drafter. Each admits one reply against the model's
// empty caches and context capacity, restores the prompt's stored prefix,
// feeds the rest of the prompt, hands every token to the reply's token stream,
// and leaves the model's caches empty when it finishes, fails or is destroyed.
// Runs on the worker thread; the only value shared with other threads is the
// cancel flag.
#pragma once

#include "brain/gemma/gemma_drafter.h"
#include "brain/gemma/gemma_fallback.h"
#include "brain/gemma/gemma_model.h"
#include "brain/gemma/gemma_policy.h"
#include "brain/gemma/gemma_speculative.h"
#include "brain/gemma/gemma_stream.h"
#include "brain/gemma/gemma_tokenizer.h"

#include <mlx/array.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorin {

class GemmaGeneration {
 public:
  // The stream's configuration errors first, then "Invalid Gemma generation
  // temperature" and "Target generation requires an empty model cache".
  GemmaGeneration(GemmaModel& model, const GemmaPolicy& policy, const GemmaTokenizer& tokenizer,
                  std::span<const std::uint32_t> eos_ids, std::int32_t token_limit, bool delivery_token,
                  double temperature, std::string prefix, std::uint32_t display_mode, std::int32_t game_rule_stop,
                  std::optional<std::uint64_t> seed);
  ~GemmaGeneration();
  GemmaGeneration(const GemmaGeneration&) = delete;
  GemmaGeneration& operator=(const GemmaGeneration&) = delete;

  // The stream's text prefix the first time. The snapshot holds the prompt's first part.
  std::string start(const std::int32_t* ids, std::size_t count, const GemmaModel::Snapshot* snapshot);
  // The text piece of one token (often empty); empty once closed or finished.
  std::string step(const std::atomic<bool>& cancel, const std::optional<mlx::core::array>& key = std::nullopt);
  std::string finish();

  GemmaStream stream;

 private:
  void close();

  GemmaModel& model_;
  const GemmaPolicy& policy_;
  double temperature_;
  bool delivery_token_;
  bool has_prefix_;
  bool started_ = false;
  bool closed_ = false;
  std::optional<mlx::core::array> pending_;
  std::optional<mlx::core::array> key_;
  std::optional<std::uint32_t> last_token_;
};

// The fallback kernel draws every token after the first.
class GemmaFallbackGeneration {
 public:
  // The stream's errors, then "Invalid fallback generation owner/options".
  GemmaFallbackGeneration(GemmaModel& model, GemmaFallback& fallback, const GemmaPolicy& policy,
                          const GemmaTokenizer& tokenizer, std::span<const std::uint32_t> eos_ids,
                          std::int32_t token_limit, double temperature, double top_p, bool delivery_token,
                          std::uint64_t seed, std::string prefix, std::int32_t game_rule_stop);
  ~GemmaFallbackGeneration();
  GemmaFallbackGeneration(const GemmaFallbackGeneration&) = delete;
  GemmaFallbackGeneration& operator=(const GemmaFallbackGeneration&) = delete;

  std::string start(const std::int32_t* ids, std::size_t count, const GemmaModel::Snapshot* snapshot);
  // The key, when given, replaces the seed's key for the first token.
  std::string step(const std::atomic<bool>& cancel, const std::optional<mlx::core::array>& key = std::nullopt);
  std::string finish();

  GemmaStream stream;

 private:
  void close();

  GemmaModel& model_;
  GemmaFallback& fallback_;
  const GemmaPolicy& policy_;
  double temperature_;
  double top_p_;
  bool delivery_token_;
  bool has_prefix_;
  bool started_ = false;
  bool closed_ = false;
  bool first_pending_ = true;
  std::uint64_t seed_;
  std::optional<mlx::core::array> pending_;
};

// Later tokens come one or two a round from the drafter and the verifier.
class GemmaMtpGeneration {
 public:
  // The stream's errors, then "Invalid MTP generation admission".
  GemmaMtpGeneration(GemmaModel& model, const GemmaDrafter& drafter, const GemmaPolicy& policy,
                     const GemmaTokenizer& tokenizer, std::span<const std::uint32_t> eos_ids, std::int32_t token_limit,
                     double temperature, bool delivery_token, std::uint64_t seed, std::string prefix,
                     std::int32_t game_rule_stop);
  ~GemmaMtpGeneration();
  GemmaMtpGeneration(const GemmaMtpGeneration&) = delete;
  GemmaMtpGeneration& operator=(const GemmaMtpGeneration&) = delete;

  std::string start(const std::int32_t* ids, std::size_t count, const GemmaModel::Snapshot* snapshot);
  std::string step(const std::atomic<bool>& cancel);
  std::string finish();

  GemmaStream stream;

 private:
  void close();

  GemmaModel& model_;
  const GemmaDrafter& drafter_;
  const GemmaPolicy& policy_;
  MtpKeys keys_;
  double temperature_;
  bool delivery_token_;
  bool has_prefix_;
  bool started_ = false;
  bool closed_ = false;
  std::optional<GemmaModel::MtpHandoff> handoff_;
  std::optional<std::uint32_t> last_token_;
  std::array<std::uint32_t, 2> queue_{};
  std::size_t queue_read_ = 0;
  std::size_t queue_count_ = 0;
};

// The eos ids of a session (int32) as the stream takes them.
std::vector<std::uint32_t> stream_eos_ids(std::span<const std::int32_t> ids);

}  // namespace quorin
