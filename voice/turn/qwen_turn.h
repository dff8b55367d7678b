// The recognition side of the open turn: its identity, the one job in flight, the
// requests it prepares and submits, the completions it matches, the endpoint
// decision in pauses and the authorisation of commits, drops, tails, reuse of a
// pause-probe result and reports of refused requests; also the SmartTurn
// bookkeeping of the current pause. Transport thread only.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "voice/audio/audio_buffer_pool.h"
#include "voice/detect/turn_windows.h"
#include "voice/turn/asr_turn_state.h"
#include "voice/turn/qwen_queue.h"
#include "voice/turn/turn_commit.h"
#include "voice/turn/turn_events.h"

namespace quorin {

// The loop's collaborators and current values that one turn operation reaches.
struct TurnLinks {
  TurnCommitState& commit;
  TurnWindowState& window;
  const TurnWindows& windows;
  audio::AudioBufferPool& pool;
  const audio::PcmRingBuffer& ring;
  const audio::PcmRingBuffer& quiet;
  CloseTimingInput& close;
  const EndpointTickCallbacks& callbacks;
  const VoiceLoopConfig& config;
  CommitEvidence tick;           // the tick context
  std::string_view endpoint_reason;
  double threshold = 0;          // the turn's onset threshold
  double peak = 0;               // the turn's peak RMS
  const RepairCandidate* candidate = nullptr;
};

enum class SubmitOutcome : std::uint32_t { no_window = 0, no_audio = 1, no_slot = 2, refused = 3, submitted = 4 };

struct EndpointScoreInput {
  std::uint64_t turn = 0;
  std::uint64_t score_pause_serial = 0;
  bool has_score = false;
  double probability = NAN;
  double scored_speech_ms = NAN;
  std::uint64_t scores = 0;
};

struct EndpointScore {
  std::uint32_t verdict = 1;
  double wait_ms = 0;
  bool current = false;
  bool confirmed = false;
};

struct SmartProbe {
  std::uint64_t id = 0;
  std::uint64_t turn = 0;
  std::uint64_t epoch = 0;  // the pause serial the probe belongs to
  std::uint64_t index = 0;
  double time = 0;
  double pause_ms = 0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  bool pending = false;
};

struct SmartScoreInput {
  double probability = NAN;
  std::optional<double> voiced_ms;
  std::optional<double> inference_ms;
  std::optional<double> total_ms;
  std::string_view model;
};

class QwenTurn {
 public:
  explicit QwenTurn(QwenQueue& queue) : queue_(queue) {}
  // The job in flight is cancelled in the queue, which outlives the turn.
  ~QwenTurn() { cancel_in_flight(); }
  QwenTurn(const QwenTurn&) = delete;
  QwenTurn& operator=(const QwenTurn&) = delete;

  // Throws std::length_error "ASR turn identity length".
  void begin(std::string turn_id, std::uint64_t number, bool active);

  SubmitOutcome prepare_and_submit(TurnLinks& links, std::uint32_t kind, double speech_ms, double now);
  std::optional<AsrResultEffects> match_completion(const QwenCompletion& completion, const TurnLinks& links,
                                                   double speech_ms, double now, double run_ms, double wait_ms);

  void commit(TurnLinks& links, const AsrResultEffects& effects);
  void drop(TurnLinks& links, const AsrResultEffects& effects, std::string_view reason);
  void tail(TurnLinks& links, const AsrResultEffects& effects, double speech_ms);
  bool reuse(TurnLinks& links, std::string_view reason);
  bool reject(TurnLinks& links, SubmitOutcome outcome, bool must_drop);
  EndpointScore score_endpoint(const VoiceLoopConfig& config, const EndpointScoreInput& input) const;
  void endpoint_tick(TurnLinks& links, std::uint64_t turn, double speech_ms, double now);

  // A drop of the active turn (reset, rejection, drop effects) with the commit sinks.
  void drop_active(TurnLinks& links, std::string_view reason);
  // Cancels the job in flight in the queue.
  void cancel_in_flight();

  // SmartTurn side. A block to submit, or none (with the reason code of admission).
  std::optional<audio::AudioBlock> prepare_probe(TurnLinks& links, bool want, std::uint64_t confirmations,
                                                 double pause_ms, double now, double reprobe_ms,
                                                 std::uint32_t& code);
  bool deliver_score(TurnCommitState& commit, const SmartScoreCallbacks& callbacks, const SmartProbe& probe,
                     const SmartScoreInput& score);
  bool deliver_score_error(TurnCommitState& commit, const SmartScoreCallbacks& callbacks, const SmartProbe& probe,
                           std::string_view message);
  EndpointScoreInput score_input(std::uint64_t commit_turn) const;
  void clear_pending_probe() { probe_.pending = false; }
  const SmartProbe& pending_probe() const { return probe_; }

  AsrTurnState& asr() { return asr_; }
  const AsrTurnState& asr() const { return asr_; }
  const std::string& text() const { return asr_.accumulated().text; }
  std::uint64_t turn() const { return turn_; }
  bool active() const { return active_; }
  bool in_flight() const { return in_flight_; }
  std::uint64_t flight_ticket() const { return flight_ticket_; }
  bool result_failed() const { return asr_.failed(); }
  std::optional<std::uint64_t> committed_boundary;

 private:
  void require_ready(const TurnCommitState& commit, const char* delivery_message) const;
  bool authorised(const AsrResultEffects& effects) const;
  bool smart_matches(const TurnCommitState& commit, const SmartProbe& probe) const;

  QwenQueue& queue_;
  AsrTurnState asr_;
  std::uint64_t turn_ = 0;
  bool active_ = false;

  bool in_flight_ = false;
  std::uint64_t flight_ticket_ = 0;
  std::uint64_t flight_request_ = 0;
  std::uint64_t flight_turn_serial_ = 0;
  std::optional<std::uint64_t> answered_pause_serial_;

  std::optional<AsrRequest> refused_;
  bool rejection_pending_ = false;
  bool rejection_reported_ = false;

  std::uint64_t epoch_turn_ = 0;
  std::uint64_t epoch_pause_serial_ = 0;
  bool epoch_valid_ = false;
  std::uint64_t score_pause_serial_ = 0;
  bool has_score_ = false;
  double effective_probability_ = NAN;
  double scored_speech_ms_ = NAN;
  std::uint64_t scores_ = 0;
  std::uint64_t probe_counter_ = 0;
  SmartProbe probe_;
};

}  // namespace quorin
