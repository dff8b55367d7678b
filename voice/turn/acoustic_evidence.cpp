/*
 * Measures how loud, periodic and noisy PCM audio is in 320-sample frames, and uses those numbers
 * with phrase lists to decide whether a transcript should be ignored or held back. pcm_evidence
 * does the measuring. filter_result runs it on the audio behind a fresh recognition, and the first
 * matching rule decides the verdict. check_commit_transcript instead takes evidence gathered
 * beforehand, plus echo and voice timing, and returns a numeric refusal code or nothing. The
 * functions keep no state between calls, and malformed numbers raise exceptions instead of
 * producing a verdict.
 */
#include "voice/turn/acoustic_evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "voice/text/transcript_text.h"
#include "voice/text/voice_texts.h"

namespace quorin {

namespace {
constexpr std::uint64_t kMaxEvidenceSamples = 19200000;  // 20 minutes at 16 kHz
// 20 ms at 16 kHz; the 20.0 factors in the loud span depend on this length.
constexpr std::size_t kFrame = 320;
// 2^53 - 1: up to here each integer has an exact double, so the range checks on converted sample
// positions do not blur.
constexpr double kMaxCoordinate = 9007199254740991.0;

bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0; }

struct FrameShape {
  double zcr = 0;
  double periodicity = 0;
};

// Needs n of at least 1, because the crossing rate divides by it. A sample of exactly zero counts
// as positive, so a run of zeros adds no crossings.
FrameShape shape(const float* x, std::size_t n) {
  FrameShape out;
  std::size_t crossings = 0;
  double energy = 0;
  for (std::size_t k = 0; k < n; ++k) {
    energy += static_cast<double>(x[k]) * x[k];
    if (k + 1 < n && ((x[k] >= 0) != (x[k + 1] >= 0))) ++crossings;
  }
  out.zcr = static_cast<double>(crossings) / static_cast<double>(n);
  // A nearly silent frame keeps its crossing rate but reports periodicity 0, which avoids
  // normalising by almost nothing.
  if (energy <= 1e-9) return out;
  // Lags of 32 to 200 samples correspond to pitches from 500 Hz down to 80 Hz at 16 kHz. Energy
  // covers the whole frame while the products cover only n - lag pairs, so long lags score lower:
  // a steady tone repeating every 160 samples reaches about 0.71 in a full frame, not 1. Negative
  // correlation leaves the result at 0.
  for (std::size_t lag = 32; lag <= 200 && lag < n; lag += 8) {
    double cross = 0;
    double lagged = 0;
    for (std::size_t k = 0; k + lag < n; ++k) {
      cross += static_cast<double>(x[k]) * x[k + lag];
      lagged += static_cast<double>(x[k + lag]) * x[k + lag];
    }
    const double denominator = std::sqrt(energy * lagged);
    if (denominator > 0) out.periodicity = std::max(out.periodicity, cross / denominator);
  }
  return out;
}
}  // namespace

const char* ignore_reason_name(std::uint32_t reason) {
  static constexpr const char* kNames[] = {"punctuation_only", "filler", "known_silence_hallucination",
                                           "short_non_speech"};
  return reason < 4 ? kNames[reason] : "";
}

const char* filter_reason_name(std::uint32_t reason) {
  static constexpr const char* kNames[] = {"no_raw_evidence", "weak_batch_acoustic", "tiny_ack",
                                           "weak_ack",        "unvoiced_ack",        "non_speech_ack"};
  return reason < 6 ? kNames[reason] : "";
}

