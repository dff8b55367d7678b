// The Gemma target model on MLX: loading "config.json", the safetensors index
// and its shards into 4-bit blocks, the forward step over 1..512 tokens against
// the per-layer key-value caches, the image prefill with its bidirectional
// picture run, and the operations on the whole model state: reset, snapshots,
// logits and the speculative hand-off.
#pragma once

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_cache.h"
#include "brain/gemma/gemma_dims.h"
#include "brain/gemma/gemma_vocabulary.h"

#include <mlx/array.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorin {

inline constexpr std::int32_t kGemmaImageToken = 258880;

// One 4-bit affine projection in MLX's layout: weight uint32 [out, in/8],
// scales and biases bfloat16 [out, in/64].
struct QuantizedLinear {
  mlx::core::array weight;
  mlx::core::array scales;
  mlx::core::array biases;
};

struct GemmaE4B;
class GemmaDrafter;
class GemmaFallback;
struct MtpRound;
struct MtpKeys;

// The gated tanh-form GELU of the MLP.
mlx::core::array gelu_gate(const mlx::core::array& gate, const mlx::core::array& up);
// c <= p < d over an int32 position array.
mlx::core::array in_span(const mlx::core::array& positions, std::int32_t c, std::int32_t d);

struct GemmaBlock {
  using TensorMap = std::map<std::string, mlx::core::array>;

  // Consumes the layer's tensors (layer-local names). Throws std::invalid_argument.
  GemmaBlock(TensorMap tensors, bool full, const GemmaDims& dims = GemmaDims::full());

  mlx::core::array project(const mlx::core::array& x, int index) const;
  // The rotary angles of `tokens` positions from `position` for this block's kind.
  brain::RopeAngles rope_angles(int tokens, int position) const;
  // (output, keys attended over, values attended over); nothing evaluated. `angles`,
  // when given, are rope_angles of x's tokens at the cache's position, shared by the
  // blocks of one kind in a step.
  std::array<mlx::core::array, 3> forward(const mlx::core::array& x, GemmaCache* cache,
                                          const std::optional<mlx::core::array>& mask,
                                          const brain::RopeAngles* angles = nullptr) const;
  std::array<mlx::core::array, 3> forward_image(const mlx::core::array& x, GemmaCache& cache,
                                                const mlx::core::array& mask) const;

  std::vector<QuantizedLinear> projections;  // q, k, v, o, gate, up, down
  std::vector<mlx::core::array> norms;       // input, post-attention, pre-ff, post-ff, q, k, layer scalar
  bool full = false;
  std::optional<mlx::core::array> rope_periods;
  GemmaDims dims;
};

// The loader's working record: the weight map and the shards opened so far.
struct GemmaShards {
  nlohmann::json weight_map;
  std::unordered_map<std::string, std::unordered_map<std::string, mlx::core::array>> loaded;
  std::filesystem::path folder;

  mlx::core::array take(const std::string& name);
};

class GemmaModel {
 public:
  struct Snapshot {
    std::shared_ptr<const int> identity;
    std::vector<GemmaCache> caches;
  };
  struct MtpHandoff {
    mlx::core::array states;
    mlx::core::array sliding_keys;
    mlx::core::array sliding_values;
    mlx::core::array full_keys;
    mlx::core::array full_values;
    std::int32_t position = 0;
  };
  using Capture = std::optional<std::pair<mlx::core::array, mlx::core::array>>;

  // Loads the full model (width 3840, 48 layers) from its folder. Throws.
  GemmaModel(const std::filesystem::path& model_dir, const std::int32_t* allowed, std::size_t count,
             std::int32_t capacity);
  ~GemmaModel();
  GemmaModel(const GemmaModel&) = delete;
  GemmaModel& operator=(const GemmaModel&) = delete;

  // Hidden states [1, count, hidden], evaluated.
  mlx::core::array step(const std::int32_t* ids, std::size_t count, bool normalize, Capture* capture_46 = nullptr,
                        Capture* capture_47 = nullptr, bool cache_layers_only = false);
  void feed(const std::int32_t* ids, std::size_t count);
  mlx::core::array prefill_image(const std::int32_t* ids, std::size_t count, const mlx::core::array& image);

  void reset();
  Snapshot snapshot() const;
  void restore(const Snapshot& s);
  mlx::core::array last_logits(const mlx::core::array& hidden) const;
  mlx::core::array full_logits(const mlx::core::array& hidden) const;
  mlx::core::array reply_logits(const mlx::core::array& hidden) const;
  mlx::core::array verify_logits(const mlx::core::array& hidden) const;
  MtpHandoff step_for_mtp(const std::int32_t* ids, std::size_t count, bool from_caches);
  void rollback(std::int32_t a, std::int32_t b);
  mlx::core::array draft_input(std::int32_t token, const mlx::core::array& hidden);
  // One speculative round with the drafter (defined with the round itself);
  // empty when cancelled.
  std::optional<MtpRound> mtp_round(const GemmaDrafter& drafter, const MtpHandoff& handoff, std::uint32_t token,
                                    const mlx::core::array& mask, MtpKeys& keys, std::int32_t budget,
                                    const std::atomic<bool>& cancel, double temperature);

  std::int32_t capacity() const { return capacity_; }
  std::int32_t hidden() const { return hidden_; }
  GemmaVocabulary& vocabulary() { return *vocabulary_; }
  const std::vector<GemmaBlock>& blocks() const { return blocks_; }
  const std::vector<GemmaCache>& caches() const { return caches_; }
  const mlx::core::array& final_norm() const { return *final_norm_; }
  // The E4B layers; null on the full model.
  const GemmaE4B* e4b() const { return e4b_.get(); }
  const GemmaDims& dims() const { return dims_; }

 private:
  friend struct GemmaTestAccess;
  friend class GemmaFallback;  // repacks the block weights into its own buffers
  GemmaModel(const std::filesystem::path& model_dir, const std::int32_t* allowed, std::size_t count,
             std::int32_t capacity, const GemmaDims& dims);
  // `file` is the config.json the members came from, named in the errors.
  void check_config(const nlohmann::json& text, const std::filesystem::path& file) const;
  mlx::core::array last_row(const mlx::core::array& hidden) const;

  std::shared_ptr<const int> identity_;
  std::int32_t capacity_ = 0;
  std::int32_t hidden_ = 0;
  GemmaDims dims_;
  std::unique_ptr<GemmaE4B> e4b_;
  std::unique_ptr<GemmaVocabulary> vocabulary_;
  std::vector<GemmaBlock> blocks_;
  std::vector<GemmaCache> caches_;
  std::optional<mlx::core::array> final_norm_;
};

// Trims a verification hand-off to its last accepted token a.
GemmaModel::MtpHandoff accept_mtp_handoff(const GemmaModel::MtpHandoff& h, std::int32_t a);

}  // namespace quorin
