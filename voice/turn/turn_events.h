// The turn loop's settings, the records it reports, and the callback sets through
// which those reports leave the turn engine for the voice session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voice/turn/asr_turn_state.h"
#include "voice/turn/transcript_repair.h"
#include "voice/turn/turn_commit.h"

namespace quorin {

struct VoiceLoopConfig {
  double smart_probe_after_ms = 40;
  double pause_probe_timeout_ms = 1500;
  double smart_warm_interval_ms = 0;
  double smart_reprobe_after_ms = 80;
  double barge_in_min_speech_ms = 240;
  double hold_min_ms = 140;
  double hold_open_text_ms = 1000;
  double hold_low_confidence_ms = 560;
  double hold_pending_ms = 320;
  double hold_max_ms = 1200;
  double hold_certain_ms = 80;
  double hold_near_certain_ms = 100;
  double decisive_speech_ms = 700;
  std::uint64_t smart_confirmations = 2;
  double preroll_lookback_ms = 700;
  double preroll_pad_ms = 140;
  double preroll_ratio = 0.3;
  double preroll_floor_rms = 0.003;
  double preroll_gap_ms = 160;
  double echo_guard_ms = 120;
  RepairTiming repair_timing;
  std::string native_turn_prefix;
};

// The recognition request the queue refused.
using AsrRequest = RequestDescriptor;

// Texts are views valid during the call.
struct EndpointEvent {
  std::uint32_t kind = 0;  // 0 score of a pause, 1 endpoint
  std::uint32_t verdict = 0;
  double wait_ms = 0;
  bool current = false;
  bool confirmed = false;
  std::uint64_t turn = 0;
  double hold_ms = 0;
  double pause_probe_after_ms = 0;
  double pause_ms = 0;
  double at = 0;
  std::optional<double> probability;
  std::uint64_t scores = 0;
  std::string_view text;
  std::string_view reason;
};

struct SmartScoreEvent {
  std::uint64_t turn = 0;
  std::optional<double> probability;
  std::optional<double> effective;
  std::uint64_t probe = 0;
  std::uint64_t probes = 0;
  double silence_ms = 0;
  double request_silence_ms = 0;
  double rtt_ms = 0;
  double at = 0;
  std::optional<double> inference_ms;
  std::optional<double> total_ms;
  std::optional<double> voiced_ms;
  std::string_view model;
};

struct VoiceOpenEvent {
  std::uint32_t kind = 1;  // 0 reset of a pending turn, 1 open, 2 repair candidate
  std::uint64_t turn = 0;
  double at = 0;
  double threshold = 0;
  double preroll_ms = 0;
  double gap_ms = 0;
  std::uint64_t start_sample = 0;
  const RepairCandidate* candidate = nullptr;  // kind 2
};

struct EndpointTickCallbacks {
  std::function<void(const CommitEvent&)> on_commit;
  std::function<void(const CommitEvent&)> on_user_message;
  std::function<void(const CommitEvent&)> on_revision;
  std::function<double()> clock;
  std::function<void(double)> on_pause_ms;
  std::function<void(const EndpointEvent&)> on_endpoint;
  std::function<void(const AsrSnapshot&, double)> on_snapshot;
  std::function<void(const AsrRequest&, double)> on_request_rejected;
  std::function<void(std::uint64_t, double, double)> on_timeout;  // request id, timeout ms, now

  CommitSinks commit_sinks() const { return {on_commit, on_user_message, on_revision, clock}; }
};

struct SmartScoreCallbacks {
  std::function<double()> clock;
  std::function<void(const SmartScoreEvent&)> on_score;
  std::function<void(std::string_view, double)> on_score_error;
  std::function<void(double)> tick;
};

// Runs one callback with the commit state marked delivering, so a call back into
// the turn engine is refused; a throwing callback leaves the state failed.
template <typename F>
void deliver_marked(TurnCommitState& commit, F&& call) {
  commit.delivering = true;
  try {
    call();
  } catch (...) {
    commit.delivering = false;
    commit.failed = true;
    throw;
  }
  commit.delivering = false;
}

}  // namespace quorin