// Treats the two spans as one continuous signal, so a frame may straddle the join and the last
// frame may be shorter. Peaks are measured in any case, but the frame counters and the loud span
// stay 0 unless voicing is set; callers must not read those zeros as a lack of speech.
PcmEvidence pcm_evidence(std::span<const float> first, std::span<const float> second, bool voicing,
                         double threshold, double fallback_peak) {
  // Subtracting from the limit, after first has passed it, keeps the sum of the sizes from
  // wrapping.
  if (first.size() > kMaxEvidenceSamples || second.size() > kMaxEvidenceSamples - first.size()) {
    throw std::length_error("PCM evidence exceeds 20 minutes");
  }
  if ((!first.empty() && first.data() == nullptr) || (!second.empty() && second.data() == nullptr)) {
    throw std::invalid_argument("Missing PCM evidence buffer");
  }
  if (!finite_non_negative(threshold) || !finite_non_negative(fallback_peak)) {
    throw std::invalid_argument("Invalid evidence threshold/peak");
  }
  PcmEvidence e;
  e.threshold = threshold;
  e.samples = first.size() + second.size();
  // Without audio the caller's peak stands in for both levels, even when it lies below the
  // threshold.
  if (e.samples == 0) {
    e.max_rms = e.loud_peak = fallback_peak;
    return e;
  }
  std::array<float, kFrame> frame{};
  std::uint64_t first_loud = 0;
  std::uint64_t last_loud = 0;
  bool any_loud = false;
  std::uint64_t index = 0;
  for (std::uint64_t pos = 0; pos < e.samples; pos += kFrame, ++index) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kFrame, e.samples - pos));
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t at = pos + k;
      const float s = at < first.size() ? first[at] : second[at - first.size()];
      if (!std::isfinite(s)) throw std::invalid_argument("Nonfinite PCM evidence");
      frame[k] = s;
      sum += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(sum / static_cast<double>(n));
    e.max_rms = std::max(e.max_rms, rms);
    // A threshold of 0 makes each frame loud, digital silence included.
    if (rms < threshold) continue;
    e.loud_peak = std::max(e.loud_peak, rms);
    if (!voicing) continue;
    ++e.loud_frames;
    if (!any_loud) first_loud = index;
    any_loud = true;
    last_loud = index;
    const FrameShape f = shape(frame.data(), n);
    // In a full 320-sample frame these rates mean: 3 to 6 crossings is the quiet-rate band, 7 or
    // more can be voiced, 58 to 176 is noisy. A periodic frame with 100 crossings is therefore
    // both voiced and noisy, but counts once as speechlike and not as low-rate voiced.
    const bool periodic = f.periodicity >= 0.45;
    const bool voiced = periodic && f.zcr >= 0.02;
    const bool noisy = f.zcr >= 0.18 && f.zcr <= 0.55;
    if (voiced) ++e.voiced_frames;
    if (voiced && f.zcr < 0.18) ++e.low_rate_voiced_frames;
    if (periodic && f.zcr >= 0.008 && f.zcr < 0.02) ++e.periodic_quiet_rate_frames;
    if (voiced || noisy) ++e.speechlike_frames;
    if (noisy) ++e.noisy_frames;
    e.max_periodicity = std::max(e.max_periodicity, f.periodicity);
    e.max_zero_crossing_rate = std::max(e.max_zero_crossing_rate, f.zcr);
  }
  // Runs from the start of the first loud frame to the end of the last, quiet gaps included: loud
  // frames 3 and 7 alone give 4 * 20 + 20 = 100 ms.
  if (any_loud) e.loud_span_ms = static_cast<double>(last_loud - first_loud) * 20.0 + 20.0;
  return e;
}

// Guards evidence that a caller may have filled in itself. pcm_evidence cannot reach the frame
// limit, since 19200000 samples make only 60000 frames.
void check_evidence(const PcmEvidence& e, double speech_ms) {
  for (double v : {speech_ms, e.max_rms, e.loud_peak, e.threshold, e.loud_span_ms}) {
    if (!finite_non_negative(v)) throw std::invalid_argument("Invalid acoustic evidence");
  }
  constexpr std::uint32_t kMaxFrames = 1000000;
  if (e.samples > kMaxEvidenceSamples || e.loud_frames > kMaxFrames || e.voiced_frames > kMaxFrames ||
      e.low_rate_voiced_frames > kMaxFrames || e.periodic_quiet_rate_frames > kMaxFrames ||
      e.speechlike_frames > kMaxFrames) {
    throw std::length_error("Acoustic evidence limit");
  }
}

std::string_view trim_for_filter(std::string_view text) {
  if (text.size() > 65536) throw std::length_error("Acoustic filter text exceeds 64 KiB");
  return trim_space_view(text);
}

namespace {
std::size_t ceil_part(double fraction, std::uint32_t count) {
  return static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(count)));
}

