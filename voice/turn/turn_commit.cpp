/*
 * Turns a transcript into a commit decision and then into ordered events. The decision step reads
 * the turn state without changing it: it screens the text, checks it against the evidence, and
 * applies a repair if a candidate is given. Delivery acts on that decision, clearing the active
 * flag before it announces the end of the turn, so a turn closes once. The delivering and failed
 * flags are shared by both steps and block reentrant calls and calls after a failed delivery until
 * a new turn is opened.
 */
#include "voice/turn/turn_commit.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "voice/text/transcript_text.h"
#include "voice/text/voice_texts.h"

namespace quorin {

// The previous commit survives, since a later turn may still repair against it.
void TurnCommitState::open_turn(std::uint64_t number) {
  if (delivering) throw std::logic_error("Cannot reset during commit delivery");
  turn = number;
  active = true;
  failed = false;
  has_committed_at = false;
}

std::uint64_t TurnCommitState::next_turn() const {
  if (turn == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("Voice turn identity exhausted");
  return turn + 1;
}

void TurnCommitState::guard() const {
  if (delivering || failed) throw std::logic_error("Voice loop requires reset");
}

CloseTiming close_timing(const CloseTimingInput& in, double committed_at, double speech_ms) {
  // The limit is 2^53 - 1, up to which a double holds every integer exactly.
  constexpr double kMax = 9007199254740991.0;
  for (double v : {in.turn_start, in.pause_probe_after_ms, in.silero_peak, committed_at, speech_ms}) {
    if (!std::isfinite(v) || v < 0 || v > kMax) throw std::invalid_argument("Invalid close timing input");
  }
  return CloseTiming{in.turn_start, in.pause_probe_after_ms, committed_at, speech_ms, in.silero_peak, in.reused};
}

namespace {
CommitMeasures measures_of(const PcmEvidence& e, double speech_ms, double threshold) {
  CommitMeasures m;
  m.speech_ms = speech_ms;
  m.active_span_ms = e.loud_span_ms;
  // A threshold of 0 leaves the ratio unset rather than dividing by zero.
  if (threshold > 0) m.peak_ratio = e.loud_peak / threshold;
  m.loud_frames = e.loud_frames;
  m.voiced_frames = e.voiced_frames;
  m.speechlike_frames = e.speechlike_frames;
  m.low_rate_voiced_frames = e.low_rate_voiced_frames;
  m.periodic_quiet_rate_frames = e.periodic_quiet_rate_frames;
  return m;
}
}  // namespace

CommitResult commit_text(const TurnCommitState& state, std::string_view text, std::string_view reason,
                         const CommitEvidence& tick, const audio::PcmRingBuffer& ring, const RepairTiming& repair,
                         const CloseTimingInput* close, double threshold, double peak,
                         const RepairCandidate* candidate) {
  if (state.delivering || state.failed) {
    throw std::logic_error("Commit state requires delivery completion or reset");
  }
  CommitResult r;
  // An inactive turn yields the default empty result, as does a blank text below, so a repeated
  // commit delivers nothing.
  if (!state.active) return r;
  if (text.size() > 65536) throw std::length_error("Commit text exceeds limit");
  const std::string_view trimmed = trim_space_view(text);
  if (trimmed.empty()) return r;
  if (reason.size() > 256) throw std::length_error("Commit reason exceeds limit");
  r.turn = state.turn;
  r.at = tick.now;
  if (!has_letter_or_digit(trimmed)) {
    r.kind = CommitKind::wordless;
    r.raw_text = std::string(text);
    return r;
  }

  // The first check runs with blank audio evidence. Only a text equal to this one list entry, and
  // not already refused with code 0, has its samples measured; the second verdict then replaces
  // the first.
  std::optional<std::uint32_t> code = check_commit_transcript(trimmed, tick, PcmEvidence{});
  if ((!code || *code != 0) && trimmed == filter_list(6)) {
    const audio::PcmView view =
        ring.view(static_cast<double>(tick.start_sample), static_cast<double>(tick.end_sample));
    const PcmEvidence e = pcm_evidence(view.first, view.second, true, threshold, peak);
    r.measures = measures_of(e, tick.speech_ms, threshold);
    code = check_commit_transcript(trimmed, tick, e);
  }
  // The untrimmed text and tick context are kept only for results that report a refusal or
  // measurements; delivery reads the voice peak and echo fields from this copy.
  if (code || r.measures) {
    r.raw_text = std::string(text);
    r.context = tick;
  }
  // A refusal returns before timing and repair, so it can neither alter the previous commit nor
  // carry close timing.
  if (code) {
    r.kind = CommitKind::refused;
    r.code = code;
    return r;
  }
  if (close != nullptr) r.timing = close_timing(*close, tick.now, tick.speech_ms);
  r.text = std::string(trimmed);
  r.reason = std::string(reason);
  if (candidate != nullptr) {
    r.candidate_text = candidate->text;
    r.repair = apply_repair(repair, *candidate, state.turn, r.text);
  }
  // Without a repair the turn is remembered under its own number. A continuation or revision is
  // remembered under the root turn with the merged text, so the next repair builds on the whole.
  // An absorbed turn sets nothing to remember.
  if (!r.repair) {
    r.kind = CommitKind::close;
    r.remember = PreviousCommit{state.turn, r.text, tick.now};
  } else if (r.repair->kind == 0) {
    r.kind = CommitKind::absorbed;  // the earlier turn keeps its words
  } else {
    r.kind = r.repair->kind == 1 ? CommitKind::cont : CommitKind::revise;
    r.remember = PreviousCommit{r.repair->root_turn, r.repair->text, tick.now};
  }
  return r;
}

namespace {
// Sets `delivering` for its lifetime.
struct Delivering {
  // Clearing the flag in the destructor also covers a callback that throws, so the state never
  // stays stuck in delivery.
  explicit Delivering(TurnCommitState& s) : state(s) { state.delivering = true; }
  ~Delivering() { state.delivering = false; }
  TurnCommitState& state;
};
}  // namespace

CommitResult deliver(TurnCommitState& state, std::string_view text, std::string_view reason,
                     const CommitEvidence& tick, const audio::PcmRingBuffer& ring, const RepairTiming& repair,
                     double threshold, double peak, const CloseTimingInput* close, const CommitSinks& sinks,
                     const RepairCandidate* candidate) {
  CommitResult r = commit_text(state, text, reason, tick, ring, repair, close, threshold, peak, candidate);
  if (r.kind == CommitKind::empty) return r;
  // Handled before the guard object below exists, because the drop sets and clears the delivering
  // flag itself.
  if (r.kind == CommitKind::wordless) {
    drop_turn(state, "transcript_filtered", sinks);
    return r;
  }
  // Thrown before any state changes, so the turn is still active. A refusal passes, as it sends no
  // close event.
  if (r.kind != CommitKind::refused && !r.timing) {
    throw std::invalid_argument("Commit delivery requires close timing");
  }
  Delivering delivering(state);
  bool sent = false;
  try {
    if (!sinks.on_commit) throw std::invalid_argument("Commit event sink is required");
    if (r.kind == CommitKind::refused && !sinks.clock) throw std::invalid_argument("Turn drop clock is required");
    // The flag is set before the sink runs, so a sink that throws halfway counts as having been
    // reached.
    const auto send = [&](const std::function<void(const CommitEvent&)>& sink, const CommitEvent& event) {
      sent = true;
      sink(event);
    };
    // Measurements go out first even if the text is then accepted.
    if (r.measures) {
      CommitEvent report;
      report.kind = CommitEventKind::evidence_report;
      report.turn = r.turn;
      report.at = r.at;
      report.raw_text = r.raw_text;
      report.measures = r.measures;
      report.silero_peak = r.context.voice_peak;
      send(sinks.on_commit, report);
    }
    if (r.kind == CommitKind::refused) {
      CommitEvent refusal;
      refusal.kind = CommitEventKind::refused;
      refusal.turn = r.turn;
      refusal.at = r.at;
      refusal.raw_text = r.raw_text;
      refusal.measures = r.measures;
      // Code 0 becomes drop code 1 and any other code becomes 2; the echo score and age are added
      // only for code 0.
      refusal.drop_code = *r.code == 0 ? 1 : 2;
      if (*r.code == 0 && r.context.echo_present) {
        refusal.echo_score = r.context.echo_score;
        refusal.echo_age_ms = r.at - r.context.echo_time;
      }
      send(sinks.on_commit, refusal);
      // The turn ends between the two events: the refusal explains the text, and the drop that
      // follows closes the turn with the caller's reason and a fresh clock reading.
      state.active = false;
      CommitEvent drop;
      drop.kind = CommitEventKind::drop;
      drop.turn = r.turn;
      drop.at = sinks.clock();
      drop.reason = reason;
      drop.drop_code = 3;
      send(sinks.on_commit, drop);
      return r;
    }

    // Updated before the close event, so a sink that reads the state already sees a closed turn.
    state.active = false;
    state.committed_at = tick.now;
    state.has_committed_at = true;
    CommitEvent closed;
    closed.kind = CommitEventKind::close;
    closed.turn = r.turn;
    closed.at = r.at;
    closed.text = r.text;
    closed.reason = r.reason;
    // Points into the local result, so it is valid only while the sink runs.
    closed.timing = &*r.timing;
    send(sinks.on_commit, closed);

    if (r.repair) {
      const RepairResult& rep = *r.repair;
      CommitEvent merge;
      merge.kind = rep.kind == 0   ? CommitEventKind::echo_merge
                   : rep.kind == 1 ? CommitEventKind::continuation_merge
                                   : CommitEventKind::revision;
      merge.turn = r.turn;
      merge.at = r.at;
      merge.root_turn = rep.root_turn;
      merge.text = rep.text;
      merge.previous = r.candidate_text;
      merge.merge_reason = rep.reason;
      merge.merge_branch = rep.merge_branch.value_or(0);
      merge.has_branch = rep.merge_branch.has_value();
      merge.drop_code = 0;
      // An echo keeps the new turn as the event's turn and names the earlier one as root.
      // Otherwise the roles swap: if turn 8 revises turn 7, the event has turn 7,
      // continuation_turn 8 and replace set.
      if (rep.kind == 0) {
        merge.absorbed = true;
      } else {
        merge.turn = rep.root_turn;
        merge.continuation_turn = r.turn;
        merge.continuation = r.text;
        merge.replace = rep.kind == 2;
      }
      send(sinks.on_commit, merge);
    }
    // Reached only after the close and merge sinks have returned, so a throw there leaves the
    // older commit in place. For an absorbed turn the earlier commit also stays.
    if (r.remember) state.previous = *r.remember;

    // A revision goes to on_revision instead of on_user_message, and an absorbed turn reaches
    // neither. Both sinks are optional, unlike on_commit.
    if (r.kind == CommitKind::revise) {
      if (sinks.on_revision) {
        const RepairResult& rep = *r.repair;
        CommitEvent revision;
        revision.kind = CommitEventKind::revision;
        revision.turn = rep.root_turn;
        revision.continuation_turn = r.turn;
        revision.at = r.at;
        revision.text = rep.text;
        revision.previous = r.candidate_text;
        revision.merge_reason = rep.reason;
        revision.merge_branch = rep.merge_branch.value_or(0);
        revision.has_branch = rep.merge_branch.has_value();
        revision.continuation = r.text;
        revision.replace = true;
        send(sinks.on_revision, revision);
      }
    } else if (r.kind == CommitKind::close || r.kind == CommitKind::cont) {
      if (sinks.on_user_message) {
        CommitEvent message;
        message.kind = CommitEventKind::close;
        message.at = r.at;
        // A continuation is sent as the root turn with the stitched text, while a plain close
        // carries its own number and words.
        message.turn = r.repair ? r.repair->root_turn : r.turn;
        message.text = r.repair ? std::string_view(r.repair->text) : std::string_view(r.text);
        if (r.repair) {
          message.merge_branch = r.repair->merge_branch.value_or(0);
          message.has_branch = r.repair->merge_branch.has_value();
        }
        message.reason = r.reason;
        message.timing = &*r.timing;
        send(sinks.on_user_message, message);
      }
    }
  } catch (...) {
    // Once an event may have been seen, the delivery cannot be repeated, so the state refuses work
    // until a turn is opened. An error before the first event leaves the flag unset.
    if (sent) state.failed = true;
    throw;
  }
  return r;
}

bool drop_turn(TurnCommitState& state, std::string_view reason, const CommitSinks& sinks) {
  if (!sinks.on_commit || !sinks.clock) throw std::invalid_argument("Turn drop sink and clock are required");
  if (!state.active) return false;
  // Cleared ahead of the clock and the sink, so the turn counts as dropped even if one of them
  // throws, and a second drop returns false.
  state.active = false;
  Delivering delivering(state);
  CommitEvent drop;
  drop.kind = CommitEventKind::drop;
  drop.turn = state.turn;
  drop.at = sinks.clock();
  drop.reason = reason;
  sinks.on_commit(drop);
  return true;
}

}  // namespace quorin
