/*
 * Chooses which samples of a turn go to recognition, both while the turn is running and when it
 * ends. TurnWindows converts millisecond settings to sample counts once, and the two window
 * functions combine those counts with a TurnWindowState owned by the caller. rolling_window moves
 * the marks in that state, so each window builds on the one before; final_window only reads it.
 * Both return nothing when no window is due and throw on values out of range.
 */
#include "voice/detect/turn_windows.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "voice/detect/energy_vad.h"
#include "voice/text/transcript_text.h"

namespace quorin {

namespace {
// Positions stay below 2^52, so adding a configured length to one cannot wrap a 64-bit integer.
constexpr std::uint64_t kCoordinateLimit = 1ull << 52;

void check_coordinate(std::uint64_t value) {
  if (value >= kCoordinateLimit) throw std::out_of_range("Turn sample coordinate");
}

void check_state(const TurnWindowState& s, std::uint64_t position) {
  check_coordinate(s.start_sample);
  check_coordinate(s.last_speech_sample);
  check_coordinate(s.rolling_end);
  check_coordinate(position);
  if (s.repair_start) check_coordinate(*s.repair_start);
  if (s.committed_boundary) check_coordinate(*s.committed_boundary);
  if (!std::isfinite(s.rolling_at) || s.rolling_at < 0) throw std::invalid_argument("Turn timestamp");
}
}  // namespace

TurnWindows::TurnWindows(double after, double window, double step, double holdback, double tail, double overlap,
                         double tail_window, double padding)
    : speculative_after_ms(after),
      speculative_window_ms(window),
      speculative_step_ms(step),
      speculative_holdback_ms(holdback),
      final_tail_ms(tail),
      tail_overlap_ms(overlap),
      tail_window_ms(tail_window),
      final_padding_ms(padding) {
  for (double v : {after, window, step, holdback, tail, overlap, tail_window, padding}) {
    // The isfinite test is needed for NaN, which would pass both range comparisons.
    if (!std::isfinite(v) || v < 0 || v > 3600000) throw std::invalid_argument("Turn window configuration");
  }
  speculative_window_samples = ms_to_samples(window);
  speculative_step_samples = ms_to_samples(step);
  speculative_holdback_samples = ms_to_samples(holdback);
  final_tail_samples = ms_to_samples(tail);
  tail_overlap_samples = ms_to_samples(overlap);
  tail_window_samples = ms_to_samples(tail_window);
  // A step of zero samples would leave rolling_end where it was, so the same window would be made
  // again and again.
  if (speculative_window_samples == 0 || speculative_step_samples == 0 || tail_window_samples == 0) {
    throw std::invalid_argument("Turn window must contain samples");
  }
}

std::optional<RecognitionWindow> rolling_window(const TurnWindows& w, TurnWindowState& s, std::uint64_t p,
                                                double speech_ms, double now) {
  check_state(s, p);
  if (!std::isfinite(speech_ms) || speech_ms < 0 || !std::isfinite(now) || now < 0) {
    throw std::invalid_argument("Turn timing");
  }
  if (!s.open || s.endpointed || s.busy || speech_ms < w.speculative_after_ms) return std::nullopt;
  if (s.rolling_at > 0 && now - s.rolling_at < w.speculative_step_ms) return std::nullopt;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (s.rolling_end == 0) {
    end = s.start_sample + w.speculative_window_samples;
    start = s.repair_start ? *s.repair_start : s.start_sample;
  } else {
    end = s.rolling_end + w.speculative_step_samples;
    const std::uint64_t back = end > w.speculative_window_samples ? end - w.speculative_window_samples : 0;
    // With the default settings, a turn starting at 10000 first gets 10000..45200, then end 64400
    // and back 29200, so 29200..64400. The cap at rolling_end matters when the step is longer than
    // the window: without it, audio between two windows would be skipped.
    start = std::min(std::max(s.start_sample, back), s.rolling_end);
  }
  check_coordinate(end);
  // p - holdback < end, without going below zero.
  if (p < end + w.speculative_holdback_samples) return std::nullopt;
  // The marks move only once a window is certain, so a call that returns early can be repeated
  // with a later position.
  s.rolling_at = now;
  s.rolling_end = end;
  return RecognitionWindow{start, end, 0.0, {}};
}

std::optional<RecognitionWindow> final_window(const TurnWindows& w, const TurnWindowState& s, std::uint64_t p,
                                              std::string_view text) {
  check_state(s, p);
  if (text.size() > 65536) throw std::length_error("Turn transcript exceeds 64 KiB");
  if (!s.open || s.busy) return std::nullopt;
  RecognitionWindow out;
  // The tail keeps a little audio after the last speech, but never reaches past what has been
  // received.
  out.end_sample = std::min(s.last_speech_sample + w.final_tail_samples, p);
  std::uint64_t start = s.repair_start ? *s.repair_start : s.start_sample;
  if (s.committed_boundary && *s.committed_boundary > s.start_sample) {
    const std::uint64_t boundary = *s.committed_boundary;
    const std::uint64_t by_window = out.end_sample > w.tail_window_samples ? out.end_sample - w.tail_window_samples : 0;
    const std::uint64_t by_overlap = boundary > w.tail_overlap_samples ? boundary - w.tail_overlap_samples : 0;
    // The latest of the three starts wins. With defaults, end 100000 and boundary 80000 give 58400
    // by window and 60800 by overlap, so a turn that began at 16000 is decoded from 60800.
    start = std::max({by_window, by_overlap, start});
    // The last 32 words of the turn's text; a leading white-space run yields an empty piece.
    std::vector<std::string_view> words;
    for (auto word : split_words(text, 0)) {
      if (!word.empty()) words.push_back(word);
    }
    for (std::size_t i = words.size() > 32 ? words.size() - 32 : 0; i < words.size(); ++i) {
      if (!out.context.empty()) out.context.push_back(' ');
      out.context.append(words[i]);
    }
  }
  out.start_sample = start;
  out.padding_ms = w.final_padding_ms;
  return out;
}

}  // namespace quorin
