/*
 * Drives a speech turn from its pauses to a commit or drop, tying together recognition requests,
 * endpoint scoring and smart probes. endpoint_tick() times the pause, submits a pause probe and,
 * once the hold is reached, declares the endpoint and reuses a snapshot or submits a tail request.
 * Completions enter through match_completion(), whose effects commit(), drop() and tail() act on.
 * Probe audio leaves through prepare_probe() and its result returns through deliver_score(), which
 * supplies the next endpoint score. begin() resets all of this for a new turn. The class takes no
 * lock of its own, so calls on one object must not overlap.
 */
#include "voice/turn/qwen_turn.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "voice/detect/endpoint_hold.h"
#include "voice/text/transcript_text.h"

namespace quorin {

namespace {

constexpr std::size_t kMaxText = 65536;
constexpr std::uint64_t kProbeTail = 2400;       // 150 ms after the last speech frame
constexpr std::uint64_t kProbeWindow = 128000;   // 8 s
// Sample positions below 2^52 stay exact when prepare_probe() casts them to double, and adding
// kProbeTail to one cannot overflow.
constexpr std::uint64_t kMaxCoordinate = std::uint64_t{1} << 52;

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

// probe_counter_ keeps running across turns, so a late score for an earlier turn's probe cannot
// match a new probe by id. score_pause_serial_ needs no reset, because score_endpoint() ignores it
// while has_score_ is false.
void QwenTurn::begin(std::string turn_id, std::uint64_t number, bool active) {
  asr_.begin_turn(std::move(turn_id));
  turn_ = number;
  active_ = active;
  committed_boundary.reset();
  refused_.reset();
  rejection_pending_ = false;
  rejection_reported_ = false;
  answered_pause_serial_.reset();
  effective_probability_ = NAN;
  scored_speech_ms_ = NAN;
  scores_ = 0;
  has_score_ = false;
  epoch_turn_ = active ? number : 0;
  epoch_valid_ = false;
  probe_.pending = false;
  cancel_in_flight();
}

// The cancelled job still comes out of the queue as a completion, and match_completion() ignores
// it because nothing, or a newer ticket, is in flight. queue_.cancel() locks the queue's mutex, so
// the caller must not be holding it.
void QwenTurn::cancel_in_flight() {
  if (in_flight_) queue_.cancel(flight_ticket_);
  in_flight_ = false;
}

void QwenTurn::require_ready(const TurnCommitState& commit, const char* delivery_message) const {
  if (asr_.failed()) throw std::logic_error("ASR result state requires reset");
  if (commit.delivering || commit.failed) throw std::logic_error(delivery_message);
}

// Effects are good only for the latest answered request of the current turn serial, so a result
// kept back while a newer one was answered can no longer commit or drop anything.
bool QwenTurn::authorised(const AsrResultEffects& fx) const {
  return fx.has_request && asr_.last_answered() == fx.request.request_id &&
         fx.request.turn_serial == asr_.turn_serial();
}

// speech_ms and now shape the window of rolling requests only; the other kinds get a final window
// built from the text so far. A refused outcome means the queue returned ticket 0, and reject() is
// then needed to report it.
SubmitOutcome QwenTurn::prepare_and_submit(TurnLinks& l, std::uint32_t kind, double speech_ms, double now) {
  if (asr_.failed()) throw std::logic_error("ASR result state requires reset");
  l.window.busy = in_flight_ || asr_.pending().has_value();
  l.window.committed_boundary = committed_boundary;
  const std::uint64_t position = l.ring.written();
  const std::optional<RecognitionWindow> w =
      kind == static_cast<std::uint32_t>(RequestKind::rolling)
          ? rolling_window(l.windows, l.window, position, speech_ms, now)
          : final_window(l.windows, l.window, position, text());
  if (!w) return SubmitOutcome::no_window;
  AsrRequestOptions options{w->start_sample, w->end_sample, w->padding_ms, w->context};
  RequestPlan plan =
      asr_.make_request(l.pool, l.ring, l.quiet, kind, options, l.window.start_sample, now, committed_boundary);
  if (plan.status == 1) return SubmitOutcome::no_audio;
  if (plan.status == 2) return SubmitOutcome::no_slot;
  if (asr_.failed() || in_flight_) throw std::logic_error("ASR turn is not ready for submission");
  // Reached only with a usable plan, so an earlier refusal stays on record when there was no
  // window, audio or slot.
  refused_.reset();
  rejection_pending_ = false;
  rejection_reported_ = false;

  QwenJob job;
  job.id = asr_.turn_id();
  job.request_id = plan.descriptor.request_id;
  job.audio = std::move(plan.audio);
  job.options.context = std::move(plan.context);
  // match_completion() checks the answer against asr_.pending(), so the job has to carry the id of
  // that same request or its answer would be ignored.
  if (!asr_.pending() || asr_.pending()->request_id != plan.descriptor.request_id) {
    throw std::logic_error("ASR preparation is not current");
  }
  const std::uint64_t ticket = queue_.submit(job);
  SubmitOutcome outcome = SubmitOutcome::submitted;
  if (ticket != 0) {
    in_flight_ = true;
    flight_ticket_ = ticket;
    flight_request_ = plan.descriptor.request_id;
    flight_turn_serial_ = plan.descriptor.turn_serial;
  } else {
    // Left pending, the refused request would keep the window busy and stop endpoint_tick() from
    // sending a pause probe. Its descriptor is kept for reject().
    asr_.clear_pending();
    refused_ = plan.descriptor;
    rejection_pending_ = true;
    outcome = SubmitOutcome::refused;
  }
  l.window.busy = in_flight_ || asr_.pending().has_value();
  return outcome;
}

std::optional<AsrResultEffects> QwenTurn::match_completion(const QwenCompletion& c, const TurnLinks& l,
                                                           double speech_ms, double now, double run_ms,
                                                           double wait_ms) {
  const auto& pending = asr_.pending();
  // Ticket, turn serial, request id and turn id must all agree. A stale completion returns before
  // in_flight_ is touched, so the request that is really running keeps its claim.
  if (!in_flight_ || c.ticket != flight_ticket_ || !pending || pending->turn_serial != flight_turn_serial_ ||
      pending->request_id != c.request_id || c.id != asr_.turn_id()) {
    return std::nullopt;
  }
  in_flight_ = false;
  if (c.outcome == 1) {
    // A cancelled job has no answer to apply, but its request must stop being pending before
    // another can take its place.
    asr_.clear_pending();
    return std::nullopt;
  }
  // Copied first because pending refers to state inside asr_, which apply_result() may change.
  const std::uint64_t pause_serial = pending->pause_serial;
  AsrResultInput in;
  in.turn_id = c.id;
  in.text = c.text;
  in.request_id = c.request_id;
  in.failed = c.outcome == 2;
  in.endpointed = l.window.endpointed;
  in.ring = &l.ring;
  in.threshold = l.threshold;
  in.peak = l.peak;
  in.speech_ms = speech_ms;
  in.completed_at = now;
  in.completed_at_again = now;
  in.decode_ms = run_ms;
  in.queue_ms = wait_ms;
  AsrResultEffects fx = asr_.apply_result(in);
  // Set for failed answers as well, so endpoint_tick() does not send a second pause probe for a
  // pause that has had its answer.
  answered_pause_serial_ = pause_serial;
  return fx;
}

void QwenTurn::commit(TurnLinks& l, const AsrResultEffects& fx) {
  require_ready(l.commit, "Commit state requires delivery completion or reset");
  if (!l.commit.active || l.commit.turn != turn_) throw std::logic_error("ASR commit lifecycle does not match");
  if (fx.effect != AsrEffect::commit || !authorised(fx)) {
    throw std::logic_error("ASR result does not authorize this commit");
  }
  deliver(l.commit, text(), l.endpoint_reason, l.tick, l.ring, l.config.repair_timing, l.threshold, l.peak, &l.close,
          l.callbacks.commit_sinks(), l.candidate);
}

void QwenTurn::drop_active(TurnLinks& l, std::string_view reason) {
  const CommitSinks sinks = l.callbacks.commit_sinks();
  // The sinks are checked before the active test, so a missing one throws even when there is no
  // turn to drop.
  if (!sinks.on_commit || !sinks.clock) throw std::invalid_argument("Turn drop sink and clock are required");
  if (!l.commit.active) return;
  drop_turn(l.commit, reason, sinks);
}

void QwenTurn::drop(TurnLinks& l, const AsrResultEffects& fx, std::string_view reason) {
  require_ready(l.commit, "Turn delivery requires completion or reset");
  const bool drop_intent = fx.effect == AsrEffect::drop || fx.effect == AsrEffect::drop_non_speech ||
                           fx.effect == AsrEffect::drop_hallucination || fx.effect == AsrEffect::drop_empty;
  if (!drop_intent) throw std::logic_error("ASR result is not a drop intent");
  if (!l.commit.active || l.commit.turn != turn_ || !authorised(fx)) {
    throw std::logic_error("ASR result does not authorize this drop");
  }
  drop_active(l, reason);
}

void QwenTurn::tail(TurnLinks& l, const AsrResultEffects& fx, double speech_ms) {
  require_ready(l.commit, "Turn requires delivery completion or reset");
  if (fx.effect != AsrEffect::tail || !l.commit.active || l.commit.turn != turn_ || !authorised(fx)) {
    throw std::logic_error("ASR result does not authorize this tail");
  }
  // Set before the request is built, so the window is chosen for an ended turn and later ticks
  // take the timeout branch of endpoint_tick().
  l.window.endpointed = true;
  const double now = l.callbacks.clock ? l.callbacks.clock() : l.tick.now;
  const SubmitOutcome outcome =
      prepare_and_submit(l, static_cast<std::uint32_t>(RequestKind::endpoint_tail), speech_ms, now);
  // A missing window, audio or slot ends quietly here; only a refusal by the queue is reported and
  // drops the turn.
  if (outcome == SubmitOutcome::refused) reject(l, outcome, true);
}

// Finishes the turn from the snapshot already held for the current pause, which saves another
// recognition run. False means nothing was done and the caller still needs a request; true means
// the turn went to commit or drop.
bool QwenTurn::reuse(TurnLinks& l, std::string_view reason) {
  require_ready(l.commit, "Turn requires delivery completion or reset");
  const auto& snapshot = asr_.snapshot();
  if (!l.commit.active || in_flight_ || asr_.pending() || !snapshot ||
      snapshot->pause_serial != asr_.pause_serial() || asr_.pause_started_at() == 0) {
    return false;
  }
  const auto& cb = l.callbacks;
  if (!cb.on_snapshot || !cb.clock || !cb.on_commit) throw std::invalid_argument("ASR reuse sinks and clock are required");
  l.close.reused = true;
  const double now = cb.clock();
  // The copy keeps the reported snapshot steady should the callback lead to a change in asr_.
  const AsrSnapshot copy = *snapshot;
  deliver_marked(l.commit, [&] { cb.on_snapshot(copy, now); });
  if (trim_space_view(text()).empty()) {
    drop_active(l, "empty_asr");
    return true;
  }
  TurnLinks at_now = l;
  // The clock is read again because on_snapshot has run since the first reading, so the commit
  // carries the later time.
  at_now.tick.now = cb.clock();
  at_now.endpoint_reason = reason.empty() ? std::string_view("speculative_final") : reason;
  deliver(l.commit, text(), at_now.endpoint_reason, at_now.tick, l.ring, l.config.repair_timing, l.threshold, l.peak,
          &l.close, cb.commit_sinks(), l.candidate);
  return true;
}

bool QwenTurn::reject(TurnLinks& l, SubmitOutcome outcome, bool must_drop) {
  require_ready(l.commit, "Turn requires delivery completion or reset");
  if (outcome != SubmitOutcome::refused || !refused_ || !rejection_pending_) {
    throw std::logic_error("ASR admission rejection is not current");
  }
  if (rejection_reported_) return false;
  const auto& cb = l.callbacks;
  // A commit sink is demanded only when the turn will really be dropped; a plain report needs just
  // the rejection sink and the clock.
  const bool dropping = must_drop && l.commit.active;
  if (!cb.on_request_rejected || !cb.clock || (dropping && !cb.on_commit)) {
    throw std::invalid_argument("ASR rejection sinks and clock are required");
  }
  // Marked before the callback runs, so the same refusal is not reported twice. The next usable
  // plan in prepare_and_submit() clears the mark.
  rejection_reported_ = true;
  const AsrRequest request = *refused_;
  const double now = cb.clock();
  deliver_marked(l.commit, [&] { cb.on_request_rejected(request, now); });
  if (dropping) drop_active(l, "qwen_unavailable");
  return true;
}

EndpointScore QwenTurn::score_endpoint(const VoiceLoopConfig& c, const EndpointScoreInput& in) const {
  if (asr_.failed()) throw std::logic_error("ASR result state requires reset");
  if (in.turn != turn_) throw std::logic_error("Endpoint score lifecycle does not match");
  if (c.smart_confirmations == 0) throw std::invalid_argument("Endpoint confirmation count must be positive");
  if (text().size() > kMaxText) throw std::length_error("Endpoint transcript exceeds 64 KiB");
  EndpointScore out;
  // A score counts only for the pause it was made in. Once the pause serial moves on, the speech
  // length below becomes NaN and the verdict can be no better than pending.
  out.current = in.has_score && std::isfinite(in.probability) && in.score_pause_serial == asr_.pause_serial();
  out.confirmed = out.current && in.scores >= c.smart_confirmations;
  const double v = out.current ? in.scored_speech_ms : NAN;
  const double p = in.probability;
  const TextEnding ending = analyze_ending(text());
  EndpointVerdict verdict;
  // Text that breaks off outranks any score: even a probability of 0.99 gives open_text.
  if (ending.non_empty && ending.dangling) {
    verdict = EndpointVerdict::open_text;
  } else if (!(out.current && ending.non_empty)) {
    verdict = EndpointVerdict::pending;
  } else {
    // The negated test makes NaN count as short. NaN fails the is_long test too, so an unknown
    // speech length ends as pending whatever the probability.
    const bool is_short = !(v >= 500);
    const bool is_long = v >= c.decisive_speech_ms;
    const auto unconfirmed = [&] {
      if (!is_long) return EndpointVerdict::pending;
      if (p >= 0.85 && ending.complete) return EndpointVerdict::confident;
      return p <= 0.3 ? EndpointVerdict::low_confidence : EndpointVerdict::uncertain;
    };
    // Take complete text, confirmed scores and decisive_speech_ms of 1000. At 1200 ms of speech,
    // 0.98 is certain, 0.95 near_certain, 0.90 confident, 0.5 uncertain and 0.3 low_confidence. At
    // 400 ms even 0.98 falls through to pending. Without confirmation, 0.98 at 1200 ms is only
    // confident.
    if (out.confirmed && p >= 0.97 && ending.complete && !is_short) {
      verdict = EndpointVerdict::certain;
    } else if (!out.confirmed) {
      verdict = unconfirmed();
    } else if (p >= 0.93 && ending.complete && !is_short) {
      verdict = EndpointVerdict::near_certain;
    } else {
      verdict = unconfirmed();
    }
  }
  out.verdict = static_cast<std::uint32_t>(verdict);
  HoldCurve curve;
  curve.min_ms = c.hold_min_ms;
  curve.open_text_ms = c.hold_open_text_ms;
  curve.low_confidence_ms = c.hold_low_confidence_ms;
  curve.pending_ms = c.hold_pending_ms;
  curve.max_ms = c.hold_max_ms;
  curve.certain_ms = c.hold_certain_ms;
  curve.near_certain_ms = c.hold_near_certain_ms;
  curve.speech_ms = v;
  out.wait_ms = endpoint_hold(out.verdict, curve);
  return out;
}

// The turn comes from the commit state and not from turn_, so score_endpoint() can notice when the
// two differ.
EndpointScoreInput QwenTurn::score_input(std::uint64_t commit_turn) const {
  return {commit_turn, score_pause_serial_, has_score_, effective_probability_, scored_speech_ms_, scores_};
}

void QwenTurn::endpoint_tick(TurnLinks& l, std::uint64_t turn, double speech_ms, double now) {
  const auto lifecycle = [&] {
    require_ready(l.commit, "Turn requires delivery completion or reset");
    if (turn_ != l.commit.turn || turn_ != turn) throw std::logic_error("Endpoint tick lifecycle does not match");
  };
  lifecycle();
  // A pause start of 0 means no pause is running, so there is nothing to time.
  if (!l.commit.active || asr_.pause_started_at() == 0) return;
  const VoiceLoopConfig& c = l.config;
  if (!(std::isfinite(now) && now > 0) || !finite_non_negative(c.smart_probe_after_ms) ||
      !finite_non_negative(c.pause_probe_timeout_ms) || !finite_non_negative(l.close.pause_probe_after_ms)) {
    throw std::invalid_argument("Invalid endpoint tick timing");
  }
  const auto& cb = l.callbacks;
  if (!cb.clock) throw std::invalid_argument("Endpoint tick clock is required");
  l.window.open = true;

  // Once the endpoint is declared, ticks do nothing but watch for a pause probe that takes too
  // long and replace it.
  if (l.window.endpointed) {
    if (!cb.on_timeout) throw std::invalid_argument("ASR timeout sink and clock are required");
    const std::optional<std::uint64_t> expired = asr_.expire_pause_probe(now, c.pause_probe_timeout_ms);
    if (!expired) return;
    // The flight has to go first, because prepare_and_submit() will not submit over one. The id
    // test spares a running request other than the expired one.
    if (in_flight_ && flight_request_ == *expired) cancel_in_flight();
    deliver_marked(l.commit, [&] { cb.on_timeout(*expired, c.pause_probe_timeout_ms, now); });
    const SubmitOutcome o =
        prepare_and_submit(l, static_cast<std::uint32_t>(RequestKind::speculative_timeout), speech_ms, cb.clock());
    if (o == SubmitOutcome::refused) reject(l, o, true);
    return;
  }

  const double pause = std::max(now - asr_.pause_started_at(), 0.0);
  // A pending request, a snapshot or an answer from this pause each prevent another probe. The
  // answer test covers answers that left no snapshot, which would otherwise be probed again on
  // every tick.
  const bool snapshot_now = asr_.snapshot() && asr_.snapshot()->pause_serial == asr_.pause_serial();
  const bool answered_now = asr_.last_answered() && answered_pause_serial_ == asr_.pause_serial();
  if (pause >= l.close.pause_probe_after_ms && !asr_.pending() && !snapshot_now && !answered_now) {
    const SubmitOutcome o =
        prepare_and_submit(l, static_cast<std::uint32_t>(RequestKind::pause_probe), speech_ms, cb.clock());
    // A refused pause probe drops the turn only if the window is endpointed; otherwise it is just
    // reported and the tick goes on.
    if (o == SubmitOutcome::refused) reject(l, o, l.window.endpointed);
    // The rejection callback may have moved the turn on, so the state is checked again before
    // scoring.
    lifecycle();
    if (!l.commit.active) return;
  }

  const EndpointScore score = score_endpoint(c, score_input(l.commit.turn));
  EndpointEvent e;
  e.kind = 0;
  e.verdict = score.verdict;
  e.wait_ms = score.wait_ms;
  e.current = score.current;
  e.confirmed = score.confirmed;
  e.turn = l.commit.turn;
  e.hold_ms = std::min(c.hold_max_ms, score.wait_ms);
  e.pause_probe_after_ms = l.close.pause_probe_after_ms;
  e.pause_ms = std::floor(pause + 0.5);
  e.at = now;
  if (score.current) e.probability = effective_probability_;
  e.scores = scores_;
  e.text = text();
  if (!cb.on_endpoint) throw std::invalid_argument("Voice loop callbacks required");
  deliver_marked(l.commit, [&] { cb.on_endpoint(e); });
  // With wait_ms 900 and hold_max_ms 800 the hold is 800. A pause of 799.6 is shown as 800 in the
  // event, yet this unrounded test still returns and the endpoint waits for a later tick.
  if (pause < e.hold_ms) return;

  asr_.endpoint_at() = now;
  l.window.endpointed = true;
  l.close.endpoint_at = now;
  e.kind = 1;
  deliver_marked(l.commit, [&] { cb.on_endpoint(e); });
  // A request still pending is left to answer for this endpoint; from the next tick on, the branch
  // above can expire it.
  if (asr_.pending()) return;
  if (reuse(l, endpoint_verdict_name(score.verdict))) return;
  const SubmitOutcome o =
      prepare_and_submit(l, static_cast<std::uint32_t>(RequestKind::endpoint_tail), speech_ms, cb.clock());
  if (o == SubmitOutcome::refused) reject(l, o, true);
}

// Gives back the audio to be scored, or nothing. code is 2 when a probe was due but had no audio,
// and 0 for the other empty returns.
std::optional<audio::AudioBlock> QwenTurn::prepare_probe(TurnLinks& l, bool want, std::uint64_t confirmations,
                                                         double pause_ms, double now, double reprobe_ms,
                                                         std::uint32_t& code) {
  code = 0;
  if (asr_.failed() || l.commit.delivering || l.commit.turn != turn_) {
    throw std::logic_error("Smart probe lifecycle does not match");
  }
  if (!l.commit.active || asr_.pause_started_at() == 0 || !want) return std::nullopt;
  if (!finite_non_negative(pause_ms) || !finite_non_negative(now) || !finite_non_negative(reprobe_ms) ||
      confirmations == 0) {
    throw std::invalid_argument("Invalid smart probe timing/configuration");
  }
  // A new pause starts its scores from nothing and gives up a probe still pending from the last
  // one. Within the same pause, one probe is out at a time.
  if (!epoch_valid_ || epoch_pause_serial_ != asr_.pause_serial() || epoch_turn_ != turn_) {
    epoch_valid_ = true;
    epoch_pause_serial_ = asr_.pause_serial();
    epoch_turn_ = turn_;
    scores_ = 0;
    effective_probability_ = NAN;
    probe_.pending = false;
  } else if (probe_.pending) {
    return std::nullopt;
  }
  if (scores_ >= confirmations) return std::nullopt;
  // With confirmations of 2 and reprobe_ms of 400, the first probe may go out at once, the second
  // not before 400 ms of pause, and after two scores none follow.
  if (scores_ > 0 && pause_ms < reprobe_ms) return std::nullopt;
  if (l.window.last_speech_sample >= kMaxCoordinate) throw std::invalid_argument("Invalid smart probe capture coordinates");
  if (probe_counter_ == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("Smart probe identity exhausted");
  }
  const std::uint64_t end = std::min(l.window.last_speech_sample + kProbeTail, l.ring.written());
  // With the last speech at 200000 and enough audio written, end is 202400 and start is 74400, or
  // the turn's start if that is later. The comparison keeps the unsigned subtraction from wrapping
  // when end is smaller than the window.
  const std::uint64_t start = std::max(l.window.start_sample, end > kProbeWindow ? end - kProbeWindow : 0);
  std::optional<audio::AudioBlock> block;
  if (start < end) {
    block = l.pool.snapshot(l.ring, kProbeTail, nullptr, static_cast<double>(start), static_cast<double>(end));
  }
  if (!block || block->sample_count() == 0) {
    code = 2;
    return std::nullopt;
  }
  // Registered only once there is audio, so an empty block leaves nothing pending and the next
  // call can try again.
  probe_ = SmartProbe{++probe_counter_, turn_, epoch_pause_serial_, scores_ + 1, now, std::floor(pause_ms + 0.5),
                      start, end, true};
  return block;
}

// A probe goes stale when its pause ends or gives way to another, when the turn changes or closes,
// or when its result has already been taken.
bool QwenTurn::smart_matches(const TurnCommitState& commit, const SmartProbe& p) const {
  return probe_.pending && p.id == probe_.id && p.turn == probe_.turn && p.epoch == probe_.epoch && commit.active &&
         commit.turn == turn_ && asr_.pause_started_at() != 0 && asr_.pause_serial() == probe_.epoch;
}

bool QwenTurn::deliver_score(TurnCommitState& commit, const SmartScoreCallbacks& cb, const SmartProbe& p,
                             const SmartScoreInput& s) {
  if (commit.delivering || commit.failed || asr_.failed()) {
    throw std::logic_error("Smart score delivery requires reset or completion");
  }
  if (!cb.clock || !cb.on_score || !cb.tick) throw std::invalid_argument("Smart score sinks and clock required");
  if (!smart_matches(commit, p)) return false;
  // Cleared before the callbacks, so one probe cannot be delivered twice.
  probe_.pending = false;
  // The lowest probability of the pause counts: 0.95 then 0.90 gives 0.90, and a later 0.97 leaves
  // it there. A value that is not finite is not counted as a confirmation, so prepare_probe() may
  // ask again.
  if (std::isfinite(s.probability)) {
    effective_probability_ = std::isnan(effective_probability_) ? s.probability
                                                                : std::min(effective_probability_, s.probability);
    ++scores_;
  }
  scored_speech_ms_ = s.voiced_ms.value_or(NAN);
  score_pause_serial_ = asr_.pause_serial();
  has_score_ = true;
  const double now = cb.clock();
  SmartScoreEvent e;
  e.turn = turn_;
  if (std::isfinite(s.probability)) e.probability = s.probability;
  if (!std::isnan(effective_probability_)) e.effective = effective_probability_;
  e.probe = p.index;
  e.probes = scores_;
  // Adding 0.5 before floor rounds to the nearest millisecond, so 212.5 becomes 213.
  e.silence_ms = std::floor(std::max(now - asr_.pause_started_at(), 0.0) + 0.5);
  e.request_silence_ms = p.pause_ms;
  e.rtt_ms = std::floor(now - p.time + 0.5);
  e.at = now;
  e.inference_ms = s.inference_ms;
  e.total_ms = s.total_ms;
  e.voiced_ms = s.voiced_ms;
  e.model = s.model.empty() ? std::string_view("unknown") : s.model;
  deliver_marked(commit, [&] { cb.on_score(e); });
  // Comes last and with a fresh clock reading, so an endpoint decision made from this tick already
  // sees the new score.
  cb.tick(cb.clock());
  return true;
}

bool QwenTurn::deliver_score_error(TurnCommitState& commit, const SmartScoreCallbacks& cb, const SmartProbe& p,
                                   std::string_view message) {
  if (commit.delivering || commit.failed || asr_.failed()) {
    throw std::logic_error("Smart score delivery requires reset or completion");
  }
  if (!cb.clock || !cb.on_score_error) throw std::invalid_argument("Smart score error sink and clock required");
  if (!smart_matches(commit, p)) return false;
  // No score is recorded, so scores_ keeps its value and prepare_probe() may probe the same pause
  // again. Unlike deliver_score(), no tick follows.
  probe_.pending = false;
  const double now = cb.clock();
  deliver_marked(commit, [&] { cb.on_score_error(message, now); });
  return true;
}

}  // namespace quorin
