// The plan gate: one fast classification of a spoken command becomes at most
// one catalogue action for the companion, or a reasoned "no". It grounds the
// target, maps the action or intent to the catalogue, applies the threat and
// risky-target rules, asks the refusal policy and validates the action.
#pragma once

#include "game/world/snapshot/turn_context.h"

#include <string>
#include <string_view>

namespace quorin::game::commands {

struct GateResult {
  Json steps = Json::array();  // zero or one {"id", "arguments"}
  Json resolution = Json::object();
  bool blocked = false;
  Json refusal;     // null when not consulted
  Json validation;  // null when validation did not run
  std::u16string reason;
  std::string action_id;
};

// The refusal of a risky action whose grounded target is ambiguous or poorly
// repaired; empty when the command passes.
std::u16string risky_target_refusal(std::string_view action_id, const Json& resolution);

// Never throws for missing or mistyped members.
GateResult gate_plan(TurnContext& context, const Json& classification);

}  // namespace quorin::game::commands
