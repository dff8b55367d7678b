// The speech recognizer's front door: 16 kHz mono PCM in, transcript out,
// through log-mel features, the audio encoder, the recognition prompt with its
// prefix and suffix caches, decoder prefill and token generation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <mlx/array.h>

#include "asr/decoder/qwen_decoder.h"
#include "asr/encoder/qwen_encoder.h"
#include "asr/recognition_records.h"

namespace quorin {

class LogMelExtractor;
class QwenTokenizer;

struct QwenTranscriptionProfile {
  double features_ms = 0;
  double encoder_ms = 0;
  double prefill_ms = 0;
  double generate_ms = 0;
  // Positions of the block the decoder's prefill ran over (the cached prompt
  // prefix is not among them).
  std::size_t prefill_tokens = 0;
};

// Widths of both model halves; tests and benchmarks use other ones.
struct QwenModelDims {
  EncoderDims encoder;
  DecoderDims decoder;
};

// The transcript in decoded bytes: what follows the first "<asr_text>" (or all
// of it), checked as UTF-8 ("invalid transcript UTF-8") and trimmed of white
// space and line breaks at both ends.
std::string recognized_text(const std::string& decoded);

class QwenTranscriber {
 public:
  // Loads the model folder at the production widths.
  QwenTranscriber(const std::string& model_folder, bool large_model, std::uint64_t pcm_budget,
                  std::uint64_t token_budget);
  // The same folder layout at any widths (tests, benchmarks).
  QwenTranscriber(const std::string& model_folder, const QwenModelDims& dims, std::uint64_t pcm_budget,
                  std::uint64_t token_budget);
  ~QwenTranscriber();
  QwenTranscriber(const QwenTranscriber&) = delete;
  QwenTranscriber& operator=(const QwenTranscriber&) = delete;

  // Safe from several threads: the one recognizer serves every voice session, one call at a time.
  QwenTranscription transcribe(std::span<const float> pcm, const QwenTranscriptionOptions& options,
                               const std::atomic<bool>* cancel, QwenTranscriptionProfile* profile);

  // The decoder, for tests of the cache protocol around transcription.
  QwenDecoder& decoder() { return *decoder_; }
  // The ids the cached suffix embedding was made from (empty when none is kept).
  const std::vector<std::int32_t>& suffix_ids() const { return suffix_ids_; }

 private:
  void build(const std::string& model_folder, const QwenModelDims& dims, bool production, bool large_model,
             std::uint64_t pcm_budget, std::uint64_t token_budget);

  std::unique_ptr<LogMelExtractor> extractor_;
  std::unique_ptr<QwenEncoder> encoder_;
  std::unique_ptr<QwenTokenizer> tokenizer_;
  std::unique_ptr<QwenDecoder> decoder_;
  std::optional<mlx::core::array> suffix_embedding_;
  std::vector<std::int32_t> suffix_ids_;
  std::mutex transcribing_;  // the decoder's caches and the suffix embedding belong to one call
};

}  // namespace quorin
