/*
 * Turns timed frames into turns: each frame enters the ring, is classified by energy, and then
 * either extends speech or advances a pause. Speech with no open turn, or after an endpoint, opens
 * a new turn; during a pause, endpoint_tick drives the SmartTurn probe and the endpoint decision.
 * Recognition results return through asr_completed, which commits, extends or drops the turn. The
 * commit, window and close-timing state is held by reference and shared with the helpers through
 * the links bundle. Public operations that advance a turn go through guarded, and session
 * callbacks made here go through call, so a callback cannot re-enter the loop and an exception
 * leaves it failed.
 */
#include "voice/turn/voice_turn_loop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "voice/detect/endpoint_hold.h"

namespace quorin {

namespace {

// One frame is 20 ms at 16 samples per millisecond.
constexpr std::size_t kFrame = 320;
// While the companion speaks, and for the echo guard after it, the preroll reaches
// back only a little: the loud audio before the onset is likely its own voice.
constexpr PrerollConfig kShortPreroll{220, 40, 0.3, 0.003, 20};

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

// The tick and endpoint wrappers installed here capture this, so the loop must stay at its address
// for as long as they can be called. The score callbacks also take over the endpoint callbacks'
// clock, which keeps both on one time base.
VoiceTurnLoop::VoiceTurnLoop(QwenTurn& turn, SmartTurnHost& host, TurnCommitState& commit, TurnWindowState& window,
                             CloseTimingInput& close, audio::PcmRingBuffer& turn_ring,
                             audio::PcmRingBuffer& quiet_ring, audio::AudioBufferPool& pool, TurnWindows windows,
                             EndpointTickCallbacks callbacks, SmartScoreCallbacks smart, VoiceLoopConfig config,
                             NativeVoiceProbe* probe)
    : turn_(turn),
      host_(host),
      commit_(commit),
      window_(window),
      close_(close),
      ring_(turn_ring),
      quiet_(quiet_ring),
      pool_(pool),
      windows_(std::move(windows)),
      callbacks_(std::move(callbacks)),
      smart_(std::move(smart)),
      config_(std::move(config)),
      probe_(probe),
      vad_(EnergyVadConfig{}) {
  if (config_.native_turn_prefix.empty() || config_.native_turn_prefix.size() > 128) {
    throw std::invalid_argument("Invalid native turn prefix");
  }
  if (!callbacks_.clock || !callbacks_.on_endpoint || !smart_.on_score || !smart_.on_score_error) {
    throw std::invalid_argument("Voice loop callbacks required");
  }
  for (double v : {config_.smart_probe_after_ms, config_.pause_probe_timeout_ms, config_.smart_warm_interval_ms,
                   config_.smart_reprobe_after_ms, config_.barge_in_min_speech_ms, config_.echo_guard_ms}) {
    if (!finite_non_negative(v)) throw std::invalid_argument("Invalid voice loop timing");
  }
  callbacks_.on_pause_ms = nullptr;
  smart_.clock = callbacks_.clock;
  smart_.tick = [this](double now) { tick(now); };
  // An endpoint without a forced reason is named after its verdict.
  callbacks_.on_endpoint = [this, session = std::move(callbacks_.on_endpoint)](const EndpointEvent& e) {
    // Stored before the session's callback runs, so endpoint_reason() already gives the new name
    // inside it. A forced endpoint carries its own reason and is left alone.
    if (e.kind == 1 && e.reason.empty()) endpoint_reason_ = endpoint_verdict_name(e.verdict);
    session(e);
  };
}

// Survives turn changes: clear_turn_state does not touch these fields, and tick_context copies
// them into every context it builds.
void VoiceTurnLoop::set_music_evidence(double score, double time, std::uint64_t start, std::uint64_t end,
                                       bool present) {
  evidence_.echo_score = score;
  evidence_.echo_time = time;
  evidence_.echo_start_sample = start;
  evidence_.echo_end_sample = end;
  evidence_.echo_present = present;
}

template <typename F>
auto VoiceTurnLoop::guarded(F&& body) -> decltype(body()) {
  // Outside the try on purpose: a refused re-entrant call must not clear the delivering mark of
  // the callback that is still running. Argument checks inside a body do count as failures, so one
  // malformed frame marks the loop failed.
  commit_.guard();
  try {
    return body();
  } catch (...) {
    commit_.delivering = false;
    commit_.failed = true;
    throw;
  }
}

template <typename F>
void VoiceTurnLoop::call(F&& callback) {
  deliver_marked(commit_, std::forward<F>(callback));
}

// Overlays the current turn's measurements on the stored music evidence. companion_speaking
// reflects whether the companion was active when the turn opened, not whether it is now.
CommitEvidence VoiceTurnLoop::tick_context(double now) const {
  CommitEvidence e = evidence_;
  e.now = now;
  e.speech_ms = speech_ms();
  e.voice_peak = close_.silero_peak;
  e.start_sample = window_.start_sample;
  e.end_sample = ring_.written();
  e.voice_peak_valid = probe_ != nullptr && probe_->current();
  e.companion_speaking = barge_allowed_;
  e.barge_in_confirmed = barged_in_;
  e.strong_voice_time = strong_voice_ ? strong_voice_at_ : 0;
  e.strong_voice_time_present = strong_voice_;
  return e;
}

// The evidence inside is computed at the moment of the call, and the candidate pointer refers into
// candidate_, so a bundle is built for immediate use and must not outlive a turn change.
TurnLinks VoiceTurnLoop::links(double now) {
  return TurnLinks{commit_,       window_,      windows_,          pool_,     ring_,
                   quiet_,        close_,       callbacks_,        config_,   tick_context(now),
                   endpoint_reason_, onset_threshold_, peak_rms_, candidate_ ? &*candidate_ : nullptr};
}

// Leaves candidate_ alone; open_turn replaces it and reset clears it separately.
void VoiceTurnLoop::clear_turn_state() {
  speech_samples_ = 0;
  peak_rms_ = 0;
  onset_threshold_ = 0;
  barged_in_ = false;
  barge_allowed_ = false;
  strong_voice_at_ = 0;
  strong_voice_ = false;
  voice_present_ = false;
  endpoint_reason_ = "endpoint";
}

VoiceFrameState VoiceTurnLoop::classify(const float* samples, std::size_t count, double now) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const double rms = count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
  const EnergyStep step = vad_.step(rms);
  // Only frames that are neither speech nor above the threshold reach the quiet ring, which keeps
  // it to background sound.
  if (!step.speech && !step.above_threshold) quiet_.append(samples, count);
  if (step.speech && (!commit_.active || window_.endpointed)) open_turn(step, now);
  return {step.above_threshold, step.speech, rms, step.threshold};
}

// Dates the turn back to the first frame of the onset. With an onset count of 3, now = 1000 and
// 16000 samples written, open_at is 960 and the onset sample is 16000 - 960 = 15040. The current
// frame is already in the ring, hence the behind - 1 in the time but the full count in samples.
void VoiceTurnLoop::open_turn(const EnergyStep& step, double now) {
  const std::uint64_t behind = step.onset ? std::max<std::uint64_t>(step.count, 1) : 1;
  const double open_at = now - 20.0 * static_cast<double>(behind - 1);
  const std::uint64_t position = ring_.written();
  const std::uint64_t onset = position > kFrame * behind ? position - kFrame * behind : 0;

  // The old turn's number, text and endpoint time are read here because the steps below overwrite
  // them; the repair search must come before turn_.begin and clear_for_turn.
  RepairCurrentTurn current{commit_.turn, commit_.active, window_.endpointed, turn_.text(),
                            close_.endpoint_at.value_or(0)};
  std::optional<RepairCommittedTurn> committed;
  if (commit_.previous) committed = RepairCommittedTurn{commit_.previous->turn, commit_.previous->text,
                                                        commit_.previous->at};
  std::optional<RepairCandidate> candidate =
      find_repair_candidate(config_.repair_timing, current, committed, assistant_active_, open_at);

  const std::uint64_t number = commit_.next_turn();
  const PrerollConfig configured{config_.preroll_lookback_ms, config_.preroll_pad_ms, config_.preroll_ratio,
                                 config_.preroll_floor_rms, config_.preroll_gap_ms};
  std::uint64_t start =
      acoustic_preroll(ring_, onset, assistant_active_ ? kShortPreroll : configured, step.threshold);
  // Keeps the preroll from reaching into the companion's tail. If its audio ended at sample 32000,
  // the default 120 ms guard ends at 33920. A start of 30000 then moves to the short preroll's
  // start, say 33000, but never beyond 33920 on account of the guard.
  if (!assistant_active_ && last_assistant_sample_ >= 0) {
    const std::uint64_t guard_end = static_cast<std::uint64_t>(last_assistant_sample_) +
                                    static_cast<std::uint64_t>(std::trunc(config_.echo_guard_ms * 16.0));
    if (start < guard_end) {
      const std::uint64_t short_start = acoustic_preroll(ring_, onset, kShortPreroll, step.threshold);
      start = std::max(start, std::min(guard_end, short_start));
    }
  }

  // Reported before open_turn changes commit_.turn, so the event carries the number of the turn
  // being replaced.
  const bool previous_pending = commit_.active && window_.endpointed;
  if (previous_pending && on_turn_open) {
    VoiceOpenEvent reset_event;
    reset_event.kind = 0;
    reset_event.turn = commit_.turn;
    reset_event.at = now;
    reset_event.threshold = step.threshold;
    call([&] { on_turn_open(reset_event); });
  }
  cancel_probe();
  turn_.begin(config_.native_turn_prefix + "-turn-" + std::to_string(number), number, true);
  commit_.open_turn(number);

  window_.clear();
  window_.open = true;
  window_.start_sample = start;
  window_.last_speech_sample = position;
  // A repair may need audio from before this turn, so its window reaches back 48000 samples (3 s),
  // limited to what the ring still holds. The comparison avoids unsigned wraparound for starts
  // near zero.
  if (candidate) window_.repair_start = std::max(ring_.oldest(), start > 48000 ? start - 48000 : 0);

  close_.clear_for_turn();
  close_.turn_start = open_at;
  clear_turn_state();
  // These assignments follow clear_turn_state because it zeroes both the threshold and
  // barge_allowed_.
  onset_threshold_ = step.threshold;
  candidate_ = std::move(candidate);
  barge_allowed_ = assistant_active_;
  if (probe_ != nullptr) probe_->reset();

  if (on_turn_open) {
    VoiceOpenEvent open;
    open.kind = 1;
    open.turn = number;
    open.at = open_at;
    open.threshold = step.threshold;
    // Rounded to whole milliseconds: onset 15040 and start 12800 give 2240 / 16 = 140. The min
    // yields 0 instead of a wrapped value when the start lies after the onset.
    open.preroll_ms = std::floor(static_cast<double>(onset - std::min(onset, start)) / 16.0 + 0.5);
    open.start_sample = start;
    call([&] { on_turn_open(open); });
    if (candidate_) {
      VoiceOpenEvent repair = open;
      repair.kind = 2;
      repair.preroll_ms = 0;
      repair.gap_ms = std::floor(static_cast<double>(start - *window_.repair_start) / 16.0 + 0.5);
      repair.candidate = &*candidate_;
      call([&] { on_turn_open(repair); });
    }
  }
}

// Processes one frame in a fixed order: store, probe, classify, update the measurements, then take
// the pause or the speech branch. Storing comes first because open_turn and the window positions
// count back from ring_.written(). The classifier may open a turn, so commit_.active is checked
// only after it.
void VoiceTurnLoop::push_frame(const float* samples, std::size_t count, Classifier classify, double now) {
  guarded([&] {
    if (count != kFrame || samples == nullptr || classify == nullptr || !std::isfinite(now) || now <= 0) {
      throw std::invalid_argument("Voice loop requires a timed 320-sample frame");
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!std::isfinite(samples[i]) || std::fabs(samples[i]) > 1.0f) throw std::invalid_argument("Invalid voice frame");
    }
    ring_.append(samples, count);
    if (assistant_active_) last_assistant_sample_ = static_cast<std::int64_t>(ring_.written());
    if (probe_ != nullptr) probe_->feed(samples, count, now);

    const VoiceFrameState st = classify(*this, samples, count, now);
    if (!finite_non_negative(st.rms) || !finite_non_negative(st.threshold)) {
      throw std::invalid_argument("Invalid classified frame");
    }
    if (!commit_.active) return;
    peak_rms_ = std::max(peak_rms_, st.above_threshold ? st.rms : 0.0);
    onset_threshold_ = st.threshold;
    if (probe_ != nullptr) {
      close_.silero_peak = std::max(close_.silero_peak, probe_->probability);
      if (probe_->current() && probe_->probability >= 0.99 && probe_->probability <= 1.0) {
        strong_voice_at_ = now;
        strong_voice_ = true;
      }
    }
    // Counts loud frames only, so speech held through a quiet frame adds nothing to speech_ms().
    if (st.above_threshold) {
      speech_samples_ += kFrame;
      window_.last_speech_sample = ring_.written();
    }

    AsrTurnState& asr = turn_.asr();
    if (!st.speech) {
      // A start time of 0 means no pause is open, so this block runs once per pause.
      if (asr.pause_started_at() == 0) {
        asr.open_pause(now);
        if (config_.smart_warm_interval_ms > 0) {
          host_.warm_at = now;
          host_.worker().warm(40);
        }
        if (on_pause) call([&] { on_pause(true, now); });
      }
      // Sound that is still loud, or that the probe rates at 0.5 or more, blocks endpoint_tick
      // even though the energy detector has left speech. The probe is ignored while the companion
      // is active.
      voice_present_ = st.above_threshold ||
                       (!assistant_active_ && probe_ != nullptr && probe_->current() && probe_->probability >= 0.5);
      endpoint_tick(now);
      return;
    }

    voice_present_ = false;
    // Resumed speech makes a pending probe of the pause stale, so it is cancelled with the pause.
    if (asr.pause_started_at() != 0) {
      asr.close_pause();
      cancel_probe();
      if (on_pause) call([&] { on_pause(false, now); });
    }
    // Fires at most once per turn. With the default 240 ms it takes 12 loud frames, a peak at
    // least 1.15 times the current threshold (0.023 for 0.02), and, if the probe is current,
    // speech it detected within 500 ms of now.
    if (assistant_active_ && !barged_in_ && speech_ms() >= config_.barge_in_min_speech_ms) {
      const bool probe_allows = probe_ == nullptr || !probe_->current() ||
                                (probe_->speech_at_ms > 0 && std::fabs(now - probe_->speech_at_ms) <= 500);
      if (probe_allows && peak_rms_ >= 1.15 * onset_threshold_) {
        barged_in_ = true;
        if (on_barge_in) call([&] { on_barge_in(now); });
      }
    }
    rolling_request(now);
    const double interval = config_.smart_warm_interval_ms;
    if (interval > 0 && now - host_.warm_at >= interval) {
      host_.warm_at = now;
      // Asks for 60 percent of the interval, with a floor of 40: an interval of 200 gives 120, and
      // 50 gives 40 rather than 30.
      host_.worker().warm(std::max(std::floor(0.6 * interval + 0.5), 40.0));
    }
  });
}

