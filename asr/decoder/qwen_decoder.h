// Text decoder of the speech recognition model: 8-bit quantized weights, the
// rotary tables, token embedding, the tied logit head, the penalised greedy
// head, and the kernel slots its passes launch.
#pragma once

#include <mlx/array.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "asr/kernels/cpu_kernel.h"
#include "asr/kernels/decoder_kernels.h"
#include "asr/kernels/kernel_launcher.h"
#include "asr/recognition_records.h"

namespace quorin {

// Widths of one decoder. The file loader accepts only the two production
// sets; other widths are for tests and benchmarks through the weight-map
// constructor. Head layout and vocabulary are fixed by the kernels.
struct DecoderDims {
  int hidden_size = 1024;
  int mlp_size = 3072;
  int layers = 28;
  // Generation steps run as five fused kernels a layer (the small model).
  bool fused_steps = true;

  static DecoderDims production(bool large_model);
};

struct QuantizedLinear {
  mlx::core::array weight;  // uint32 [out, in/4], four 8-bit codes a word
  mlx::core::array scales;  // bfloat16 [out, in/64]
  mlx::core::array biases;
};

struct DecoderLayer {
  QuantizedLinear qkv_proj, o_proj, gate_proj, up_proj, down_proj;
  mlx::core::array input_layernorm, post_attention_layernorm, q_norm, k_norm;
};

struct LayerCache {
  mlx::core::array keys;
  mlx::core::array values;
};

struct PenaltySelection {
  mlx::core::array ids;  // int32 [count], or [-1] for an empty history
  std::int32_t count = 0;
  float factor = 1.0f;
};

class QwenDecoder {
 public:
  static constexpr std::int32_t kVocabulary = 151936;
  static constexpr int kHeadDim = 128;
  static constexpr int kQueryHeads = 16;
  static constexpr int kKeyValueHeads = 8;
  static constexpr int kGroupSize = 64;
  static constexpr std::uint64_t kMaxTokenBudget = 4096;

  // Reads the "model." tensors of a model.safetensors file on the CPU device.
  static std::unique_ptr<QwenDecoder> load(const std::string& path, bool large_model, std::uint64_t token_budget);
  QwenDecoder(std::unordered_map<std::string, mlx::core::array> weights, bool large_model,
              std::uint64_t token_budget);
  // Any widths (tests, benchmarks).
  QwenDecoder(std::unordered_map<std::string, mlx::core::array> weights, const DecoderDims& dims,
              std::uint64_t token_budget);
  QwenDecoder(const QwenDecoder&) = delete;
  QwenDecoder& operator=(const QwenDecoder&) = delete;
  ~QwenDecoder();

  // [1, count, hidden] bfloat16; ids are range-checked.
  mlx::core::array embed_tokens(const std::int32_t* ids, std::size_t count, bool evaluate);
  // [1, n, hidden] bfloat16 of an int32 [n] array, not evaluated.
  mlx::core::array embed(const mlx::core::array& tokens);
  // Evaluated [1, n, vocabulary] logits of final-normed hidden states.
  mlx::core::array logits(const mlx::core::array& hidden);

  PenaltySelection select_penalty(const std::int32_t* ids, std::size_t count, float factor) const;
  // Lazy int32 [1]: the penalised argmax of one final-normed position.
  mlx::core::array head_argmax(const mlx::core::array& hidden, const PenaltySelection& selection);
  int head_greedy(const mlx::core::array& hidden, const std::int32_t* ids, std::size_t count, float factor);

  // One pass over a block: with a penalty the int32 [1] next token of the last
  // position, else the final-normed hidden states [1, n, hidden]. Scheduled
  // (async) unless `evaluate`.
  mlx::core::array forward(const mlx::core::array& embeddings, const StageObserver& observer, bool step,
                           const PenaltySelection* penalty, bool evaluate);

  // Appends a prompt block; the lazy greedy next token with no history.
  mlx::core::array prefill(const mlx::core::array& embeddings, const StageObserver& observer, float factor);
  // Restores the prompt-prefix cache when it holds exactly these ids, else computes them.
  void prefill_prefix(const std::int32_t* ids, std::size_t count, const StageObserver& observer);
  void begin_generation(std::uint64_t capacity);
  mlx::core::array step(std::int32_t token, const StageObserver& observer, const PenaltySelection* penalty);
  int step_greedy(std::int32_t token, const std::int32_t* ids, std::size_t count, const StageObserver& observer,
                  float factor);
  mlx::core::array step_lazy(const mlx::core::array& token, const mlx::core::array& history, std::int32_t count,
                             const StageObserver& observer, float factor);

  // Clears the active and generated caches and the counters; the prompt-prefix cache stays.
  void reset();