// True for one code point that is not an ASCII letter or digit, with its length read from the lead
// byte. "?" and the three-byte ellipsis character qualify; three separate dots do not, because the
// first byte announces a length of 1.
bool single_mark(std::string_view t) {
  if (t.empty() || t.size() > 3) return false;
  const auto b = static_cast<unsigned char>(t[0]);
  const std::size_t len = b < 0x80 ? 1 : b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4;
  // A sequence cut by the end of the text is still one code point.
  if (len < t.size()) return false;
  const char c = t[0];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}
}  // namespace

// Checks run from text-only to acoustic: single mark, repeated filler, listed phrase without
// enough sound behind it, then short audio without speech. Reordering them changes the reported
// reason. Text matching none of them is returned with ignored left false.
FilterVerdict filter_result(std::string_view transcript, std::span<const float> first,
                            std::span<const float> second, double thr, double fallback_peak, double s,
                            bool accumulated_empty) {
  const std::string_view t = trim_for_filter(transcript);
  if (!std::isfinite(s) || s < 0) throw std::invalid_argument("Invalid acoustic evidence");
  const std::string canon = canonical_words(t);
  const bool has_samples = !first.empty() || !second.empty();
  const bool short_utterance = s > 0 && s < 202 && has_samples;
  const bool ack_list = in_list(filter_list(1), canon);
  // The costlier shape analysis runs only where a later rule reads its counters.
  const bool voicing = short_utterance || (accumulated_empty && ack_list);
  const PcmEvidence e = pcm_evidence(first, second, voicing, thr, fallback_peak);
  check_evidence(e, s);

  FilterVerdict v;
  if (single_mark(t)) {
    v.ignored = true;
    v.reason = IgnoreReason::punctuation_only;
    return v;
  }
  if (!canon.empty()) {
    const std::size_t space = canon.find(' ');
    const std::string_view first_word = std::string_view(canon).substr(0, space);
    bool all_same = true;
    // Repetitions of one listed word count as a single filler; a single different word lets the
    // text through.
    for (std::string_view word : split_words(canon, 1)) all_same = all_same && word == first_word;
    if (in_list(filter_list(2), first_word) && all_same) {
      v.ignored = true;
      v.reason = IgnoreReason::filler;
      return v;
    }
  }
  if (accumulated_empty && (in_list(filter_list(0), canon) || ack_list)) {
    // One low-rate voiced frame is enough. Otherwise quiet-rate frames must make up half of the
    // loud ones, and at least 2: with 5 loud frames, 3 are needed.
    const bool voiced_enough = e.low_rate_voiced_frames > 0 ||
                               e.periodic_quiet_rate_frames >= std::max<std::size_t>(2, ceil_part(0.5, e.loud_frames));
    const bool ack = in_list(filter_list(5), canon);
    std::optional<FilterReason> why;
    // With thr 0.01, no_raw_evidence needs no loud frame and a level below 0.0055,
    // weak_batch_acoustic a loud peak below 0.0105, and weak_ack one below 0.015. The last two
    // rules require loud frames, so they cannot fire when voicing was off.
    if (e.loud_peak <= 0 && e.max_rms < 0.55 * thr) why = FilterReason::no_raw_evidence;
    else if (s < 160 && e.loud_peak < 1.05 * thr) why = FilterReason::weak_batch_acoustic;
    else if (ack && s <= 80 && e.loud_span_ms <= 120) why = FilterReason::tiny_ack;
    else if (ack && s <= 80 && e.loud_peak < 1.5 * thr) why = FilterReason::weak_ack;
    else if (!voiced_enough && e.loud_frames > 0 && s <= 260 && ack) why = FilterReason::unvoiced_ack;
    else if (!voiced_enough && e.loud_frames >= 4 && ack_list) why = FilterReason::non_speech_ack;
    if (why) {
      v.ignored = true;
      v.reason = IgnoreReason::known_silence_hallucination;
      v.filter_reason = why;
      v.speech_ms = s;
      // The span is reported only for phrases whose lookup turned voicing on; for others it may be
      // an unmeasured 0.
      if (ack_list) v.active_span_ms = e.loud_span_ms;
      if (thr > 0) v.peak_ratio = e.loud_peak / thr;
      return v;
    }
  }
  if (short_utterance) {
    const std::uint32_t L = e.loud_frames;
    bool speech = false;
    // Listed words get the looser test: of 5 loud frames, 3 must be speechlike and 1 voiced. Other
    // text needs at least 4 loud frames, and with 8 of them 6 speechlike and 3 voiced.
    if (in_list(filter_list(3), canon)) {
      speech = e.speechlike_frames >= std::max<std::size_t>(3, ceil_part(0.6, L)) && e.voiced_frames >= 1;
    } else {
      speech = L > 3 && e.speechlike_frames >= std::max<std::size_t>(3, ceil_part(0.75, L)) &&
               e.voiced_frames >= std::max<std::size_t>(2, ceil_part(0.375, L));
    }
    if (!speech) {
      v.ignored = true;
      v.reason = IgnoreReason::short_non_speech;
      v.speech_ms = s;
      v.active_frames = L;
      v.voiced_frames = e.voiced_frames;
      v.speechlike_frames = e.speechlike_frames;
      return v;
    }
  }
  return v;
}

