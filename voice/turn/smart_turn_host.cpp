/*
 * Keeps at most one probe at the SmartTurn worker and routes its outcome back to the turn.
 * Admission has the turn prepare an audio block and keeps a copy of the turn's probe beside the
 * worker's ticket; delivery later takes the result for that ticket. Both compare the kept probe
 * with the turn's present pause, so a probe overtaken by events is cancelled.
 */
#include "voice/turn/smart_turn_host.h"

#include <stdexcept>

namespace quorin {

SmartTurnHost::SmartTurnHost(QwenTurn& turn, SmartTurnWorker& worker, std::string model_label)
    : turn_(turn), worker_(worker), label_(std::move(model_label)) {
  if (label_.empty() || label_.size() > 1024) throw std::invalid_argument("Invalid SmartTurn model label");
}

bool SmartTurnHost::matches_current() const {
  // A pause start of 0 fails the match even when turn and serial still agree.
  return probe_.turn == turn_.turn() && probe_.epoch == turn_.asr().pause_serial() &&
         turn_.asr().pause_started_at() != 0 && !cancelled_;
}

void SmartTurnHost::cancel_pending() {
  turn_.clear_pending_probe();
  // The worker is told once per ticket. outstanding_ stays set, because the result must still be
  // taken before another submit.
  if (outstanding_ && !cancelled_) {
    cancelled_ = true;
    worker_.cancel(ticket_);
  }
}

AdmitOutcome SmartTurnHost::admit(TurnLinks& l, bool want, std::uint64_t confirmations, double pause_ms, double now,
                                  double reprobe_ms) {
  if (l.commit.delivering || l.commit.failed || turn_.result_failed()) {
    throw std::logic_error("SmartTurn host admission unavailable");
  }
  if (outstanding_) {
    if (!matches_current()) cancel_pending();
    return AdmitOutcome::outstanding;
  }
  std::uint32_t code = 0;
  std::optional<audio::AudioBlock> block = turn_.prepare_probe(l, want, confirmations, pause_ms, now, reprobe_ms, code);
  if (!block) return static_cast<AdmitOutcome>(code);
  try {
    const std::uint64_t ticket = worker_.submit(*block);
    // Ticket 0 means nothing was accepted, so the turn's pending probe is cleared and outstanding_
    // stays false.
    if (ticket == 0) {
      turn_.clear_pending_probe();
      return AdmitOutcome::busy;
    }
    ticket_ = ticket;
    probe_ = turn_.pending_probe();
    outstanding_ = true;
    cancelled_ = false;
    return AdmitOutcome::submitted;
  } catch (...) {
    turn_.clear_pending_probe();
    throw;
  }
}

bool SmartTurnHost::deliver(TurnCommitState& commit, const SmartScoreCallbacks& cb) {
  if (commit.delivering || commit.failed || turn_.result_failed()) {
    throw std::logic_error("SmartTurn host delivery unavailable");
  }
  if (!cb.clock || !cb.on_score || !cb.on_score_error || !cb.tick) {
    throw std::invalid_argument("SmartTurn host callbacks required");
  }
  if (!outstanding_) return false;
  // Checked before the take, so a score already finished for an earlier pause is discarded below.
  if (!matches_current()) cancel_pending();
  std::optional<SmartTurnResult> r = worker_.take_result();
  if (!r) return false;
  if (r->ticket != ticket_) throw std::logic_error("SmartTurn worker must have one host owner");
  // Both flags are reset before the turn is called, so a throwing callback leaves the host free
  // for the next probe.
  outstanding_ = false;
  const bool cancelled = cancelled_;
  cancelled_ = false;
  if (cancelled) return true;
  if (r->status == 2) {
    turn_.deliver_score_error(commit, cb, probe_, r->message);
  } else if (r->status == 1) {
    turn_.clear_pending_probe();
  } else {
    SmartScoreInput s;
    s.probability = r->probability;
    s.voiced_ms = r->stats.voiced_ms;
    s.inference_ms = r->timing_ms[0];
    s.total_ms = r->timing_ms[1];
    s.model = label_;
    turn_.deliver_score(commit, cb, probe_, s);
  }
  return true;
}

}  // namespace quorin
