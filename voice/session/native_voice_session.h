// The native side of one voice socket of the jar page: microphone packets and JSON
// commands in, the whole voice pipeline of that socket inside, and every step out
// as one compact JSON event handed to the send function. Transport thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "voice/detect/silero_model.h"
#include "voice/detect/smart_turn.h"
#include "voice/sound/yamnet.h"
#include "voice/turn/qwen_queue.h"

namespace quorin {

using VoiceSend = std::function<void(std::string_view)>;

class NativeVoiceSession {
 public:
  // Throws std::invalid_argument "Session identity/sink required", "Invalid SmartTurn
  // model label", "Voice runtime processors required".
  // `silero` and `yamnet` may be empty: the session then runs without the
  // voice-activity probe or without the sound path.
  NativeVoiceSession(std::string id, VoiceSend send, QwenTranscribe transcribe, SmartTurnScore score,
                     std::string model_label, std::shared_ptr<const SileroModel> silero,
                     std::unique_ptr<yamnet::Worker> yamnet);
  ~NativeVoiceSession();
  NativeVoiceSession(const NativeVoiceSession&) = delete;
  NativeVoiceSession& operator=(const NativeVoiceSession&) = delete;

  // Every operation sets the session clock first. Errors propagate to the caller; the
  // first failure of the turn engine is also reported once as a "runtime_log" event,
  // so the caller can close the socket and the page reconnects to a new session.
  void hello(std::string_view extra, double now);
  void push_audio(const std::uint8_t* bytes, std::size_t size, double now);
  void command(std::string_view text, double now);
  // A text message the loopback server sends to the jar page, by its "type".
  void observe_outgoing(std::string_view type, bool clear_playback);
  void tick(double now);
  void set_asleep(bool asleep);

  // The environment's prefill settings as the session read them.
  unsigned prefill_frames() const;
  double turn_silero_ms() const;
  // The turn engine failed; every later packet fails too.
  bool failed() const;
  // No recognition job, end-of-turn score, sound request or tempo analysis is out on a worker.
  bool idle() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorin
