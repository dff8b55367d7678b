/*
 * Runs a small voice-detection network on 16 kHz audio and keeps its latest results. The weights
 * are one flat, shared, read-only block; each SileroStreams adds its own scratch buffers and
 * per-stream memory, so calls on one such object must not overlap. The probe cuts incoming audio
 * into windows for several staggered streams, runs each full window through infer and passes the
 * probability and its end time to record. More streams give results more often, at the cost of one
 * network run per stream and window.
 */
#include "voice/detect/silero_model.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "platform/blas.h"
#include "platform/dft.h"

namespace quorin {

namespace {

// Offsets of the tensors in the weight blob (row-major, no padding).
constexpr std::size_t kWindowAt = 0;
// Each offset is the previous one plus that tensor's size: 128 x 387 weights from 256 end at
// 49792, and 128 biases from there end at 49920. Changing one size shifts all that follow.
constexpr std::size_t kConv1W = 256, kConv1B = 49792;
constexpr std::size_t kConv2W = 49920, kConv2B = 74496;
constexpr std::size_t kConv3W = 74560, kConv3B = 86848;
constexpr std::size_t kConv4W = 86912, kConv4B = 111488;
constexpr std::size_t kLstmW = 111616, kLstmB = 242688;
constexpr std::size_t kOutW = 243200, kOutB = 243328;

constexpr std::size_t kFft = 256;
// A real transform of 256 points has 256 / 2 + 1 distinct bins.
constexpr std::size_t kBins = 129;
constexpr std::size_t kFrames = 4;
constexpr std::size_t kMaxResourceBytes = 4194304;

std::unique_ptr<platform::RealFft> make_fft() {
  try {
    return std::make_unique<platform::RealFft>(kFft);
  } catch (const std::exception&) {
    throw std::runtime_error("VAD FFT setup failed");
  }
}

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

void relu(float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
}

}  // namespace

SileroModel::SileroModel(std::vector<float> weights) : weights_(std::move(weights)) {
  // infer reads the weights at fixed offsets without bounds checks, so the count must match
  // exactly.
  if (weights_.size() != kWeightCount) throw std::invalid_argument("Invalid VAD weights");
  for (float w : weights_) {
    if (!std::isfinite(w)) throw std::invalid_argument("Non-finite VAD weight");
  }
  // Each session's streams transform on their own setup (the real transform keeps
  // its scratch inside the setup); this one proves the size can be set up at all.
  make_fft();
}

SileroModel::~SileroModel() = default;

std::shared_ptr<const SileroModel> load_silero_model(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("Missing bundled native VAD resource");
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // The error code is tested along with the size, because file_size returns a huge value on
  // failure. The size must also be a whole number of 4-byte floats.
  if (ec || size == 0 || size > kMaxResourceBytes || size % 4 != 0) {
    throw std::runtime_error("Invalid native VAD resource");
  }
  std::vector<float> weights(static_cast<std::size_t>(size / 4));
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(weights.data()), static_cast<std::streamsize>(size))) {
    throw std::runtime_error("Cannot read native VAD resource");
  }
  // Checked ahead of the constructor's own test so that a bad file is reported as a runtime_error,
  // not an invalid_argument.
  for (float w : weights) {
    if (!std::isfinite(w)) throw std::runtime_error("Nonfinite native VAD weight");
  }
  return std::make_shared<const SileroModel>(std::move(weights));
}

// Working memory for one infer call, overwritten by the next; nothing in it carries over between
// windows. Convolution inputs hold three rows per input channel, one for each kernel tap, hence
// 387 = 129 x 3.
struct SileroStreams::Scratch {
  std::unique_ptr<platform::RealFft> fft = make_fft();
  float frame[640];
  float windowed[kFft];
  std::complex<float> spectrum[kBins];
  float magnitude[kBins * kFrames];  // (bin, frame)
  float conv1_in[387 * kFrames];
  float conv1_out[128 * kFrames];
  float conv2_in[384 * 2];
  float conv2_out[64 * 2];
  float conv3_in[192];
  float conv3_out[64];
  float conv4_in[192];
  float lstm_in[256];  // [features; hidden]
  float gates[512];
};

SileroStreams::SileroStreams(std::shared_ptr<const SileroModel> model, unsigned count)
    : model_(std::move(model)), count_(std::clamp(count, 1u, 8u)) {
  if (!model_) throw std::invalid_argument("Missing VAD model");
  platform::blas_on_caller_thread();
  scratch_ = std::make_unique<Scratch>();
  reset();
}

SileroStreams::~SileroStreams() = default;

void SileroStreams::reset() {
  for (std::size_t i = 0; i < count_; ++i) {
    streams_[i] = Stream{};
    // Spreads the streams evenly over one window: four of them start 0, 1/4, 1/2 and 3/4 of a
    // window in, so their results interleave. The constructor keeps the count between 1 and 8, so
    // the division is defined.
    streams_[i].skip = i * (kWindow / count_);
  }
}

