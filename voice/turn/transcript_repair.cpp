/*
 * Decides in two steps whether speech belongs to earlier words. The first step picks a candidate,
 * either the open turn's own text after its endpoint or the last commit if it is recent enough,
 * and records the gap. The second step, run when the new transcript is known, stitches it to the
 * candidate and returns an echo, a continuation, a revision, or nothing when the turn stands
 * alone. Neither step keeps state.
 */
#include "voice/turn/transcript_repair.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "voice/text/transcript_stitch.h"
#include "voice/text/transcript_text.h"

namespace quorin {

namespace {
constexpr std::size_t kMaxTranscript = 65536;

void check_time(double v) {
  if (!std::isfinite(v) || v < 0) throw std::invalid_argument("Invalid repair time");
}

void check_text(std::string_view t) {
  if (t.size() > kMaxTranscript) throw std::length_error("Repair transcript exceeds 64 KiB");
}
}  // namespace

const char* repair_reason_name(std::uint32_t reason) {
  static constexpr const char* kNames[] = {"speech_resumed_after_endpoint", "quick_continuation",
                                           "incomplete_continuation",       "assistant_interruption",
                                           "commit_echo_tail",              "continuation_overlap_echo"};
  // A reason past the table gives an empty string instead of an out-of-range read.
  return reason < 6 ? kNames[reason] : "";
}

RepairTiming::RepairTiming(double quick, double open_ending, double companion, double echo_tail)
    : quick_ms(quick), open_ending_ms(open_ending), companion_ms(companion), echo_tail_ms(echo_tail) {
  for (double v : {quick, open_ending, companion, echo_tail}) {
    check_time(v);
    if (v > 3600000) throw std::invalid_argument("Repair interval exceeds one hour");
  }
}

std::optional<RepairCandidate> find_repair_candidate(const RepairTiming& timing, const RepairCurrentTurn& current,
                                                     const std::optional<RepairCommittedTurn>& committed,
                                                     bool companion_speaking, double now) {
  check_time(now);
  check_time(current.endpoint_at);
  check_text(current.transcript);
  if (committed) {
    check_time(committed->committed_at);
    check_text(committed->text);
  }
  const std::string trimmed = trim_space(current.transcript);
  // The open turn takes precedence over the committed one, with no limit on the gap.
  if (!trimmed.empty() && current.active && current.endpointed) {
    RepairCandidate c;
    c.root_turn = current.turn;
    c.text = trimmed;
    c.quick = true;
    c.reason = static_cast<std::uint32_t>(RepairReason::speech_resumed_after_endpoint);
    // Without a recorded endpoint the gap becomes 0; an endpoint at 5000 and now at 5400 give 400.
    const double endpoint = current.endpoint_at == 0 ? now : current.endpoint_at;
    c.gap_ms = std::max(now - endpoint, 0.0);
    return c;
  }
  if (committed && !committed->text.empty()) {
    const double gap = std::max(now - committed->committed_at, 0.0);
    const bool quick = gap <= timing.quick_ms;
    const bool open = analyze_ending(committed->text).open;
    // Each window is inclusive. With the default timing, a gap of 900 ms is too long for quick
    // (680) but passes for an open ending (1200); a closed ending would need the companion to be
    // speaking (2500).
    if (quick || (open && gap <= timing.open_ending_ms) || (companion_speaking && gap <= timing.companion_ms)) {
      RepairCandidate c;
      c.root_turn = committed->turn;
      c.text = std::string(committed->text);
      c.from_commit = true;
      c.quick = quick;
      c.open_ending = open;
      c.committed = true;
      // An open ending outranks the interruption, so at a 2000 ms gap with the companion speaking,
      // an open text still reports incomplete_continuation.
      c.reason = static_cast<std::uint32_t>(quick  ? RepairReason::quick_continuation
                                            : open ? RepairReason::incomplete_continuation
                                                   : RepairReason::assistant_interruption);
      c.gap_ms = gap;
      return c;
    }
  }
  return std::nullopt;
}

std::optional<RepairResult> apply_repair(const RepairTiming& timing, const RepairCandidate& c,
                                         std::uint64_t turn_value, std::string_view t) {
  check_text(c.text);
  check_text(t);
  check_time(c.gap_ms);
  if (c.text.empty()) return std::nullopt;
  // The gap is the one measured when the candidate was found, not at commit time. This path skips
  // stitching, so its result has no merge branch.
  if (c.from_commit && c.gap_ms <= timing.echo_tail_ms && last_word_matches(c.text, t)) {
    return RepairResult{0, c.root_turn, turn_value, std::string(t),
                        static_cast<std::uint32_t>(RepairReason::commit_echo_tail), std::nullopt};
  }
  const StitchResult r =
      stitch_transcripts(c.text, t, c.quick ? StitchMode::new_audio : StitchMode::interrupted, 0);
  const auto branch = static_cast<std::uint32_t>(r.branch);
  const bool differ = words_differ(r.text, c.text);
  // An echo needs all three: the texts overlap, the new one adds nothing, and the stitched words
  // equal the candidate's.
  if (r.overlapped && r.adds_nothing && !differ) {
    return RepairResult{0, c.root_turn, turn_value, std::string(t),
                        static_cast<std::uint32_t>(RepairReason::continuation_overlap_echo), branch};
  }
  // A stitch that would replace the candidate's words outright is no repair, so the caller closes
  // the turn on its own text.
  if (differ && r.branch != MergeBranch::replace_new) {
    return RepairResult{c.from_commit ? 2u : 1u, c.root_turn, turn_value, r.text, c.reason, branch};
  }
  return std::nullopt;
}

}  // namespace quorin
