/*
 * Puts the concrete Engine behind the SpeechEngine interface: the wrapper owns one engine built
 * from the settings and passes each stream call, its result and its errors through unchanged.
 */
#include "tts/speech_engine.h"

namespace quorin::pocket {
namespace {

class PocketSpeechEngine final : public SpeechEngine {
 public:
  explicit PocketSpeechEngine(const Engine::Settings& settings) : engine_(settings) {}
  Engine::Result stream(const Engine::Request& request, const Engine::Consumer& consumer,
                        const std::atomic<bool>& cancel) override {
    return engine_.stream(request, consumer, cancel);
  }

 private:
  Engine engine_;
};

}  // namespace

std::unique_ptr<SpeechEngine> make_pocket_engine(const Engine::Settings& settings) {
  return std::make_unique<PocketSpeechEngine>(settings);
}

}  // namespace quorin::pocket