// Asks for a recognition of the turn so far; only a refused submission is passed to reject, other
// outcomes need no action here.
void VoiceTurnLoop::rolling_request(double now) {
  window_.open = commit_.active;
  TurnLinks l = links(now);
  const SubmitOutcome o =
      turn_.prepare_and_submit(l, static_cast<std::uint32_t>(RequestKind::rolling), speech_ms(), now);
  if (o == SubmitOutcome::refused) turn_.reject(l, o, window_.endpointed);
}

void VoiceTurnLoop::tick(double now) {
  guarded([&] { endpoint_tick(now); });
}

// Does nothing outside a pause or while voice is still present. The first silent frame has a pause
// of 0, so with frames 20 ms apart the default 40 ms lets the third one admit a probe. The clamp
// covers a time earlier than the pause start.
void VoiceTurnLoop::endpoint_tick(double now) {
  const AsrTurnState& asr = turn_.asr();
  if (!commit_.active || asr.pause_started_at() == 0 || voice_present_) return;
  const double pause = std::max(now - asr.pause_started_at(), 0.0);
  if (!window_.endpointed && pause >= config_.smart_probe_after_ms) {
    TurnLinks l = links(now);
    host_.admit(l, true, config_.smart_confirmations, pause, callbacks_.clock(), config_.smart_reprobe_after_ms);
  }
  TurnLinks l = links(now);
  turn_.endpoint_tick(l, commit_.turn, speech_ms(), now);
}

