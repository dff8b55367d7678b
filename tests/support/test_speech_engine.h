// A speech engine for tests behind the speech worker's engine seam: it speaks
// any request as deterministic PCM in chunks of at most 1,920 samples, honours
// the cancel flag before every chunk, and can be held, made to fail, or made
// to stop short. Header-only: it needs the speech engine's declarations only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tts/speech_engine.h"

namespace quorin::test {

// Sample i of the audio the test engine makes for a text.
inline std::int16_t test_speech_sample(std::string_view text, std::size_t i) {
  std::uint32_t h = 2166136261u;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  h ^= static_cast<std::uint32_t>(i) * 2654435761u;
  h ^= h >> 15;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(h % 60001u) - 30000);
}

// The test engine's audio for a text: `samples_per_byte` per byte of the text.
inline std::vector<std::int16_t> test_speech_audio(std::string_view text, std::size_t samples_per_byte) {
  std::vector<std::int16_t> out(text.size() * samples_per_byte);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = test_speech_sample(text, i);
  return out;
}

// Shared between a test and the engines its factory makes.
struct TestSpeechControl {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t samples_per_byte = 100;
  std::size_t chunk = 1920;           // samples per consumer call, at most 1,920
  std::string fail_construction;      // non-empty: building an engine throws this text
  std::string fail_text;              // non-empty: streaming throws this text ...
  std::size_t fail_after_chunks = 0;  // ... once this many chunks went out
  bool stop_short = false;            // report `stopped` after the first chunk without being cancelled
  bool hold = false;                  // before each chunk, wait while set (or until cancelled)
  std::size_t hold_after = 0;         // chunks that may go out before holding starts
  // What happened.
  int constructions = 0;
  int attempts = 0;
  std::vector<pocket::Engine::Settings> settings;
  std::vector<pocket::Engine::Request> requests;
  std::size_t chunks_sent = 0;  // over every request
  bool waiting = false;         // a stream is held right now

  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Waits until a stream is held (true) or the time is up (false).
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return waiting; });
  }
};

class TestSpeechEngine final : public pocket::SpeechEngine {
 public:
  explicit TestSpeechEngine(std::shared_ptr<TestSpeechControl> control) : control_(std::move(control)) {}

  pocket::Engine::Result stream(const pocket::Engine::Request& request, const pocket::Engine::Consumer& consumer,
                                const std::atomic<bool>& cancel) override {
    pocket::Engine::Result result;
    std::size_t per_byte = 0;
    std::size_t chunk = 0;
    {
      std::lock_guard lock(control_->mutex);
      control_->requests.push_back(request);
      per_byte = control_->samples_per_byte;
      chunk = std::clamp<std::size_t>(control_->chunk, 1, 1920);
    }
    const std::vector<std::int16_t> audio = test_speech_audio(request.text, per_byte);
    std::size_t sent = 0;
    std::size_t chunks = 0;
    while (sent < audio.size()) {
      {
        std::unique_lock lock(control_->mutex);
        if (!control_->fail_text.empty() && chunks >= control_->fail_after_chunks) {
          throw std::runtime_error(control_->fail_text);
        }
        while (control_->hold && chunks >= control_->hold_after && !cancel.load(std::memory_order_acquire)) {
          control_->waiting = true;
          control_->changed.notify_all();
          control_->changed.wait_for(lock, std::chrono::milliseconds(1));
        }
        control_->waiting = false;
      }
      if (cancel.load(std::memory_order_acquire)) {
        result.stopped = true;
        return result;
      }
      const std::size_t piece = std::min(chunk, audio.size() - sent);
      if (!consumer(std::span<const std::int16_t>(audio.data() + sent, piece))) {
        result.stopped = true;
        return result;
      }
      sent += piece;
      ++chunks;
      result.samples += static_cast<std::int64_t>(piece);
      result.chunks += 1;
      std::lock_guard lock(control_->mutex);
      ++control_->chunks_sent;
      control_->changed.notify_all();
      if (control_->stop_short) {
        result.stopped = true;
        return result;
      }
    }
    {
      std::lock_guard lock(control_->mutex);
      if (!control_->fail_text.empty() && chunks >= control_->fail_after_chunks) {
        throw std::runtime_error(control_->fail_text);
      }
    }
    result.stopped = cancel.load(std::memory_order_acquire);
    return result;
  }

 private:
  std::shared_ptr<TestSpeechControl> control_;
};

// The worker's engine factory for the test engine.
inline pocket::EngineFactory test_speech_factory(std::shared_ptr<TestSpeechControl> control) {
  return [control](const pocket::Engine::Settings& settings) -> std::unique_ptr<pocket::SpeechEngine> {
    std::lock_guard lock(control->mutex);
    ++control->attempts;
    control->settings.push_back(settings);
    if (!control->fail_construction.empty()) throw std::runtime_error(control->fail_construction);
    ++control->constructions;
    return std::make_unique<TestSpeechEngine>(control);
  };
}

}  // namespace quorin::test
