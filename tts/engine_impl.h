// The Pocket engine's insides: its configuration record, the loaded models and
// tables, the two state runners and what it keeps from one request to the next.
// Built once per engine by the engine factory under the engine lock.
#pragma once

#include <sentencepiece_processor.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ort_api.h"
#include "tts/engine.h"
#include "tts/pcm_output.h"
#include "tts/session.h"
#include "tts/state_runner.h"
#include "tts/tensor_buffer.h"

namespace quorin::pocket {

struct Engine::Options {
  std::string models_folder = "models";
  std::string tokenizer_path = "models/tokenizer.model";
  std::string voices_folder = "voices";
  std::string profile_folder;
  std::string precision = "int8";
  float temperature = 0.7f;
  float eos_threshold = -4.0f;
  float noise_clamp = 0.0f;
  std::int32_t flow_steps = 1;
  std::int32_t threads = 0;
  std::int32_t first_decode_frames = 1;
  std::int32_t decode_frames = 15;
  std::int32_t ar_threads = 0;
  std::int32_t decoder_threads = 0;
  std::int32_t full_threads = 0;
  std::int32_t eos_frames = -1;
  std::int32_t gate_min_voiced = 2;
  std::int32_t gate_skip = 480;
  std::int32_t gate_preroll = 2;
  std::int32_t gate_min_windows = 15;
  std::int32_t gate_max_gap = 3;
  bool verbose = false;
  bool disk_cache = true;
  bool commas_as_spaces = true;
  bool decoder_only = false;
  bool skip_encoder = false;
  bool encoder_only = false;
  bool quick_start = false;
  bool short_fade = false;
  bool trim_silence = false;
  bool delta_models = true;
  bool delta_attention = true;
  bool fused_convtranspose = true;
  bool fused_flow = true;
  bool text_with_first_frame = false;
  bool soura = false;

  // What the engine factory sets for the speech worker's engine.
  static Options factory(const Settings& settings);
};

// The split of the thread budget between the models, each count at most `cpus` (the
// CPUs this process may use).
struct ThreadCounts {
  std::int32_t budget, ar, decoder, full;
};
ThreadCounts thread_counts(const Engine::Options& options, unsigned cpus);

// Which files of the two model families with variants are loaded.
struct ModelChoice {
  std::string flow_main_path, flow_main_label;
  bool flow_delta = false, flow_fused = false;
  std::string decoder_path, decoder_label;
  bool decoder_delta = false;
};
ModelChoice choose_models(const Engine::Options& options);

class Engine::Impl {
 public:
  // Throws std::runtime_error "Failed to load tokenizer: ..." (with the file's path),
  // "Missing or invalid Soura vectors: <path>: <what is wrong>" (no such file, a
  // negative dimension, a shape other than (6, 1024), value <n> NaN or infinite),
  // "Unexpected bos_before_voice.npy shape: <path>: it is (...), not (1, rows, 1024)",
  // the npy reader's errors, and the runtime's.
  explicit Impl(const Options& options);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Options options;
  TensorBuffer soura_vectors;
  std::array<float, 1024> steering{};
  std::unique_ptr<Session> encoder, text_conditioner, flow_main, flow_head, decoder;
  sentencepiece::SentencePieceProcessor tokenizer;
  std::unique_ptr<StateRunner> flow_runner, decoder_runner;
  bool flow_fused = false;
  std::vector<std::pair<float, float>> flow_schedule;
  float flow_step = 1.0f;
  std::unordered_map<std::string, TensorBuffer> voices;
  TensorBuffer bos;
  // Kept between requests by the stream and the generation pass.
  bool fresh_embedding = false;
  std::optional<StateSnapshot> conditioning;
  std::uint64_t conditioning_key = 0;
  std::string current_voice;
  PcmScratch pcm;
  ThreadCounts threads{};
  ModelChoice choice;
};

// Writes a session's inputs and outputs to standard output.
void print_model_info(const Session& session);

}  // namespace quorin::pocket