// Ends the turn at once, without waiting for a hold. Returns false when there is no turn or it has
// already ended, and that test precedes the argument checks.
bool VoiceTurnLoop::force_endpoint(std::string_view reason, double now) {
  return guarded([&] {
    if (!commit_.active || window_.endpointed) return false;
    if (reason.empty() || reason.size() > 128 || !std::isfinite(now) || now <= 0) {
      throw std::invalid_argument("Invalid forced endpoint");
    }
    endpoint_reason_ = std::string(reason);
    window_.endpointed = true;
    turn_.asr().endpoint_at() = now;
    close_.endpoint_at = now;
    const EndpointScore score = turn_.score_endpoint(config_, turn_.score_input(commit_.turn));
    const double started = turn_.asr().pause_started_at();
    EndpointEvent e;
    e.kind = 1;
    e.verdict = score.verdict;
    e.wait_ms = score.wait_ms;
    e.current = score.current;
    e.confirmed = score.confirmed;
    e.turn = commit_.turn;
    e.hold_ms = 0;
    e.pause_probe_after_ms = close_.pause_probe_after_ms;
    e.pause_ms = started == 0 ? 0 : std::floor(std::max(now - started, 0.0) + 0.5);
    e.at = now;
    if (score.current) e.probability = turn_.score_input(commit_.turn).probability;
    e.scores = turn_.score_input(commit_.turn).scores;
    e.text = turn_.text();
    e.reason = endpoint_reason_;
    call([&] { callbacks_.on_endpoint(e); });
    // A request already pending is left to finish through asr_completed. Otherwise the tail is
    // submitted only if reuse declines, with links rebuilt for it and the clock read again because
    // the callback above may have taken time.
    if (!turn_.asr().pending()) {
      TurnLinks l = links(now);
      if (!turn_.reuse(l, endpoint_reason_)) {
        TurnLinks again = links(now);
        const SubmitOutcome o = turn_.prepare_and_submit(
            again, static_cast<std::uint32_t>(RequestKind::endpoint_tail), speech_ms(), callbacks_.clock());
        if (o == SubmitOutcome::refused) turn_.reject(again, o, true);
      }
    }
    if (!commit_.active) cancel_probe();
    return true;
  });
}

