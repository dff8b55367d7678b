// One personality review in progress and how it ended, plus the readers that
// both review steps share: the model's reply as JSON, the review's state
// configuration, reason clean-up and the application of a verified proposal.
#pragma once

#include "personality/experience_record.h"
#include "personality/personality_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

struct PersonalityReview {
  std::u16string prompt;
  std::optional<std::u16string> verification_text;  // set once the proposal passed
  OrderedJson proposal;                              // the model's parsed proposal
  OrderedJson input = OrderedJson::object();
  OrderedJson accepted_proposal;
  std::vector<ExperienceRecord> evidence;  // oldest first
  OrderedJson state_snapshot;
  double max_trait_step = 0;
  double max_bond_gain = 0;
  std::vector<std::pair<std::u16string, std::u16string>> evidence_ids;  // short id, record id
  std::optional<std::pair<std::vector<std::u16string>, std::vector<std::u16string>>> memory_part;
  std::uint64_t memory_token = 0;
  bool finished = false;
};

struct ReviewOutcome {
  bool applied = false;
  std::u16string kind;  // "no_change", "applied", "proposal_no_change", "verification_rejected", "clamped_noop"
  std::u16string reason;
  double version = 0;
  std::optional<OrderedJson> memory_result;
};

inline constexpr std::size_t kReasonLimit = 220;
inline constexpr std::size_t kProposedBlockLimit = 650;

// Removes one opening and one closing fence of three backquotes, then parses
// with insertion-ordered objects. Throws std::runtime_error "invalid JSON: ...".
OrderedJson parse_review_json(std::u16string_view reply);

// personality_config with bondGainDamper.maxGainPerWindow = max_bond_gain.
OrderedJson review_state_config(double max_trait_step, double max_bond_gain);

// String() of the value with white-space runs collapsed to one space, trimmed,
// cut to 220 units; a null pointer gives the empty text.
std::u16string collapse_text(const OrderedJson* value);
std::u16string collapse_units(std::u16string_view text);

// The verifier's reply as {approved, risk, reason, failedCriteria, retryInstruction}.
OrderedJson normalize_verdict(const OrderedJson& reply);

// One of the shapes "proposal_no_change", "verification_rejected",
// "clamped_noop" or "applied"; changes none of its arguments.
OrderedJson apply_verified_proposal(const OrderedJson& state, const OrderedJson& proposal, const OrderedJson& verdict_reply,
                                    const OrderedJson& configuration, double active_time, double max_step);

}  // namespace quorin
