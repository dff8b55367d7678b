// Which stretch of the turn ring a rolling or a final recognition gets.
// Positions are absolute samples of the turn ring (16 per millisecond).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

class TurnWindows {
 public:
  // Throws std::invalid_argument "Turn window configuration" or
  // "Turn window must contain samples".
  TurnWindows(double speculative_after_ms = 1800, double speculative_window_ms = 2200,
              double speculative_step_ms = 1200, double speculative_holdback_ms = 400,
              double final_tail_ms = 120, double tail_overlap_ms = 1200, double tail_window_ms = 2600,
              double final_padding_ms = 20);

  double speculative_after_ms;
  double speculative_window_ms;
  double speculative_step_ms;
  double speculative_holdback_ms;
  double final_tail_ms;
  double tail_overlap_ms;
  double tail_window_ms;
  double final_padding_ms;

  std::uint64_t speculative_window_samples;
  std::uint64_t speculative_step_samples;
  std::uint64_t speculative_holdback_samples;
  std::uint64_t final_tail_samples;
  std::uint64_t tail_overlap_samples;
  std::uint64_t tail_window_samples;
};

struct TurnWindowState {
  bool open = false;
  bool endpointed = false;
  bool busy = false;
  std::uint64_t start_sample = 0;
  std::uint64_t last_speech_sample = 0;
  std::uint64_t rolling_end = 0;  // 0 = none yet
  double rolling_at = 0;          // 0 = none
  std::optional<std::uint64_t> repair_start;
  std::optional<std::uint64_t> committed_boundary;

  void clear() { *this = TurnWindowState{}; }
};

struct RecognitionWindow {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  double padding_ms = 0;
  std::string context;
};

// Throws std::out_of_range "Turn sample coordinate", std::invalid_argument
// "Turn timestamp" / "Turn timing". A window made moves the rolling marks.
std::optional<RecognitionWindow> rolling_window(const TurnWindows& windows, TurnWindowState& state,
                                                std::uint64_t position, double speech_ms, double now);

// Throws std::out_of_range "Turn sample coordinate", std::invalid_argument
// "Turn timestamp", std::length_error "Turn transcript exceeds 64 KiB".
std::optional<RecognitionWindow> final_window(const TurnWindows& windows, const TurnWindowState& state,
                                              std::uint64_t position, std::string_view text);

}  // namespace quorin
