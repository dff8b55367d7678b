// Audio encoder of the speech recognition model: a convolutional stem over
// 100-frame chunks, sinusoidal positions, windowed self-attention layers and a
// two-layer projection to the decoder's width. encode builds a lazy MLX graph.
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "asr/recognition_records.h"
#include "platform/float_product.h"

namespace quorin {

// Widths of one encoder. The file loader accepts only the two production sets;
// other widths are for tests and benchmarks through the weight-map constructor.
struct EncoderDims {
  int d_model = 896;
  int heads = 14;
  int ffn_dim = 3584;
  int output_dim = 1024;
  int layers = 18;
  int stem_channels = 480;

  static EncoderDims production(bool large_model);
};

struct EncoderConfig {
  std::int32_t d_model = 0;
  std::int32_t heads = 0;
  std::int32_t ffn_dim = 0;
  std::int32_t output_dim = 0;
  std::uint64_t frame_capacity = 0;
};

class QwenEncoder {
 public:
  static constexpr int kMelBins = 128;
  static constexpr std::uint64_t kMaxFrameCapacity = 120000;

  // Reads the "audio_tower." tensors of a model.safetensors file.
  QwenEncoder(const std::string& safetensors_path, bool large_model, std::uint64_t frame_capacity);
  // Any widths, from an already loaded name-to-array map (tests, benchmarks).
  QwenEncoder(std::unordered_map<std::string, mlx::core::array> weights, const EncoderDims& dims,
              std::uint64_t frame_capacity);
  QwenEncoder(const QwenEncoder&) = delete;
  QwenEncoder& operator=(const QwenEncoder&) = delete;

  // features: 128 x frames floats, mel-major. Lazy float32 [N, output_dim].
  mlx::core::array encode(const float* features, std::size_t frames, const StageObserver& observer);
  // features: float32 [1, 128, T].
  mlx::core::array forward(const mlx::core::array& features, const StageObserver& observer, bool evaluate);

  const EncoderConfig& config() const { return config_; }
  // 13 per full 100 frames, one per started 8 frames of the rest.
  static std::size_t embedding_count(std::size_t frames);

 private:
  struct Layer {
    mlx::core::array attn_norm_w, attn_norm_b, final_norm_w, final_norm_b;
    platform::FloatWeights qkv_w;
    mlx::core::array qkv_b;
    platform::FloatWeights out_w;
    mlx::core::array out_b;
    platform::FloatWeights fc1_w;
    mlx::core::array fc1_b;
    platform::FloatWeights fc2_w;
    mlx::core::array fc2_b;
  };

  void build(std::unordered_map<std::string, mlx::core::array>& weights, const EncoderDims& dims,
             std::uint64_t frame_capacity);
  mlx::core::array stem(const mlx::core::array& chunks, const StageObserver& observer, bool keep) const;
  const mlx::core::array& positions(int count);

  EncoderConfig config_;
  int stem_channels_ = 0;
  std::vector<platform::FloatWeights> conv_w_;
  std::vector<mlx::core::array> conv_b_;
  std::optional<platform::FloatWeights> conv_out_, proj1_w_, proj2_w_;
  std::optional<mlx::core::array> ln_post_w_, ln_post_b_, proj1_b_, proj2_b_;
  std::vector<Layer> layers_;
  std::optional<mlx::core::array> position_table_;
  int position_count_ = 0;
};

}  // namespace quorin
