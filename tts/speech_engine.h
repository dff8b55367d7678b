// The seam between the speech worker and the engine it speaks with: the worker
// builds its engine through an EngineFactory, which the program leaves at the
// Pocket engine and tests replace with an engine of their own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "tts/engine.h"

namespace quorin::pocket {

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Called on the worker thread only; must return soon after `cancel` is set.
  virtual Engine::Result stream(const Engine::Request& request, const Engine::Consumer& consumer,
                                const std::atomic<bool>& cancel) = 0;
};

using EngineFactory = std::function<std::unique_ptr<SpeechEngine>(const Engine::Settings&)>;

// The Pocket engine behind the seam.
std::unique_ptr<SpeechEngine> make_pocket_engine(const Engine::Settings& settings);

}  // namespace quorin::pocket
