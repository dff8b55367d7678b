/*
 * Turns one block of PCM into text by running the feature extractor, encoder, tokenizer and
 * decoder in a fixed order under one lock. The prompt enters the decoder as text prefix, audio
 * embeddings and text suffix, so the placeholder ids only hold the audio's place in the count. The
 * first token comes from a fused greedy prefill or from the last hidden state, and generation
 * continues from it. The decoder's cache must be empty when a call starts, so once the stages
 * begin every way out resets it.
 */
#include "asr/qwen_transcriber.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "asr/decoder/token_generation.h"
#include "asr/frontend/log_mel_extractor.h"
#include "asr/frontend/qwen_tokenizer.h"
#include "asr/frontend/utf8_text.h"
#include "asr/recognition_trace.h"
#include "platform/weight_file.h"

namespace quorin {
namespace mx = mlx::core;
namespace {

// Carries a cancel out of nested stages. It has no std::exception base, so transcribe catches it
// by type and turns it into a status.
struct Cancelled {};

constexpr std::int32_t kAudioPlaceholder = 151676;
constexpr std::uint64_t kTextBudget = 65536;
// Longest suffix, in tokens, whose embedding is kept between calls.
constexpr std::size_t kSuffixKeep = 64;
constexpr std::uint64_t kMaxOption = 4096;

double now_ms() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count()) /
         1e6;
}

// A failure while reading the weights names their file, as the other loaders do.
void naming_file(const std::string& file, const std::function<void()>& load) {
  try {
    load();
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    if (what.find(file) != std::string::npos) throw;
    throw std::runtime_error(what + " (" + file + ")");
  }
}

}  // namespace

std::string recognized_text(const std::string& decoded) {
  static const std::string marker = "<asr_text>";
  std::string bytes = decoded;
  const std::size_t at = bytes.find(marker);
  if (at != std::string::npos) bytes = bytes.substr(at + marker.size());
  // Checked after the cut, so bytes before the marker cannot fail the call.
  if (!asr::is_valid_utf8(bytes)) throw std::invalid_argument("invalid transcript UTF-8");
  const std::u32string points = asr::utf8_repaired_code_points(bytes);
  // Trimming whole code points never splits a multi-byte space. Text that is all white space ends
  // with begin equal to end and gives an empty string.
  std::size_t begin = 0, end = points.size();
  while (begin < end && asr::is_white_space_or_newline(points[begin])) ++begin;
  while (end > begin && asr::is_white_space_or_newline(points[end - 1])) --end;
  return asr::code_points_to_utf8(std::u32string_view(points).substr(begin, end - begin));
}

QwenTranscriber::QwenTranscriber(const std::string& model_folder, bool large_model, std::uint64_t pcm_budget,
                                 std::uint64_t token_budget) {
  build(model_folder, {EncoderDims::production(large_model), DecoderDims::production(large_model)}, true,
        large_model, pcm_budget, token_budget);
}

QwenTranscriber::QwenTranscriber(const std::string& model_folder, const QwenModelDims& dims,
                                 std::uint64_t pcm_budget, std::uint64_t token_budget) {
  build(model_folder, dims, false, false, pcm_budget, token_budget);
}

// Defined here because the header only forward-declares two of the owned types, and unique_ptr
// needs them complete to delete them.
QwenTranscriber::~QwenTranscriber() {
  suffix_embedding_.reset();
  decoder_.reset();
  tokenizer_.reset();
  encoder_.reset();
  extractor_.reset();
}

void QwenTranscriber::build(const std::string& model_folder, const QwenModelDims& dims, bool production,
                            bool large_model, std::uint64_t pcm_budget, std::uint64_t token_budget) {
  // At 16 kHz, 160 samples are 10 ms and 19200000 are 20 minutes. The encoder's budget is counted
  // in steps of 160 samples, so the largest one is 120000.
  if (pcm_budget < 160 || pcm_budget > 19200000 || token_budget < 1 || token_budget > 4096) {
    throw std::invalid_argument("invalid transcription budget");
  }
  const std::string weights = model_folder + "/model.safetensors";
  extractor_ = std::make_unique<LogMelExtractor>(pcm_budget);
  naming_file(weights, [&] {
    if (production) {
      encoder_ = std::make_unique<QwenEncoder>(weights, large_model, pcm_budget / 160);
    } else {
      encoder_ = std::make_unique<QwenEncoder>(platform::load_weight_file(weights),
                                               dims.encoder, pcm_budget / 160);
    }
  });
  tokenizer_ = std::make_unique<QwenTokenizer>(model_folder, kTextBudget, token_budget);
  // Runs before the decoder is loaded, so a tokenizer that fails this check costs no decoder load.
  tokenizer_->require_model_ids(QwenDecoder::kVocabulary);
  naming_file(weights, [&] {
    if (production) {
      decoder_ = QwenDecoder::load(weights, large_model, token_budget);
    } else {
      decoder_ = std::make_unique<QwenDecoder>(platform::load_weight_file(weights),
                                               dims.decoder, token_budget);
    }
  });
}

