// The Pocket speech engine's public face: its settings, one speech request,
// the outcome of speaking it, and the 16-bit PCM consumer it streams into.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quorin::pocket {

class Engine {
 public:
  struct Settings {
    std::string models_folder;
    std::string voices_folder;
    bool soura = false;  // emotion steering table and steering model variant
  };

  struct Request {
    std::string text;       // UTF-8, 1 to 65,536 bytes, no zero byte
    std::string voice;      // voice prompt file; relative names are under voices_folder
    std::string emotion;    // one of the six emotion names; empty means neutral
    float intensity = 0.0f;  // 0 to 1.2
    std::optional<std::uint64_t> seed;  // below 2^53
    std::int32_t max_frames = 500;      // latent frames per sentence, 1 to 500
  };

  // What one request (or one clip) delivered.
  struct Result {
    std::int64_t samples = 0;  // PCM samples the consumer accepted
    std::int64_t chunks = 0;   // consumer calls that answered true
    bool stopped = false;      // the consumer refused, or the cancel flag was set
  };

  // Receives 16-bit PCM at 24,000 samples per second; answers whether to go on.
  using Consumer = std::function<bool(std::span<const std::int16_t>)>;

  class Impl;
  struct Options;  // the configuration record the engine factory fills

  explicit Engine(const Settings& settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result stream(const Request& request, const Consumer& consumer, const std::atomic<bool>& cancel);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::pocket
