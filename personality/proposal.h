// The canonical form of a model's personality proposal: every member present
// with a fixed type, texts trimmed and cut, trait steps bounded by the traits
// the state holds and by the review's largest step.
#pragma once

#include "personality/personality_state.h"

namespace quorin {

inline constexpr std::size_t kProposalTraitChangeLimit = 8;

// Never fails; reads only its arguments. state is a migrated state object.
OrderedJson normalize_proposal(const OrderedJson& proposal, const OrderedJson& state, double max_step);

}  // namespace quorin
