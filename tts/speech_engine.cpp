#include "tts/speech_engine.h"

#include <stdexcept>

namespace quorin::pocket {

std::unique_ptr<SpeechEngine> make_pocket_engine(const Engine::Settings&) {
  throw std::runtime_error("Pocket engine is not available in this build");
}

}  // namespace quorin::pocket
