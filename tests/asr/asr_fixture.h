// The tiny speech-recognition model folder the fixture writer makes, its
// widths and its NumPy reference.
#pragma once

#include <mlx/array.h>
#include <mlx/io.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "asr/decoder/qwen_decoder.h"
#include "asr/encoder/qwen_encoder.h"
#include "platform/weight_file.h"

namespace quorin::testing {

inline std::string asr_folder() { return QUORIN_ASR_FIXTURE; }
inline std::string asr_model_file() { return asr_folder() + "/model.safetensors"; }

inline nlohmann::json asr_config() {
  std::ifstream in(asr_folder() + "/config.json");
  return nlohmann::json::parse(in);
}

inline EncoderDims tiny_encoder_dims() {
  const nlohmann::json e = asr_config().at("encoder");
  EncoderDims d;
  d.d_model = e.at("d_model");
  d.heads = e.at("heads");
  d.ffn_dim = e.at("ffn_dim");
  d.output_dim = e.at("output_dim");
  d.layers = e.at("layers");
  d.stem_channels = e.at("stem_channels");
  return d;
}

inline DecoderDims tiny_decoder_dims() {
  const nlohmann::json e = asr_config().at("decoder");
  DecoderDims d;
  d.hidden_size = e.at("hidden_size");
  d.mlp_size = e.at("mlp_size");
  d.layers = e.at("layers");
  return d;
}

// Read as the program reads its weights, so that a sanitized build sees our code come
// after the read; MLX's own reader hands its tensors over where the sanitizer cannot see.
inline std::unordered_map<std::string, mlx::core::array> asr_weights() {
  return platform::load_weight_file(asr_model_file());
}

inline const std::unordered_map<std::string, mlx::core::array>& asr_reference() {
  static const auto ref = platform::load_weight_file(asr_folder() + "/reference.safetensors");
  return ref;
}

}  // namespace quorin::testing
