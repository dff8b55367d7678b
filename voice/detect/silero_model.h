// The neural voice-activity detector: the shared immutable weights of the network
// (a short-time Fourier front end, four 1-D convolutions, an LSTM cell and a sigmoid
// unit), per-session staggered inference streams, and the session's probe that keeps
// the latest probabilities for the prefill gate, "hello" and the turn loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quorin {

class SileroModel {
 public:
  static constexpr std::size_t kWeightCount = 243329;

  // Throws std::invalid_argument "Invalid VAD weights" (wrong count) or "Non-finite
  // VAD weight", std::runtime_error "VAD FFT setup failed".
  explicit SileroModel(std::vector<float> weights);
  ~SileroModel();

  const float* weights() const { return weights_.data(); }

 private:
  std::vector<float> weights_;
};

// The bundled weights file read whole as little-endian floats. Throws
// std::runtime_error "Missing bundled native VAD resource", "Invalid native VAD
// resource", "Cannot read native VAD resource", "Nonfinite native VAD weight", and
// the model's own errors.
std::shared_ptr<const SileroModel> load_silero_model(const std::filesystem::path& path);

class SileroStreams {
 public:
  static constexpr std::size_t kWindow = 512;
  static constexpr std::size_t kContext = 64;
  static constexpr std::size_t kHidden = 128;

  struct Stream {
    float hidden[kHidden] = {};
    float cell[kHidden] = {};
    float context[kContext] = {};
    float pending[kWindow] = {};
    std::size_t pending_count = 0;
    std::uint64_t skip = 0;
  };

  // `count` is clamped to 1..8; stream i starts after i * (512 / n) samples. Throws
  // std::invalid_argument "Missing VAD model", std::runtime_error "VAD FFT setup failed".
  SileroStreams(std::shared_ptr<const SileroModel> model, unsigned count);
  ~SileroStreams();

  // One inference over 512 new samples; updates the stream's LSTM state and context.
  float infer(Stream& stream, const float* samples);
  // Every stream back to zero state and its initial skip.
  void reset();

  std::size_t size() const { return count_; }
  Stream& stream(std::size_t i) { return streams_[i]; }

 private:
  struct Scratch;
  std::shared_ptr<const SileroModel> model_;
  std::size_t count_;
  Stream streams_[8];
  std::unique_ptr<Scratch> scratch_;
};

struct VoiceProbability {
  double time_ms = -1.0;
  double probability = 0.0;
};

class NativeVoiceProbe {
 public:
  // Two streams and a speech threshold of 0.35 in the session.
  NativeVoiceProbe(std::shared_ptr<const SileroModel> model, unsigned streams = 2, double threshold = 0.35);

  // `count` validated samples whose last one ends at session time `end_ms`. Never
  // throws: a failed inference disables the probe for good.
  void feed(const float* samples, std::size_t count, double end_ms) noexcept;
  // Throws std::overflow_error "Reset counter exhausted".
  void reset();

  // Fewer than 256 ms of audio since the last result, and not disabled.
  bool current() const { return enabled && samples_since_result <= 4095; }

  VoiceProbability previous;
  VoiceProbability latest;
  double threshold;
  double probability = 0;
  double speech_at_ms = 0;
  std::uint64_t samples_since_result = 0;
  std::uint64_t reset_depth = 0;
  bool enabled = true;

  SileroStreams& streams() { return *streams_; }

 private:
  void record(double t, float value);

  std::unique_ptr<SileroStreams> streams_;
};

}  // namespace quorin