// Expects evidence measured with voicing on. Otherwise loud_frames is 0, and the listed silence
// phrase ends in code 4 whenever samples exist and no earlier code applies.
std::optional<std::uint32_t> check_commit_transcript(std::string_view text, const CommitEvidence& c,
                                                     const PcmEvidence& e) {
  const std::string_view t = trim_for_filter(text);
  check_evidence(e, c.speech_ms);
  if (!finite_non_negative(c.now) || !finite_non_negative(c.voice_peak)) {
    throw std::invalid_argument("Invalid acoustic evidence");
  }
  if (static_cast<double>(c.start_sample) > kMaxCoordinate || static_cast<double>(c.end_sample) > kMaxCoordinate) {
    throw std::out_of_range("Invalid acoustic coordinate");
  }
  if (c.echo_present) {
    if (!finite_non_negative(c.echo_score) || !finite_non_negative(c.echo_time)) {
      throw std::invalid_argument("Invalid acoustic evidence");
    }
    if (static_cast<double>(c.echo_start_sample) > kMaxCoordinate ||
        static_cast<double>(c.echo_end_sample) > kMaxCoordinate) {
      throw std::out_of_range("Invalid acoustic coordinate");
    }
    if (c.strong_voice_time_present && !finite_non_negative(c.strong_voice_time)) {
      throw std::invalid_argument("Invalid acoustic evidence");
    }
    const double voice_age = c.now - c.strong_voice_time;
    // Recent loud input from the speaker overrides the echo match, but only for the single phrase
    // of list 7; phrases from list 4 are unaffected by it.
    const bool strong_recent_voice = c.voice_peak_valid && c.voice_peak >= 0.99 && c.voice_peak <= 1 &&
                                     c.strong_voice_time_present && voice_age >= 0 && voice_age <= 1500;
    const double echo_age = c.now - c.echo_time;
    const bool phrase = (in_list(filter_list(4), t) && c.echo_score >= 0.5) ||
                        (t == filter_list(7) && c.echo_score > 0.85 && !strong_recent_voice);
    // The echo must be at most 1500 old, not in the future, and share audio with the commit.
    // Ranges that merely touch do not overlap: 16000..32000 against 32000..48000 fails.
    if (phrase && c.echo_score <= 1 && echo_age >= 0 && echo_age <= 1500 && c.start_sample < c.echo_end_sample &&
        c.echo_start_sample < c.end_sample) {
      return 0u;
    }
  }
  // The codes are tested in order, so the lowest applicable one is returned. Code 4 is skipped
  // without samples, where zero counters would say nothing about the sound.
  if (t == filter_list(6)) {
    if (c.speech_ms < 80) return 1u;
    if (c.voice_peak_valid && c.voice_peak < 0.35) return 2u;
    if (c.companion_speaking && !c.barge_in_confirmed) return 3u;
    if (e.samples > 0 &&
        (e.loud_frames < 4 || e.low_rate_voiced_frames + e.periodic_quiet_rate_frames < 2)) {
      return 4u;
    }
  }
  return std::nullopt;
}

}  // namespace quorin