bool VoiceTurnLoop::reset(std::string_view reason, double now) {
  return guarded([&] {
    if (reason.empty() || reason.size() > 128 || !std::isfinite(now) || now <= 0) {
      throw std::invalid_argument("Invalid turn reset");
    }
    // Done even when no turn is active, so later speech cannot be matched with the earlier commit
    // as a repair.
    commit_.forget_previous();
    if (!commit_.active) return false;
    cancel_probe();
    turn_.cancel_in_flight();
    // The turn is closed and its state cleared before the drop is reported, so the session sees no
    // active turn during the callback; commit_.turn still holds the number.
    commit_.active = false;
    window_.clear();
    candidate_.reset();
    clear_turn_state();
    if (callbacks_.on_commit) {
      CommitEvent drop;
      drop.kind = CommitEventKind::drop;
      drop.turn = commit_.turn;
      drop.at = now;
      drop.reason = reason;
      call([&] { callbacks_.on_commit(drop); });
    }
    return true;
  });
}

// Returns false when the completion does not match. Otherwise the effects are reported first and
// then applied, so a callback that throws prevents the commit or drop.
bool VoiceTurnLoop::asr_completed(const QwenCompletion& completion, double now, double run_ms, double wait_ms) {
  return guarded([&] {
    if (!finite_non_negative(now) || !finite_non_negative(run_ms) || !finite_non_negative(wait_ms)) {
      throw std::invalid_argument("Invalid ASR completion timing");
    }
    TurnLinks l = links(now);
    const std::optional<AsrResultEffects> fx = turn_.match_completion(completion, l, speech_ms(), now, run_ms, wait_ms);
    if (!fx) return false;
    if (on_result_effects) call([&] { on_result_effects(*fx); });
    switch (fx->effect) {
      case AsrEffect::commit:
        turn_.commit(l, *fx);
        break;
      case AsrEffect::tail:
        turn_.tail(l, *fx, speech_ms());
        break;
      case AsrEffect::partial: {
        // The clock is read again since the effects callback may have taken time. Without a pause,
        // the next rolling request is tried at once instead of waiting for another frame.
        const double at = callbacks_.clock();
        if (fx->no_pause) rolling_request(at);
        endpoint_tick(at);
        break;
      }
      case AsrEffect::drop:
        turn_.drop(l, *fx, "asr_error");
        break;
      case AsrEffect::drop_non_speech:
        turn_.drop(l, *fx, "transcript_filtered");
        break;
      case AsrEffect::drop_hallucination:
        turn_.drop(l, *fx, "hallucination_filtered");
        break;
      case AsrEffect::drop_empty:
        turn_.drop(l, *fx, "empty_asr");
        break;
      default:
        break;
    }
    // A commit or drop may have closed the turn, which leaves a pending probe with nothing to
    // decide.
    if (!commit_.active) cancel_probe();
    return true;
  });
}

}  // namespace quorin