  std::int32_t hidden_size() const { return hidden_size_; }
  std::int32_t mlp_size() const { return mlp_size_; }
  std::int32_t token_budget() const { return token_budget_; }
  std::int32_t active_length() const { return active_length_; }
  std::int32_t generation_base() const { return generation_base_; }
  std::int32_t generated_count() const { return generated_count_; }
  std::uint32_t generation_capacity() const { return generation_capacity_; }
  std::size_t layer_count() const { return layers_.size(); }
  const KernelSlot& kernel_slot(DecoderKernel kernel) const { return slots_[static_cast<std::size_t>(kernel)]; }
  // The chain a fused generation step runs every layer's five kernels in.
  const asr::KernelChain& step_chain() const { return step_chain_.chain; }
  const mlx::core::array& rotary_cos() const { return *rope_cos_; }
  const mlx::core::array& rotary_sin() const { return *rope_sin_; }
  const std::vector<LayerCache>& active_cache() const { return active_cache_; }
  const std::vector<LayerCache>& generated_cache() const { return generated_cache_; }
  const std::vector<LayerCache>& prefix_cache() const { return prefix_cache_; }
  const std::vector<std::int32_t>& prefix_ids() const { return prefix_ids_; }

 private:
  void build(std::unordered_map<std::string, mlx::core::array>& weights, const DecoderDims& dims,
             std::uint64_t token_budget);
  KernelSlot& slot(DecoderKernel kernel) { return slots_[static_cast<std::size_t>(kernel)]; }
  void check_step() const;
  // A generation step's scalar inputs, the same for every layer.
  struct StepScalars;
  // What a step's chain does beside the layers when it starts from a token.
  struct StepEnds;
  // Whether a step now takes the fused single-token recipe.
  bool fused_step() const;
  // Every layer of a generation step in one chain; fills `next` with the layers' caches.
  // From `hidden` it returns the last layer's output. With `ends` (and no hidden)
  // the chain embeds the token first and ends with the final norm and, with a
  // penalty, the penalised argmax: it returns the normed hidden state or the token.
  mlx::core::array layers_fused(const std::optional<mlx::core::array>& hidden, const StepScalars& scalars,
                                std::vector<LayerCache>& next, const StageObserver& observer, const StepEnds* ends);
  // A fused step from a token array, every kernel of it in the step's chain.
  mlx::core::array step_chained(const mlx::core::array& token, const PenaltySelection* penalty,
                                const StageObserver& observer, bool evaluate);
  StepScalars step_scalars() const;
  // The head's two launches on a final-normed vector [hidden] with the penalty's
  // ids, factor and count: the block results, then the token.
  std::array<mlx::core::array, 2> launch_head(const mlx::core::array& vector, const mlx::core::array& ids,
                                              const mlx::core::array& factor, const mlx::core::array& count);
  // Evaluates (or schedules) a pass's result with its caches and commits the caches.
  void commit_pass(const mlx::core::array& result, std::vector<LayerCache>& next, bool generating, int n,
                   bool evaluate);
  // The five kernels of a fused layer, launched but not chained, and the weights they read.
  std::vector<mlx::core::array> launch_layer(std::size_t index, const mlx::core::array& h,
                                             const StepScalars& scalars, const mlx::core::array& gen_k,
                                             const mlx::core::array& gen_v, const LayerCache& base,
                                             std::vector<mlx::core::array>& weights);
  mlx::core::array layer_general(std::size_t index, const mlx::core::array& h, bool step, bool generating,
                                 LayerCache& entry, const StageObserver& observer);

  std::int32_t hidden_size_ = 0;
  std::int32_t mlp_size_ = 0;
  std::int32_t token_budget_ = 0;
  bool fused_steps_ = false;
  std::optional<QuantizedLinear> embed_tokens_;
  std::optional<mlx::core::array> norm_;
  std::optional<mlx::core::array> rope_cos_, rope_sin_;
  std::vector<DecoderLayer> layers_;
  std::vector<LayerCache> active_cache_, generated_cache_, prefix_cache_;
  std::vector<std::int32_t> prefix_ids_;
  std::int32_t generation_base_ = 0;
  std::int32_t generated_count_ = 0;
  std::uint32_t generation_capacity_ = 0;
  std::int32_t active_length_ = 0;
  std::array<KernelSlot, kDecoderKernelCount> slots_;
  KernelSlot embedding_slot_;  // the chosen token's row, inside a step's chain
  struct StepChain {
    asr::KernelChain chain;
    // The chain's plan count when its plan was found to read the step's arrays in
    // layers_fused's order; 0 for none (the first plan counts 1).
    std::uint64_t planned = 0;
    // What the plan's results are: with the embedding and the head or not, and with
    // each layer's observed arrays or only its caches.
    unsigned layout = 0;
  };
  StepChain step_chain_;  // its plan holds every layer's weights
};

}  // namespace quorin
