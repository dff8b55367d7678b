// What the tests on the starter share: where scripts/install-starter put it, a models
// folder of links to it with private voices (the speech engine writes caches beside
// them), and speech: a sentence spoken by espeak-ng and resampled to 16 kHz by sox.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"

namespace quorin::testing {

inline const std::filesystem::path kStarter = QUORIN_STARTER;
inline const std::filesystem::path kStarterModels = kStarter / "models-e4b-gguf";

// A finished sentence and, from the same speech, a cut that ends inside a word.
inline constexpr const char* kSentence = "Could you please put the kettle on for me.";

inline ::testing::AssertionResult starter_present() {
  if (std::filesystem::is_regular_file(kStarter / "SHA256SUMS")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no starter at " << kStarter << ": run scripts/install-starter";
}

// Runs a program to its end with its output on /dev/null; true when it exits 0.
inline bool run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mono float samples of a 16 kHz sound file; empty when it cannot be read.
inline std::vector<float> read_16k(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  std::vector<float> samples;
  if (info.channels == 1 && info.samplerate == 16000) {
    samples.resize(static_cast<std::size_t>(info.frames));
    samples.resize(static_cast<std::size_t>(sf_readf_float(file, samples.data(), info.frames)));
  }
  sf_close(file);
  return samples;
}

// `text` spoken by espeak-ng, resampled to 16 kHz mono by sox without dither, so that every
// run hears the same samples; empty when either fails.
inline std::vector<float> spoken(const std::string& text, const std::filesystem::path& folder) {
  const auto voice = folder / "espeak.wav";
  const auto resampled = folder / "spoken-16k.wav";
  if (!run_quietly({"espeak-ng", "-w", voice.string(), text})) return {};
  if (!run_quietly({"sox", "-D", voice.string(), "-r", "16000", "-c", "1", "-b", "16", resampled.string()})) return {};
  return read_16k(resampled);
}

// The speech with its leading and trailing quiet removed (20 ms frames below 1% of full scale).
inline std::vector<float> trimmed(const std::vector<float>& speech) {
  const auto loud = [&](std::size_t frame) {
    double energy = 0;
    for (std::size_t i = frame * 320; i < (frame + 1) * 320 && i < speech.size(); ++i) energy += speech[i] * speech[i];
    return std::sqrt(energy / 320) > 0.01;
  };
  const std::size_t frames = speech.size() / 320;
  std::size_t first = 0, last = frames;
  while (first < frames && !loud(first)) ++first;
  while (last > first && !loud(last - 1)) --last;
  return std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(first * 320),
                            speech.begin() + static_cast<std::ptrdiff_t>(last * 320));
}

// The speech cut halfway, in the loudest 20 ms frame of its middle tenth: inside a word.
inline std::vector<float> cut_mid_word(const std::vector<float>& speech) {
  const std::size_t frames = speech.size() / 320;
  std::size_t best = frames / 2;
  double best_energy = -1;
  for (std::size_t f = frames * 45 / 100; f < frames * 55 / 100; ++f) {
    double energy = 0;
    for (std::size_t i = f * 320; i < (f + 1) * 320; ++i) energy += speech[i] * speech[i];
    if (energy > best_energy) best_energy = energy, best = f;
  }
  return std::vector<float>(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(best * 320 + 160));
}

inline std::vector<float> white_noise(std::size_t count, float level, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(-level, level);
  std::vector<float> out(count);
  for (float& s : out) s = draw(random);
  return out;
}

// A models folder in `folder`: links to the starter's models, its own copy of the voices.
inline std::filesystem::path starter_models_copy(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path models = folder / "models-e4b-gguf";
  fs::create_directories(models / "pocket");
  for (const char* item : {"asr", "smart-turn.onnx", "gemma-e4b-gguf"}) fs::create_symlink(kStarterModels / item, models / item);
  fs::create_symlink(kStarterModels / "pocket" / "models", models / "pocket" / "models");
  fs::create_directories(models / "pocket" / "voices");
  for (const auto& voice : fs::directory_iterator(kStarterModels / "pocket" / "voices")) {
    if (voice.path().extension() == ".wav") fs::copy_file(voice.path(), models / "pocket" / "voices" / voice.path().filename());
  }
  return models;
}

}  // namespace quorin::testing
