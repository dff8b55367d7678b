// Whether a looked-at, pointed or forward candidate may be the target of the
// step: suiting candidates are admitted, unsuitable ones (other than the
// companion and the player) are remembered as rejected, and a pointed headset
// location becomes a surface entity for a go-to.
#pragma once

#include "game/grounding/candidate_orderings.h"
#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

struct FocusAdmission {
  FocusAdmission(GroundingRequest& scope, const Json* grounded_step, bool is_go_to, bool is_distant_go_to)
      : request(scope), step(grounded_step), go_to(is_go_to), distant_go_to(is_distant_go_to) {}

  const Json* admit_present_candidate(const Json* candidate);
  const Json* admit_focus_entity(const Json* candidate);
  const Json* admit_focus_surface(const Json* candidate);

  GroundingRequest& request;
  const Json* step;
  bool go_to;          // the step's action is "dog_go_to"
  bool distant_go_to;  // a go-to whose words say "there", not "here"
  EntityList rejected;
};

}  // namespace quorin::game::grounding
