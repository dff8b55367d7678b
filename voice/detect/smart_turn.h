// The end-of-turn model: log-mel features of the last 8 s of speech, the model on
// ONNX Runtime, the statistics of a scored block, and the one-slot ticketed worker
// whose runner scores blocks on the SmartTurn thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voice/audio/audio_buffer_pool.h"

namespace quorin {

class SmartTurnFeatures {
 public:
  static constexpr std::size_t kSamples = 128000;
  static constexpr std::size_t kBands = 80;
  static constexpr std::size_t kFrames = 800;

  // Throws std::runtime_error "SmartTurn DFT setup failed".
  SmartTurnFeatures();
  ~SmartTurnFeatures();
  SmartTurnFeatures(const SmartTurnFeatures&) = delete;
  SmartTurnFeatures& operator=(const SmartTurnFeatures&) = delete;

  // Writes the [band][frame] features in place and returns them. Throws
  // std::invalid_argument "Invalid SmartTurn PCM extent", "SmartTurn PCM must be
  // finite and normalized".
  const float* compute(const float* samples, std::uint64_t count);
  float* features();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct SmartTurnAudioStats {
  std::uint64_t samples = 0;
  double voiced_ms = 0;
  double duration_ms = 0;
  double rms = 0;
  double tail_rms = 0;
};

// Throws std::invalid_argument "Invalid SmartTurn metadata audio", "Invalid
// normalized SmartTurn PCM".
SmartTurnAudioStats smart_turn_audio_stats(const float* samples, std::uint64_t count);

class SmartTurnModel {
 public:
  // Throws std::invalid_argument "Invalid SmartTurn model/thread configuration",
  // "SmartTurn requires one model input/output", "Unexpected SmartTurn model tensor
  // name", "SmartTurn tensor type required", "Unexpected SmartTurn tensor type/rank",
  // "Unexpected SmartTurn tensor dimensions"; std::runtime_error "ONNX Runtime API 24
  // unavailable", "SmartTurn DFT setup failed" and the runtime's own messages.
  SmartTurnModel(const std::string& path, int threads);
  ~SmartTurnModel();
  SmartTurnModel(const SmartTurnModel&) = delete;
  SmartTurnModel& operator=(const SmartTurnModel&) = delete;

  // The model's probability, or none when `cancel` is set between the stages.
  // Serialised: the features buffer is bound to the model. Throws the features'
  // errors, the runtime's run message, std::runtime_error "Invalid SmartTurn probability".
  std::optional<float> score(const float* samples, std::uint64_t count, const std::atomic<bool>* cancel);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::mutex mutex_;
};

using SmartTurnScore = std::function<std::optional<float>(const audio::AudioBlock&, const std::atomic<bool>*)>;

// The score function a voice session receives: the shared model over a block's samples.
SmartTurnScore make_smart_turn_score(std::shared_ptr<SmartTurnModel> model);

struct SmartTurnResult {
  std::uint64_t ticket = 0;
  std::uint32_t status = 1;  // 0 scored, 1 no score, 2 failed
  double probability = 0;
  SmartTurnAudioStats stats;
  double timing_ms[2] = {0, 0};
  bool heuristic = false;
  char message[512] = {};
};

class SmartTurnWorker {
 public:
  using Clock = std::function<double()>;  // seconds, steady
  static constexpr std::uint64_t kMaxSamples = 130400;

  // Without a clock the steady clock is read.
  explicit SmartTurnWorker(Clock clock = {});

  // The ticket, or 0 when closed or not idle. Throws std::invalid_argument "Invalid
  // SmartTurn audio budget", std::overflow_error "SmartTurn ticket exhausted".
  std::uint64_t submit(const audio::AudioBlock& block);
  // Throws std::invalid_argument "Invalid SmartTurn idle budget".
  bool warm(double budget_ms);
  bool cancel(std::uint64_t ticket);
  void close();

  // The runner loop; returns once closed. Throws std::invalid_argument "Missing
  // SmartTurn processor", std::logic_error "SmartTurn runner already claimed".
  void run(const SmartTurnScore& score, bool score_optional, const std::function<void()>& notify);

  // A done result, taken under the mutex (the worker becomes idle).
  std::optional<SmartTurnResult> take_result();
  std::uint32_t state() const;

 private:
  double now() const;
  void empty_result(std::uint64_t ticket);

  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::uint32_t state_ = 0;  // 0 idle, 1 requested, 2 running, 3 done
  bool closed_ = false;
  bool claimed_ = false;
  bool warming_ = false;
  bool warm_requested_ = false;
  double warm_budget_ms_ = 0;
  std::uint64_t next_ticket_ = 1;
  audio::AudioBlock block_;
  std::uint64_t ticket_ = 0;
  SmartTurnResult result_;
  std::atomic<bool> cancel_{false};
};

}  // namespace quorin
