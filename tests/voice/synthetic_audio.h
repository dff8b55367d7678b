// Synthetic 16 kHz test signals for the voice path: a voiced 150 Hz pulse train,
// white noise from a fixed seed, a low steady tone and silence at a chosen level.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::testing_audio {

inline constexpr double kRate = 16000;
inline constexpr std::uint32_t kNoiseSeed = 731;

inline std::size_t samples_for(double ms) { return static_cast<std::size_t>(ms * 16.0 + 0.5); }

// Glottal-like pulses at 150 Hz, each ringing at 500 Hz: periodic with a low
// zero-crossing rate, like voiced speech.
inline std::vector<float> pulse_train(double ms, float amplitude, double hz = 150) {
  std::vector<float> out(samples_for(ms));
  const double period = kRate / hz;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double since = std::fmod(static_cast<double>(k), period);
    out[k] = static_cast<float>(amplitude * std::exp(-since / 60.0) * std::sin(2 * M_PI * 500 * since / kRate));
  }
  return out;
}

// Uniform white noise of the given RMS. The generator's output is specified by
// the standard, so the samples are the same everywhere; the default seed keeps
// every 20 ms frame of the first second inside the fricative crossing band.
inline std::vector<float> white_noise(double ms, float rms, std::uint32_t seed = kNoiseSeed) {
  std::mt19937 gen(seed);
  std::vector<float> out(samples_for(ms));
  const double scale = rms * std::sqrt(3.0);  // uniform [-1, 1] has RMS 1/sqrt(3)
  for (float& s : out) s = static_cast<float>((static_cast<double>(gen()) / 4294967296.0 * 2.0 - 1.0) * scale);
  return out;
}

// A steady 100 Hz tone: periodic with a very low crossing rate.
inline std::vector<float> low_tone(double ms, float amplitude) {
  std::vector<float> out(samples_for(ms));
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<float>(amplitude * std::sin(2 * M_PI * 100 * static_cast<double>(k) / kRate));
  }
  return out;
}

// "Silence" as a constant offset: every frame has RMS exactly `level`.
inline std::vector<float> silence(double ms, float level = 0.0f) { return std::vector<float>(samples_for(ms), level); }

inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The i-th entry of a "|"-separated list.
inline std::string entry(std::string_view list, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = list.find('|', start) + 1;
  const std::size_t end = list.find('|', start);
  return std::string(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace quorin::testing_audio
