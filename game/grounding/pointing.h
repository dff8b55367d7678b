// Which snapshot entity a pointing record of the game means, and how far to
// trust it. No ray or angle is evaluated here.
#pragma once

#include "game/grounding/grounding_request.h"

#include <optional>

namespace quorin::game::grounding {

struct PointingResult {
  bool active = true;
  bool structured = false;  // from a "target" or "surface" object, not from "kind" and "refId"
  const Json* target = nullptr;
  const Json* surface = nullptr;
  double confidence = 0.6;  // 0.55 .. 0.9
};

// Absent when the record is missing or not an object.
std::optional<PointingResult> resolve_pointing(GroundingRequest& request, const Json* pointing);

}  // namespace quorin::game::grounding