float SileroStreams::infer(Stream& s, const float* x) {
  Scratch& k = *scratch_;
  const float* w = model_->weights();

  // Context on the left, reflection by 64 on the right without repeating the edge.
  std::memcpy(k.frame, s.context, kContext * sizeof(float));
  std::memcpy(k.frame + kContext, x, kWindow * sizeof(float));
  // Index 576 copies 574 and index 639 copies 511; the last real sample, 575, is the mirror and is
  // not repeated.
  for (std::size_t i = 0; i < 64; ++i) k.frame[576 + i] = k.frame[574 - i];
  // Saved only after the old context was copied into the frame. The next window of this stream
  // gets these samples on its left.
  std::memcpy(s.context, x + kWindow - kContext, kContext * sizeof(float));

  // Magnitudes of twice the DFT, the scale of the packed real transform the
  // network was trained on.
  for (std::size_t f = 0; f < kFrames; ++f) {
    // The four frames start at 0, 128, 256 and 384 and overlap by half; the last one ends exactly
    // at 640.
    const float* src = k.frame + f * 128;
    for (std::size_t n = 0; n < kFft; ++n) k.windowed[n] = src[n] * w[kWindowAt + n];
    k.fft->forward(k.windowed, k.spectrum);
    for (std::size_t b = 0; b < kBins; ++b) k.magnitude[b * kFrames + f] = 2.0f * std::abs(k.spectrum[b]);
  }

  // Convolution 1: 129 -> 128, kernel 3, stride 1, padding 1, as one product.
  for (std::size_t in = 0; in < kBins; ++in) {
    // Lays the input out so that one matrix product performs the whole convolution: row in * 3 +
    // tap holds the channel shifted by that tap. At t = 0, tap 0 falls on position -1 and reads as
    // zero.
    for (std::size_t tap = 0; tap < 3; ++tap) {
      float* row = k.conv1_in + (in * 3 + tap) * kFrames;
      for (std::size_t t = 0; t < kFrames; ++t) {
        const long p = static_cast<long>(t) + static_cast<long>(tap) - 1;
        row[t] = (p < 0 || p >= static_cast<long>(kFrames)) ? 0.0f : k.magnitude[in * kFrames + p];
      }
    }
  }
  // The product below is called with a beta of 1 and adds to its output, so the biases must be in
  // place first. The later layers do the same.
  for (std::size_t o = 0; o < 128; ++o) {
    for (std::size_t t = 0; t < kFrames; ++t) k.conv1_out[o * kFrames + t] = w[kConv1B + o];
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 128, kFrames, 387, 1.0f, w + kConv1W, 387, k.conv1_in,
              kFrames, 1.0f, k.conv1_out, kFrames);
  relu(k.conv1_out, 128 * kFrames);

  // Convolution 2: 128 -> 64, stride 2, 4 -> 2 positions.
  for (std::size_t in = 0; in < 128; ++in) {
    for (std::size_t tap = 0; tap < 3; ++tap) {
      for (std::size_t o = 0; o < 2; ++o) {
        // Output 0 reads positions -1, 0 and 1, and output 1 reads 1, 2 and 3.
        const long p = static_cast<long>(2 * o + tap) - 1;
        k.conv2_in[(in * 3 + tap) * 2 + o] = (p < 0 || p >= 4) ? 0.0f : k.conv1_out[in * kFrames + p];
      }
    }
  }
  for (std::size_t o = 0; o < 64; ++o) k.conv2_out[o * 2] = k.conv2_out[o * 2 + 1] = w[kConv2B + o];
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 64, 2, 384, 1.0f, w + kConv2W, 384, k.conv2_in, 2, 1.0f,
              k.conv2_out, 2);
  relu(k.conv2_out, 128);

  // Convolution 3: 64 -> 64, stride 2, 2 -> 1 position over inputs -1, 0, 1.
  for (std::size_t in = 0; in < 64; ++in) {
    k.conv3_in[in * 3 + 0] = 0.0f;
    k.conv3_in[in * 3 + 1] = k.conv2_out[in * 2];
    k.conv3_in[in * 3 + 2] = k.conv2_out[in * 2 + 1];
  }
  std::memcpy(k.conv3_out, w + kConv3B, 64 * sizeof(float));
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 64, 192, 1.0f, w + kConv3W, 192, k.conv3_in, 1, 1.0f, k.conv3_out, 1);
  relu(k.conv3_out, 64);

  // Convolution 4: 64 -> 128 on one position; the outer taps see padding.
  for (std::size_t in = 0; in < 64; ++in) {
    k.conv4_in[in * 3 + 0] = 0.0f;
    k.conv4_in[in * 3 + 1] = k.conv3_out[in];
    k.conv4_in[in * 3 + 2] = 0.0f;
  }
  // The features are written straight into the first half of the LSTM input; the hidden state
  // fills the second half below.
  float* features = k.lstm_in;
  std::memcpy(features, w + kConv4B, 128 * sizeof(float));
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 128, 192, 1.0f, w + kConv4W, 192, k.conv4_in, 1, 1.0f, features, 1);
  relu(features, 128);

  // LSTM cell over [features; hidden] with the combined bias.
  std::memcpy(k.lstm_in + 128, s.hidden, kHidden * sizeof(float));
  // The 512 sums are four groups of 128: input gate, forget gate, candidate values and output
  // gate.
  std::memcpy(k.gates, w + kLstmB, 512 * sizeof(float));
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 512, 256, 1.0f, w + kLstmW, 256, k.lstm_in, 1, 1.0f, k.gates, 1);
  for (std::size_t j = 0; j < kHidden; ++j) {
    const float i = sigmoid(k.gates[j]);
    const float fg = sigmoid(k.gates[128 + j]);
    const float c = std::tanh(k.gates[256 + j]);
    const float o = sigmoid(k.gates[384 + j]);
    // The cell is updated first because the hidden value is computed from the new cell.
    // Overwriting the hidden state here is harmless to the gates, which were computed from a copy.
    s.cell[j] = fg * s.cell[j] + i * c;
    s.hidden[j] = o * std::tanh(s.cell[j]);
  }

  float logit = w[kOutB];
  // Negative hidden values are cut to zero for the output only; the stored state keeps them for
  // the next window.
  for (std::size_t j = 0; j < kHidden; ++j) logit += w[kOutW + j] * std::max(s.hidden[j], 0.0f);
  return sigmoid(logit);
}

