// Whether a new turn continues the current or the previous one, and at commit
// whether its transcript is an echo, a continuation or a revision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

enum class RepairReason : std::uint32_t {
  speech_resumed_after_endpoint = 0,
  quick_continuation = 1,
  incomplete_continuation = 2,
  assistant_interruption = 3,
  commit_echo_tail = 4,
  continuation_overlap_echo = 5,
};

const char* repair_reason_name(std::uint32_t reason);

struct RepairTiming {
  // Throws std::invalid_argument "Invalid repair time" or "Repair interval exceeds one hour".
  RepairTiming(double quick_ms = 680, double open_ending_ms = 1200, double companion_ms = 2500,
               double echo_tail_ms = 50);

  double quick_ms;
  double open_ending_ms;
  double companion_ms;
  double echo_tail_ms;
};

struct RepairCurrentTurn {
  std::uint64_t turn = 0;
  bool active = false;      // the commit state's flag
  bool endpointed = false;  // the window state's flag
  std::string_view transcript;
  double endpoint_at = 0;  // 0 when none
};

struct RepairCommittedTurn {
  std::uint64_t turn = 0;
  std::string_view text;
  double committed_at = 0;
};

struct RepairCandidate {
  std::uint64_t root_turn = 0;
  std::string text;
  bool from_commit = false;
  bool quick = false;
  bool open_ending = false;
  bool committed = false;
  std::uint32_t reason = 0;
  double gap_ms = 0;
};

struct RepairResult {
  std::uint32_t kind = 0;  // 0 echo, 1 continue the current turn, 2 revise the committed turn
  std::uint64_t root_turn = 0;
  std::uint64_t turn_value = 0;
  std::string text;
  std::uint32_t reason = 0;
  std::optional<std::uint32_t> merge_branch;
};

// Throws std::invalid_argument "Invalid repair time", std::length_error
// "Repair transcript exceeds 64 KiB".
std::optional<RepairCandidate> find_repair_candidate(const RepairTiming& timing, const RepairCurrentTurn& current,
                                                     const std::optional<RepairCommittedTurn>& committed,
                                                     bool companion_speaking, double now);

std::optional<RepairResult> apply_repair(const RepairTiming& timing, const RepairCandidate& candidate,
                                         std::uint64_t turn_value, std::string_view transcript);

}  // namespace quorin
