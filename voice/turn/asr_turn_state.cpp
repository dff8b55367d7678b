/*
 * Tracks recognition requests for a turn and folds their results into one growing transcript.
 * make_request cuts the audio and records the single pending request; apply_result matches an
 * answer to it, then cleans, filters and accumulates the text and tells the caller what to do
 * next. Turn, pause and request numbers travel in the descriptor, so late answers can be
 * recognised after the state has moved on. A pause probe's result may also be kept as a snapshot
 * while its pause lasts. An exception while a matched result is being processed blocks further
 * results until begin_turn.
 */
#include "voice/turn/asr_turn_state.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "voice/detect/energy_vad.h"
#include "voice/text/transcript_stitch.h"
#include "voice/text/transcript_text.h"

namespace quorin {

namespace {
// The ring is addressed with doubles, and integers up to this value convert exactly.
constexpr std::uint64_t kMaxIdentity = 9007199254740991ull;  // 2^53 - 1
constexpr std::size_t kMaxText = 65536;
constexpr std::uint64_t kMaxEvidenceSamples = 19200000;

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

bool has_visible(std::string_view text) { return !trim_space_view(text).empty(); }
}  // namespace

const char* request_kind_name(std::uint32_t kind) {
  static constexpr const char* kNames[] = {"rolling", "pause_probe", "endpoint_tail", "speculative_timeout"};
  return kind < 4 ? kNames[kind] : "";
}

// Checks before incrementing, so an exhausted counter keeps its value. The first number handed out
// after a reset is 1, leaving 0 for "none yet".
std::uint64_t AsrTurnState::advance(std::uint64_t& counter) {
  if (counter >= kMaxIdentity) throw std::overflow_error("ASR identity exhausted");
  return ++counter;
}

// Request and pause numbers restart with each turn, while turn_serial_ keeps counting and so
// separates descriptors that share a request id. The transcript and the failed flag survive on
// purpose of the split with begin_turn, which clears both.
void AsrTurnState::assign_turn(std::string turn_id) {
  if (turn_id.empty() || turn_id.size() > 256) throw std::length_error("ASR turn identity length");
  advance(turn_serial_);
  turn_id_ = std::move(turn_id);
  request_counter_ = 0;
  pause_serial_ = 0;
  pause_started_at_ = 0;
  endpoint_at_.reset();
  probed_empty_pause_.reset();
  last_answered_.reset();
  pending_.reset();
  snapshot_.reset();
}

void AsrTurnState::begin_turn(std::string turn_id) {
  assign_turn(std::move(turn_id));
  accumulated_ = AccumulatedTranscript{};
  failed_ = false;
}

void AsrTurnState::open_pause(double time) {
  if (!finite_non_negative(time)) throw std::invalid_argument("Invalid ASR time");
  // A start time of 0 marks "no pause". Opening an already open pause keeps the earlier start and
  // serial, so a probe already sent for it stays current.
  if (pause_started_at_ != 0) return;
  advance(pause_serial_);
  pause_started_at_ = time;
}

// Returns the start time of the pause, or 0 if none was open. The serial moves on closing as well
// as on opening: a probe sent under serial 1 no longer matches once closing makes it 2, even
// before another pause opens.
double AsrTurnState::close_pause() {
  if (pause_started_at_ == 0) return 0;
  advance(pause_serial_);
  const double started = pause_started_at_;
  pause_started_at_ = 0;
  snapshot_.reset();
  return started;
}

// Gives up a pause probe once strictly more than timeout has passed since the endpoint, and
// returns its id. With the pending slot empty, its late answer gets status 1 from apply_result and
// cannot touch the transcript. Without an endpoint time nothing expires.
std::optional<std::uint64_t> AsrTurnState::expire_pause_probe(double now, double timeout) {
  if (!finite_non_negative(now) || !finite_non_negative(timeout)) throw std::invalid_argument("Invalid ASR time");
  if (!pending_ || pending_->kind != static_cast<std::uint32_t>(RequestKind::pause_probe) || !endpoint_at_ ||
      !(now - *endpoint_at_ > timeout)) {
    return std::nullopt;
  }
  const std::uint64_t id = pending_->request_id;
  pending_.reset();
  last_answered_.reset();
  snapshot_.reset();
  return id;
}

// Only one request may be outstanding. Counters, the pending slot and options.context change only
// after the audio block has been obtained, so after status 1 or 2 the caller can try again with
// the same options.
RequestPlan AsrTurnState::make_request(audio::AudioBufferPool& pool, const audio::PcmRingBuffer& main_ring,
                                       const audio::PcmRingBuffer& quiet_ring, std::uint32_t kind,
                                       AsrRequestOptions& options, std::uint64_t turn_start_sample, double now,
                                       std::optional<std::uint64_t> accumulated_end) {
  if (pending_) throw std::logic_error("ASR decode already pending");
  if (options.context.size() > kMaxText) throw std::length_error("ASR context limit");
  if (!finite_non_negative(options.padding_ms) || options.padding_ms > 1200000) {
    throw std::invalid_argument("ASR padding duration");
  }
  if (options.start_sample > kMaxIdentity || options.end_sample > kMaxIdentity || turn_start_sample > kMaxIdentity ||
      (accumulated_end && *accumulated_end > kMaxIdentity)) {
    throw std::out_of_range("ASR sample coordinate");
  }
  if (!finite_non_negative(now)) throw std::invalid_argument("ASR request time");

  RequestPlan plan;
  plan.status = 1;
  if (options.start_sample >= options.end_sample) return plan;
  const auto from = static_cast<double>(options.start_sample);
  const auto to = static_cast<double>(options.end_sample);
  const std::uint64_t found = main_ring.view(from, to).size();
  if (found == 0) return plan;
  const std::uint64_t padding = ms_to_samples(options.padding_ms);
  std::optional<audio::AudioBlock> block = pool.snapshot(main_ring, padding, &quiet_ring, from, to);
  if (!block) {
    plan.status = 2;
    return plan;
  }
  if (turn_id_.empty()) throw std::logic_error("ASR request not admissible");
  advance(request_counter_);
  // An earlier answer stops being the latest once a new request exists, so store_snapshot will
  // refuse it.
  last_answered_.reset();
  RequestDescriptor d;
  d.request_id = request_counter_;
  d.pause_serial = pause_serial_;
  d.kind = kind;
  d.start_sample = options.start_sample;
  d.end_sample = options.end_sample;
  d.requested_at = now;
  // Marks a request that hears only the later part of a turn which already has accumulated audio.
  // With the turn starting at 0 and text accumulated to 48000, a probe from 40000 is partial and a
  // probe from 0 is not.
  d.partial = kind != static_cast<std::uint32_t>(RequestKind::rolling) && accumulated_end.has_value() &&
              options.start_sample > turn_start_sample;
  d.turn_serial = turn_serial_;
  pending_ = d;

  plan.status = 0;
  plan.descriptor = d;
  plan.audio = std::move(*block);
  plan.context = std::move(options.context);
  plan.samples_found = found;
  plan.padding_samples = padding;
  plan.padding_kind = padding == 0 ? 0 : quiet_ring.filled() > 0 ? 2 : 1;
  return plan;
}

// Outcome codes: 0 empty text, 1 stitched, 2 replaced by a full final result, 3 declined for
// adding no later audio, 4 declined as a likely worse partial, 5 and 6 replaced by a rolling or
// partial window, 7 and 8 appended from one. Checks that can throw come before the first write to
// the transcript, so an exception leaves it as it was.
AccumulateOutcome accumulate(AccumulatedTranscript& a, const RequestDescriptor& d, bool final, std::string_view t,
                             double u1, double u2, double u3) {
  if (a.text.size() > kMaxText || t.size() > kMaxText) throw std::length_error("ASR stitch input exceeds 64 KiB");
  if (d.start_sample > kMaxIdentity || d.end_sample > kMaxIdentity || (a.start_sample && *a.start_sample > kMaxIdentity) ||
      (a.end_sample && *a.end_sample > kMaxIdentity)) {
    throw std::out_of_range("Invalid stitch sample");
  }
  for (double v : {u1, u2, u3, d.requested_at}) {
    if (!finite_non_negative(v)) throw std::invalid_argument("Invalid stitch time");
  }
  for (const auto& v : {a.first_at, a.changed_at, a.changed_request_at, a.changed_decode_ms}) {
    if (v && !finite_non_negative(*v)) throw std::invalid_argument("Invalid stitch time");
  }

  AccumulateOutcome out;
  if (t.empty()) return out;
  const bool rolling = d.kind == static_cast<std::uint32_t>(RequestKind::rolling);
  // A window must reach past the accumulated end: with text up to 48000, one ending at 48000 is
  // declined.
  if ((rolling || d.partial) && d.end_sample <= a.end_sample.value_or(0)) {
    out.code = 3;
    out.declined = true;
    return out;
  }
  std::string next;
  // A final result that covers the whole turn supersedes the pieces, so no stitching is needed.
  if (!rolling && !d.partial && final) {
    next = std::string(t);
    out.code = 2;
  } else {
    StitchMode mode = StitchMode::plain;
    std::uint32_t flags = 0;
    if (rolling || d.partial) {
      mode = StitchMode::window;
      if (d.partial && !rolling) flags |= kStitchFromSegment;
      // Tells the stitcher that the window starts strictly inside audio already transcribed, where
      // repeated words can be expected.
      if (a.start_sample && a.end_sample && *a.start_sample < d.start_sample && d.start_sample < *a.end_sample) {
        flags |= kStitchInsideEarlier;
      }
    }
    StitchResult r = stitch_transcripts(a.text, t, mode, flags);
    out.code = 1;
    out.branch = static_cast<std::uint32_t>(r.branch);
    out.has_branch = true;
    out.overlap_words = r.overlap_words.value_or(0);
    next = std::move(r.text);
    const bool replace_new = r.branch == MergeBranch::replace_new;
    // The stitcher wants to discard the old text, but that text ends cleanly and the partial
    // brings at most one extra word. Against 5 old words, 6 new ones are declined and 7 go on to
    // the next check.
    if (d.partial && !a.text.empty() && !analyze_ending(a.text).dangling && replace_new) {
      const std::size_t new_words = split_words(canonical_words(t), 0).size();
      const std::size_t old_words = split_words(canonical_words(a.text), 0).size();
      if (new_words <= old_words + 1) {
        out.code = 4;
        out.declined = true;
        out.has_branch = false;
        out.branch = 0;
        out.overlap_words = 0;
        return out;
      }
    }
    // A window hears only part of the turn, so a full replacement could lose earlier words. It is
    // accepted only if the window starts no later than the accumulated text: with that start at
    // 16000, a window from 8000 replaces and one from 40000 is appended after a space.
    if ((rolling || d.partial) && !a.text.empty() && replace_new) {
      if (a.start_sample && d.start_sample <= *a.start_sample) {
        next = std::string(t);
        out.code = rolling ? 5 : 6;
      } else {
        next = compact_transcript(a.text);
        next.push_back(' ');
        next.append(t);
        out.code = rolling ? 7 : 8;
      }
      // The stitcher's choice was overridden, so its branch is withdrawn and the outcome code
      // alone describes the merge.
      out.has_branch = false;
      out.branch = 0;
      out.overlap_words = 0;
    }
  }
  if (next.size() > kMaxText) throw std::length_error("ASR stitched text exceeds 64 KiB");
  out.changed = next != a.text;
  a.text = std::move(next);
  a.end_sample = std::max(a.end_sample.value_or(0), d.end_sample);
  a.start_sample = a.start_sample ? std::min(*a.start_sample, d.start_sample) : d.start_sample;
  // Zero means "not given" here, both for u1 and for a stored first_at.
  const double v = u1 != 0 ? u1 : u2;
  if (!a.first_at || *a.first_at == 0) a.first_at = v;
  // Results that repeat the same text keep the older change times, so these date the last real
  // change.
  if (out.changed || !a.changed_at) {
    a.changed_at = v;
    a.changed_request_at = d.requested_at;
    a.changed_decode_ms = u3;
  }
  return out;
}

// Bad values throw, but an outdated probe is dropped silently. The probe must be the latest
// answered request, of this turn, for the pause that is still open; apply_result therefore sets
// last_answered_ before this runs.
void AsrTurnState::store_snapshot(const RequestDescriptor& d, AsrSnapshot s) {
  if (s.raw.size() > kMaxText || s.text.size() > kMaxText) throw std::length_error("ASR snapshot text limit");
  if (!finite_non_negative(s.decode_ms) || !finite_non_negative(s.queue_ms)) {
    throw std::invalid_argument("Invalid ASR time");
  }
  if (s.accumulated_end && *s.accumulated_end > kMaxIdentity) throw std::out_of_range("Invalid ASR sample");
  if (d.turn_serial != turn_serial_ || last_answered_ != d.request_id ||
      d.kind != static_cast<std::uint32_t>(RequestKind::pause_probe) || d.pause_serial != pause_serial_ ||
      pause_started_at_ == 0) {
    return;
  }
  s.pause_serial = d.pause_serial;
  s.start_sample = d.start_sample;
  s.end_sample = d.end_sample;
  snapshot_ = std::move(s);
}

// Answers for another turn or another request return before anything changes. A matching one is
// taken out of the pending slot first, so it cannot be applied twice, whatever happens later.
AsrResultEffects AsrTurnState::apply_result(const AsrResultInput& in) {
  if (failed_) throw std::logic_error("ASR result state requires reset");
  AsrResultEffects fx;
  if (in.turn_id != turn_id_) {
    fx.status = 0;
    return fx;
  }
  if (!pending_ || pending_->request_id != in.request_id) {
    fx.status = 1;
    return fx;
  }
  const RequestDescriptor d = *pending_;
  last_answered_ = d.request_id;
  pending_.reset();
  fx.request = d;
  fx.has_request = true;
  // A failed recognition leaves the transcript alone; only at the endpoint does it ask for a drop.
  if (in.failed) {
    fx.status = 2;
    fx.effect = in.endpointed ? AsrEffect::drop : AsrEffect::none;
    return fx;
  }
  fx.status = 4;
  try {
    return apply_taken(in, d, std::move(fx));
  } catch (...) {
    // The transcript may already have been updated when a later step throws, so the state refuses
    // more results until begin_turn resets it.
    failed_ = true;
    throw;
  }
}

AsrResultEffects AsrTurnState::apply_taken(const AsrResultInput& in, const RequestDescriptor& d,
                                           AsrResultEffects fx) {
  if (in.text.size() > kMaxText) throw std::length_error("ASR result exceeds 64 KiB");
  for (double v : {in.speech_ms, in.completed_at, in.completed_at_again, in.decode_ms, in.queue_ms}) {
    if (!finite_non_negative(v)) throw std::invalid_argument("Invalid ASR result timing");
  }
  const CleanText clean = clean_transcript(in.text, d.partial);
  fx.cleaned = clean.changed;
  std::string t = trim_space(rewrite_transcript(0, clean.text));
  const bool rolling = d.kind == static_cast<std::uint32_t>(RequestKind::rolling);
  // A rolling result cannot finish a turn, even at the endpoint; it leads to the tail effect
  // below.
  const bool final = in.endpointed && !rolling;
  const bool pause_probe = d.kind == static_cast<std::uint32_t>(RequestKind::pause_probe);
  // A probe counts only while the pause it was sent for is still open.
  const bool probe_current = pause_probe && d.pause_serial == pause_serial_ && pause_started_at_ != 0;

  FilterVerdict verdict;
  // Empty text skips the filter and its audio checks, and goes on as not ignored. accumulate then
  // returns code 0 and leaves the transcript as it is.
  if (!t.empty()) {
    if (in.ring != nullptr && (in.samples != nullptr || in.sample_count != 0)) {
      throw std::invalid_argument("Ambiguous ASR audio source");
    }
    std::span<const float> first;
    std::span<const float> second;
    if (in.ring != nullptr) {
      const audio::PcmView view =
          in.ring->view(static_cast<double>(d.start_sample), static_cast<double>(d.end_sample));
      first = view.first;
      second = view.second;
    } else {
      if (in.sample_count > kMaxEvidenceSamples) throw std::length_error("ASR evidence sample limit");
      first = std::span<const float>(in.samples, in.sample_count);
    }
    if (first.size() + second.size() > kMaxEvidenceSamples) throw std::length_error("ASR evidence sample limit");
    // The silence-phrase rules apply only while the turn has no text yet, hence the last argument.
    // If neither a ring nor samples were given, in.peak serves as the level.
    verdict = filter_result(t, first, second, in.threshold, in.peak, in.speech_ms, accumulated_.text.empty());
  }
  fx.text = t;

  if (verdict.ignored) {
    fx.status = 3;
    fx.ignored = true;
    fx.reason = static_cast<std::uint32_t>(verdict.reason);
    if (verdict.filter_reason) fx.filter_reason = static_cast<std::uint32_t>(*verdict.filter_reason);
    fx.speech_ms = verdict.speech_ms;
    fx.active_span_ms = verdict.active_span_ms;
    fx.peak_ratio = verdict.peak_ratio;
    fx.active_frames = verdict.active_frames;
    fx.voiced_frames = verdict.voiced_frames;
    fx.speechlike_frames = verdict.speechlike_frames;
    if (d.turn_serial == turn_serial_ && !final && last_answered_ == d.request_id && probe_current) {
      // Remembers that this pause was probed and its text was filtered out.
      probed_empty_pause_ = d.pause_serial;
    }
    if (final) {
      // Ignoring the last result does not discard earlier speech, which is still committed. With
      // nothing accumulated, punctuation and filler become drop_non_speech and the two acoustic
      // reasons drop_hallucination.
      if (has_visible(accumulated_.text)) fx.effect = AsrEffect::commit;
      else fx.effect = fx.reason < 2 ? AsrEffect::drop_non_speech : AsrEffect::drop_hallucination;
      return fx;
    }
  } else {
    fx.outcome = accumulate(accumulated_, d, final, t, in.completed_at, in.completed_at_again, in.decode_ms);
    fx.has_outcome = true;
    if (!fx.outcome.declined && !final && probe_current) {
      AsrSnapshot s;
      s.raw = t;
      s.text = accumulated_.text;
      // The offset keeps branches and outcome codes apart: empty text is stored as 32, an appended
      // partial probe as 32 + 8 = 40.
      s.merge_code = fx.outcome.has_branch ? fx.outcome.branch : 32 + fx.outcome.code;
      s.overlap_words = fx.outcome.overlap_words;
      s.decode_ms = in.decode_ms;
      s.queue_ms = in.queue_ms;
      s.accumulated_end = accumulated_.end_sample;
      store_snapshot(d, std::move(s));
    }
    if (final) {
      fx.effect = accumulated_.text.empty() ? AsrEffect::drop_empty : AsrEffect::commit;
      return fx;
    }
  }
  // Reached by non-final results, ignored ones included. A rolling window at the endpoint asks for
  // the tail; anything else is reported as partial, with no_pause telling whether a pause is open.
  if (in.endpointed && rolling) {
    fx.effect = AsrEffect::tail;
  } else {
    fx.effect = AsrEffect::partial;
    fx.no_pause = pause_started_at_ == 0;
  }
  return fx;
}

}  // namespace quorin