NativeVoiceProbe::NativeVoiceProbe(std::shared_ptr<const SileroModel> model, unsigned streams, double threshold_)
    : threshold(threshold_), streams_(std::make_unique<SileroStreams>(std::move(model), streams)) {}

void NativeVoiceProbe::record(double t, float value) {
  double p = std::nearbyint(static_cast<double>(value) * 100000.0) / 100000.0;  // half to even
  if (std::isfinite(t) && std::isfinite(p)) {
    // Results can arrive out of time order, because feed finishes all windows of one stream before
    // it turns to the next. The two newest times are kept: with 100 and 60 stored, a result for 80
    // replaces the 60 and one for 40 is dropped.
    if (t > latest.time_ms) {
      previous = latest;
      latest = {t, p};
    } else if (t == latest.time_ms) {
      latest.probability = p;
    } else if (t >= previous.time_ms) {
      previous = {t, p};
    }
  }
  // The fields below stay untouched while the probe is disabled or a reset is under way.
  if (!enabled || reset_depth != 0) return;
  // Turns NaN and negative zero into plain zero.
  if (std::isnan(p) || p == 0.0) p = 0.0;
  probability = p;
  if (probability >= threshold) {
    double at = std::round(t * 10.0) / 10.0;
    if (std::isnan(at)) at = 0.0;
    // Only moves forward, so an older result from another stream cannot pull the speech time back.
    speech_at_ms = std::max(speech_at_ms, at);
  }
  samples_since_result = 0;
}

void NativeVoiceProbe::feed(const float* samples, std::size_t count, double end_ms) noexcept {
  if (count == 0 || !enabled || samples == nullptr) return;
  // Both terms are capped at 4096 before the sum, so it cannot overflow. A result published by
  // record sets the counter back to zero.
  samples_since_result = std::min<std::uint64_t>(4096, samples_since_result + std::min<std::uint64_t>(count, 4096));
  try {
    SileroStreams& all = *streams_;
    for (std::size_t i = 0; i < all.size(); ++i) {
      SileroStreams::Stream& s = all.stream(i);
      const std::uint64_t skip = s.skip;
      // Uses up the stream's initial offset, over several calls if need be: a skip of 300 against
      // 200 samples leaves 100 and feeds nothing, and the next call starts at sample 100.
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip, count));
      s.skip -= k;
      if (skip >= count) continue;
      std::size_t pos = k;
      while (pos < count) {
        float value = 0;
        // A whole window is read straight from the caller's buffer when nothing is left over.
        // Otherwise samples collect in `pending`, and an unfilled window waits there for the next
        // call.
        if (s.pending_count > 0 || count - pos < SileroStreams::kWindow) {
          const std::size_t take = std::min(SileroStreams::kWindow - s.pending_count, count - pos);
          std::memcpy(s.pending + s.pending_count, samples + pos, take * sizeof(float));
          s.pending_count += take;
          pos += take;
          if (s.pending_count < SileroStreams::kWindow) break;
          s.pending_count = 0;
          value = all.infer(s, s.pending);
        } else {
          value = all.infer(s, samples + pos);
          pos += SileroStreams::kWindow;
        }
        // The time is that of the window's last sample: with 320 samples still to come in this
        // buffer, it lies 20 ms before end_ms.
        record(end_ms - static_cast<double>(count - pos) / 16.0, value);
      }
    }
  } catch (...) {
    // The function is noexcept, so a failure switches the probe off instead of ending the program,
    // and later calls return at once.
    enabled = false;
  }
}

void NativeVoiceProbe::reset() {
  if (enabled) {
    if (reset_depth == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("Reset counter exhausted");
    // A nonzero depth makes record leave the published fields alone until the streams are cleared;
    // the matching decrement comes last.
    ++reset_depth;
  }
  probability = 0;
  speech_at_ms = 0;
  samples_since_result = 0;
  streams_->reset();
  if (enabled && reset_depth > 0) --reset_depth;
}

}  // namespace quorin
