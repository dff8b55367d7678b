// The turn engine on its threads: the recognition runner and the SmartTurn runner of
// one voice session, and the session's only door into the turn engine for frames
// and results. Transport thread only; closing is final.
#pragma once

#include <functional>
#include <future>

#include "voice/detect/smart_turn.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/voice_turn_loop.h"

namespace quorin {

class VoiceRuntime {
 public:
  // Starts both runners. Throws std::invalid_argument "Voice runtime processors
  // required", std::system_error when a thread cannot start.
  VoiceRuntime(QwenQueue& queue, SmartTurnWorker& worker, VoiceTurnLoop& loop, QwenTranscribe transcribe,
               SmartTurnScore score, bool score_optional, std::function<void()> notify);
  ~VoiceRuntime();
  VoiceRuntime(const VoiceRuntime&) = delete;
  VoiceRuntime& operator=(const VoiceRuntime&) = delete;

  // Throws std::logic_error "Voice runtime is closed", std::invalid_argument "Invalid
  // voice frame"; a failure of the loop closes the runtime and is rethrown.
  void push_frame(const float* samples, std::size_t count, double now);
  // Completions handled, plus 1 when a SmartTurn result was delivered; 0 once closed.
  // Throws std::invalid_argument "Invalid voice polling budget/time"; a failure closes
  // the runtime and is rethrown.
  int poll(int budget, double now);
  void close();
  bool closed() const { return closed_; }

 private:
  void check_runners();

  QwenQueue& queue_;
  SmartTurnWorker& worker_;
  VoiceTurnLoop& loop_;
  std::future<void> recognition_;
  std::future<void> smart_turn_;
  bool closed_ = false;
};

}  // namespace quorin
