// How the plan gate lets the companion pick a threat by itself: answering a
// call for protection by who is wounded, covering the player, finding the
// enemy of an attack that named none, and when an attack on a target that is
// not hostile is the player's explicit wish.
#pragma once

#include "game/grounding/grounding_request.h"

#include <string>

namespace quorin::game::commands {

// The gate's state that the responses read and write.
struct ThreatScope {
  grounding::GroundingRequest& request;
  const Json& classification;
  Json& resolution;
  std::string& action_id;
  std::u16string& reason;
};

// The chosen catalogue action, or null (the reason says when no threat is in sight).
const Json* protect_response(ThreatScope& scope);
// False when no live threat is in sight: the action id is cleared and the command dropped.
bool cover_threat(ThreatScope& scope);
void recover_attack_target(ThreatScope& scope);
// True when a target was grounded.
bool pick_required_attack_target(ThreatScope& scope);
bool attack_permitted(const ThreatScope& scope);

}  // namespace quorin::game::commands
