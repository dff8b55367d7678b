// Closing a turn exactly once: the commit-time hallucination check, the repair
// against the previous commit, the close timing, and the ordered events handed to
// the session's callbacks. Also the turn loop's guard against reentrant and
// post-failure calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "voice/audio/pcm_ring_buffer.h"
#include "voice/turn/acoustic_evidence.h"
#include "voice/turn/transcript_repair.h"

namespace quorin {

struct PreviousCommit {
  std::uint64_t turn = 0;
  std::string text;
  double at = 0;
};

class TurnCommitState {
 public:
  // Throws std::logic_error "Cannot reset during commit delivery".
  void open_turn(std::uint64_t number);
  // The number after `turn`; throws std::overflow_error "Voice turn identity exhausted".
  std::uint64_t next_turn() const;
  // Throws std::logic_error "Voice loop requires reset" while a callback runs or after a failure.
  void guard() const;
  void forget_previous() { previous.reset(); }

  std::uint64_t turn = 0;
  bool active = false;
  double committed_at = 0;
  bool has_committed_at = false;
  std::optional<PreviousCommit> previous;
  bool delivering = false;
  bool failed = false;
};

struct CloseTimingInput {
  double turn_start = 0;
  double pause_probe_after_ms = 120;  // kept across turns
  double silero_peak = 0;
  std::optional<double> endpoint_at;
  bool reused = false;

  void clear_for_turn() {
    const double kept = pause_probe_after_ms;
    *this = CloseTimingInput{};
    pause_probe_after_ms = kept;
  }
};

struct CloseTiming {
  double turn_start = 0;
  double pause_probe_after_ms = 0;
  double committed_at = 0;
  double speech_ms = 0;
  double silero_peak = 0;
  bool reused = false;
};

// Throws std::invalid_argument "Invalid close timing input".
CloseTiming close_timing(const CloseTimingInput& input, double committed_at, double speech_ms);

struct CommitMeasures {
  double speech_ms = 0;
  double active_span_ms = 0;
  std::optional<double> peak_ratio;
  std::uint32_t loud_frames = 0;
  std::uint32_t voiced_frames = 0;
  std::uint32_t speechlike_frames = 0;
  std::uint32_t low_rate_voiced_frames = 0;
  std::uint32_t periodic_quiet_rate_frames = 0;
};

enum class CommitEventKind : std::uint32_t {
  evidence_report = 0,
  refused = 1,
  drop = 2,
  close = 3,
  echo_merge = 4,
  continuation_merge = 5,
  revision = 6,
};

// Texts are views valid during the call.
struct CommitEvent {
  CommitEventKind kind = CommitEventKind::close;
  std::uint64_t turn = 0;
  double at = 0;
  std::optional<std::uint64_t> root_turn;
  std::optional<std::uint64_t> continuation_turn;
  std::string_view text;
  std::string_view raw_text;
  std::string_view previous;
  std::string_view continuation;
  std::string_view reason;
  std::optional<std::uint32_t> merge_reason;
  std::uint32_t drop_code = 0;
  std::uint32_t merge_branch = 0;
  bool has_branch = false;
  bool absorbed = false;
  bool replace = false;
  std::optional<CommitMeasures> measures;
  std::optional<double> silero_peak;
  std::optional<double> echo_score;
  std::optional<double> echo_age_ms;
  const CloseTiming* timing = nullptr;
};

// The four callbacks of the endpoint tick that a commit uses.
struct CommitSinks {
  std::function<void(const CommitEvent&)> on_commit;
  std::function<void(const CommitEvent&)> on_user_message;
  std::function<void(const CommitEvent&)> on_revision;
  std::function<double()> clock;
};

// `wordless`: a text without a letter or digit, which is no user turn: the turn is dropped.
enum class CommitKind : std::uint32_t {
  empty = 0,
  refused = 1,
  absorbed = 2,
  close = 3,
  cont = 4,
  revise = 5,
  wordless = 6,
};

struct CommitResult {
  CommitKind kind = CommitKind::empty;
  std::uint64_t turn = 0;
  double at = 0;
  std::string text;
  std::string reason;
  std::string raw_text;
  std::optional<std::uint32_t> code;
  std::optional<CommitMeasures> measures;
  CommitEvidence context;
  std::optional<RepairResult> repair;
  std::optional<CloseTiming> timing;
  std::optional<PreviousCommit> remember;
  std::string candidate_text;
};

// Calls no callback. Throws std::logic_error "Commit state requires delivery
// completion or reset", std::length_error "Commit text exceeds limit" and
// "Commit reason exceeds limit", and the checks' own errors.
CommitResult commit_text(const TurnCommitState& state, std::string_view text, std::string_view reason,
                         const CommitEvidence& tick, const audio::PcmRingBuffer& ring, const RepairTiming& repair,
                         const CloseTimingInput* close, double threshold, double peak,
                         const RepairCandidate* candidate);

// Computes the result and delivers its events in order. Throws
// std::invalid_argument "Commit delivery requires close timing", "Commit event
// sink is required", "Turn drop clock is required"; a failure after a callback
// ran leaves the state failed.
CommitResult deliver(TurnCommitState& state, std::string_view text, std::string_view reason,
                     const CommitEvidence& tick, const audio::PcmRingBuffer& ring, const RepairTiming& repair,
                     double threshold, double peak, const CloseTimingInput* close, const CommitSinks& sinks,
                     const RepairCandidate* candidate);

// A drop event {turn, at = clock now, reason} for the active turn. Throws
// std::invalid_argument "Turn drop sink and clock are required".
bool drop_turn(TurnCommitState& state, std::string_view reason, const CommitSinks& sinks);

}  // namespace quorin
