// Frame evidence behind a transcript (energy, zero crossings, periodicity) and the
// filters that recognise transcripts of silence, noise or the companion's voice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorin {

struct PcmEvidence {
  std::uint64_t samples = 0;
  double max_rms = 0;
  double loud_peak = 0;
  double threshold = 0;
  std::uint32_t loud_frames = 0;
  std::uint32_t voiced_frames = 0;
  std::uint32_t low_rate_voiced_frames = 0;
  std::uint32_t periodic_quiet_rate_frames = 0;
  std::uint32_t speechlike_frames = 0;
  double loud_span_ms = 0;
  std::uint32_t noisy_frames = 0;
  double max_periodicity = 0;
  double max_zero_crossing_rate = 0;
};

// Throws std::length_error "PCM evidence exceeds 20 minutes", std::invalid_argument
// "Missing PCM evidence buffer", "Invalid evidence threshold/peak", "Nonfinite PCM evidence".
PcmEvidence pcm_evidence(std::span<const float> first, std::span<const float> second, bool voicing,
                         double threshold, double fallback_peak);

// Throws std::invalid_argument "Invalid acoustic evidence", std::length_error "Acoustic evidence limit".
void check_evidence(const PcmEvidence& evidence, double speech_ms);

// Throws std::length_error "Acoustic filter text exceeds 64 KiB".
std::string_view trim_for_filter(std::string_view text);

enum class IgnoreReason : std::uint32_t {
  punctuation_only = 0,
  filler = 1,
  known_silence_hallucination = 2,
  short_non_speech = 3,
};

enum class FilterReason : std::uint32_t {
  no_raw_evidence = 0,
  weak_batch_acoustic = 1,
  tiny_ack = 2,
  weak_ack = 3,
  unvoiced_ack = 4,
  non_speech_ack = 5,
};

const char* ignore_reason_name(std::uint32_t reason);
const char* filter_reason_name(std::uint32_t reason);

struct FilterVerdict {
  bool ignored = false;
  IgnoreReason reason = IgnoreReason::punctuation_only;
  std::optional<FilterReason> filter_reason;
  std::optional<double> speech_ms;
  std::optional<double> active_span_ms;
  std::optional<double> peak_ratio;
  std::optional<std::uint32_t> active_frames;
  std::optional<std::uint32_t> voiced_frames;
  std::optional<std::uint32_t> speechlike_frames;
};

// The filter on a cleaned, non-empty recognition result.
FilterVerdict filter_result(std::string_view transcript, std::span<const float> first,
                            std::span<const float> second, double threshold, double fallback_peak,
                            double speech_ms, bool accumulated_empty);

struct CommitEvidence {
  double now = 0;
  double speech_ms = 0;
  double voice_peak = 0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  bool voice_peak_valid = false;
  bool companion_speaking = false;
  bool barge_in_confirmed = false;
  double echo_score = 0;
  double echo_time = 0;
  std::uint64_t echo_start_sample = 0;
  std::uint64_t echo_end_sample = 0;
  bool echo_present = false;
  double strong_voice_time = 0;
  bool strong_voice_time_present = false;
};

// Code 0 echo, 1 to 4 the silence phrase; none when the text may stand.
std::optional<std::uint32_t> check_commit_transcript(std::string_view text, const CommitEvidence& commit,
                                                     const PcmEvidence& evidence);

}  // namespace quorin