QwenTranscription QwenTranscriber::transcribe(std::span<const float> pcm, const QwenTranscriptionOptions& options,
                                              const std::atomic<bool>* cancel, QwenTranscriptionProfile* profile) {
  std::lock_guard<std::mutex> one_at_a_time(transcribing_);
  // Read after the lock is taken, so waiting for another call is not counted in features_ms.
  const double start = profile ? now_ms() : 0.0;
  if (profile) *profile = {};
  if (pcm.size() < 160 || pcm.size() > extractor_->capacity()) {
    throw std::invalid_argument("transcription PCM exceeds budget or is shorter than 10ms");
  }
  // The finite tests are needed beside the ranges, since NaN compares false with every bound. A
  // max_tokens of 0 is accepted.
  if (options.max_tokens > kMaxOption || options.no_repeat_ngram > kMaxOption || !std::isfinite(options.temperature) ||
      options.temperature < 0.0f || !std::isfinite(options.repetition_penalty) || options.repetition_penalty < 1.0f) {
    throw std::invalid_argument("invalid transcription options");
  }
  // Built before the try block: a failure here has put nothing in the decoder, so there is nothing
  // to reset.
  RecognitionPrompt prompt = tokenizer_->recognition_prompt(0, options.context, options.language);
  if (decoder_->active_length() != 0) {
    // Left unreleased, every later call would fail here too.
    decoder_->reset();
    throw std::logic_error("transcriber cache was not released");
  }
  QwenTranscription result;
  const auto check = [cancel] {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw Cancelled{};
  };
  // The fused path's prefill (the encoder's graph with it) computes on after
  // `prefill` returns, until its first token is read. A call that ends before
  // generation reads it, cancelled or failed, waits for it, so that no work of
  // this call runs on beside the next caller's, or past the process's exit.
  // Its result is not used then, so a failure in it is not this call's.
  std::optional<mx::array> scheduled;
  const auto settle = [&scheduled]() noexcept {
    if (!scheduled) return;
    try {
      mx::eval(*scheduled);
    } catch (...) {
    }
    scheduled.reset();
  };
  try {
    check();
    trace_recognition("start");
    for (float s : pcm) {
      if (!std::isfinite(s) || s < -1.0f || s > 1.0f) throw std::invalid_argument("invalid normalized PCM sample");
    }
    const LogMelView features = extractor_->compute(pcm.data(), pcm.size());
    trace_recognition("features");
    check();
    if (profile) profile->features_ms = now_ms() - start;

    StageObserver observer;
    // Lets a cancel stop a stage from within, wherever the stage calls its observer.
    if (cancel) observer = [check](unsigned, const mx::array&) { check(); };
    double mark = profile ? now_ms() : 0.0;
    mx::array audio = encoder_->encode(features.data, features.frames, observer);
    // MLX arrays are lazy. Without a profile the encoder's work is left to be computed with the
    // prefill; with one it is forced here so that encoder_ms covers it.
    if (profile) mx::eval(audio);
    trace_recognition("encoder_graph");
    check();
    if (profile) {
      const double t = now_ms();
      profile->encoder_ms = t - mark;
      mark = t;
    }

    const std::uint64_t n = QwenEncoder::embedding_count(features.frames);
    const std::uint64_t room = static_cast<std::uint64_t>(decoder_->token_budget()) - prompt.ids.size();
    const std::uint64_t generated = options.max_tokens == 0 ? 0 : options.max_tokens - 1;
    // The first test keeps the unsigned subtraction from wrapping. With a budget of 4096, 20
    // prompt ids and 104 embeddings, room is 4076 and 3972 positions remain for the 127 that
    // max_tokens 128 asks for.
    if (room < n || room - n < generated) throw std::length_error("transcription exceeds decoder budget");
    prompt.ids.insert(prompt.ids.begin() + static_cast<std::ptrdiff_t>(prompt.audio_begin), n, kAudioPlaceholder);
    // The insertion moved everything after the audio by n: an end of 9 becomes 113 for 104
    // embeddings, which is where the suffix now starts.
    prompt.audio_end += n;

    decoder_->prefill_prefix(prompt.ids.data(), prompt.audio_begin, observer);
    trace_recognition("prefix");
    check();

    const std::vector<std::int32_t> suffix(prompt.ids.begin() + static_cast<std::ptrdiff_t>(prompt.audio_end),
                                           prompt.ids.end());
    if (!suffix_embedding_ || suffix_ids_ != suffix) {
      // Both halves are cleared before embedding, so a throw cannot leave ids paired with another
      // suffix's embedding. A suffix over the limit leaves them empty and is embedded again next
      // time.
      suffix_embedding_.reset();
      suffix_ids_.clear();
      mx::array embedded = decoder_->embed_tokens(suffix.data(), suffix.size(), true);
      if (suffix.size() <= kSuffixKeep) {
        suffix_embedding_ = embedded;
        suffix_ids_ = suffix;
      }
      // The audio gains a batch axis and the embedding's dtype, then the two join along positions:
      // 104 audio and 6 suffix positions make a block of 110.
      audio = mx::concatenate({mx::expand_dims(mx::astype(audio, embedded.dtype()), 0), embedded}, 1);
    } else {
      audio = mx::concatenate({mx::expand_dims(mx::astype(audio, suffix_embedding_->dtype()), 0), *suffix_embedding_},
                              1);
    }
    const mx::array& inputs = audio;

    std::optional<mx::array> first_token, initial_hidden;
    // The default options qualify. A penalty of exactly 1, any temperature, an n-gram limit or
    // max_tokens 0 takes the other branch.
    const bool fused = options.max_tokens > 0 && options.temperature == 0.0f && options.no_repeat_ngram == 0 &&
                       options.repetition_penalty > 1.0f;
    if (fused) {
      first_token = decoder_->prefill(inputs, observer, options.repetition_penalty);
      // Set before the next check, so that a cancel there still waits for the scheduled work.
      scheduled = first_token;
      trace_recognition("prefill_scheduled");
      check();
      if (profile) mx::eval(*first_token);
    } else {
      if (decoder_->generation_capacity() != 0) throw std::logic_error("reset before changing a frozen prompt cache");
      mx::array hidden = decoder_->forward(inputs, observer, false, nullptr, true);
      check();
      const int t = hidden.shape(1);
      // Only the last position predicts the next token: of 110 positions, the slice keeps index
      // 109.
      mx::array last = mx::copy(mx::slice(hidden, {0, t - 1, 0}, {1, t, hidden.shape(2)}));
      mx::eval(last);
      initial_hidden = last;
      trace_recognition("prefill_scheduled");
    }
    if (profile) {
      const double t = now_ms();
      profile->prefill_ms = t - mark;
      profile->prefill_tokens = static_cast<std::size_t>(inputs.shape(1));
      mark = t;
    }

    // Exactly one of initial_hidden and first_token is set, depending on the branch taken above.
    QwenGeneration generation = generate_qwen(*decoder_, initial_hidden, options.generation(), cancel, {}, {},
                                              std::nullopt, first_token);
    result.tokens = std::move(generation.tokens);
    result.status = generation.status;
    if (profile) profile->generate_ms = now_ms() - mark;

    // A call cancelled during generation returns the tokens it has with empty text, as they may
    // stop partway through the transcript.
    if (result.status != GenerationStatus::cancelled) {
      result.text = recognized_text(tokenizer_->decode(result.tokens.data(), result.tokens.size()));
      trace_recognition("text");
    }
  } catch (const Cancelled&) {
    // Falls through to the shared ending below, so a cancelled call also settles and resets.
    result.status = GenerationStatus::cancelled;
  } catch (...) {
    // Settling comes first, so the scheduled work has finished before the cache it was built on is
    // reset.
    settle();
    decoder_->reset();
    throw;
  }
  settle();
  decoder_->reset();
  return result;
}

}  // namespace quorin
