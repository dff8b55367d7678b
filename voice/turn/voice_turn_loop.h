// The turn engine of one voice session: timed 20 ms frames in, speech detected by
// energy (confirmed by the voice-activity probe), turns opened with an acoustic
// preroll, pauses, barge-in, rolling recognitions, the endpoint decision and the
// commit, all leaving as calls of the session's callbacks. Transport thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voice/audio/audio_buffer_pool.h"
#include "voice/audio/pcm_ring_buffer.h"
#include "voice/detect/energy_vad.h"
#include "voice/detect/silero_model.h"
#include "voice/detect/turn_windows.h"
#include "voice/turn/qwen_turn.h"
#include "voice/turn/smart_turn_host.h"
#include "voice/turn/turn_commit.h"
#include "voice/turn/turn_events.h"

namespace quorin {

struct VoiceFrameState {
  bool above_threshold = false;
  bool speech = false;
  double rms = 0;
  double threshold = 0;
};

class VoiceTurnLoop {
 public:
  using Classifier = VoiceFrameState (*)(VoiceTurnLoop&, const float*, std::size_t, double);

  // Throws std::invalid_argument "Invalid native turn prefix", "Voice loop
  // callbacks required", "Invalid voice loop timing", and the energy detector's
  // and repair timing's own errors.
  VoiceTurnLoop(QwenTurn& turn, SmartTurnHost& host, TurnCommitState& commit, TurnWindowState& window,
                CloseTimingInput& close, audio::PcmRingBuffer& turn_ring, audio::PcmRingBuffer& quiet_ring,
                audio::AudioBufferPool& pool, TurnWindows windows, EndpointTickCallbacks callbacks,
                SmartScoreCallbacks smart, VoiceLoopConfig config, NativeVoiceProbe* probe);

  // The loop's own frame classifier, for push_frame.
  static Classifier classifier() { return &classify_thunk; }
  VoiceFrameState classify(const float* samples, std::size_t count, double now);

  // Every operation throws std::logic_error "Voice loop requires reset" while a
  // callback runs or after an earlier failure.
  void push_frame(const float* samples, std::size_t count, Classifier classify, double now);
  void tick(double now);
  bool force_endpoint(std::string_view reason, double now);
  bool reset(std::string_view reason, double now);
  bool asr_completed(const QwenCompletion& completion, double now, double run_ms, double wait_ms);

  // Set by the session while the companion's audio plays.
  void set_assistant_active(bool active) { assistant_active_ = active; }
  bool assistant_active() const { return assistant_active_; }
  // The music evidence the session's sound handling writes; never cleared here.
  void set_music_evidence(double score, double time, std::uint64_t start, std::uint64_t end, bool present);

  TurnCommitState& commit_state() { return commit_; }
  const SmartScoreCallbacks& smart_callbacks() const { return smart_; }
  SmartTurnHost& host() { return host_; }
  const std::string& endpoint_reason() const { return endpoint_reason_; }
  double speech_ms() const { return static_cast<double>(speech_samples_) / 16.0; }
  bool barged_in() const { return barged_in_; }

  std::function<void(const VoiceOpenEvent&)> on_turn_open;
  std::function<void(const AsrResultEffects&)> on_result_effects;
  std::function<void(bool, double)> on_pause;
  std::function<void(double)> on_barge_in;

 private:
  static VoiceFrameState classify_thunk(VoiceTurnLoop& loop, const float* s, std::size_t n, double now) {
    return loop.classify(s, n, now);
  }
  TurnLinks links(double now);
  CommitEvidence tick_context(double now) const;
  void open_turn(const EnergyStep& step, double now);
  void rolling_request(double now);
  void endpoint_tick(double now);
  void cancel_probe() { host_.cancel_pending(); }
  void clear_turn_state();
  template <typename F>
  auto guarded(F&& body) -> decltype(body());
  template <typename F>
  void call(F&& callback);

  CommitEvidence evidence_;  // music evidence and the last tick context
  QwenTurn& turn_;
  SmartTurnHost& host_;
  TurnCommitState& commit_;
  TurnWindowState& window_;
  CloseTimingInput& close_;
  audio::PcmRingBuffer& ring_;
  audio::PcmRingBuffer& quiet_;
  audio::AudioBufferPool& pool_;
  TurnWindows windows_;
  EndpointTickCallbacks callbacks_;
  SmartScoreCallbacks smart_;
  VoiceLoopConfig config_;
  NativeVoiceProbe* probe_;
  EnergyVad vad_;

  std::uint64_t speech_samples_ = 0;
  double peak_rms_ = 0;
  double onset_threshold_ = 0;
  bool barged_in_ = false;
  bool barge_allowed_ = false;
  double strong_voice_at_ = 0;
  bool strong_voice_ = false;
  bool voice_present_ = false;
  std::string endpoint_reason_ = "endpoint";
  std::optional<RepairCandidate> candidate_;
  bool assistant_active_ = false;
  std::int64_t last_assistant_sample_ = -1;
};

}  // namespace quorin
