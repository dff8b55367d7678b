// Token generation from a prefilled decoder: greedy on the device (pipelined
// when a first token is pending), or on the host with the repetition penalty,
// an n-gram ban and Gumbel-max sampling. The decoder is left empty on return.
#pragma once

#include <mlx/array.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "asr/decoder/qwen_decoder.h"
#include "asr/recognition_records.h"

namespace quorin {

struct QwenGeneration {
  std::vector<std::int32_t> tokens;
  GenerationStatus status = GenerationStatus::token_limit;
};

inline constexpr std::int32_t kQwenEndToken = 151645;

QwenGeneration generate_qwen(QwenDecoder& decoder, const std::optional<mlx::core::array>& initial_hidden,
                             const QwenGenerationOptions& options, const std::atomic<bool>* cancel,
                             const std::function<void(int)>& on_token, const std::function<float()>& uniform,
                             std::optional<int> forced_token, std::optional<mlx::core::array> initial_tokens);

// The default sampling source: MT19937 seeded from the random device, draws in
// [0.000001, 1) so the Gumbel term stays finite.
std::function<float()> default_uniform_source();

// One host selection over a float32 row of the vocabulary (exposed for tests).
int select_token(const std::vector<float>& row, const std::vector<std::int32_t>& history,
                 const QwenGenerationOptions& options, const std::function<float()>& uniform);

}  // namespace quorin
