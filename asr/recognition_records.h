// Value records that cross between voice input and the speech recognizer: the
// options of one transcription, its result and the stage observer of the graphs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mlx::core {
class array;
}

namespace quorin {

struct QwenGenerationOptions {
  std::uint64_t max_tokens = 128;
  float repetition_penalty = 1.05f;
  std::uint64_t no_repeat_ngram = 0;
  float temperature = 0.0f;
};

// The first four members mirror QwenGenerationOptions so the record can be handed
// to token generation as its generation options.
struct QwenTranscriptionOptions {
  std::uint64_t max_tokens = 128;
  float repetition_penalty = 1.05f;
  std::uint64_t no_repeat_ngram = 0;
  float temperature = 0.0f;
  std::string context;
  std::optional<std::string> language = std::string("en");

  QwenGenerationOptions generation() const {
    return {max_tokens, repetition_penalty, no_repeat_ngram, temperature};
  }
};

enum class GenerationStatus : std::uint32_t {
  end_token = 0,
  token_limit = 1,
  cancelled = 2,
};

struct QwenTranscription {
  std::string text;
  std::vector<std::int32_t> tokens;
  GenerationStatus status = GenerationStatus::token_limit;
};

using StageObserver = std::function<void(unsigned, const mlx::core::array&)>;

}  // namespace quorin
